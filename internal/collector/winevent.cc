/*
 * Turns the XML of one Windows event into a log record and holds the rules for its severity. The
 * text goes to the direct reader first and to the XML library's tree when that declines; both fill
 * the same EventParts, whose texts are then made valid UTF-8 and cut to their limits before
 * buildRecord uses them. The parts are views into the XML, the library's document or the arena, so
 * those three must stay alive until buildRecord returns. The configured allowlist and trusted
 * paths are prepared beforehand and can only lower a severity, never raise it.
 */
#include "internal/collector/winevent.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <forward_list>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "internal/base/ascii.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/collector/eventxml.h"
#include "internal/platform/eventfile.h"

namespace corvane::collector {

namespace {

constexpr std::string_view kPowerShellIDs[] = {"4103", "4104"};
constexpr std::string_view kSecurityIDs[] = {
    "4624", "4625", "4648", "4657", "4672", "4698", "4702", "4720", "4722"};
constexpr std::string_view kSysmonIDs[] = {"1", "6", "7", "8", "10", "11", "15", "23", "25", "26"};

// The second member, Kind, ends up in the record: "powershell" gives the category "powershell" and
// the event type "windows_powershell". Paths are found whatever their letter case, but the record
// carries the spelling used here.
constexpr Channel kChannels[] = {
    {"Microsoft-Windows-PowerShell/Operational", "powershell", kPowerShellIDs, 2},
    {"Security", "security", kSecurityIDs, 3},
    {"System", "system", {}, 2},
    {"Application", "app", {}, 1},
    {"Microsoft-Windows-Sysmon/Operational", "sysmon", kSysmonIDs, 6},
};

constexpr std::string_view kSystemSIDs[] = {"S-1-5-18", "S-1-5-19", "S-1-5-20"};
// These two lists come before the event's own Level in buildRecord: an ID listed here is critical
// even when the event calls itself informational.
constexpr std::string_view kCriticalIDs[] = {
    "4625", "4648", "4657", "4698", "4720", "4728", "4756"};
constexpr std::string_view kHighIDs[] = {"4624", "4672", "4702", "4722", "4732"};
// Lower case, because adjustExplicitCredsLogon looks up a lower-cased file name.
constexpr std::string_view kServiceHostImages[] = {
    "svchost.exe", "taskeng.exe", "taskhostw.exe", "services.exe", "lsass.exe"};
// Lower case, as the path is lower-cased before the comparison. The closing backslash makes a
// prefix stop at a whole directory name, which is also why the two Program Files directories need
// an entry each.
constexpr std::string_view kSystemBinaryPrefixes[] = {"c:\\windows\\system32\\",
                                                      "c:\\windows\\syswow64\\",
                                                      "c:\\windows\\servicing\\",
                                                      "c:\\windows\\winsxs\\",
                                                      "c:\\program files\\",
                                                      "c:\\program files (x86)\\"};

// The raw_data keys the parser writes, in the dictionary's (byte) order, so a record's raw data
// is built in order, each key once, without searching the dictionary.
enum RawKey : uint8_t {
  // A value is both an index into kRawKeyNames and a bit in buildRecord's 32-bit raw_present mask,
  // so there can be at most 32 keys; there are 21.
  kRawChannel,
  kRawCommandLine,
  kRawEventID,
  kRawGrantedAccess,
  kRawHashes,
  kRawImage,
  kRawImageLoaded,
  kRawParentCommandLine,
  kRawParentImage,
  kRawParentProcessGuid,
  kRawProcessGuid,
  kRawSourceImage,
  kRawSourceProcessGuid,
  kRawSourceProcessID,
  kRawSourceUser,
  kRawStartFunction,
  kRawStartModule,
  kRawTargetFilename,
  kRawTargetImage,
  kRawTargetProcessID,
  kRawTargetUser,
  // The number of keys, and in a NameRule the mark for no key.
  kRawKeys,
};
// Must follow RawKey entry by entry, since the enum value is the index.
constexpr std::string_view kRawKeyNames[kRawKeys] = {model::raw::kChannel,
                                                     model::raw::kCommandLine,
                                                     model::raw::kEventID,
                                                     model::raw::kGrantedAccess,
                                                     model::raw::kHashes,
                                                     model::raw::kImage,
                                                     model::raw::kImageLoaded,
                                                     model::raw::kParentCommandLine,
                                                     model::raw::kParentImage,
                                                     model::raw::kParentProcessGuid,
                                                     model::raw::kProcessGuid,
                                                     model::raw::kSourceImage,
                                                     model::raw::kSourceProcessGuid,
                                                     model::raw::kSourceProcessID,
                                                     model::raw::kSourceUser,
                                                     model::raw::kStartFunction,
                                                     model::raw::kStartModule,
                                                     model::raw::kTargetFilename,
                                                     model::raw::kTargetImage,
                                                     model::raw::kTargetProcessID,
                                                     model::raw::kTargetUser};
// Checks the names' own order, which buildRecord relies on to append keys. It does not compare
// them with the enum, so a new key has to go to the same place in both.
static_assert(std::is_sorted(std::begin(kRawKeyNames), std::end(kRawKeyNames)));

// What an EventData name does (by exact, case-sensitive name); names not listed only go to the
// field table.
enum class Rule : uint8_t {
  kUser,             // user_name when still empty
  kSubjectUserName,  // remembered; user_name when still empty
  kSubjectUserSid,
  kTargetUserSid,
  kProcessID,      // process_pid
  kSourceIP,       // network_src_ip
  kDestinationIP,  // network_dst_ip
  kCommandLine,    // raw_data, cut
  kRaw,            // raw_data under its key
};
struct NameRule {
  std::string_view name;
  Rule rule;
  // Read for kCommandLine and kRaw alone. A rule of those kinds left without a key would index one
  // past the end of raw_values.
  RawKey key = kRawKeys;
};
// Two names may feed one target, as both spellings of SourceProcessGuid do, and the later item in
// the event then wins. A name should stand here once, since findRule stops at its first match.
constexpr NameRule kNameRules[] = {
    {"User", Rule::kUser},
    {"TargetUserName", Rule::kUser},
    {"SubjectUserName", Rule::kSubjectUserName},
    {"SubjectUserSid", Rule::kSubjectUserSid},
    {"TargetUserSid", Rule::kTargetUserSid},
    {"ProcessId", Rule::kProcessID},
    {"IpAddress", Rule::kSourceIP},
    {"SourceNetworkAddress", Rule::kSourceIP},
    {"DestinationIp", Rule::kDestinationIP},
    {"CommandLine", Rule::kCommandLine, kRawCommandLine},
    {"SourceProcessGUID", Rule::kRaw, kRawSourceProcessGuid},
    {"SourceProcessGuid", Rule::kRaw, kRawSourceProcessGuid},
    {"Hashes", Rule::kRaw, kRawHashes},
    {"Image", Rule::kRaw, kRawImage},
    {"ImageLoaded", Rule::kRaw, kRawImageLoaded},
    {"ParentImage", Rule::kRaw, kRawParentImage},
    {"ParentCommandLine", Rule::kRaw, kRawParentCommandLine},
    {"ProcessGuid", Rule::kRaw, kRawProcessGuid},
    {"ParentProcessGuid", Rule::kRaw, kRawParentProcessGuid},
    {"SourceImage", Rule::kRaw, kRawSourceImage},
    {"TargetImage", Rule::kRaw, kRawTargetImage},
    {"SourceUser", Rule::kRaw, kRawSourceUser},
    {"TargetUser", Rule::kRaw, kRawTargetUser},
    {"SourceProcessId", Rule::kRaw, kRawSourceProcessID},
    {"TargetProcessId", Rule::kRaw, kRawTargetProcessID},
    {"StartModule", Rule::kRaw, kRawStartModule},
    {"StartFunction", Rule::kRaw, kRawStartFunction},
    {"GrantedAccess", Rule::kRaw, kRawGrantedAccess},
    {"TargetFilename", Rule::kRaw, kRawTargetFilename},
};

// The rules grouped by name length, so a name is compared only with those of its length.
constexpr size_t kLongestRuleName = 20;
struct RulesByLength {
  // Lengths 0 to 20 plus one closing entry make 22, so start[n + 1] exists for the longest name
  // too.
  std::array<uint8_t, kLongestRuleName + 2> start{};  // rules of length n: [start[n], start[n+1])
  std::array<NameRule, std::size(kNameRules)> rules{};
};
// Filled at compile time with one pass over the rules per length. User, Image and Hashes are the
// sole names of 4, 5 and 6 letters, so start[4] to start[7] are 0, 1, 2, 3. No name has 7 or 8
// letters, so start[8] and start[9] stay 3, which makes those groups empty.
constexpr RulesByLength kRulesByLength = [] {
  RulesByLength t;
  size_t at = 0;
  for (size_t len = 0; len <= kLongestRuleName; len++) {
    t.start[len] = static_cast<uint8_t>(at);
    for (const NameRule& r : kNameRules) {
      if (r.name.size() == len) {
        t.rules[at++] = r;
      }
    }
  }
  t.start[kLongestRuleName + 1] = static_cast<uint8_t>(at);
  return t;
}();
// A rule name longer than kLongestRuleName would be left out of all the groups and break this
// count. The longest now is SourceNetworkAddress, with exactly 20 letters.
static_assert(kRulesByLength.start[kLongestRuleName + 1] == std::size(kNameRules));

const NameRule* findRule(std::string_view name) {
  // Also keeps the index into start within bounds. An empty name passes, but its group is empty,
  // so the loop below never calls front() on it.
  if (name.size() > kLongestRuleName) {
    return nullptr;
  }
  // Names of one length mostly differ in their first or last letter: those are compared first.
  for (size_t i = kRulesByLength.start[name.size()]; i < kRulesByLength.start[name.size() + 1];
       i++) {
    const NameRule& r = kRulesByLength.rules[i];
    if (r.name.front() == name.front() && r.name.back() == name.back() && r.name == name) {
      return &r;
    }
  }
  return nullptr;
}

template <size_t N>
bool in(const std::string_view (&table)[N], std::string_view v) {
  return std::find(std::begin(table), std::end(table), v) != std::end(table);
}

// base::TrimSpace, answered at once for the usual text that starts and ends with a visible
// ASCII character.
std::string_view trim(std::string_view s) {
  // Bytes of 0x80 and above fail one of the two comparisons whether char is signed or not, so text
  // with a non-ASCII end goes to base::TrimSpace.
  auto visible = [](char c) { return c > ' ' && c < 0x7f; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) {
    return s;
  }
  return base::TrimSpace(s);
}

// Whether the NUL-terminated `name` is `want`, compared in place without measuring it first.
bool nameIs(const char* name, std::string_view want) {
  for (char c : want) {
    if (*name != c) {
      return false;  // also at the end of `name`: `want` holds no NUL
    }
    name++;
  }
  // The name must end here as well: "EventIDs" matches all of "EventID" and is still refused.
  return *name == '\0';
}

// Whether the local name of `name` is `want`; the plain name, by far the usual, is tried first.
bool localIs(const char* name, std::string_view want) {
  return nameIs(name, want) || nameIs(base::XMLLocalName(name), want);
}

// The first attribute that matches wins. The value is a view into the document, and an absent
// attribute looks the same as an empty one.
std::string_view attr(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (localIs(a.name(), name)) {
      return a.value();
    }
  }
  return {};
}

// The character data directly inside an element (text and CDATA sections, joined).
std::string_view text(const pugi::xml_node& n, std::forward_list<std::string>& arena) {
  pugi::xml_node first = n.first_child();
  pugi::xml_node second = first.next_sibling();  // a null node's sibling is null too
  auto isText = [](pugi::xml_node_type t) {
    return t == pugi::node_pcdata || t == pugi::node_cdata;
  };
  // The usual case, answered with a view into the document and no copy.
  if (!second) {
    // One child or none (a null node's type is node_null).
    return isText(first.type()) ? std::string_view(first.value()) : std::string_view();
  }
  std::string joined;
  // Only direct children count: in "x<b>y</b>z" the text is "xz". With a CDATA section in the
  // middle, "a", "b" and "c" are three children and give "abc".
  for (pugi::xml_node c = first; c; c = c.next_sibling()) {
    if (isText(c.type())) {
      joined += c.value();
    }
  }
  // The view is taken from the stored string, after the move, because a short string keeps its
  // bytes inside the object. A forward_list never moves its nodes, so earlier views stay valid as
  // more texts are added.
  arena.push_front(std::move(joined));
  return arena.front();
}

// A text of the event as the record keeps it: valid UTF-8 and at most `max` bytes. Bad sequences
// are replaced by U+FFFD after the XML reader has decoded the text, since a character reference
// such as &#xD800; only becomes an invalid sequence there; the cut never splits a character.
std::string_view field(std::string_view v, size_t max, std::forward_list<std::string>& arena) {
  if (v.size() > max) {
    v = v.substr(0, max);  // the bytes past the cut can change nothing before it
  }
  if (!base::IsASCII(v) && !base::ValidUTF8(v)) {
    arena.push_front(base::ToValidUTF8(v));
    v = arena.front();
  }
  // Replacing bad bytes can make the text longer than the first cut left it, hence a second one.
  // With max 4, "abc" and a two-byte character are first cut to "abc" and half a character; the
  // half becomes the three-byte U+FFFD, 6 bytes in total, and this cut brings it back to "abc".
  return v.size() > max ? base::CutUTF8(v, max) : v;
}

std::string_view afterLastSlash(std::string_view s) {
  // "CORP\svc" gives "svc". A text ending in a slash gives an empty one, which Allows does not
  // match against names.
  auto p = s.find_last_of("\\/");
  return p == s.npos ? s : s.substr(p + 1);
}

}  // namespace

