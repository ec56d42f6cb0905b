/*
 * Compares the command lines and rule names built for the Windows and Linux tool sets with exact
 * argument lists, and checks two input validators against tables of good and bad strings. The
 * builders are called as plain functions and their results compared as data, so the expected lists
 * are the contract: order, count and spelling of the arguments all matter. Block and unblock
 * expectations have to change together, because deletion finds a rule by the name or comment that
 * blocking gave it. The Linux unblock cases read a fixed JSON listing in place of the tool's real
 * output.
 */
#include "internal/actions/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace corvane::actions {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row of a validator table, shared by the name and the address suites.
struct CheckCase {
  // A std::string rather than a char pointer, so that a row can hold a NUL byte in the middle.
  std::string input;
  // The verdict expected from the validator, true for accepted.
  bool valid;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckCase. A failing row is then shown by its input instead of a dump of the struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

// An empty fixture of its own: the suite name ties a table to its TEST_P, and without a second
// class the name rows would also run through the address check.
class NameCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(NameCheck, AcceptsOnlyTheAllowedCharactersAndLengths) {
  // Equality with the flag checks both directions, so a validator that accepts everything fails as
  // surely as one that rejects everything.
  EXPECT_EQ(ValidName(GetParam().input), GetParam().valid);
}

// The rows sit on the borders of the rule: 128 characters pass and 129 fail, a space passes while
// a tab or line break does not, and a backslash passes while a slash does not. The NUL row gives
// its length, 5, because a bare literal would end at the NUL and test only "nul".
INSTANTIATE_TEST_SUITE_P(Names,
                         NameCheck,
                         ::testing::Values(CheckCase{"notepad.exe", true},
                                           CheckCase{"DOMAIN\\user", true},
                                           CheckCase{"Print Spooler", true},
                                           CheckCase{"my_service-2.1", true},
                                           CheckCase{std::string(128, 'a'), true},
                                           CheckCase{std::string(129, 'a'), false},
                                           CheckCase{"", false},
                                           CheckCase{"a;b", false},
                                           CheckCase{"x&y", false},
                                           CheckCase{"a|b", false},
                                           CheckCase{"$(id)", false},
                                           CheckCase{"a/b", false},
                                           CheckCase{"quote\"d", false},
                                           CheckCase{"tab\there", false},
                                           CheckCase{"line\nbreak", false},
                                           CheckCase{std::string("nul\0x", 5), false},
                                           CheckCase{"àccent", false}));

// Kept apart from NameCheck so that address rows meet only the address validator.
class AddressCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(AddressCheck, AcceptsOnlyPlainSpecifiedAddresses) {
  // The input goes in exactly as written, so the row with a leading space shows that nothing is
  // trimmed first.
  EXPECT_EQ(ValidAddress(GetParam().input), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Addresses,
                         AddressCheck,
                         ::testing::Values(CheckCase{"10.0.0.5", true},
                                           CheckCase{"127.0.0.2", true},
                                           CheckCase{"255.255.255.255", true},
                                           CheckCase{"::1", true},
                                           CheckCase{"2001:db8::7", true},
                                           CheckCase{"::ffff:10.0.0.5", true},
                                           CheckCase{"0.0.0.0", false},
                                           CheckCase{"::", false},
                                           CheckCase{"0:0:0:0:0:0:0:0", false},
                                           CheckCase{"::ffff:0.0.0.0", false},
                                           CheckCase{"10.0.0.0/8", false},
                                           CheckCase{"host.local", false},
                                           CheckCase{"10.0.0.5:80", false},
                                           CheckCase{"[::1]", false},
                                           CheckCase{"fe80::1%eth0", false},
                                           CheckCase{"010.0.0.1", false},
                                           CheckCase{"10.0.0", false},
                                           CheckCase{" 10.0.0.5", false},
                                           CheckCase{std::string("10.0.0.5\0x", 10), false},
                                           CheckCase{"", false}));

TEST(RuleNames, CarryTheAddressAsReceived) {
  EXPECT_EQ(InboundRuleName("10.0.0.5"), "CORVANE_BLOCK_10.0.0.5");
  // The suffix keeps the two directions apart, so each rule can be found by a name of its own.
  EXPECT_EQ(OutboundRuleName("10.0.0.5"), "CORVANE_BLOCK_10.0.0.5_OUT");
  // Upper-case digits survive: the name is not brought to a canonical form, and another spelling
  // of the same address gives another name.
  EXPECT_EQ(InboundRuleName("2001:DB8::7"), "CORVANE_BLOCK_2001:DB8::7");
}

TEST(WindowsCommands, FirewallRulesForBothDirections) {
  // A netsh rule covers one direction, so a block takes two commands that differ in the name
  // suffix and in dir.
  EXPECT_THAT(windows_tools::BlockAddress("10.0.0.5"),
              ElementsAre(ElementsAre("netsh",
                                      "advfirewall",
                                      "firewall",
                                      "add",
                                      "rule",
                                      "name=CORVANE_BLOCK_10.0.0.5",
                                      "remoteip=10.0.0.5",
                                      "action=block",
                                      "dir=in"),
                          ElementsAre("netsh",
                                      "advfirewall",
                                      "firewall",
                                      "add",
                                      "rule",
                                      "name=CORVANE_BLOCK_10.0.0.5_OUT",
                                      "remoteip=10.0.0.5",
                                      "action=block",
                                      "dir=out")));
  // Deletion passes nothing but the name, so these two names must equal those in the block
  // commands above, or the rules would stay in place.
  EXPECT_THAT(
      windows_tools::UnblockAddress("10.0.0.5"),
      ElementsAre(
          ElementsAre(
              "netsh", "advfirewall", "firewall", "delete", "rule", "name=CORVANE_BLOCK_10.0.0.5"),
          ElementsAre("netsh",
                      "advfirewall",
                      "firewall",
                      "delete",
                      "rule",
                      "name=CORVANE_BLOCK_10.0.0.5_OUT")));
}

TEST(WindowsCommands, ProcessesServicesUsersAndTheQuarantineFolder) {
  // The image name is one argument after /IM, and /F ends the process without asking it to close.
  EXPECT_THAT(windows_tools::KillProcess("notepad.exe"),
              ElementsAre("taskkill", "/F", "/IM", "notepad.exe"));
  EXPECT_THAT(windows_tools::StopService("Spooler"), ElementsAre("sc", "stop", "Spooler"));
  EXPECT_THAT(windows_tools::StartService("Spooler"), ElementsAre("sc", "start", "Spooler"));
  // The backslash between domain and user arrives as a single character; the doubling is C++
  // escaping.
  EXPECT_THAT(windows_tools::DisableUser("DOMAIN\\user"),
              ElementsAre("net", "user", "DOMAIN\\user", "/active:no"));
  // The folder stays one argument despite the space in its path. /inheritance:r drops inherited
  // entries, and each /grant:r replaces earlier explicit grants for that account. The asterisk
  // marks a numeric SID, here the local system and the administrators group, which works whatever
  // language Windows names its groups in.
  EXPECT_THAT(windows_tools::RestrictFolder("C:\\Program Files\\Corvane\\quarantine"),
              ElementsAre("icacls",
                          "C:\\Program Files\\Corvane\\quarantine",
                          "/inheritance:r",
                          "/grant:r",
                          "*S-1-5-18:(OI)(CI)F",
                          "/grant:r",
                          "*S-1-5-32-544:(OI)(CI)F"));
}

TEST(LinuxCommands, BlockMakesTheTableThenOneRulePerDirection) {
  const auto cmds = linux_tools::BlockAddress("10.0.0.5");
  // An assertion rather than an expectation, because the lines below index up to cmds[2] and a
  // shorter list would be read past its end.
  ASSERT_EQ(cmds.size(), 3u);
  // Blocking always starts with the table, since a rule cannot be added to a chain that does not
  // exist.
  EXPECT_EQ(cmds[0], linux_tools::EnsureFirewallTable());
  // One nft call carries three statements, split by ";" arguments, because nft joins its arguments
  // into one command text. Adding a table or chain that already exists is no error in nft, so this
  // can precede every block. The accept policy lets through whatever no rule drops.
  EXPECT_THAT(cmds[0],
              ElementsAre("nft",
                          "add",
                          "table",
                          "inet",
                          "corvane",
                          ";",
                          "add",
                          "chain",
                          "inet",
                          "corvane",
                          "input",
                          "{",
                          "type",
                          "filter",
                          "hook",
                          "input",
                          "priority",
                          "0",
                          ";",
                          "policy",
                          "accept",
                          ";",
                          "}",
                          ";",
                          "add",
                          "chain",
                          "inet",
                          "corvane",
                          "output",
                          "{",
                          "type",
                          "filter",
                          "hook",
                          "output",
                          "priority",
                          "0",
                          ";",
                          "policy",
                          "accept",
                          ";",
                          "}"));
  // Incoming packets are matched by source address. The quotes around the comment are part of the
  // argument, as nft parses the joined text itself.
  EXPECT_THAT(cmds[1],
              ElementsAre("nft",
                          "add",
                          "rule",
                          "inet",
                          "corvane",
                          "input",
                          "ip",
                          "saddr",
                          "10.0.0.5",
                          "drop",
                          "comment",
                          "\"CORVANE_BLOCK_10.0.0.5\""));
  // Outgoing packets are matched by destination, so the address moves from saddr to daddr.
  EXPECT_THAT(cmds[2],
              ElementsAre("nft",
                          "add",
                          "rule",
                          "inet",
                          "corvane",
                          "output",
                          "ip",
                          "daddr",
                          "10.0.0.5",
                          "drop",
                          "comment",
                          "\"CORVANE_BLOCK_10.0.0.5_OUT\""));

  const auto v6 = linux_tools::BlockAddress("2001:db8::7");
  // An IPv6 address needs the ip6 keyword in place of ip, while the inet table and its chains
  // serve both families.
  EXPECT_THAT(v6[1],
              ElementsAre("nft",
                          "add",
                          "rule",
                          "inet",
                          "corvane",
                          "input",
                          "ip6",
                          "saddr",
                          "2001:db8::7",
                          "drop",
                          "comment",
                          "\"CORVANE_BLOCK_2001:db8::7\""));
}

// A listing in the form `nft -j -a list table` writes.
constexpr std::string_view kListing = R"({"nftables": [
  {"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
  {"table": {"family": "inet", "name": "corvane", "handle": 1}},
  {"chain": {"family": "inet", "table": "corvane", "name": "input", "handle": 1}},
  {"rule": {"family": "inet", "table": "corvane", "chain": "input", "handle": 3,
            "comment": "CORVANE_BLOCK_10.0.0.5", "expr": []}},
  {"rule": {"family": "inet", "table": "corvane", "chain": "output", "handle": 4,
            "comment": "CORVANE_BLOCK_10.0.0.5_OUT", "expr": []}},
  {"rule": {"family": "inet", "table": "corvane", "chain": "input", "handle": 5,
            "comment": "CORVANE_BLOCK_10.0.0.50", "expr": []}},
  {"rule": {"family": "inet", "table": "corvane", "chain": "input", "handle": 6,
            "comment": "CORVANE_BLOCK_10.0.0.5", "expr": []}},
  {"rule": {"family": "inet", "table": "other", "chain": "input", "handle": 7,
            "comment": "CORVANE_BLOCK_10.0.0.5", "expr": []}},
  {"rule": {"family": "inet", "table": "corvane", "chain": "input", "handle": 8, "expr": []}}
]})";

