// The checks a target must pass before it can reach a command, and the command line of every
// action, built by pure functions so that each can be read, and tested, as a literal list of
// arguments. Nothing here runs anything.
//
// Two sets of tools exist: the standard Windows programs (netsh, taskkill, sc, net, icacls) and
// the native Linux ones (nft with a table of the agent's own, systemctl, usermod). Killing by
// name and restricting the quarantine folder need no program on Linux: the handler does them
// through the process and file-system facilities.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::actions {

// Which tools carry out the actions.
enum class Tools { kWindows, kLinux };

// The tools of the machine this program runs on.
Tools NativeTools();
// "windows" or "linux".
std::string_view PlatformWord(Tools tools);

// One program with its arguments, program first; never given to a shell.
using Command = std::vector<std::string>;

// A process, service or user name: 1 to 128 characters, each a letter A to Z or a to z, a digit,
// ".", "_", "-", a space or "\".
bool ValidName(std::string_view name);
// A textual IPv4 or IPv6 address, without prefix length, port or zone, that is not the
// unspecified address (0.0.0.0, ::, or 0.0.0.0 written as IPv6).
bool ValidAddress(std::string_view address);

// Firewall rule names: "CORVANE_BLOCK_" + the address as received, and the same + "_OUT".
std::string InboundRuleName(std::string_view address);
std::string OutboundRuleName(std::string_view address);

namespace windows_tools {

// netsh advfirewall rules: the inbound one first, then the outbound one.
std::vector<Command> BlockAddress(std::string_view address);
std::vector<Command> UnblockAddress(std::string_view address);
Command KillProcess(std::string_view image_name);
Command StopService(std::string_view name);
Command StartService(std::string_view name);
Command DisableUser(std::string_view name);
// Full control for LocalSystem and the local Administrators group only, inheritance removed.
Command RestrictFolder(std::string_view dir);

}  // namespace windows_tools

namespace linux_tools {

// The nftables table (family inet) that holds the agent's rules and nothing else.
inline constexpr std::string_view kTable = "corvane";

// Creates the table and its input and output chains when missing (an existing one is kept).
Command EnsureFirewallTable();
// EnsureFirewallTable, then a drop rule on the input chain for packets from the address and one
// on the output chain for packets to it, each carrying its rule name as comment.
std::vector<Command> BlockAddress(std::string_view address);
// The agent's table with the handles of its rules, as JSON.
Command ListFirewallRules();
// The commands that delete the rules named after `address` (both directions) found in a
// listing made by ListFirewallRules; none when the listing is not what nft writes.
std::vector<Command> DeleteAddressRules(std::string_view listing, std::string_view address);
// "--" ends the options: a name that starts with "-" stays a name.
Command StopService(std::string_view name);
Command StartService(std::string_view name);
// Locks the password and expires the account, so no way of logging in is left.
Command DisableUser(std::string_view name);

}  // namespace linux_tools

}  // namespace corvane::actions
