/*
 * Checks a registry-style view of USB devices against a made-up sysfs tree in a temporary
 * directory. A test adds or removes devices in the fake tree, then walks the view as a client
 * would: subkeys of the root give the hardware IDs, subkeys of those give the instances, and the
 * values describe one instance. The view is created before any device is added, so these tests
 * rely on it reading the tree when queried, not when constructed.
 */
#include "internal/platform/usbregistry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/testing.h"
#include "internal/testing/usbsysfs.h"

namespace corvane::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Values = std::map<std::string, std::string>;

const std::string kRoot(kUSBEnumKey);

class USBRegistryTest : public ::testing::Test {
 protected:
  // Declaration order matters: the fake tree is built inside this directory and the registry is
  // pointed at the fake tree, so each member needs the ones above it.
  testing::TempDir dir_;
  testing::FakeUSBSysfs sysfs_{dir_.path() / "sys"};
  std::unique_ptr<RegistryTree> reg_ = NewSysfsUSBRegistry(sysfs_.Devices());

  // A failed read marks the test as failed but returns an empty list, so the remaining checks
  // still run.
  std::vector<std::string> sub(const std::string& key) {
    auto r = reg_->SubKeys(key);
    EXPECT_TRUE(r.ok()) << key << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : std::vector<std::string>{};
  }
  Values values(const std::string& key) {
    auto r = reg_->Values(key);
    EXPECT_TRUE(r.ok()) << key << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : Values{};
  }
};

TEST_F(USBRegistryTest, DevicesAppearAsTheRegistryListsThem) {
  // Port, vendor ID, product ID, product name, serial number, then one {class, driver, name} per
  // interface.
  sysfs_.Add({"1-1", "046d", "c31c", "USB Keyboard", "", {{"03", "usbhid", ""}}});
  sysfs_.Add({"1-2", "0781", "5567", "Cruzer Blade", "4C530001", {{"08", "usb-storage", ""}}});
  // Three interfaces make this a composite device: one key for the device itself plus MI_00 to
  // MI_02, numbered by position.
  sysfs_.Add({"2-1.3",
              "2341",
              "8036",
              "Arduino Leonardo",
              "",
              {{"02", "cdc_acm", ""}, {"0a", "cdc_acm", ""}, {"03", "usbhid", "Keyboard HID"}}});
  sysfs_.Add({"2-2", "0403", "6001", "FT232R USB UART", "A50285BI", {{"ff", "ftdi_sio", ""}}});

  // Sorted by key, not by the order of plugging in: 0403 was added last and comes first. Hex
  // digits are upper-cased, so c31c becomes C31C.
  EXPECT_THAT(sub(kRoot),
              ElementsAre("VID_0403&PID_6001",
                          "VID_046D&PID_C31C",
                          "VID_0781&PID_5567",
                          "VID_2341&PID_8036",
                          "VID_2341&PID_8036&MI_00",
                          "VID_2341&PID_8036&MI_01",
                          "VID_2341&PID_8036&MI_02"));
  // Instances: the serial number, or the port when there is none.
  EXPECT_THAT(sub(kRoot + "\\VID_046D&PID_C31C"), ElementsAre("1-1"));
  // The lower-case path must find the same key, as registry names ignore case.
  EXPECT_THAT(sub(kRoot + "\\vid_0781&pid_5567"), ElementsAre("4C530001"));
  EXPECT_THAT(sub(kRoot + "\\VID_2341&PID_8036&MI_02"), ElementsAre("2-1.3:1.2"));

  EXPECT_EQ(values(kRoot + "\\VID_046D&PID_C31C\\1-1"),
            (Values{{"Class", "HIDClass"},
                    {"DeviceDesc", "USB Input Device"},
                    {"FriendlyName", "USB Keyboard"},
                    {"Service", "HidUsb"}}));
  EXPECT_EQ(values(kRoot + "\\VID_0781&PID_5567\\4C530001"),
            (Values{{"Class", "USB"},
                    {"DeviceDesc", "USB Mass Storage Device"},
                    {"FriendlyName", "Cruzer Blade"},
                    {"Service", "USBSTOR"}}));
  // The parent of a composite device gets the composite driver's service, not that of any
  // interface.
  EXPECT_EQ(values(kRoot + "\\VID_2341&PID_8036\\2-1.3"),
            (Values{{"Class", "USB"},
                    {"DeviceDesc", "USB Composite Device"},
                    {"FriendlyName", "Arduino Leonardo"},
                    {"Service", "usbccgp"}}));
  // The friendly name here is the interface's own, not the device's "Arduino Leonardo".
  EXPECT_EQ(values(kRoot + "\\VID_2341&PID_8036&MI_02\\2-1.3:1.2"),
            (Values{{"Class", "HIDClass"},
                    {"DeviceDesc", "USB Input Device"},
                    {"FriendlyName", "Keyboard HID"},
                    {"Service", "HidUsb"}}));
  EXPECT_EQ(values(kRoot + "\\VID_0403&PID_6001\\A50285BI").at("Service"), "FTDIBUS");
}

TEST_F(USBRegistryTest, UnpluggedDevicesStayListedAsTheRegistryKeepsThem) {
  sysfs_.Add({"1-1", "046d", "c31c", "USB Keyboard", "", {{"03", "usbhid", ""}}});
  // This read must come before the removal: it is what lets the registry see the device while it
  // is still plugged in.
  EXPECT_THAT(sub(kRoot), ElementsAre("VID_046D&PID_C31C"));
  sysfs_.Remove("1-1");
  EXPECT_THAT(sub(kRoot), ElementsAre("VID_046D&PID_C31C"));
  EXPECT_EQ(values(kRoot + "\\VID_046D&PID_C31C\\1-1").at("FriendlyName"), "USB Keyboard");
}

TEST_F(USBRegistryTest, DevicesThatCannotBeReadAreLeftOut) {
  sysfs_.Add({"1-1", "046d", "c31c", "USB Keyboard", "", {{"03", "usbhid", ""}}});
  sysfs_.Add({"1-2", "0781", "5567", "Cruzer Blade", "", {{"08", "usb-storage", ""}}});
  sysfs_.Vanish("1-1");  // listed, but gone by the time it is read
  // A vendor ID that is not hexadecimal drops this device alone; the listing still succeeds.
  testing::WriteFile(sysfs_.Devices() / "1-9" / "idVendor", "nothex\n");
  EXPECT_THAT(sub(kRoot), ElementsAre("VID_0781&PID_5567"));
}

TEST_F(USBRegistryTest, MissingKeysAndAnUnreadableListAreErrors) {
  // An existing but empty device directory is a successful, empty list, unlike the missing
  // directory below, which is an error.
  EXPECT_THAT(sub(kRoot), IsEmpty());
  EXPECT_EQ(reg_->SubKeys(kRoot + "\\VID_0000&PID_0000").error().code(), base::Code::kNotFound);
  EXPECT_FALSE(reg_->Values(kRoot + "\\VID_0000&PID_0000\\x").ok());
  EXPECT_FALSE(reg_->SubKeys("HKLM\\SOFTWARE\\Corvane").ok());
  auto missing = NewSysfsUSBRegistry(dir_.path() / "no-sysfs");
  EXPECT_FALSE(missing->SubKeys(kRoot).ok());
}

}  // namespace
}  // namespace corvane::platform
