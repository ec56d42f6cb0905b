// The built-in rule sets of the IOA detector and the matcher that runs a list of them over one
// text. Internal to internal/ioa; the tests, the benchmark and the fuzz target use it to compare
// the one-pass filter with matching pattern by pattern.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/model.h"

namespace corvane::ioa::internal {

// One named group of patterns. The first pattern (in order) that matches anywhere in a text
// makes the indicator.
struct RuleSet {
  std::string name;  // the indicator type; several rule sets share a name
  std::string severity;
  std::string mitre;
  std::vector<std::unique_ptr<const RE2>> pats;

  // The indicator of pattern `i`: type, severity, MITRE id and the compiled expression text.
  model::IOA indicator(size_t i) const;
  // Tries the patterns in order; the first that matches gives the indicator.
  std::optional<model::IOA> match(std::string_view text) const;
};

// Compiles each pattern as "(?i)" + pattern (case-insensitive, linear-time RE2).
RuleSet compile(std::string_view name,
                std::string_view severity,
                std::string_view mitre,
                const std::vector<std::string_view>& patterns);

// Builds a set whose patterns are the entries as literal, case-sensitive texts: a match is the
// entry contained in the text.
RuleSet literals(std::string_view name, std::span<const std::string_view> entries);

// For each rule set of a list, in order, the index of its first matching pattern, or -1.
using Hits = std::vector<int>;

// Rule sets matched against the same text. Matching pattern by pattern reads a text once per
// pattern (up to 123 times); the list instead runs all its patterns as one RE2::Set, which
// reads the text once and reports every pattern that matches, so the first matching pattern of
// each rule set, and with it the result, is the same.
class RuleList {
 public:
  explicit RuleList(std::vector<RuleSet> sets);

  const std::vector<RuleSet>& sets() const { return sets_; }

  // Through the one-pass filter. When the filter cannot run (its automaton exceeds its memory
  // budget on some text), falls back to ScanEach, so the result is always exact.
  Hits Scan(std::string_view text) const;
  // Scan into `hits`, reusing its room.
  void ScanInto(std::string_view text, Hits& hits) const;
  // Pattern by pattern, in order: the reference the filter must agree with.
  Hits ScanEach(std::string_view text) const;
  void ScanEachInto(std::string_view text, Hits& hits) const;

  // Whether the filter was built (false only if RE2 rejects the combined set).
  bool filtered() const { return filter_ != nullptr; }

 private:
  std::vector<RuleSet> sets_;
  // Filter entry -> (rule set, pattern).
  std::vector<std::pair<int, int>> owner_;
  std::unique_ptr<RE2::Set> filter_;
};

// Hacking-tool names and scanner user agents, searched in the lower-cased message in this order.
inline constexpr std::string_view kHackingTools[] = {"msfconsole",
                                                     "msfvenom",
                                                     "sqlmap",
                                                     "hydra",
                                                     "medusa",
                                                     "aircrack",
                                                     "hashcat",
                                                     "responder",
                                                     "beef ",
                                                     "setoolkit"};
inline constexpr std::string_view kScannerUserAgents[] = {
    "sqlmap", "nikto", "nessus", "masscan", "zgrab", "python-requests", "go-http-client"};

// What both lists find in one record.
struct RecordHits {
  Hits message;      // the message list over the message
  Hits commandLine;  // the command-line list over the command line, or the message without one
};

// The built-in lists, compiled on first use and shared, read-only, by every Detector.
struct Rules {
  Rules(RuleList message_list, RuleList command_line_list);

  // Both lists over one record's texts (lower-cased), as RuleList::Scan finds them. The message
  // is read once for both lists, through a filter of all their patterns together, so a record
  // without a command line costs one pass; the command line, when there is one, a second.
  void Scan(std::string_view message, std::string_view command_line, RecordHits& hits) const;

  // Matched against the lower-cased message: the message list in its order, then
  // c2_communication, brute_force, the hacking tools and the scanner user agents (which Analyze
  // uses at their own steps).
  RuleList message;
  // Matched against the command line (or the message when there is none).
  RuleList commandLine;

  static constexpr size_t kMessageListSize = 12;
  static constexpr size_t kC2 = 12;
  static constexpr size_t kBruteForce = 13;
  static constexpr size_t kHackingTools = 14;
  static constexpr size_t kScannerUserAgents = 15;
  static constexpr size_t kLolbin = 1;  // in commandLine

 private:
  // Every pattern of both lists; null when RE2 could not build it. Entry -> (list, set, pattern),
  // list 0 being the message list.
  std::unique_ptr<RE2::Set> both_;
  struct Owner {
    int list;
    int set;
    int pattern;
  };
  std::vector<Owner> owners_;
};
const Rules& BuiltinRules();

// Loopback and remote URLs, for the lolbin_abuse exception. Both see lower-cased text.
// True when `text` holds a loopback URL and no URL to another host.
bool onlyLoopbackURLs(std::string_view text);

}  // namespace corvane::ioa::internal
