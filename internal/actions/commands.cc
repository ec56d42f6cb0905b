/*
 * Decides which names and addresses may enter a command and builds the argument list of each
 * action. The builders copy their target unchanged, so ValidName or ValidAddress has to come
 * first. Blocking and unblocking are tied together only by rule names made from the address text,
 * so an address must be unblocked in the spelling it was blocked with. On Windows rules are
 * deleted by that name; on Linux the output of ListFirewallRules must be passed to
 * DeleteAddressRules, which finds their handles.
 */
#include "internal/actions/commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace corvane::actions {

namespace {

// Rules already in a firewall are found again by this prefix, so changing it would leave them
// behind.
constexpr std::string_view kRulePrefix = "CORVANE_BLOCK_";
constexpr size_t kMaxNameLength = 128;

// Plain ASCII ranges do not depend on the locale and exclude every byte of a non-ASCII letter,
// along with quotes, "/" and ";".
bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == ' ' || c == '\\';
}

bool isIPv6(std::string_view address) { return address.find(':') != std::string_view::npos; }

// nft reads its arguments as one line of its own language: the comment goes in quotes so that it
// stays one string whatever characters the address has.
std::string quotedComment(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Copies each view into a string of the command, so temporaries passed as arguments need to live
// only until the call returns.
Command nft(std::initializer_list<std::string_view> args) {
  Command c{"nft"};
  c.insert(c.end(), args.begin(), args.end());
  return c;
}

}  // namespace

Tools NativeTools() {
#ifdef _WIN32
  return Tools::kWindows;
#else
  return Tools::kLinux;
#endif
}

std::string_view PlatformWord(Tools tools) {
  return tools == Tools::kWindows ? "windows" : "linux";
}

bool ValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameLength &&
         std::all_of(name.begin(), name.end(), nameChar);
}

bool ValidAddress(std::string_view address) {
  // Only the characters an address is written with: this also keeps out a NUL, after which
  // the parser would stop reading.
  if (address.empty() || address.find_first_not_of("0123456789abcdefABCDEF.:") != address.npos) {
    return false;
  }
  const std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    // An IPv4 address fills only the first four of the 16 bytes.
    return std::any_of(bytes.begin(), bytes.begin() + 4, [](unsigned char b) { return b != 0; });
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
    return false;
  }
  // 0.0.0.0 written in the IPv4-mapped form is the unspecified address too.
  static constexpr std::array<unsigned char, 12> kMapped = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool mapped = std::equal(kMapped.begin(), kMapped.end(), bytes.begin());
  return std::any_of(
      bytes.begin() + (mapped ? 12 : 0), bytes.end(), [](unsigned char b) { return b != 0; });
}

std::string InboundRuleName(std::string_view address) {
  return std::string(kRulePrefix) + std::string(address);
}

// No address contains "_", so the suffix cannot turn one address's name into another's.
std::string OutboundRuleName(std::string_view address) { return InboundRuleName(address) + "_OUT"; }

