#include "internal/collector/winevent.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <forward_list>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/platform/eventfile.h"

namespace corvane::collector {

namespace {

constexpr std::string_view kPowerShellIDs[] = {"4103", "4104"};
constexpr std::string_view kSecurityIDs[] = {"4624", "4625", "4648", "4657", "4672",
                                             "4698", "4702", "4720", "4722"};
constexpr std::string_view kSysmonIDs[] = {"1", "6", "7", "8", "10", "11", "15", "23", "25", "26"};

constexpr Channel kChannels[] = {
    {"Microsoft-Windows-PowerShell/Operational", "powershell", kPowerShellIDs, 2},
    {"Security", "security", kSecurityIDs, 3},
    {"System", "system", {}, 2},
    {"Application", "app", {}, 1},
    {"Microsoft-Windows-Sysmon/Operational", "sysmon", kSysmonIDs, 6},
};

constexpr std::string_view kSystemSIDs[] = {"S-1-5-18", "S-1-5-19", "S-1-5-20"};
constexpr std::string_view kCriticalIDs[] = {"4625", "4648", "4657", "4698",
                                             "4720", "4728", "4756"};
constexpr std::string_view kHighIDs[] = {"4624", "4672", "4702", "4722", "4732"};
constexpr std::string_view kServiceHostImages[] = {"svchost.exe", "taskeng.exe", "taskhostw.exe",
                                                   "services.exe", "lsass.exe"};
constexpr std::string_view kSystemBinaryPrefixes[] = {
    "c:\\windows\\system32\\", "c:\\windows\\syswow64\\", "c:\\windows\\servicing\\",
    "c:\\windows\\winsxs\\",   "c:\\program files\\",     "c:\\program files (x86)\\"};

// EventData names copied into raw_data under their lower-case form.
struct RawKey {
  std::string_view name;
  std::string_view key;
};
constexpr RawKey kRawKeys[] = {
    {"Image", "image"},
    {"ImageLoaded", "imageloaded"},
    {"ParentImage", "parentimage"},
    {"ParentCommandLine", "parentcommandline"},
    {"ProcessGuid", "processguid"},
    {"ParentProcessGuid", "parentprocessguid"},
    {"SourceImage", "sourceimage"},
    {"TargetImage", "targetimage"},
    {"SourceUser", "sourceuser"},
    {"TargetUser", "targetuser"},
    {"SourceProcessId", "sourceprocessid"},
    {"TargetProcessId", "targetprocessid"},
    {"StartModule", "startmodule"},
    {"StartFunction", "startfunction"},
    {"GrantedAccess", "grantedaccess"},
    {"TargetFilename", "targetfilename"},
};

template <size_t N>
bool in(const std::string_view (&table)[N], std::string_view v) {
  return std::find(std::begin(table), std::end(table), v) != std::end(table);
}

// Element and attribute names compare by local name, so a prefixed or namespaced form reads the
// same.
std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == n.npos ? n : n.substr(colon + 1);
}

std::string_view attr(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (localName(a.name()) == name) {
      return a.value();
    }
  }
  return {};
}

// The character data directly inside an element (text and CDATA sections, joined).
std::string_view text(const pugi::xml_node& n, std::forward_list<std::string>& arena) {
  pugi::xml_node first = n.first_child();
  if (!first) {
    return {};
  }
  auto isText = [](const pugi::xml_node& c) {
    return c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata;
  };
  if (!first.next_sibling()) {
    return isText(first) ? std::string_view(first.value()) : std::string_view();
  }
  std::string joined;
  for (pugi::xml_node c = first; c; c = c.next_sibling()) {
    if (isText(c)) {
      joined += c.value();
    }
  }
  arena.push_front(std::move(joined));
  return arena.front();
}

std::string_view afterLastSlash(std::string_view s) {
  auto p = s.find_last_of("\\/");
  return p == s.npos ? s : s.substr(p + 1);
}

// Word-at-a-time check: most events are ASCII and skip the character-by-character validation.
bool isASCII(std::string_view s) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    acc |= w;
  }
  for (; i < s.size(); i++) {
    acc |= static_cast<unsigned char>(s[i]);
  }
  return (acc & 0x8080808080808080ULL) == 0;
}

struct DataItem {
  std::string_view name;
  std::string_view value;  // trimmed, never empty or "-"
};

}  // namespace

std::span<const Channel> Channels() { return kChannels; }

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
  std::string s = base::ToUpperASCII(base::TrimSpace(sid));
  std::string full = base::ToLowerASCII(base::TrimSpace(name));
  std::string_view n = afterLastSlash(full);
  for (const allowEntry& e : entries_) {
    if (e.isSID && e.wildcard) {
      if (!s.empty() && s.starts_with(e.prefix) && s.ends_with(e.suffix)) {
        return true;
      }
    } else if (e.isSID) {
      if (s == e.raw) {
        return true;
      }
    } else if (!n.empty() && n == e.raw) {
      return true;
    }
  }
  return false;
}

