/*
 * Checks the USB monitor at two levels: whole polls against a fake sysfs tree, and single calls on
 * a registry kept in a map. In the first kind the monitor runs in its own thread and sleeps on a
 * fake clock, so a test changes the device tree, advances the clock by one interval and reads the
 * records the callback stored under a mutex. The second kind calls enumerate, emit and containsAny
 * directly, with no thread. The start step must come before any poll, because it waits until the
 * baseline has been taken.
 */
#include "internal/usb/usb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/testing/testing.h"
#include "internal/testing/usbsysfs.h"

namespace corvane::usb {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it has to stand in Device's own namespace
// and not in the unnamed one. A failed comparison then prints JSON, in which empty, false and zero
// fields do not appear.
void PrintTo(const Device& d, std::ostream* os) { *os << ToJSON(d).dump(); }

namespace {

// Runs the real monitor against a fake device tree. The tests stay in step with its thread by
// counting sleeps on the fake clock, never by waiting a fixed time.
class MonitorTest : public ::testing::Test {
 protected:
  // The thread uses monitor_, clock_ and records_, so it must have ended before the members are
  // destroyed. Cancelling comes first, since Run returns only when its context ends and the join
  // would otherwise block.
  void TearDown() override {
    cancel_();
    if (runner_.joinable()) {
      runner_.join();
    }
  }

  // Takes the baseline and waits for the first poll's turn.
  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    runner_ = std::thread([this, c = ctx] { (void)monitor_.Run(c); });
    // The first sleep begins after the baseline was read, so devices added from here on count as
    // new.
    ASSERT_TRUE(clock_.WaitForSleepCalls(1));
  }

  // One poll, finished when this returns.
  void poll() {
    // The count is taken before the clock moves. With one sleep so far, advancing wakes the
    // monitor, which polls and sleeps again, and the wait ends at two. Read after the advance, the
    // count could already include that second sleep, and the wait would be for a third that does
    // not come.
    size_t before = clock_.SleepCalls();
    clock_.Advance(kPollInterval);
    ASSERT_TRUE(clock_.WaitForSleepCalls(before + 1));
  }

  // Returns a copy made under the lock, because the callback appends from the monitor's thread.
  std::vector<model::Log> records() {
    base::MutexLock lock(mu_);
    return records_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const model::Log& r : records()) {
      out.push_back(r.Message);
    }
    return out;
  }

  // The declaration order matters: the registry is built from the tree's path, and the monitor
  // holds references to the registry and the clock, so each is declared before what uses it and
  // destroyed after it.
  testing::TempDir dir_;
  testing::FakeUSBSysfs sysfs_{dir_.path() / "sys"};
  std::unique_ptr<platform::RegistryTree> reg_ = platform::NewSysfsUSBRegistry(sysfs_.Devices());
  testing::FakeClock clock_{base::Time(std::chrono::hours(24 * 365 * 50))};
  testing::LogCapture log_;
  base::Mutex mu_;
  std::vector<model::Log> records_ GUARDED_BY(mu_);
  Monitor monitor_{[this](const base::Context&, model::Log r) {
                     base::MutexLock lock(mu_);
                     records_.push_back(std::move(r));
                   },
                   log_.logger(),
                   kPollInterval,
                   Facilities{*reg_, clock_}};
  base::CancelFunc cancel_;
  std::thread runner_;
};

