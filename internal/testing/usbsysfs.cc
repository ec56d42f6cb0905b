/*
 * Builds and tears down a fake sysfs tree of USB devices on disk. Attribute files live in real
 * folders under one directory, while the list directory holds only symbolic links to them, so the
 * two can be taken apart separately. Adding a device writes its folder before linking it; removing
 * it deletes the folder first and then the links.
 */
#include "internal/testing/usbsysfs.h"

#include <fmt/format.h>

#include "internal/testing/testing.h"

namespace corvane::testing {

namespace fs = std::filesystem;

FakeUSBSysfs::FakeUSBSysfs(fs::path base)
    : devices_(base / "devices"), list_(base / "bus" / "usb" / "devices") {
  fs::create_directories(devices_);
  fs::create_directories(list_);
}

void FakeUSBSysfs::Add(const USBDevice& d) {
  // The bus number is the part before the dash: "1-2" gives "usb1" and "3-1.4" gives "usb3".
  std::string bus = "usb" + d.Port.substr(0, d.Port.find('-'));
  std::error_code ec;
  // symlink_status looks at the link itself, so the hub is made once per bus and shared by later
  // devices. Remove leaves it in place.
  if (!fs::exists(fs::symlink_status(list_ / bus, ec))) {
    fs::path hub = devices_ / bus;
    WriteFile(hub / "idVendor", "1d6b\n");
    WriteFile(hub / "idProduct", "0002\n");
    WriteFile(hub / "product", "EHCI Host Controller\n");
    WriteFile(hub / (d.Port.substr(0, d.Port.find('-')) + "-0:1.0") / "bInterfaceClass", "09\n");
    fs::create_directory_symlink(hub, list_ / bus);
  }
  fs::path dir = devices_ / d.Port;
  WriteFile(dir / "idVendor", d.VID + "\n");
  WriteFile(dir / "idProduct", d.PID + "\n");
  if (!d.Product.empty()) {
    WriteFile(dir / "product", d.Product + "\n");
  }
  if (!d.Serial.empty()) {
    WriteFile(dir / "serial", d.Serial + "\n");
  }
  // Throws if the port is already listed, so a port must go through Remove, not just Vanish,
  // before it is added again.
  fs::create_directory_symlink(dir, list_ / d.Port);
  for (size_t i = 0; i < d.Interfaces.size(); i++) {
    const USBInterface& in = d.Interfaces[i];
    // Interface i of port "1-2" is named "1-2:1.i", the name pattern that Remove looks for.
    std::string name = fmt::format("{}:1.{}", d.Port, i);
    fs::path idir = dir / name;
    WriteFile(idir / "bInterfaceClass", in.Class + "\n");
    WriteFile(idir / "bInterfaceNumber", fmt::format("{:02x}\n", i));
    if (!in.Label.empty()) {
      WriteFile(idir / "interface", in.Label + "\n");
    }
    if (!in.Driver.empty()) {
      // Nothing here creates the target folder, so the driver's name is to be had from the link's
      // last path component.
      fs::create_directory_symlink(devices_ / ".." / "drivers" / in.Driver, idir / "driver");
    }
    fs::create_directory_symlink(idir, list_ / name);
  }
}

void FakeUSBSysfs::Remove(const std::string& port) {
  Vanish(port);
  for (const auto& e : fs::directory_iterator(list_)) {
    std::string name = e.path().filename().string();
    // The colon keeps port "1-1" from also taking the entries of "1-10" or "1-1.4".
    if (name == port || name.rfind(port + ":", 0) == 0) {
      // Deletes the link itself, which by now points to nothing because Vanish has run.
      fs::remove(e.path());
    }
  }
}

void FakeUSBSysfs::Vanish(const std::string& port) { fs::remove_all(devices_ / port); }

}  // namespace corvane::testing
