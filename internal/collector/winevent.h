// Turning one rendered Windows event into a Log record: the channel table, the parser with its
// field and severity rules, and the configured lists it consults (privileged-account allowlist,
// trusted paths).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/logger.h"
#include "internal/config/config.h"
#include "internal/model/model.h"

namespace corvane::collector {

// One channel the collector reads.
struct Channel {
  std::string_view Path;
  std::string_view Kind;  // record category; "windows_" + Kind is the event type
  std::span<const std::string_view> EventIDs;  // empty: every event
  int Weight = 1;
};

// The five channels, in reading order.
std::span<const Channel> Channels();
// The row of a channel path (letter case ignored, as Windows does); null when not read.
const Channel* FindChannel(std::string_view path);

// The service display name whose crash reports (7031) are the agent's own restarts.
inline constexpr std::string_view kSelfServiceName = "Corvane Security Agent";

struct allowEntry {
  std::string raw;     // upper-case SID or lower-case account name
  std::string prefix;  // wildcard SID: upper-case parts around the "*"
  std::string suffix;
  bool wildcard = false;
  bool isSID = false;
};

// Accounts whose privileged logons (4672) and service logons are routine.
class PrivilegedAllowlist {
 public:
  PrivilegedAllowlist() = default;
  explicit PrivilegedAllowlist(std::vector<allowEntry> entries) : entries_(std::move(entries)) {}

  // True when an entry matches the SID (trimmed, upper-cased) or the account name (trimmed,
  // lower-cased, reduced to the part after its last "\" or "/").
  bool Allows(std::string_view sid, std::string_view name) const;
  const std::vector<allowEntry>& entries() const { return entries_; }

 private:
  std::vector<allowEntry> entries_;
};

// Builds the allowlist from "privileged_sid_allowlist", warning about each rejected entry.
PrivilegedAllowlist newPrivilegedAllowlist(const std::vector<std::string>& entries,
                                           const base::Logger& log);
// Lower-case path prefixes ending in "\" from "trusted_path_allowlist", warning about each
// rejected entry.
std::vector<std::string> loadTrustedPaths(const std::vector<std::string>& entries,
                                          const base::Logger& log);

// The configured lists the parser consults. Built once (by the Collector, or a tool that replays
// events) and only read afterwards, so the parser may run on any thread.
struct ParserLists {
  PrivilegedAllowlist Allowlist;
  std::vector<std::string> TrustedPaths;

  static ParserLists FromConfig(const config::Config& cfg, const base::Logger& log);
};

bool isSystemSID(std::string_view sid);
bool isTrustedServiceAccount(const ParserLists& lists, std::string_view sid, std::string_view name);
bool isSystemBinaryPath(const ParserLists& lists, std::string_view path);

// EventData fields by name (trimmed values; a later duplicate replaces the earlier value). The
// texts are views: they must outlive the table. The fields of a usual event are kept without
// allocating.
class FieldTable {
 public:
  FieldTable() {}  // NOLINT(modernize-use-equals-default): leaves the inline fields unset
  void Set(std::string_view name, std::string_view value);
  // Empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  using Field = std::pair<std::string_view, std::string_view>;
  const Field* find(std::string_view name) const;

  static constexpr size_t kInline = 48;
  union {
    std::array<Field, kInline> inline_;  // the first size_ are set
  };
  size_t size_ = 0;
  std::vector<Field> more_;  // beyond kInline fields
};

// Each may set the record's severity to "info" and says whether it did.
bool adjustServiceLogon(model::Log& log,
                        std::string_view event_id,
                        const FieldTable& fields,
                        const ParserLists& lists);
bool adjustExplicitCredsLogon(model::Log& log,
                              std::string_view event_id,
                              const FieldTable& fields,
                              const ParserLists& lists);

struct ParsedEvent {
  uint64_t RecordID = 0;  // 0 when EventRecordID is missing or not a number
  model::Log Log;
};

// Parses one rendered event (UTF-8 XML whose root is <Event>). Nullopt when the XML does not
// parse. The record carries the event's own time (TimeCreated/@SystemTime), or `read_at`, when the
// caller read it, for an event without one. Every text is taken after the XML's entities and
// character references are decoded, with invalid UTF-8 replaced by U+FFFD, and cut to its limit
// below, never inside a character.
std::optional<ParsedEvent> parseWinEvent(std::string_view xml,
                                         const Channel& channel,
                                         const ParserLists& lists,
                                         base::Time read_at);

namespace internal {
// parseWinEvent with every event read through the XML library's tree, never the direct reader:
// the tests and the fuzz target check that both give the same records.
std::optional<ParsedEvent> parseWinEventTree(std::string_view xml,
                                             const Channel& channel,
                                             const ParserLists& lists,
                                             base::Time read_at);
// Whether the direct reader takes `xml` (as it should every event the event log renders).
bool ReadsDirectly(std::string_view xml);
}  // namespace internal

// Limits of the texts a record carries, in bytes. The System fields (provider name, EventID,
// Computer, the user SID, the process ID) and the names of EventData fields are cut to
// kMaxSystemFieldBytes; every EventData value to kMaxFieldBytes before it goes anywhere (the
// message, raw_data, user, addresses); then the message to kMaxMessageBytes and the command line
// to kMaxCommandLineBytes. A record's texts stay bounded whatever the event holds.
inline constexpr size_t kMaxSystemFieldBytes = 256;
inline constexpr size_t kMaxFieldBytes = 4096;
inline constexpr size_t kMaxMessageBytes = 1000;
inline constexpr size_t kMaxCommandLineBytes = 2048;

}  // namespace corvane::collector