// Covers one device for each outcome: flagged by name, by known ID and name together, by vendor,
// and not flagged at all.
TEST_F(MonitorTest, NewDevicesAreReportedAndSuspiciousOnesFlagged) {
  start();
  EXPECT_EQ(log_.Count({"level=INFO", "component=usb", "monitor USB actiu"}), 1u);

  // With an empty serial the port name becomes the instance part of the ID, here
  // VID_046D&PID_C31C\1-1. Interface class 03 is HID and 08 is mass storage.
  sysfs_.Add({"1-1", "046d", "c31c", "HID Keyboard Device", "", {{"03", "usbhid", ""}}});
  sysfs_.Add({"1-2", "2341", "8036", "Arduino Leonardo Keyboard", "", {{"03", "usbhid", ""}}});
  sysfs_.Add({"1-3", "0403", "6001", "FT232R USB UART", "A50285BI", {{"ff", "ftdi_sio", ""}}});
  sysfs_.Add({"1-4", "0781", "5567", "Cruzer Blade", "4C530001", {{"08", "usb-storage", ""}}});
  poll();

  auto got = records();
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    std::string message;
    std::string severity;
    nlohmann::json reasons;
  };
  // Records come in the order of the device IDs, not in the order of plugging in: vendor 0403,
  // then 046d, 0781 and 2341. A null reasons value means the device was not flagged.
  std::vector<Want> want = {
      {"USB connectat: FT232R USB UART — SOSPITÓS: VID 0403 associat a keyloggers hardware",
       "critical",
       {"VID 0403 associat a keyloggers hardware"}},
      {"USB connectat: HID Keyboard Device — SOSPITÓS: dispositiu HID sospitós: HID Keyboard "
       "Device",
       "critical",
       {"dispositiu HID sospitós: HID Keyboard Device"}},
      {"USB connectat: Cruzer Blade", "info", nullptr},
      {"USB connectat: Arduino Leonardo Keyboard — SOSPITÓS: BadUSB conegut: Arduino Leonardo "
       "(BadUSB), dispositiu HID sospitós: Arduino Leonardo Keyboard",
       "critical",
       {"BadUSB conegut: Arduino Leonardo (BadUSB)",
        "dispositiu HID sospitós: Arduino Leonardo Keyboard"}},
  };
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].message);
    const model::Log& r = got[i];
    EXPECT_EQ(r.Message, want[i].message);
    EXPECT_EQ(r.Severity, want[i].severity);
    EXPECT_EQ(r.Source, "usb_monitor");
    EXPECT_EQ(r.EventType, "usb_event");
    EXPECT_EQ(r.EventCategory, "hardware");
    // The IOA fields are filled only for flagged devices; a plain connection leaves both empty.
    EXPECT_EQ(r.IOA, want[i].severity == "critical" ? "usb_suspicious_device" : "");
    EXPECT_EQ(r.IOASeverity, want[i].severity == "critical" ? "critical" : "");
    ASSERT_NE(r.RawData, nullptr);
    EXPECT_EQ(r.RawData->Value("reasons"), want[i].reasons);
  }
  // The comparison is with the whole object, so it also proves that false and zero fields such as
  // is_hid and total_gb are left out. The doubled backslash is JSON escaping for a single one.
  EXPECT_EQ(got[2].RawData->Value("device"),
            nlohmann::json::parse(R"({"id": "VID_0781&PID_5567\\4C530001", "vid": "0781",
                                      "pid": "5567", "name": "Cruzer Blade", "class": "USB",
                                      "is_disk": true})"));
  EXPECT_EQ(got[1].RawData->Value("device"),
            nlohmann::json::parse(R"({"id": "VID_046D&PID_C31C\\1-1", "vid": "046d",
                                      "pid": "c31c", "name": "HID Keyboard Device",
                                      "class": "HIDClass", "is_hid": true})"));

  // Each device once.
  poll();
  // The four devices belong to the previous poll's table by now, so the count stays at four.
  EXPECT_EQ(records().size(), 4u);
}