std::span<const Channel> Channels() { return kChannels; }

// The result points into the static table, so it stays valid for the whole run; null when no
// channel has this path.
const Channel* FindChannel(std::string_view path) {
  for (const Channel& c : kChannels) {
    if (base::EqualFoldASCII(c.Path, path)) {
      return &c;
    }
  }
  return nullptr;
}

bool PrivilegedAllowlist::Allows(std::string_view sid, std::string_view name) const {
  if (entries_.empty()) {
    return false;
  }
  // Compared with letter case folded rather than upper- and lower-cased copies.
  std::string_view s = trim(sid);
  // Entries hold bare account names, so a domain before the name is dropped first.
  std::string_view n = afterLastSlash(trim(name));
  for (const allowEntry& e : entries_) {
    if (e.isSID && e.wildcard) {
      // The lengths are checked before the substr calls: a SID shorter than the suffix would make
      // the subtraction wrap around.
      if (!s.empty() && s.size() >= e.prefix.size() && s.size() >= e.suffix.size() &&
          base::EqualFoldASCII(s.substr(0, e.prefix.size()), e.prefix) &&
          base::EqualFoldASCII(s.substr(s.size() - e.suffix.size()), e.suffix)) {
        return true;
      }
    } else if (e.isSID) {
      if (base::EqualFoldASCII(s, e.raw)) {
        return true;
      }
    } else if (!n.empty() && base::EqualFoldASCII(n, e.raw)) {
      return true;
    }
  }
  return false;
}

