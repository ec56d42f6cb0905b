// The USB device monitor: reports every USB device that appears while the agent runs, and flags
// the ones that look like keystroke-injection tools or hardware keyloggers (known device IDs,
// keylogger vendors, keyboard-like human-interface devices). It polls the registry's USB
// enumeration branch and compares it with the previous poll; what was there at start is never
// reported.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/model/model.h"
#include "internal/platform/usbregistry.h"

namespace corvane::usb {

inline constexpr auto kPollInterval = std::chrono::seconds(2);

struct Device {
  std::string ID;   // the device key's name, "\", the instance key's name
  std::string VID;  // four lower-case hexadecimal digits
  std::string PID;
  std::string Name;
  std::string Class;
  bool IsHID = false;
  bool IsDisk = false;
  bool HiddenPartitions = false;
  double DeclaredGB = 0;
  double TotalGB = 0;

  bool operator==(const Device&) const = default;
};

// "id", "vid", "pid", "name", then "class", "is_hid", "is_disk", "hidden_partitions",
// "declared_gb", "total_gb" each left out when empty, false or zero.
nlohmann::ordered_json ToJSON(const Device& d);

// Receives each record, from the monitor's task, with the task's context: a callback that waits
// (on the gateway, say) must give up when the monitor is stopped.
using Callback = std::function<void(const base::Context& ctx, model::Log)>;

// What the monitor reaches outside itself; each must outlive it.
struct Facilities {
  platform::RegistryTree& Registry;
  const base::Clock& Clock;
};

class Monitor {
 public:
  // `log` is the agent's logger; the monitor adds component=usb.
  Monitor(Callback cb, const base::Logger& log, base::Duration interval, Facilities f);

  // Info "monitor USB actiu", then polls every interval until `ctx` ends.
  base::Error Run(const base::Context& ctx);

  // The devices of the enumeration branch now, by ID. Keys that cannot be opened or listed are
  // left out; an unreadable branch gives an empty table.
  std::map<std::string, Device> enumerate();
  // The record for a device that appeared, handed to the callback with `ctx`.
  void emit(const base::Context& ctx, const Device& d);

 private:
  void watch(const base::Context& ctx);

  const Callback cb_;
  const base::Logger log_;
  const base::Duration interval_;
  const Facilities f_;
};

// True when the lower-cased `text` contains one of `words`.
bool containsAny(std::string_view text, std::span<const std::string_view> words);

}  // namespace corvane::usb
