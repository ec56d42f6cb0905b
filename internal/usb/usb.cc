/*
 * Polls the registry's USB device tree and hands a log record to the callback for each device that
 * was not there in the previous scan. Run blocks in watch, which compares the maps built by
 * enumerate, keyed by device ID, and passes new entries to emit. There the device is checked
 * against the tables below: a match makes the record critical, otherwise it is informational. The
 * previous scan's map, local to watch, is all that is carried from one round to the next.
 */
#include "internal/usb/usb.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/strings.h"

namespace corvane::usb {

namespace {

// IDs are four hex digits in lower case: emit compares them with ==, and vidPidOf lower-cases what
// it reads.
struct KnownDevice {
  std::string_view vid;
  std::string_view pid;
  std::string_view label;
};

constexpr std::array<KnownDevice, 4> kInjectionDevices = {{
    {"2341", "8036", "Arduino Leonardo (BadUSB)"},
    {"1b4f", "9204", "clon de Rubber Ducky"},
    {"16c0", "0483", "Teensy (BadUSB)"},
    {"03eb", "2041", "Atmel HID (possible BadUSB)"},
}};

// Matched on the vendor alone, whatever the product ID.
constexpr std::array<std::string_view, 3> kKeyloggerVendors = {"16d0", "09a8", "0403"};

// Must be lower case, since containsAny lower-cases only the text it searches.
constexpr std::array<std::string_view, 5> kKeyboardWords = {
    "keyboard", "teclado", "teclat", "hid", "composite"};

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first "VID_xxxx&PID_xxxx" in `name`, letter case ignored; the IDs lower-cased.
bool vidPidOf(std::string_view name, std::string& vid, std::string& pid) {
  constexpr std::string_view kVid = "vid_";
  constexpr std::string_view kPid = "&pid_";
  // 4 + 4 + 5 + 4 = 17 characters, which gives the fixed offsets used below: vendor digits at 4,
  // "&pid_" at 8, product digits at 13.
  const size_t len = kVid.size() + 4 + kPid.size() + 4;
  // Adding len to i, instead of subtracting it from the size, avoids unsigned wrap-around: a name
  // under 17 characters never enters the loop.
  for (size_t i = 0; i + len <= name.size(); i++) {
    std::string_view s = name.substr(i, len);
    if (!base::EqualFoldASCII(s.substr(0, 4), kVid) ||
        !base::EqualFoldASCII(s.substr(8, 5), kPid)) {
      continue;
    }
    std::string_view v = s.substr(4, 4);
    std::string_view p = s.substr(13, 4);
    auto hex = [](std::string_view h) {
      return isHex(h[0]) && isHex(h[1]) && isHex(h[2]) && isHex(h[3]);
    };
    // The outputs are written only on a full match. "VID_1B4F&PID_9204&MI_00" gives "1b4f" and
    // "9204"; what follows is ignored.
    if (hex(v) && hex(p)) {
      vid = base::ToLowerASCII(v);
      pid = base::ToLowerASCII(p);
      return true;
    }
  }
  return false;
}

// Registry value names ignore case, but the map's keys do not, hence the linear search. An absent
// value and an empty one both come back as an empty string.
std::string valueOf(const std::map<std::string, std::string>& values, std::string_view name) {
  for (const auto& [k, v] : values) {
    if (base::EqualFoldASCII(k, name)) {
      return v;
    }
  }
  return std::string();
}

}  // namespace

bool containsAny(std::string_view text, std::span<const std::string_view> words) {
  std::string lower = base::ToLowerASCII(text);
  for (std::string_view w : words) {
    if (lower.find(w) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The first four keys are always present; the others are left out when empty, false or zero, so a
// reader must take a missing key as that default.
nlohmann::ordered_json ToJSON(const Device& d) {
  nlohmann::ordered_json j;
  j["id"] = d.ID;
  j["vid"] = d.VID;
  j["pid"] = d.PID;
  j["name"] = d.Name;
  if (!d.Class.empty()) {
    j["class"] = d.Class;
  }
  if (d.IsHID) {
    j["is_hid"] = true;
  }
  if (d.IsDisk) {
    j["is_disk"] = true;
  }
  if (d.HiddenPartitions) {
    j["hidden_partitions"] = true;
  }
  if (d.DeclaredGB != 0) {
    j["declared_gb"] = d.DeclaredGB;
  }
  if (d.TotalGB != 0) {
    j["total_gb"] = d.TotalGB;
  }
  return j;
}

Monitor::Monitor(Callback cb, const base::Logger& log, base::Duration interval, Facilities f)
    : cb_(std::move(cb)), log_(log.With({{"component", "usb"}})), interval_(interval), f_(f) {}

base::Error Monitor::Run(const base::Context& ctx) {
  log_.Info("monitor USB actiu");
  watch(ctx);
  // Reached only when watch ends, so a stopped monitor is not an error.
  return base::Ok();
}

void Monitor::watch(const base::Context& ctx) {
  // What the machine knew at start is never reported.
  std::map<std::string, Device> previous = enumerate();
  // Sleeping comes first, as the starting scan has just been taken; a false result from Sleep ends
  // the loop.
  while (f_.Clock.Sleep(ctx, interval_)) {
    std::map<std::string, Device> current = enumerate();
    for (const auto& [id, d] : current) {
      if (previous.count(id) == 0) {
        emit(ctx, d);
      }
    }
    // Replaced, not merged: an ID that drops out of one scan and returns in a later one is
    // reported again.
    previous = std::move(current);
  }
}

std::map<std::string, Device> Monitor::enumerate() {
  std::map<std::string, Device> out;
  const std::string root(platform::kUSBEnumKey);
  auto keys = f_.Registry.SubKeys(root);
  if (!keys.ok()) {
    return out;
  }
  for (const std::string& key : *keys) {
    std::string vid;
    std::string pid;
    if (!vidPidOf(key, vid, pid)) {
      continue;
    }
    // The tree has two levels: a key per vendor and product, and below it one per instance, so two
    // units of the same model get separate IDs.
    auto instances = f_.Registry.SubKeys(root + "\\" + key);
    if (!instances.ok()) {
      continue;
    }
    for (const std::string& inst : *instances) {
      auto values = f_.Registry.Values(root + "\\" + key + "\\" + inst);
      if (!values.ok()) {
        continue;  // gone while being read
      }
      std::string desc = valueOf(*values, "DeviceDesc");
      std::string friendly = valueOf(*values, "FriendlyName");
      std::string cls = valueOf(*values, "Class");
      std::string service = valueOf(*values, "Service");

      Device d;
      d.ID = key + "\\" + inst;
      d.VID = vid;
      d.PID = pid;
      d.Name = friendly;
      if (d.Name.empty()) {
        // Keeps what follows the last semicolon: "@usb.inf,%x%;USB Input Device" becomes "USB
        // Input Device". Without a semicolon the whole description is the name.
        size_t semi = desc.rfind(';');
        d.Name = semi == std::string::npos ? desc : desc.substr(semi + 1);
      }
      if (d.Name.empty()) {
        d.Name = key;
      }
      d.Class = cls;
      // Either the class or the driver service is enough, so a device still counts when one of the
      // two values is missing.
      d.IsHID = base::EqualFoldASCII(cls, "HIDClass") || base::EqualFoldASCII(service, "kbdhid") ||
                base::EqualFoldASCII(service, "mouhid");
      d.IsDisk = base::EqualFoldASCII(cls, "DiskDrive") || base::EqualFoldASCII(service, "USBSTOR");
      // std::move is only a cast; the index is evaluated before the assignment empties d, so d.ID
      // is still intact as the key.
      out[d.ID] = std::move(d);
    }
  }
  return out;
}

void Monitor::emit(const base::Context& ctx, const Device& d) {
  // The checks are independent and add up: one device can collect several reasons, and a single
  // one makes the record critical.
  std::vector<std::string> reasons;
  for (std::string_view v : kKeyloggerVendors) {
    if (d.VID == v) {
      reasons.push_back(fmt::format("VID {} associat a keyloggers hardware", d.VID));
    }
  }
  for (const KnownDevice& k : kInjectionDevices) {
    if (d.VID == k.vid && d.PID == k.pid) {
      reasons.push_back("BadUSB conegut: " + std::string(k.label));
    }
  }
  // Being HID is not enough, or every plain mouse would match; the name must also contain one of
  // the words.
  if (d.IsHID && containsAny(d.Name, kKeyboardWords)) {
    reasons.push_back("dispositiu HID sospitós: " + d.Name);
  }
  if (d.HiddenPartitions) {
    reasons.push_back(fmt::format(
        "particions ocultes: {:.2f}GB total, {:.2f}GB declarats", d.TotalGB, d.DeclaredGB));
  }

  model::Log rec;
  if (reasons.empty()) {
    rec = model::New(f_.Clock.Now(),
                     "usb_monitor",
                     "usb_event",
                     "hardware",
                     std::string(model::kSeverityInfo),
                     "USB connectat: " + d.Name);
  } else {
    std::string joined;
    for (const std::string& r : reasons) {
      joined += (joined.empty() ? "" : ", ") + r;
    }
    rec = model::New(f_.Clock.Now(),
                     "usb_monitor",
                     "usb_event",
                     "hardware",
                     std::string(model::kSeverityCritical),
                     fmt::format("USB connectat: {} — SOSPITÓS: {}", d.Name, joined));
    rec.IOA = "usb_suspicious_device";
    rec.IOASeverity = model::kSeverityCritical;
  }
  rec.RawData = std::make_shared<model::RawData>();
  // The conversion to nlohmann::json gives up ToJSON's insertion order: the keys are sorted by
  // name.
  rec.RawData->SetJSON("device", nlohmann::json(ToJSON(d)));
  // Without reasons the field is null, not an empty list.
  rec.RawData->SetJSON("reasons", reasons.empty() ? nlohmann::json() : nlohmann::json(reasons));
  // Runs inside the polling loop, so a slow callback delays the next scan.
  cb_(ctx, std::move(rec));
}

}  // namespace corvane::usb