// Sorts each entry into one of three kinds: a SID, a SID with one wildcard, or an account name. An
// entry that fits none is logged and left out, and loading goes on with the next.
PrivilegedAllowlist newPrivilegedAllowlist(const std::vector<std::string>& entries,
                                           const base::Logger& log) {
  std::vector<allowEntry> kept;
  for (const std::string& raw_entry : entries) {
    std::string_view entry = base::TrimSpace(raw_entry);
    if (entry.empty()) {
      continue;
    }
    // The start alone decides: whatever begins with "S-1-" in either letter case is handled as a
    // SID and never as an account name.
    if (entry.size() >= 4 && base::EqualFoldASCII(entry.substr(0, 4), "S-1-")) {
      auto stars = std::count(entry.begin(), entry.end(), '*');
      if (stars > 1) {
        log.Warn("entrada d'allowlist ignorada: només s'admet un comodí", {{"entrada", entry}});
        continue;
      }
      if (stars == 1) {
        auto star = entry.find('*');
        std::string prefix = base::ToUpperASCII(entry.substr(0, star));
        std::string suffix = base::ToUpperASCII(entry.substr(star + 1));
        // The wildcard needs a fixed end and at least three dashes before it. "S-1-5-21-*-1105"
        // splits into "S-1-5-21-", with four dashes, and "-1105", and is kept. "S-1-*-500" has
        // just two dashes before the star and is refused.
        if (suffix.empty() || std::count(prefix.begin(), prefix.end(), '-') < 3) {
          log.Warn("entrada d'allowlist ignorada: comodí massa ampli",
                   {{"entrada", entry},
                    {"pista",
                     "el comodí ha de substituir el domini i deixar el RID final, p. ex. "
                     "S-1-5-21-*-1105"}});
          continue;
        }
        // A wildcard entry leaves raw empty, since Allows compares its two halves; the last two
        // members are wildcard and isSID.
        kept.push_back({"", std::move(prefix), std::move(suffix), true, true});
        continue;
      }
      kept.push_back({base::ToUpperASCII(entry), "", "", false, true});
      continue;
    }
    // A name with a slash could never match, because Allows compares just what follows the last
    // one. An inner space is refused too.
    if (entry.find_first_of("/\\ ") != std::string_view::npos) {
      log.Warn("entrada d'allowlist ignorada: nom de compte invàlid",
               {{"entrada", entry},
                {"pista", "fes servir només el nom (SubjectUserName), sense domini ni ruta"}});
      continue;
    }
    // A star in an account name has no special meaning and is compared as it stands.
    kept.push_back({base::ToLowerASCII(entry), "", "", false, false});
  }
  if (!kept.empty()) {
    log.Info("allowlist de comptes privilegiats carregada", {{"entrades", kept.size()}});
  }
  return PrivilegedAllowlist(std::move(kept));
}

