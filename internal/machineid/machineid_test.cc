/*
 * Builds fingerprints from a fake registry and fake network interfaces, once with readable values
 * that need tidying and once with every source failing.
 */
#include "internal/machineid/machineid.h"

#include <gtest/gtest.h>

#include "internal/platform/fake/fake_netif.h"
#include "internal/platform/fake/fake_registry.h"

namespace corvane::machineid {
namespace {

TEST(MachineIDTest, FingerprintOfThisMachine) {
  platform::fake::FakeRegistry reg;
  // Upper case, leading spaces and a trailing newline, so that both the trimming and the
  // lower-casing show in the result.
  ASSERT_TRUE(reg.SetString(platform::kCryptographyKey,
                            platform::kMachineGuidValue,
                            "  0A1B2C3D-0000-4000-8000-ABCDEF012345\n")
                  .ok());
  platform::fake::FakeNetInterfaces ifs;
  // eth1 comes before eth0 so that the expected list proves the sorting; lo must add no entry.
  ifs.Set({
      platform::NetInterface{.Name = "eth1", .Up = true, .HardwareAddr = {0xBB, 0, 0, 0, 0, 2}},
      platform::NetInterface{.Name = "eth0", .Up = true, .HardwareAddr = {0xAA, 0, 0, 0, 0, 1}},
      platform::NetInterface{.Name = "lo", .Up = true, .Loopback = true},
  });
  Fingerprint fp = Current({.registry = &reg, .interfaces = &ifs, .hostname = [] {
                              return base::Result<std::string>(" PC01 ");
                            }});
  EXPECT_EQ(fp.MachineGUID, "0a1b2c3d-0000-4000-8000-abcdef012345");
  EXPECT_EQ(fp.Hostname, "PC01");
  EXPECT_EQ(fp.MACs, (std::vector<std::string>{"aa:00:00:00:00:01", "bb:00:00:00:00:02"}));
}

TEST(MachineIDTest, UnreadablePartsAreEmpty) {
  platform::fake::FakeRegistry reg;
  reg.FailGet(base::Error("accés denegat", base::Code::kPermissionDenied));
  platform::fake::FakeNetInterfaces ifs;
  ifs.FailList(base::Error("getifaddrs"));
  Fingerprint fp = Current({.registry = &reg, .interfaces = &ifs, .hostname = [] {
                              return base::Result<std::string>(base::Error("x"));
                            }});
  // Comparing with a default fingerprint covers all the fields at once, so no failed source may
  // leave a partial value or an error text behind.
  EXPECT_EQ(fp, Fingerprint{});
}

}  // namespace
}  // namespace corvane::machineid
