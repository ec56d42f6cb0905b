// A sysfs USB device list in a test folder, laid out as Linux lays out /sys/bus/usb/devices:
// the list holds links to device folders (with their attribute files) and to their interfaces.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

struct USBInterface {
  std::string Class;   // bInterfaceClass, two hexadecimal digits ("03" HID, "08" storage)
  std::string Driver;  // the bound driver's name; empty when none
  std::string Label;   // the interface string; empty when none
};

struct USBDevice {
  std::string Port;  // "1-2", "3-1.4"
  std::string VID;   // idVendor, "2341"
  std::string PID;   // idProduct
  std::string Product;
  std::string Serial;
  std::vector<USBInterface> Interfaces;
};

class FakeUSBSysfs {
 public:
  // `base` holds the device folders ("devices") and the list ("bus/usb/devices").
  explicit FakeUSBSysfs(std::filesystem::path base);

  // The list to read, standing for /sys/bus/usb/devices.
  const std::filesystem::path& Devices() const { return list_; }

  // Plugs a device in (with a root hub "usb<bus>" the first time a bus is used).
  void Add(const USBDevice& d);
  // Unplugs it: its folder and its entries in the list go.
  void Remove(const std::string& port);
  // Its folder goes but its entries stay listed, as when it is unplugged while being read.
  void Vanish(const std::string& port);

 private:
  std::filesystem::path devices_;
  std::filesystem::path list_;
};

}  // namespace corvane::testing