PrivilegedAllowlist newPrivilegedAllowlist(const std::vector<std::string>& entries,
                                           const base::Logger& log) {
  std::vector<allowEntry> kept;
  for (const std::string& raw_entry : entries) {
    std::string_view entry = base::TrimSpace(raw_entry);
    if (entry.empty()) {
      continue;
    }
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
        if (suffix.empty() || std::count(prefix.begin(), prefix.end(), '-') < 3) {
          log.Warn("entrada d'allowlist ignorada: comodí massa ampli",
                   {{"entrada", entry},
                    {"pista",
                     "el comodí ha de substituir el domini i deixar el RID final, p. ex. "
                     "S-1-5-21-*-1105"}});
          continue;
        }
        kept.push_back({"", std::move(prefix), std::move(suffix), true, true});
        continue;
      }
      kept.push_back({base::ToUpperASCII(entry), "", "", false, true});
      continue;
    }
    if (entry.find_first_of("/\\ ") != std::string_view::npos) {
      log.Warn("entrada d'allowlist ignorada: nom de compte invàlid",
               {{"entrada", entry},
                {"pista", "fes servir només el nom (SubjectUserName), sense domini ni ruta"}});
      continue;
    }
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
    std::string entry = base::ToLowerASCII(base::TrimSpace(raw_entry));
    if (entry.empty()) {
      continue;
    }
    if (entry.size() <= 7 || entry.find('\\') == std::string::npos) {
      log.Warn("ruta de confiança ignorada: massa ampla o mal formada",
               {{"ruta", raw_entry},
                {"pista", "cal una ruta completa, p. ex. C:\\Program Files\\LaMevaApp\\"}});
      continue;
    }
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
  return in(kSystemSIDs, base::ToUpperASCII(base::TrimSpace(sid)));
}

bool isTrustedServiceAccount(const ParserLists& lists, std::string_view sid, std::string_view name) {
  return isSystemSID(sid) || lists.Allowlist.Allows(sid, name);
}

bool isSystemBinaryPath(const ParserLists& lists, std::string_view path) {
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
  for (auto& f : fields_) {
    if (f.first == name) {
      f.second = value;
      return;
    }
  }
  fields_.emplace_back(name, value);
}

std::string_view FieldTable::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.first == name) {
      return f.second;
    }
  }
  return {};
}

bool FieldTable::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == name; });
}