std::vector<std::string> loadTrustedPaths(const std::vector<std::string>& entries,
                                          const base::Logger& log) {
  std::vector<std::string> kept;
  for (const std::string& raw_entry : entries) {
    // Lower-cased once here, because isSystemBinaryPath compares with a lower-cased path.
    std::string entry = base::ToLowerASCII(base::TrimSpace(raw_entry));
    if (entry.empty()) {
      continue;
    }
    // The length is taken before a closing backslash is added: "c:\apps" has 7 characters and is
    // refused, "c:\tools" has 8 and is kept.
    if (entry.size() <= 7 || entry.find('\\') == std::string::npos) {
      log.Warn("ruta de confiança ignorada: massa ampla o mal formada",
               {{"ruta", raw_entry},
                {"pista", "cal una ruta completa, p. ex. C:\\Program Files\\LaMevaApp\\"}});
      continue;
    }
    // Without it "c:\tools" would also cover "c:\tools2\x.exe".
    if (!entry.ends_with('\\')) {
      entry.push_back('\\');
    }
    kept.push_back(std::move(entry));
  }
  if (!kept.empty()) {
    log.Info("rutes de confiança addicionals carregades", {{"entrades", kept.size()}});
  }
  return kept;
}

ParserLists ParserLists::FromConfig(const config::Config& cfg, const base::Logger& log) {
  return {newPrivilegedAllowlist(cfg.PrivilegedSIDAllowlist, log),
          loadTrustedPaths(cfg.TrustedPathAllowlist, log)};
}