// The keyboard would be flagged if it were new, so an empty list shows that the baseline
// suppresses suspicious devices as well.
TEST_F(MonitorTest, TheBaselineAndDevicesItKnewAreNeverReported) {
  sysfs_.Add({"1-1", "046d", "c31c", "USB Keyboard", "", {{"03", "usbhid", ""}}});
  sysfs_.Add({"1-2", "0781", "5567", "Cruzer Blade", "4C530001", {{"08", "usb-storage", ""}}});
  start();
  poll();
  EXPECT_THAT(records(), IsEmpty());

  // Unplugged and plugged in again, in another port: the machine knows it.
  sysfs_.Remove("1-2");
  // This poll sees the tree without the stick, so the next one cannot pass merely because nothing
  // changed between polls.
  poll();
  // The ID is built from the serial 4C530001, not from the port, so the stick in 1-3 has the same
  // ID it had in 1-2.
  sysfs_.Add({"1-3", "0781", "5567", "Cruzer Blade", "4C530001", {{"08", "usb-storage", ""}}});
  poll();
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(MonitorTest, ADeviceThatVanishesWhileReadIsSkipped) {
  start();
  sysfs_.Add({"1-1", "046d", "c31c", "USB Keyboard", "", {{"03", "usbhid", ""}}});
  sysfs_.Add({"1-2", "0781", "5567", "Cruzer Blade", "4C530001", {{"08", "usb-storage", ""}}});
  // One device that cannot be read must not end the poll: the stick after it is still reported,
  // and the keyboard leaves no partial record.
  sysfs_.Vanish("1-1");
  poll();
  EXPECT_THAT(messages(), ElementsAre("USB connectat: Cruzer Blade"));
}

// A registry branch as Windows fills it, to check how devices are read from it.
class MapRegistry final : public platform::RegistryTree {
 public:
  using ValueMap = std::map<std::string, std::string>;
  // device key -> instance -> values; a null entry makes the instance fail to open.
  std::map<std::string, std::map<std::string, std::optional<ValueMap>>> keys;
  // When set, every SubKeys call fails, the one for the branch itself included.
  bool fail = false;

  base::Result<std::vector<std::string>> SubKeys(std::string_view key) override {
    if (fail) {
      return base::Error("accés denegat");
    }
    std::vector<std::string> out;
    if (key == platform::kUSBEnumKey) {
      for (const auto& [k, v] : keys) {
        out.push_back(k);
      }
      return out;
    }
    // Cuts off the branch name and the backslash after it, leaving the device key. A key the test
    // did not set up makes at() throw.
    std::string dev(key.substr(platform::kUSBEnumKey.size() + 1));
    for (const auto& [inst, v] : keys.at(dev)) {
      out.push_back(inst);
    }
    return out;
  }
  base::Result<std::map<std::string, std::string>> Values(std::string_view key) override {
    std::string rest(key.substr(platform::kUSBEnumKey.size() + 1));
    // Splits at the last backslash, because a device key may contain one itself:
    // USB\vid_1b4f&pid_9204\kbd gives the device USB\vid_1b4f&pid_9204 and the instance kbd.
    size_t sep = rest.rfind('\\');
    const auto& v = keys.at(rest.substr(0, sep)).at(rest.substr(sep + 1));
    if (!v) {
      return base::Error("la clau no existeix", base::Code::kNotFound);
    }
    return *v;
  }
};

// Each entry stands for one rule of reading a device, and the expected list below shows its
// result.
TEST(EnumerateTest, DevicesAsTheRegistryDescribesThem) {
  MapRegistry reg;
  // Has no vendor and product ID in its key, so it is left out of the table.
  reg.keys["ROOT_HUB30"]["4&1b2c&0&0"] = MapRegistry::ValueMap{{"DeviceDesc", "Root Hub"}};
  // Only the text after the semicolon of DeviceDesc becomes the name. Class USB with this service
  // is neither HID nor disk.
  reg.keys["VID_046D&PID_C52B"]["5&2a3b&0&1"] =
      MapRegistry::ValueMap{{"DeviceDesc", "@usb.inf,%usb.compositeparent%;USB Composite Device"},
                            {"Class", "USB"},
                            {"Service", "usbccgp"}};
  // The class is matched in any letter case but kept as written, and an empty FriendlyName gives
  // way to DeviceDesc.
  reg.keys["VID_046D&PID_C52B&MI_00"]["6&1&0&0000"] =
      MapRegistry::ValueMap{{"DeviceDesc", "@input.inf,%hid%;USB Input Device"},
                            {"Class", "hidclass"},
                            {"FriendlyName", ""}};
  // The IDs are found behind a prefix and in lower case. With no description the device key serves
  // as the name, and the service alone marks it as HID.
  reg.keys["USB\\vid_1b4f&pid_9204"]["kbd"] = MapRegistry::ValueMap{{"Service", "KBDHID"}};
  reg.keys["VID_0781&PID_5567"]["4C530001"] = MapRegistry::ValueMap{{"Class", "DiskDrive"}};
  // Cannot be opened, so it is dropped while its sibling instance stays.
  reg.keys["VID_0781&PID_5567"]["gone"] = std::nullopt;
  testing::FakeClock clock(base::Time{});
  Monitor m([](const base::Context&, model::Log) {},
            base::Logger(),
            kPollInterval,
            Facilities{reg, clock});

  std::map<std::string, Device> got = m.enumerate();
  std::vector<Device> devices;
  for (const auto& [id, d] : got) {
    EXPECT_EQ(id, d.ID);
    devices.push_back(d);
  }
  // In map order: '&' sorts before '\', so the MI_00 interface comes ahead of its composite
  // parent.
  EXPECT_THAT(devices,
              ElementsAre(Device{.ID = "USB\\vid_1b4f&pid_9204\\kbd",
                                 .VID = "1b4f",
                                 .PID = "9204",
                                 .Name = "USB\\vid_1b4f&pid_9204",
                                 .IsHID = true},
                          Device{.ID = "VID_046D&PID_C52B&MI_00\\6&1&0&0000",
                                 .VID = "046d",
                                 .PID = "c52b",
                                 .Name = "USB Input Device",
                                 .Class = "hidclass",
                                 .IsHID = true},
                          Device{.ID = "VID_046D&PID_C52B\\5&2a3b&0&1",
                                 .VID = "046d",
                                 .PID = "c52b",
                                 .Name = "USB Composite Device",
                                 .Class = "USB"},
                          Device{.ID = "VID_0781&PID_5567\\4C530001",
                                 .VID = "0781",
                                 .PID = "5567",
                                 .Name = "VID_0781&PID_5567",
                                 .Class = "DiskDrive",
                                 .IsDisk = true}));

  reg.fail = true;
  EXPECT_THAT(m.enumerate(), IsEmpty());
}

// Calls emit directly on the test's thread, so the list needs no lock.
TEST(EmitTest, HiddenPartitionsAreAReason) {
  std::vector<model::Log> got;
  testing::FakeClock clock(base::Time{});
  MapRegistry reg;
  Monitor m([&](const base::Context&, model::Log r) { got.push_back(std::move(r)); },
            base::Logger(),
            kPollInterval,
            Facilities{reg, clock});
  // The vendor and name raise no reason of their own, which leaves the partitions as the only one.
  // The message rounds 64.126 to 64.13, while the raw data keeps the full value.
  m.emit({},
         Device{.ID = "VID_0951&PID_1666\\1",
                .VID = "0951",
                .PID = "1666",
                .Name = "DataTraveler",
                .IsDisk = true,
                .HiddenPartitions = true,
                .DeclaredGB = 16,
                .TotalGB = 64.126});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message,
            "USB connectat: DataTraveler — SOSPITÓS: particions ocultes: 64.13GB total, 16.00GB "
            "declarats");
  EXPECT_EQ(got[0].Severity, "critical");
  EXPECT_EQ(got[0].RawData->Value("device"),
            nlohmann::json::parse(R"({"id": "VID_0951&PID_1666\\1", "vid": "0951", "pid": "1666",
                                      "name": "DataTraveler", "is_disk": true,
                                      "hidden_partitions": true, "declared_gb": 16,
                                      "total_gb": 64.126})"));
}

// Only the text is folded to lower case, so the words must be given in lower case. A match may be
// any part of the text, as "hid" is in "HID-compliant".
TEST(ContainsAnyTest, WordsInAnyLetterCase) {
  constexpr std::array<std::string_view, 2> words = {"keyboard", "hid"};
  EXPECT_TRUE(containsAny("USB KeyBoard", words));
  EXPECT_TRUE(containsAny("HID-compliant mouse", words));
  EXPECT_FALSE(containsAny("Optical Mouse", words));
}

}  // namespace
}  // namespace corvane::usb
