// The registry branch that lists the USB devices the machine knows, read-only:
// HKLM\SYSTEM\CurrentControlSet\Enum\USB.
//
//   Enum\USB\VID_2341&PID_8036                 one key per device model (VID and PID, hexadecimal)
//   Enum\USB\VID_2341&PID_8036&MI_02           one per interface of a composite device
//   Enum\USB\VID_2341&PID_8036\<instance>      one per device of that model: its serial number,
//                                              or where it is plugged in when it has none
//   values of an instance: DeviceDesc, FriendlyName, Class, Service
//
// On this machine the branch is built from sysfs. As in the registry, a device stays listed after
// it is unplugged (for the life of the view).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace corvane::platform {

inline constexpr std::string_view kUSBEnumKey = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB";
// Where Linux lists USB devices and their interfaces.
inline constexpr std::string_view kSysfsUSBDevices = "/sys/bus/usb/devices";

// A read-only view of a registry branch. Keys are full paths written as on Windows, root
// included ("HKLM\SYSTEM\..."), and match whatever their letter case.
class RegistryTree {
 public:
  virtual ~RegistryTree() = default;
  // The names of the subkeys of `key`; an error when the key cannot be opened or listed.
  virtual base::Result<std::vector<std::string>> SubKeys(std::string_view key) = 0;
  // The text values of `key` by name; an error when the key cannot be opened.
  virtual base::Result<std::map<std::string, std::string>> Values(std::string_view key) = 0;
};

// The USB branch from a sysfs device list (kSysfsUSBDevices on this machine). Listing the branch
// reads the devices anew; a device whose attributes cannot be read (it went away while being
// read) is left out of that listing. Root hubs are not devices of the branch.
//
// For each device: Class, Service and DeviceDesc follow its interface class (HID: HIDClass,
// HidUsb, "USB Input Device"; mass storage: USB, USBSTOR, "USB Mass Storage Device"; ...), a
// device with several interfaces is a composite (USB, usbccgp, "USB Composite Device") with one
// key per interface, and FriendlyName is the name the device gives itself (its product string,
// or the interface's own string).
std::unique_ptr<RegistryTree> NewSysfsUSBRegistry(std::filesystem::path devices);

}  // namespace corvane::platform