namespace windows_tools {

std::vector<Command> BlockAddress(std::string_view address) {
  const std::string remote = "remoteip=" + std::string(address);
  return {
      {"netsh",
       "advfirewall",
       "firewall",
       "add",
       "rule",
       "name=" + InboundRuleName(address),
       remote,
       "action=block",
       "dir=in"},
      {"netsh",
       "advfirewall",
       "firewall",
       "add",
       "rule",
       "name=" + OutboundRuleName(address),
       remote,
       "action=block",
       "dir=out"},
  };
}

// netsh deletes every rule with the given name, so an address blocked twice is freed by one pair
// of commands.
std::vector<Command> UnblockAddress(std::string_view address) {
  return {
      {"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + InboundRuleName(address)},
      {"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + OutboundRuleName(address)},
  };
}

Command KillProcess(std::string_view image_name) {
  return {"taskkill", "/F", "/IM", std::string(image_name)};
}

Command StopService(std::string_view name) { return {"sc", "stop", std::string(name)}; }

Command StartService(std::string_view name) { return {"sc", "start", std::string(name)}; }

Command DisableUser(std::string_view name) {
  return {"net", "user", std::string(name), "/active:no"};
}

// The groups are given as SIDs because their names are translated on localised systems. (OI)(CI)
// passes the grant on to files and subfolders.
Command RestrictFolder(std::string_view dir) {
  return {"icacls",
          std::string(dir),
          "/inheritance:r",
          "/grant:r",
          "*S-1-5-18:(OI)(CI)F",
          "/grant:r",
          "*S-1-5-32-544:(OI)(CI)F"};
}

}  // namespace windows_tools

namespace linux_tools {

// nft joins these arguments into one script, where ";" separates statements. Adding an existing
// table or chain is no error, and the accept policy lets through whatever no rule drops.
Command EnsureFirewallTable() {
  return nft({"add",    "table",    "inet",   kTable,   ";",      "add",    "chain",  "inet",
              kTable,   "input",    "{",      "type",   "filter", "hook",   "input",  "priority",
              "0",      ";",        "policy", "accept", ";",      "}",      ";",      "add",
              "chain",  "inet",     kTable,   "output", "{",      "type",   "filter", "hook",
              "output", "priority", "0",      ";",      "policy", "accept", ";",      "}"});
}

// The table comes first because a rule cannot be added to a missing one. Blocking again appends
// duplicate rules, which DeleteAddressRules finds one by one.
std::vector<Command> BlockAddress(std::string_view address) {
  const std::string_view family = isIPv6(address) ? "ip6" : "ip";
  const std::string in_name = quotedComment(InboundRuleName(address));
  const std::string out_name = quotedComment(OutboundRuleName(address));
  return {
      EnsureFirewallTable(),
      nft({"add",
           "rule",
           "inet",
           kTable,
           "input",
           family,
           "saddr",
           address,
           "drop",
           "comment",
           in_name}),
      nft({"add",
           "rule",
           "inet",
           kTable,
           "output",
           family,
           "daddr",
           address,
           "drop",
           "comment",
           out_name}),
  };
}

Command ListFirewallRules() { return nft({"-j", "-a", "list", "table", "inet", kTable}); }

std::vector<Command> DeleteAddressRules(std::string_view listing, std::string_view address) {
  const std::string names[] = {InboundRuleName(address), OutboundRuleName(address)};
  // Unreadable text gives a discarded value instead of an exception; it is not an object, so the
  // result is an empty list.
  auto doc = nlohmann::json::parse(listing, nullptr, /*allow_exceptions=*/false);
  std::vector<Command> out;
  if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) {
    return out;
  }
  for (const auto& item : doc["nftables"]) {
    if (!item.is_object() || !item.contains("rule") || !item["rule"].is_object()) {
      continue;
    }
    const auto& rule = item["rule"];
    // A missing or non-text field becomes an empty string, which equals none of the expected
    // values, so the rule is skipped.
    auto text = [&](const char* key) {
      auto it = rule.find(key);
      return it != rule.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto handle = rule.find("handle");
    const std::string chain = text("chain");
    if (text("family") != "inet" || text("table") != kTable ||
        (chain != "input" && chain != "output") || handle == rule.end() ||
        !handle->is_number_unsigned() ||
        std::find(std::begin(names), std::end(names), text("comment")) == std::end(names)) {
      continue;
    }
    out.push_back(nft({"delete",
                       "rule",
                       "inet",
                       kTable,
                       chain,
                       "handle",
                       std::to_string(handle->get<uint64_t>())}));
  }
  return out;
}

Command StopService(std::string_view name) {
  return {"systemctl", "stop", "--", std::string(name)};
}

Command StartService(std::string_view name) {
  return {"systemctl", "start", "--", std::string(name)};
}

// Locking alone stops just the password; other ways in, such as an SSH key, are closed by the
// expiry.
Command DisableUser(std::string_view name) {
  // An expiry date of day 1 (2 January 1970) has always passed.
  return {"usermod", "--lock", "--expiredate", "1", "--", std::string(name)};
}

}  // namespace linux_tools

}  // namespace corvane::actions
