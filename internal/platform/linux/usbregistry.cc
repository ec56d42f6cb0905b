/*
 * Presents the USB devices found in a sysfs directory as a registry tree with device keys,
 * instances below them and string values on each instance. Listing the branch itself is the only
 * call that reads the devices; deeper listings and Values answer from what earlier listings
 * gathered. A caller therefore lists the branch first and then walks down. Devices that have been
 * unplugged stay in the view, much as a registry keeps them. One mutex guards that view and is
 * held during the whole read of the devices.
 */
#include "internal/platform/usbregistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/base/unique_fd.h"

namespace corvane::platform {

namespace {

using base::ErrnoError;
using base::Error;

// Devices remembered beyond this many keys are forgotten once they are unplugged, so a device
// that keeps changing its serial number cannot grow the view without end.
constexpr size_t kMaxKeys = 4096;
// Longer attributes are cut at this size, as readAttr reads once and does not continue.
constexpr size_t kMaxAttrBytes = 4096;

// Registry key names ignore case, so VID_046d and VID_046D must be one entry. The value names
// inside an instance use the ordinary, case-sensitive order.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return base::ToLowerASCII(a) < base::ToLowerASCII(b);
  }
};

using ValueMap = std::map<std::string, std::string>;
using Instances = std::map<std::string, ValueMap, CaseLess>;
using Branch = std::map<std::string, Instances, CaseLess>;

// One sysfs attribute, trimmed; an error when it cannot be read (the device went away). Only
// regular files are read, and only their start.
base::Result<std::string> readAttr(const std::filesystem::path& dir, const char* name) {
  std::string path = (dir / name).string();
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link in
  // the last path component. The type check is made on the open descriptor, so the file cannot be
  // swapped between check and read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return ErrnoError(errno, "open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return ErrnoError(errno, "stat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(path + ": no és un fitxer regular", base::Code::kInvalidArgument);
  }
  std::string out(kMaxAttrBytes, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return ErrnoError(errno, "read", path);
  }
  out.resize(static_cast<size_t>(n));
  return std::string(base::TrimSpace(out));
}

// For attributes a device may lack: a missing or unreadable one counts as empty.
std::string optionalAttr(const std::filesystem::path& dir, const char* name) {
  auto v = readAttr(dir, name);
  return v.ok() ? *v : std::string();
}

bool hex4(const std::string& s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A registry key name cannot hold a backslash; other characters of a serial number are kept
// when printable.
bool usableKeyName(const std::string& s) {
  // The range leaves out the space as well, so a serial such as "AB 12" is not usable and
  // readDevice falls back to the sysfs name.
  return !s.empty() && s.size() <= 128 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '\\'; });
}

