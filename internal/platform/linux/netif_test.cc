/*
 * Checks address parsing and the host's own network interfaces. The parsing test works on fixed
 * text alone, while the two SystemNetInterfaces tests query the live system, so they need a Linux
 * host whose loopback interface carries 127.0.0.1.
 */
#include "internal/platform/netif.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(IPAddressTest, ParseTextAndClasses) {
  struct Case {
    std::string_view in;
    std::string_view text;
    bool loopback;
    bool link_local;
  };
  // The link-local rows probe the edges of fe80::/10: febf::1 is still inside, fec0::1 is just
  // outside. The last row shows that Text() gives the compressed form and does not echo the input.
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", false, false},
      {"127.0.0.1", "127.0.0.1", true, false},
      {"127.8.9.10", "127.8.9.10", true, false},
      {"169.254.3.4", "169.254.3.4", false, true},
      {"::1", "::1", true, false},
      {"fe80::1", "fe80::1", false, true},
      {"febf::1", "febf::1", false, true},
      {"fec0::1", "fec0::1", false, false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false, false},
  };
  for (const Case& c : cases) {
    auto ip = IPAddress::Parse(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->Text(), c.text);
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.link_local) << c.in;
  }
  using namespace std::string_view_literals;
  for (std::string_view bad : {""sv,
                               "<html>"sv,
                               "1.2.3"sv,
                               "1.2.3.4.5"sv,
                               "01.2.3.4"sv,
                               "fe80::1%eth0"sv,
                               " 1.2.3.4"sv,
                               "1.2.3.256"sv,
                               "1.2.3.4\0<x>"sv}) {
    EXPECT_FALSE(IPAddress::Parse(bad).has_value()) << bad;
  }
}

TEST(SystemNetInterfacesTest, ListsLoopbackWithoutHardwareAddress) {
  auto list = SystemNetInterfaces().List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  bool found = false;
  for (const NetInterface& ifc : *list) {
    if (ifc.Name == "lo") {
      found = true;
      EXPECT_TRUE(ifc.Loopback);
      EXPECT_TRUE(ifc.HardwareAddr.empty()) << "all-zero addresses count as none";
      bool has_127 = false;
      for (const IPAddress& a : ifc.Addrs) {
        has_127 = has_127 || a == IPAddress::V4(127, 0, 0, 1);
      }
      EXPECT_TRUE(has_127);
    }
  }
  // Without this check the test would pass on a list that holds no "lo" at all.
  EXPECT_TRUE(found);
}

TEST(SystemNetInterfacesTest, OutboundAddressTowardsLoopback) {
  auto addr = SystemNetInterfaces().OutboundAddress(IPAddress::V4(127, 0, 0, 1), 80);
  ASSERT_TRUE(addr.ok()) << addr.error().Message();
  EXPECT_TRUE(addr->IsLoopback()) << addr->Text();
}

}  // namespace
}  // namespace corvane::platform