bool adjustServiceLogon(model::Log& log,
                        std::string_view event_id,
                        const FieldTable& fields,
                        const ParserLists& lists) {
  if (event_id != "4624" && event_id != "4634" && event_id != "4647") {
    return false;
  }
  if (!fields.Get("LogonType").starts_with('5')) {
    return false;
  }
  if (!isTrustedServiceAccount(lists, fields.Get("TargetUserSid"), fields.Get("TargetUserName"))) {
    return false;
  }
  if (event_id == "4624") {
    if (!base::EqualFoldASCII(fields.Get("LogonProcessName"), "Advapi")) {
      return false;
    }
    if (base::ToLowerASCII(base::TrimSpace(fields.Get("ProcessName"))) !=
        "c:\\windows\\system32\\services.exe") {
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

std::optional<ParsedEvent> parseWinEvent(std::string_view xml,
                                         const Channel& channel,
                                         const ParserLists& lists) {
  // Records carry valid text only; an exported log with stray bytes still yields its events.
  std::string repaired;
  if (!isASCII(xml) && !base::ValidUTF8(xml)) {
    repaired = base::ToValidUTF8(xml);
    xml = repaired;
  }
  pugi::xml_document doc;
  // The bytes are UTF-8 whatever the declaration says (exports often keep encoding="UTF-16").
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return std::nullopt;
  }
  pugi::xml_node ev = doc.document_element();
  if (!ev || localName(ev.name()) != "Event") {
    return std::nullopt;
  }

  std::forward_list<std::string> arena;  // joined texts; allocates nothing when unused
  std::string_view provider, event_id, record_id, level, system_time, computer, user_id,
      process_id;
  std::vector<DataItem> data;
  data.reserve(32);
  for (pugi::xml_node part = ev.first_child(); part; part = part.next_sibling()) {
    if (part.type() != pugi::node_element) {
      continue;
    }
    std::string_view part_name = localName(part.name());
    if (part_name == "System") {
      for (pugi::xml_node n = part.first_child(); n; n = n.next_sibling()) {
        std::string_view name = localName(n.name());
        if (name == "Provider") {
          provider = attr(n, "Name");
        } else if (name == "EventID") {
          event_id = base::TrimSpace(text(n, arena));
        } else if (name == "EventRecordID") {
          record_id = base::TrimSpace(text(n, arena));
        } else if (name == "Level") {
          level = base::TrimSpace(text(n, arena));
        } else if (name == "TimeCreated") {
          system_time = base::TrimSpace(attr(n, "SystemTime"));
        } else if (name == "Computer") {
          computer = text(n, arena);
        } else if (name == "Security") {
          user_id = attr(n, "UserID");
        } else if (name == "Execution") {
          process_id = attr(n, "ProcessID");
        }
      }
    } else if (part_name == "EventData") {
      for (pugi::xml_node d = part.first_child(); d; d = d.next_sibling()) {
        if (d.type() != pugi::node_element || localName(d.name()) != "Data") {
          continue;
        }
        std::string_view value = base::TrimSpace(text(d, arena));
        if (value.empty() || value == "-") {
          continue;
        }
        data.push_back({attr(d, "Name"), value});
      }
    }
  }

  ParsedEvent out;
  uint64_t rid = 0;
  auto [p, ec] = std::from_chars(record_id.data(), record_id.data() + record_id.size(), rid);
  if (ec == std::errc() && p == record_id.data() + record_id.size()) {
    out.RecordID = rid;
  }

  std::string message;
  message.reserve(512);
  for (const DataItem& d : data) {
    if (!message.empty()) {
      message += "; ";
    }
    if (!d.name.empty()) {
      message += d.name;
      message += '=';
    }
    message += d.value;
  }
  if (message.empty()) {
    message = fmt::format("EventID {} de {}", event_id, provider);
  }
  const bool self_restart =
      event_id == "7031" && message.find(kSelfServiceName) != std::string::npos;
  if (message.size() > kMaxMessageBytes) {
    message.resize(base::CutUTF8(message, kMaxMessageBytes).size());
  }

  std::string source = "EventLog:";
  source += channel.Path;
  std::string event_type = "windows_";
  event_type += channel.Kind;
  model::Log& log = out.Log;
  log = model::New(std::move(source), std::move(event_type), std::string(channel.Kind),
                   std::string(model::kSeverityInfo), std::move(message));
  if (!system_time.empty()) {
    if (auto t = platform::ParseEventTime(system_time); t.ok()) {
      log.Timestamp = *t;
    }
  }
  log.ProcessName = provider;
  log.ProcessPID = process_id;
  log.UserName = user_id;
  log.HostName = computer;

  model::RawData& raw = model::EnsureRawData(log);
  raw["event_id"] = event_id;
  raw["channel"] = channel.Path;

  FieldTable fields;
  std::string_view subject_name, subject_sid, target_sid;
  for (const DataItem& d : data) {
    if (d.name.empty()) {
      continue;
    }
    fields.Set(d.name, d.value);
    const std::string_view n = d.name;
    if (n == "User" || n == "TargetUserName") {
      if (log.UserName.empty()) {
        log.UserName = d.value;
      }
    } else if (n == "SubjectUserName") {
      subject_name = d.value;
      if (log.UserName.empty()) {
        log.UserName = d.value;
      }
    } else if (n == "SubjectUserSid") {
      subject_sid = d.value;
    } else if (n == "TargetUserSid") {
      target_sid = d.value;
    } else if (n == "ProcessId") {
      log.ProcessPID = d.value;
    } else if (n == "IpAddress" || n == "SourceNetworkAddress") {
      log.NetworkSrcIP = d.value;
    } else if (n == "DestinationIp") {
      log.NetworkDstIP = d.value;
    } else if (n == "CommandLine") {
      raw["command_line"] = base::CutUTF8(d.value, kMaxCommandLineBytes);
    } else if (n == "SourceProcessGUID" || n == "SourceProcessGuid") {
      raw["sourceprocessguid"] = d.value;
    } else if (n == "Hashes") {
      raw["hashes"] = d.value;
    } else {
      for (const RawKey& k : kRawKeys) {
        if (n == k.name) {
          raw[std::string(k.key)] = d.value;
          break;
        }
      }
    }
  }

  // First severity.
  std::string_view privileged_sid = subject_sid.empty() ? target_sid : subject_sid;
  if (event_id == "4672" && isSystemSID(privileged_sid)) {
    log.Severity = model::kSeverityInfo;
  } else if (in(kCriticalIDs, event_id)) {
    log.Severity = model::kSeverityCritical;
  } else if (in(kHighIDs, event_id)) {
    log.Severity = model::kSeverityHigh;
  } else if (level == "1") {
    log.Severity = model::kSeverityCritical;
  } else if (level == "2") {
    log.Severity = model::kSeverityHigh;
  } else if (level == "3") {
    log.Severity = model::kSeverityMedium;
  } else if (level == "5") {
    log.Severity = model::kSeverityLow;
  }

  if (log.Severity != model::kSeverityInfo) {
    if (!adjustServiceLogon(log, event_id, fields, lists)) {
      adjustExplicitCredsLogon(log, event_id, fields, lists);
    }
  }
  if (event_id == "4672" && log.Severity != model::kSeverityInfo &&
      lists.Allowlist.Allows(subject_sid, subject_name)) {
    log.Severity = model::kSeverityInfo;
  }
  if (self_restart) {
    log.Severity = model::kSeverityInfo;
    log.EventType = "windows_service_restart_self";
  }
  return out;
}

}  // namespace corvane::collector