TEST(LinuxCommands, UnblockDeletesExactlyTheAddressesRulesByHandle) {
  EXPECT_THAT(
      linux_tools::DeleteAddressRules(kListing, "10.0.0.5"),
      ElementsAre(ElementsAre("nft", "delete", "rule", "inet", "corvane", "input", "handle", "3"),
                  ElementsAre("nft", "delete", "rule", "inet", "corvane", "output", "handle", "4"),
                  ElementsAre("nft", "delete", "rule", "inet", "corvane", "input", "handle", "6")));
  // An address without rules gives no commands, which is not an error.
  EXPECT_THAT(linux_tools::DeleteAddressRules(kListing, "10.0.0.9"), IsEmpty());
  // Empty text, broken JSON, a wrong top-level type and a wrong member type all give an empty
  // list. The streamed value tells which input failed.
  for (std::string_view bad : {"", "not json", "[]", R"({"nftables": 3})"}) {
    EXPECT_THAT(linux_tools::DeleteAddressRules(bad, "10.0.0.5"), IsEmpty()) << bad;
  }
  // -a adds the handles that deletion needs and -j gives the JSON form that the parser above
  // reads.
  EXPECT_THAT(linux_tools::ListFirewallRules(),
              ElementsAre("nft", "-j", "-a", "list", "table", "inet", "corvane"));
}

TEST(LinuxCommands, ServicesAndUsersEndTheOptionsBeforeTheName) {
  EXPECT_THAT(linux_tools::StopService("cups.service"),
              ElementsAre("systemctl", "stop", "--", "cups.service"));
  // A name that looks like an option shows what "--" is for: systemctl takes "-f" as a unit name,
  // not as its force flag.
  EXPECT_THAT(linux_tools::StartService("-f"), ElementsAre("systemctl", "start", "--", "-f"));
  // Locking disables the password alone, so the expiry date is set as well: day 1 counted from
  // 1970-01-01 is long past, which closes other ways of logging in to the account.
  EXPECT_THAT(linux_tools::DisableUser("jdoe"),
              ElementsAre("usermod", "--lock", "--expiredate", "1", "--", "jdoe"));
}

TEST(Platform, WordOfEachToolSet) {
  EXPECT_EQ(PlatformWord(Tools::kWindows), "windows");
  EXPECT_EQ(PlatformWord(Tools::kLinux), "linux");
  // This expectation ties the suite to a Linux build.
  EXPECT_EQ(NativeTools(), Tools::kLinux);
}

}  // namespace
}  // namespace corvane::actions