// Returns the sorted names without the dot entries. A directory that cannot be opened gives an
// empty list, and the reason goes to err unless that is null.
std::vector<std::string> listDir(const std::filesystem::path& dir, Error* err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (err != nullptr) {
      *err = ErrnoError(errno, "open", dir.string());
    }
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

struct Function {
  std::string Class;
  std::string Service;
  std::string Desc;
};

// What Windows would install for an interface of class `cls` (two hexadecimal digits).
Function functionFor(const std::string& cls, const std::string& driver) {
  std::string c = base::ToLowerASCII(cls);
  if (c == "03") {
    return {"HIDClass", "HidUsb", "USB Input Device"};
  }
  if (c == "08") {
    return {"USB", "USBSTOR", "USB Mass Storage Device"};
  }
  if (c == "09") {
    return {"USB", "usbhub", "USB Hub"};
  }
  if (c == "02" || c == "0a") {
    return {"Ports", "usbser", "USB Serial Device"};
  }
  if (c == "01") {
    return {"MEDIA", "usbaudio", "USB Audio Device"};
  }
  if (c == "0e") {
    return {"Camera", "usbvideo", "USB Video Device"};
  }
  if (c == "e0") {
    return {"Bluetooth", "BTHUSB", "Generic Bluetooth Adapter"};
  }
  // The driver matters only for classes not matched above. Here it selects a fixed service name;
  // otherwise it becomes the service name itself, empty if no driver is bound.
  if (driver == "ftdi_sio") {
    return {"USB", "FTDIBUS", "USB Serial Converter"};
  }
  return {"USB", driver, "USB Device"};
}

struct Interface {
  std::string Name;  // the sysfs name, "1-1:1.0"
  std::string Number;
  Function Fn;
  std::string Label;  // the interface's own string
};

class SysfsUSBRegistry final : public RegistryTree {
 public:
  explicit SysfsUSBRegistry(std::filesystem::path devices) : devices_(std::move(devices)) {}

  // The number of parts below the branch selects the level: none lists device keys, one lists the
  // instances of a device, and two name an instance, which has no subkeys.
  base::Result<std::vector<std::string>> SubKeys(std::string_view key) override {
    std::vector<std::string> parts = split(key);
    base::MutexLock lock(mu_);
    if (parts.empty()) {
      if (Error err = refresh()) {
        return err;
      }
      std::vector<std::string> out;
      for (const auto& [name, instances] : known_) {
        out.push_back(name);
      }
      return out;
    }
    if (parts.size() == 1) {
      auto it = known_.find(parts[0]);
      if (it == known_.end()) {
        return notFound(key);
      }
      std::vector<std::string> out;
      for (const auto& [name, values] : it->second) {
        out.push_back(name);
      }
      return out;
    }
    if (parts.size() == 2 && findInstance(parts) != nullptr) {
      return std::vector<std::string>{};
    }
    return notFound(key);
  }

  // Only instances carry values. The branch and a known device key exist but are empty, so they
  // answer with an empty map and not with an error.
  base::Result<std::map<std::string, std::string>> Values(std::string_view key) override {
    std::vector<std::string> parts = split(key);
    base::MutexLock lock(mu_);
    if (parts.size() == 2) {
      if (const auto* v = findInstance(parts)) {
        return *v;
      }
    }
    if (parts.size() < 2 && (parts.empty() || known_.count(parts[0]) != 0)) {
      return std::map<std::string, std::string>{};
    }
    return notFound(key);
  }

 private:
  static Error notFound(std::string_view key) {
    return Error(std::string(key) + ": la clau no existeix", base::Code::kNotFound);
  }

  // The key's parts below the USB branch; {"?"} for a key outside it.
  static std::vector<std::string> split(std::string_view key) {
    if (key.size() < kUSBEnumKey.size() ||
        !base::EqualFoldASCII(key.substr(0, kUSBEnumKey.size()), kUSBEnumKey) ||
        (key.size() > kUSBEnumKey.size() && key[kUSBEnumKey.size()] != '\\')) {
      // Three parts are deeper than any level the lookups accept, so such a key ends as not found.
      return {"?", "?", "?"};
    }
    std::vector<std::string> parts;
    std::string_view rest = key.substr(kUSBEnumKey.size());
    // At the start of each round rest begins with a separator. "\VID_046D&PID_C31C\AB12" gives
    // "VID_046D&PID_C31C" first, leaves "\AB12", and then gives "AB12".
    while (!rest.empty()) {
      rest.remove_prefix(1);  // the separator
      size_t sep = rest.find('\\');
      parts.emplace_back(rest.substr(0, sep));
      rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep);
    }
    return parts;
  }

  // Needs at least two parts. The pointer leads into known_, so it may be used only while mu_ is
  // held; Values copies the map before letting go of the lock.
  const std::map<std::string, std::string>* findInstance(const std::vector<std::string>& parts)
      REQUIRES(mu_) {
    auto dev = known_.find(parts[0]);
    if (dev == known_.end()) {
      return nullptr;
    }
    auto inst = dev->second.find(parts[1]);
    return inst == dev->second.end() ? nullptr : &inst->second;
  }

  // Reads every device now present into the branch.
  Error refresh() REQUIRES(mu_) {
    Error err;
    std::vector<std::string> names = listDir(devices_, &err);
    // If the directory cannot be opened, known_ stays as it was.
    if (err) {
      return err;
    }
    Branch now;
    for (const std::string& name : names) {
      // Root hubs ("usb1") are the machine's own; interfaces ("1-1:1.0") are read with their
      // device.
      if (name.rfind("usb", 0) == 0 || name.find(':') != std::string::npos) {
        continue;
      }
      readDevice(name, now);
    }
    std::set<std::string, CaseLess> present;
    for (auto& [key, instances] : now) {
      present.insert(key);
      for (auto& [inst, values] : instances) {
        // Replaces the values of an instance seen before and adds new ones. Instances that are
        // missing from this read are left alone.
        known_[key][inst] = std::move(values);
      }
    }
    if (known_.size() > kMaxKeys) {
      std::erase_if(known_, [&](const auto& kv) { return present.count(kv.first) == 0; });
    }
    return Error();
  }

  void readDevice(const std::string& name, Branch& out) {
    const std::filesystem::path dir = devices_ / name;
    auto vid = readAttr(dir, "idVendor");
    auto pid = readAttr(dir, "idProduct");
    if (!vid.ok() || !pid.ok() || !hex4(*vid) || !hex4(*pid)) {
      return;  // not a device, or gone while being read
    }
    // Sysfs gives the ids in lower case: 046d and c31c become VID_046D&PID_C31C.
    const std::string key = "VID_" + base::ToUpperASCII(*vid) + "&PID_" + base::ToUpperASCII(*pid);
    const std::string product = optionalAttr(dir, "product");
    std::string serial = optionalAttr(dir, "serial");
    // Without a usable serial number the port name, such as "1-1", tells devices of the same model
    // apart.
    const std::string instance = usableKeyName(serial) ? serial : name;

    std::vector<Interface> ifaces;
    for (const std::string& sub : listDir(dir, nullptr)) {
      // The colon matters for hubs: below "1-1", the name "1-1:1.0" is an interface, while "1-1.2"
      // is another device that refresh reads by itself.
      if (sub.rfind(name + ":", 0) != 0) {
        continue;
      }
      const std::filesystem::path idir = dir / sub;
      auto cls = readAttr(idir, "bInterfaceClass");
      if (!cls.ok()) {
        continue;
      }
      std::error_code ec;
      // The link ends in the driver's name, so only its last part is kept. An interface without a
      // bound driver has no link; ec is then set and the driver counts as empty.
      std::string driver = std::filesystem::read_symlink(idir / "driver", ec).filename().string();
      ifaces.push_back({sub,
                        optionalAttr(idir, "bInterfaceNumber"),
                        functionFor(*cls, ec ? std::string() : driver),
                        optionalAttr(idir, "interface")});
    }
    if (ifaces.empty()) {
      return;  // not configured yet, or gone while being read
    }

    auto values = [](const Function& fn, const std::string& friendly) {
      ValueMap v{{"DeviceDesc", fn.Desc}, {"Class", fn.Class}, {"Service", fn.Service}};
      if (!friendly.empty()) {
        v["FriendlyName"] = friendly;
      }
      return v;
    };
    // A single interface describes the whole device, so its class and service go directly on the
    // device key.
    if (ifaces.size() == 1) {
      out[key][instance] = values(ifaces[0].Fn, product);
      return;
    }
    // With several interfaces the device gets a composite entry and each interface a key of its
    // own. Interface 01 of VID_046D&PID_C31C appears under VID_046D&PID_C31C&MI_01.
    out[key][instance] = values({"USB", "usbccgp", "USB Composite Device"}, product);
    for (const Interface& i : ifaces) {
      std::string number = i.Number.size() == 2 ? base::ToUpperASCII(i.Number) : "00";
      // The sysfs name is the instance here, so interfaces that share a number still get separate
      // entries. The interface's own string is preferred as friendly name, then the product's.
      out[key + "&MI_" + number][i.Name] = values(i.Fn, i.Label.empty() ? product : i.Label);
    }
  }

  const std::filesystem::path devices_;
  base::Mutex mu_;
  Branch known_ GUARDED_BY(mu_);  // every device seen, as the registry keeps them
};

}  // namespace

std::unique_ptr<RegistryTree> NewSysfsUSBRegistry(std::filesystem::path devices) {
  return std::make_unique<SysfsUSBRegistry>(std::move(devices));
}

}  // namespace corvane::platform