bool isSystemSID(std::string_view sid) {
  // An empty SID equals none of the table's entries, so a missing one does not count as a system
  // account.
  std::string_view s = trim(sid);
  return std::any_of(std::begin(kSystemSIDs), std::end(kSystemSIDs), [s](std::string_view system) {
    return base::EqualFoldASCII(s, system);
  });
}

bool isTrustedServiceAccount(const ParserLists& lists,
                             std::string_view sid,
                             std::string_view name) {
  return isSystemSID(sid) || lists.Allowlist.Allows(sid, name);
}

bool isSystemBinaryPath(const ParserLists& lists, std::string_view path) {
  // Trimmed and lower-cased to match both prefix lists, which are kept in lower case. An empty
  // path is refused rather than compared.
  std::string p = base::ToLowerASCII(base::TrimSpace(path));
  if (p.empty()) {
    return false;
  }
  for (std::string_view prefix : kSystemBinaryPrefixes) {
    if (p.starts_with(prefix)) {
      return true;
    }
  }
  for (const std::string& prefix : lists.TrustedPaths) {
    if (p.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

void FieldTable::Set(std::string_view name, std::string_view value) {
  // Added, not replaced: lookups search from the latest.
  if (size_ < kInline) {
    inline_[size_++] = {name, value};
  } else {
    more_.emplace_back(name, value);
  }
}

const FieldTable::Field* FieldTable::find(std::string_view name) const {
  // The vector holds what no longer fitted inline and so is newer; it is searched first, and both
  // parts from the back, so the last value set for a name wins. Counting i down to 1 and reading i
  // - 1 avoids an unsigned index below zero.
  for (size_t i = more_.size(); i > 0; i--) {
    if (more_[i - 1].first == name) {
      return &more_[i - 1];
    }
  }
  for (size_t i = size_; i > 0; i--) {
    if (inline_[i - 1].first == name) {
      return &inline_[i - 1];
    }
  }
  return nullptr;
}

// A missing field and an empty one look alike here; Has tells them apart.
std::string_view FieldTable::Get(std::string_view name) const {
  const Field* f = find(name);
  return f != nullptr ? f->second : std::string_view();
}

bool FieldTable::Has(std::string_view name) const { return find(name) != nullptr; }

// Lowers a service logon by a trusted account to info. Returns true only when it changed the
// record, which tells buildRecord to skip the next adjustment.
bool adjustServiceLogon(model::Log& log,
                        std::string_view event_id,
                        const FieldTable& fields,
                        const ParserLists& lists) {
  if (event_id != "4624" && event_id != "4634" && event_id != "4647") {
    return false;
  }
  // A missing LogonType comes back as an empty text and ends the check here.
  if (!fields.Get("LogonType").starts_with('5')) {
    return false;
  }
  if (!isTrustedServiceAccount(lists, fields.Get("TargetUserSid"), fields.Get("TargetUserName"))) {
    return false;
  }
  // This ID has to pass two more tests, on the logon process and the exact path of services.exe.
  // For the other two the logon type and the account are enough.
  if (event_id == "4624") {
    if (!base::EqualFoldASCII(fields.Get("LogonProcessName"), "Advapi")) {
      return false;
    }
    if (!base::EqualFoldASCII(trim(fields.Get("ProcessName")),
                              "c:\\windows\\system32\\services.exe")) {
      return false;
    }
  }
  log.Severity = model::kSeverityInfo;
  return true;
}

bool adjustExplicitCredsLogon(model::Log& log,
                              std::string_view event_id,
                              const FieldTable& fields,
                              const ParserLists& lists) {
  if (event_id != "4648") {
    return false;
  }
  std::string proc = base::ToLowerASCII(base::TrimSpace(fields.Get("ProcessName")));
  if (proc.empty() || !in(kServiceHostImages, afterLastSlash(proc)) ||
      !isSystemBinaryPath(lists, proc)) {
    return false;
  }
  log.Severity = model::kSeverityInfo;
  return true;
}

namespace {

using internal::DataItem;
using internal::EventParts;
using internal::TextArena;

// The tree reader: the XML library's document of `xml`, walked. False when the text is not XML or
// its root is not <Event>.
bool readEventTree(std::string_view xml,
                   pugi::xml_document& doc,
                   EventParts& parts,
                   TextArena& arena) {
  // The bytes are UTF-8 whatever the declaration says (exports often keep encoding="UTF-16").
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return false;
  }
  pugi::xml_node ev = doc.document_element();
  // An empty document has no root element, and the null node is caught before its name is
  // compared.
  if (!ev || !localIs(ev.name(), "Event")) {
    return false;
  }
  for (pugi::xml_node part = ev.first_child(); part; part = part.next_sibling()) {
    // Whitespace and other text between the sections appear as nodes of their own and are stepped
    // over.
    if (part.type() != pugi::node_element) {
      continue;
    }
    const char* part_name = base::XMLLocalName(part.name());
    if (nameIs(part_name, "System")) {
      for (pugi::xml_node n = part.first_child(); n; n = n.next_sibling()) {
        const char* name = base::XMLLocalName(n.name());
        if (nameIs(name, "Provider")) {
          // From here on the parts are views into `doc` or the arena, which the caller owns and
          // has to keep.
          parts.provider = attr(n, "Name");
        } else if (nameIs(name, "EventID")) {
          parts.event_id = trim(text(n, arena));
        } else if (nameIs(name, "EventRecordID")) {
          parts.record_id = trim(text(n, arena));
        } else if (nameIs(name, "Level")) {
          parts.level = trim(text(n, arena));
        } else if (nameIs(name, "TimeCreated")) {
          parts.system_time = trim(attr(n, "SystemTime"));
        } else if (nameIs(name, "Computer")) {
          parts.computer = text(n, arena);
        } else if (nameIs(name, "Security")) {
          parts.user_id = attr(n, "UserID");
        } else if (nameIs(name, "Execution")) {
          parts.process_id = attr(n, "ProcessID");
        }
      }
    } else if (nameIs(part_name, "EventData")) {
      for (pugi::xml_node d = part.first_child(); d; d = d.next_sibling()) {
        // Text and CDATA children have no name, so the name alone picks the Data elements.
        if (localIs(d.name(), "Data")) {
          parts.AddData(attr(d, "Name"), text(d, arena));
        }
      }
    }
  }
  return true;
}

// Declared early because the callers that follow need it; the body stands in the last unnamed
// namespace, which is the same one.
std::optional<ParsedEvent> buildRecord(const EventParts& parts,
                                       const Channel& channel,
                                       const ParserLists& lists,
                                       base::Time read_at);

// Every text the record takes from the event made valid UTF-8 and cut to its limit. This runs on
// the decoded parts, never on the document: a character reference such as &#xD800; only becomes
// an invalid sequence once decoded, and stray bytes in an export must not stop the reader.
void boundParts(EventParts& parts, TextArena& arena) {
  // The record ID, the level and the time are left out: buildRecord parses or compares those and
  // never puts their text into the record.
  for (std::string_view* v :
       {&parts.provider, &parts.event_id, &parts.computer, &parts.user_id, &parts.process_id}) {
    *v = field(*v, kMaxSystemFieldBytes, arena);
  }
  // Changes the items in place, so the message, the raw data and the logon checks in buildRecord
  // see the same bounded texts.
  parts.data.ForEach([&](DataItem& d) {
    d.name = field(d.name, kMaxSystemFieldBytes, arena);
    d.value = field(d.value, kMaxFieldBytes, arena);
  });
}

// The record of `xml` read through the XML library's tree.
std::optional<ParsedEvent> parseTree(std::string_view xml,
                                     const Channel& channel,
                                     const ParserLists& lists,
                                     base::Time read_at,
                                     TextArena& arena) {
  // Must outlive the call to buildRecord, since the parts are views into its text.
  pugi::xml_document doc;
  EventParts parts;
  if (!readEventTree(xml, doc, parts, arena)) {
    return std::nullopt;
  }
  boundParts(parts, arena);
  return buildRecord(parts, channel, lists, read_at);
}

}  // namespace

std::optional<ParsedEvent> parseWinEvent(std::string_view xml,
                                         const Channel& channel,
                                         const ParserLists& lists,
                                         base::Time read_at) {
  TextArena arena;
  {
    // In a scope of its own because a direct read that declines may leave the parts half filled;
    // parseTree starts with fresh ones. Texts it left in the arena are simply unused.
    EventParts parts;
    if (internal::ReadEventDirect(xml, parts, arena)) {
      boundParts(parts, arena);
      return buildRecord(parts, channel, lists, read_at);
    }
  }
  // The one way to an empty result: text that is not XML, or whose root is not Event, is refused
  // by the tree reader, not by the direct one.
  return parseTree(xml, channel, lists, read_at, arena);
}

namespace internal {

// Skips the direct reader, so that its result can be compared with that of parseWinEvent for the
// same text.
std::optional<ParsedEvent> parseWinEventTree(std::string_view xml,
                                             const Channel& channel,
                                             const ParserLists& lists,
                                             base::Time read_at) {
  TextArena arena;
  return parseTree(xml, channel, lists, read_at, arena);
}

// Tells which reader parseWinEvent would use for this text; the parts read on the way are thrown
// away.
bool ReadsDirectly(std::string_view xml) {
  TextArena arena;
  EventParts parts;
  return ReadEventDirect(xml, parts, arena);
}

}  // namespace internal

namespace {

// Expects parts that boundParts has already been through. It returns a record in every case: a
// field that is missing or cannot be parsed leaves a default or a fallback, not an empty result.
std::optional<ParsedEvent> buildRecord(const EventParts& parts,
                                       const Channel& channel,
                                       const ParserLists& lists,
                                       base::Time read_at) {
  const std::string_view provider = parts.provider;
  const std::string_view event_id = parts.event_id;
  const std::string_view record_id = parts.record_id;
  const std::string_view level = parts.level;
  const std::string_view system_time = parts.system_time;
  const std::string_view computer = parts.computer;
  const std::string_view user_id = parts.user_id;
  const std::string_view process_id = parts.process_id;
  const internal::DataItems& data = parts.data;

  std::optional<ParsedEvent> result(std::in_place);
  ParsedEvent& out = *result;
  uint64_t rid = 0;
  auto [p, ec] = std::from_chars(record_id.data(), record_id.data() + record_id.size(), rid);
  // The whole text has to be a number. "12a" stops early and a value beyond 64 bits reports an
  // error; both leave RecordID as it was.
  if (ec == std::errc() && p == record_id.data() + record_id.size()) {
    out.RecordID = rid;
  }

  // "name=value; name=value", written in one go into room sized beforehand.
  std::string message;
  size_t message_size = 0;
  // An upper bound that gives every item a separator and an equals sign. The items A=x and an
  // unnamed "yz" count 5 + 5 = 10 bytes, while "A=x; yz" takes 7; the resize after the second pass
  // drops the rest.
  data.ForEach([&](const DataItem& d) { message_size += 2 + d.name.size() + 1 + d.value.size(); });
  message.resize(message_size);
  char* at = message.data();
  const char* const message_start = at;
  data.ForEach([&](const DataItem& d) {
    // Still at the start means that this is the first item, which takes no separator.
    if (at != message_start) {
      *at++ = ';';
      *at++ = ' ';
    }
    if (!d.name.empty()) {
      std::memcpy(at, d.name.data(), d.name.size());
      at += d.name.size();
      *at++ = '=';
    }
    std::memcpy(at, d.value.data(), d.value.size());
    at += d.value.size();
  });
  message.resize(static_cast<size_t>(at - message_start));
  // An event without usable Data elements still gets a readable message.
  if (message.empty()) {
    message = fmt::format("EventID {} de {}", event_id, provider);
  }
  // Searched before the message is cut, so a service name beyond the limit is still found. The
  // result is applied at the very end.
  const bool self_restart =
      event_id == "7031" && message.find(kSelfServiceName) != std::string::npos;
  if (message.size() > kMaxMessageBytes) {
    message.resize(base::CutUTF8(message, kMaxMessageBytes).size());
  }

  // The record as model::New makes it, stamped with the event's own time when it has one, else
  // with the time it was read.
  model::Log& log = out.Log;
  // 9 is the length of "EventLog:", and the 8 below that of "windows_".
  log.Source.reserve(9 + channel.Path.size());
  log.Source.append("EventLog:").append(channel.Path);
  log.EventType.reserve(8 + channel.Kind.size());
  log.EventType.append("windows_").append(channel.Kind);
  log.EventCategory = channel.Kind;
  log.Severity = model::kSeverityInfo;
  log.Message = std::move(message);
  std::optional<base::Time> event_time;
  if (!system_time.empty()) {
    // A time that cannot be parsed is handled like a missing one: the record gets read_at.
    if (auto t = platform::ParseEventTime(system_time); t.ok()) {
      event_time = *t;
    }
  }
  log.Timestamp = event_time ? *event_time : read_at;
  // The provider stands in as process name. The process ID and the user set below are starting
  // values that the Data elements may still replace or fill in.
  log.ProcessName = provider;
  log.ProcessPID = process_id;
  log.UserName = user_id;
  log.HostName = computer;

  // raw_data values by key; a later duplicate overwrites.
  std::array<std::string_view, kRawKeys> raw_values;
  // One bit per RawKey. The event ID and the channel are set from the start, so both keys are
  // written even when the event ID is empty.
  uint32_t raw_present = (1U << kRawEventID) | (1U << kRawChannel);
  raw_values[kRawEventID] = event_id;
  raw_values[kRawChannel] = channel.Path;

  std::string_view subject_name, subject_sid, target_sid;
  size_t raw_bytes = 0;
  data.ForEach([&](const DataItem& d) {
    // Unnamed items have already gone into the message and have no further use here.
    if (d.name.empty()) {
      return;
    }
    const NameRule* r = findRule(d.name);
    if (r == nullptr) {
      return;
    }
    switch (r->rule) {
      case Rule::kUser:
        // The event's own UserID comes first; otherwise the first of User, TargetUserName and
        // SubjectUserName in document order wins.
        if (log.UserName.empty()) {
          log.UserName = d.value;
        }
        break;
      case Rule::kSubjectUserName:
        // Kept even when the record already has a user, because the allowlist check further down
        // needs the subject's own name.
        subject_name = d.value;
        if (log.UserName.empty()) {
          log.UserName = d.value;
        }
        break;
      case Rule::kSubjectUserSid:
        subject_sid = d.value;
        break;
      case Rule::kTargetUserSid:
        target_sid = d.value;
        break;
      case Rule::kProcessID:
        // Unlike the user name, this replaces what the System section gave.
        log.ProcessPID = d.value;
        break;
      case Rule::kSourceIP:
        log.NetworkSrcIP = d.value;
        break;
      case Rule::kDestinationIP:
        log.NetworkDstIP = d.value;
        break;
      case Rule::kCommandLine:
        // This limit applies to the raw data alone; the message above was built from the value
        // before this cut.
        raw_values[r->key] = base::CutUTF8(d.value, kMaxCommandLineBytes);
        raw_present |= 1U << r->key;
        break;
      case Rule::kRaw:
        raw_values[r->key] = d.value;
        raw_present |= 1U << r->key;
        break;
    }
  });
  // Keys in order: each goes in at the end of the dictionary, which is sized beforehand.
  for (size_t k = 0; k < kRawKeys; k++) {
    if ((raw_present & (1U << k)) != 0) {
      raw_bytes += kRawKeyNames[k].size() + raw_values[k].size();
    }
  }
  model::RawData& raw = model::EnsureRawData(log);
  raw.Reserve(static_cast<size_t>(std::popcount(raw_present)), raw_bytes);
  for (size_t k = 0; k < kRawKeys; k++) {
    if ((raw_present & (1U << k)) != 0) {
      raw.Set(kRawKeyNames[k], raw_values[k]);
    }
  }

  // First severity.
  std::string_view privileged_sid = subject_sid.empty() ? target_sid : subject_sid;
  // Must come before the ID lists: 4672 is in kHighIDs and would otherwise be high for system
  // accounts too. The target's SID is used only when the event has no subject SID.
  if (event_id == "4672" && isSystemSID(privileged_sid)) {
    log.Severity = model::kSeverityInfo;
  } else if (in(kCriticalIDs, event_id)) {
    log.Severity = model::kSeverityCritical;
  } else if (in(kHighIDs, event_id)) {
    log.Severity = model::kSeverityHigh;
  } else if (level == "1") {
    // Level counts only for IDs in neither list. A value that is not compared here, such as 4,
    // leaves the info set at the start.
    log.Severity = model::kSeverityCritical;
  } else if (level == "2") {
    log.Severity = model::kSeverityHigh;
  } else if (level == "3") {
    log.Severity = model::kSeverityMedium;
  } else if (level == "5") {
    log.Severity = model::kSeverityLow;
  }

  // Only logon events consult their fields by name: the table is built for those alone.
  if (log.Severity != model::kSeverityInfo &&
      (event_id == "4624" || event_id == "4634" || event_id == "4647" || event_id == "4648")) {
    // 4624 and 4648 are in the lists above and so get here at high and critical; 4634 and 4647 do
    // so only when their Level raised them.
    FieldTable fields;
    data.ForEach([&](const DataItem& d) {
      if (!d.name.empty()) {
        fields.Set(d.name, d.value);
      }
    });
    // The two functions accept different event IDs, so at most one of them changes the severity.
    if (!adjustServiceLogon(log, event_id, fields, lists)) {
      adjustExplicitCredsLogon(log, event_id, fields, lists);
    }
  }
  // Allowlisted accounts are judged by the subject alone, without the fallback to the target SID
  // used above.
  if (event_id == "4672" && log.Severity != model::kSeverityInfo &&
      lists.Allowlist.Allows(subject_sid, subject_name)) {
    log.Severity = model::kSeverityInfo;
  }
  // Last, so that it overrides whatever severity the event's Level gave: a 7031 at level 2 is high
  // until here and leaves as info.
  if (self_restart) {
    log.Severity = model::kSeverityInfo;
    log.EventType = "windows_service_restart_self";
  }
  return result;
}

}  // namespace

}  // namespace corvane::collector
