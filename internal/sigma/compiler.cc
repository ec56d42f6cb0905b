// From rule documents to a RuleSet: detection rules, filters and correlations compiled, then
// resolved against each other, indexed by channel and event ID, and their needles put into one
// multi-pattern automaton.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/sigma/internal.h"
#include "internal/sigma/yaml.h"

namespace corvane::sigma {

using namespace internal;  // NOLINT(google-build-using-namespace): the compiled shapes

namespace {

// Channel names in the tables are lower case, since they are compared with each other as exact
// strings and become the bucket keys of the rule set. A name added with capitals would be a
// different key.
constexpr std::string_view kSysmon = "microsoft-windows-sysmon/operational";
constexpr std::string_view kSecurity = "security";

// One log-source category. Its IDs apply to each of its channels alike, so a category whose
// channels used different IDs would not fit in one row.
struct CategoryRow {
  std::string_view category;
  std::vector<std::string_view> channels;
  std::vector<int> ids;
};

// Windows log-source categories and the channels and event IDs that carry them.
const std::vector<CategoryRow>& categoryTable() {
  // Built on the first call and shared afterwards. The views point at string literals, so
  // returning a reference to the table is fine for the life of the program.
  static const std::vector<CategoryRow> rows = {
      {"process_creation", {kSysmon}, {1}},
      {"file_change", {kSysmon}, {2}},
      {"network_connection", {kSysmon}, {3}},
      {"sysmon_status", {kSysmon}, {4, 16}},
      {"process_termination", {kSysmon}, {5}},
      {"driver_load", {kSysmon}, {6}},
      {"image_load", {kSysmon}, {7}},
      {"create_remote_thread", {kSysmon}, {8}},
      {"raw_access_thread", {kSysmon}, {9}},
      {"process_access", {kSysmon}, {10}},
      {"file_event", {kSysmon}, {11}},
      {"registry_event", {kSysmon}, {12, 13, 14}},
      {"registry_add", {kSysmon}, {12}},
      {"registry_delete", {kSysmon}, {12}},
      {"registry_set", {kSysmon}, {13}},
      {"registry_rename", {kSysmon}, {14}},
      {"create_stream_hash", {kSysmon}, {15}},
      {"pipe_created", {kSysmon}, {17, 18}},
      {"wmi_event", {kSysmon}, {19, 20, 21}},
      {"dns_query", {kSysmon}, {22}},
      {"file_delete", {kSysmon}, {23}},
      {"clipboard_capture", {kSysmon}, {24}},
      {"process_tampering", {kSysmon}, {25}},
      {"file_delete_detected", {kSysmon}, {26}},
      {"file_block_executable", {kSysmon}, {27}},
      {"file_block_shredding", {kSysmon}, {28}},
      {"file_executable_detected", {kSysmon}, {29}},
      {"sysmon_error", {kSysmon}, {255}},
      {"ps_classic_start", {"windows powershell"}, {400}},
      {"ps_classic_provider_start", {"windows powershell"}, {600}},
      {"ps_classic_script", {"windows powershell"}, {800}},
      {"ps_module",
       {"microsoft-windows-powershell/operational", "powershellcore/operational"},
       {4103}},
      {"ps_script",
       {"microsoft-windows-powershell/operational", "powershellcore/operational"},
       {4104}},
  };
  return rows;
}

// Windows log-source services and their channels.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& serviceTable() {
  // The first of each pair is matched exactly against the rule's service, which logsource() has
  // already lowered and trimmed. A service with several channels yields one target for each of
  // them.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> rows = {
      {"application", {"application"}},
      {"application-experience",
       {"microsoft-windows-application-experience/program-telemetry",
        "microsoft-windows-application-experience/program-compatibility-assistant"}},
      {"applocker",
       {"microsoft-windows-applocker/msi and script",
        "microsoft-windows-applocker/exe and dll",
        "microsoft-windows-applocker/packaged app-deployment",
        "microsoft-windows-applocker/packaged app-execution"}},
      {"appmodel-runtime", {"microsoft-windows-appmodel-runtime/admin"}},
      {"appxdeployment-server", {"microsoft-windows-appxdeploymentserver/operational"}},
      {"appxpackaging-om", {"microsoft-windows-appxpackaging/operational"}},
      {"bitlocker", {"microsoft-windows-bitlocker/bitlocker management"}},
      {"bits-client", {"microsoft-windows-bits-client/operational"}},
      {"capi2", {"microsoft-windows-capi2/operational"}},
      {"certificateservicesclient-lifecycle-system",
       {"microsoft-windows-certificateservicesclient-lifecycle-system/operational"}},
      {"codeintegrity-operational", {"microsoft-windows-codeintegrity/operational"}},
      {"dhcp", {"microsoft-windows-dhcp-server/operational"}},
      {"diagnosis-scripted", {"microsoft-windows-diagnosis-scripted/operational"}},
      {"dns-client", {"microsoft-windows-dns client events/operational"}},
      {"dns-server", {"dns server"}},
      {"dns-server-analytic", {"microsoft-windows-dns-server/analytical"}},
      {"dns-server-audit", {"microsoft-windows-dns-server/audit"}},
      {"driver-framework", {"microsoft-windows-driverframeworks-usermode/operational"}},
      {"firewall-as", {"microsoft-windows-windows firewall with advanced security/firewall"}},
      {"hyper-v-worker", {"microsoft-windows-hyper-v-worker"}},
      {"iis-configuration", {"microsoft-iis-configuration/operational"}},
      {"kernel-event-tracing", {"microsoft-windows-kernel-eventtracing"}},
      {"kernel-shimengine",
       {"microsoft-windows-kernel-shimengine/operational",
        "microsoft-windows-kernel-shimengine/diagnostic"}},
      {"ldap", {"microsoft-windows-ldap-client/debug"}},
      {"lsa-server", {"microsoft-windows-lsa/operational"}},
      {"msexchange-management", {"msexchange management"}},
      {"ntfs", {"microsoft-windows-ntfs/operational"}},
      {"ntlm", {"microsoft-windows-ntlm/operational"}},
      {"openssh", {"openssh/operational"}},
      {"powershell", {"microsoft-windows-powershell/operational"}},
      {"powershell-classic", {"windows powershell"}},
      {"printservice-admin", {"microsoft-windows-printservice/admin"}},
      {"printservice-operational", {"microsoft-windows-printservice/operational"}},
      {"security", {"security"}},
      {"security-mitigations",
       {"microsoft-windows-security-mitigations/kernel mode",
        "microsoft-windows-security-mitigations/user mode"}},
      {"sense", {"microsoft-windows-sense/operational"}},
      {"servicebus-client",
       {"microsoft-servicebus-client/operational", "microsoft-servicebus-client/admin"}},
      {"shell-core", {"microsoft-windows-shell-core/operational"}},
      {"smbclient-security", {"microsoft-windows-smbclient/security"}},
      {"sysmon", {kSysmon}},
      {"system", {"system"}},
      {"taskscheduler", {"microsoft-windows-taskscheduler/operational"}},
      {"terminalservices-localsessionmanager",
       {"microsoft-windows-terminalservices-localsessionmanager/operational"}},
      {"vhdmp", {"microsoft-windows-vhdmp/operational"}},
      {"windefend", {"microsoft-windows-windows defender/operational"}},
      {"wmi", {"microsoft-windows-wmi-activity/operational"}},
  };
  return rows;
}

// Where a rule's events come from.
struct Target {
  std::string channel;   // empty: every channel
  std::vector<int> ids;  // empty: every event ID
  bool mapped = false;   // Security 4688 read as a process creation
};

// Nullopt when the log source is not one this engine reads (another product, or a category
// without an event-log channel); an empty list never.
std::optional<std::vector<Target>> targetsOf(const Rule& r) {
  // An empty product is let through here: the category or service may still place the rule on
  // Windows. If neither does, the last branch below turns it down.
  if (!r.product.empty() && r.product != "windows") {
    return std::nullopt;
  }
  // Left unset when the rule names no service, which allowed() reads as no restriction. An unknown
  // service leaves the function before this could be confused with that case.
  std::optional<std::vector<std::string_view>> service_channels;
  if (!r.service.empty()) {
    const auto& rows = serviceTable();
    auto it = std::find_if(
        rows.begin(), rows.end(), [&](const auto& row) { return row.first == r.service; });
    if (it == rows.end()) {
      return std::nullopt;
    }
    service_channels = it->second;
  }
  // A service next to a category narrows the category's channels. For example, ps_script has two
  // channels, but with service powershell only microsoft-windows-powershell/operational passes.
  auto allowed = [&](std::string_view ch) {
    return !service_channels || std::find(service_channels->begin(), service_channels->end(), ch) !=
                                    service_channels->end();
  };
  std::vector<Target> out;
  if (!r.category.empty()) {
    const auto& rows = categoryTable();
    auto it = std::find_if(rows.begin(), rows.end(), [&](const CategoryRow& row) {
      return row.category == r.category;
    });
    if (it == rows.end()) {
      return std::nullopt;
    }
    for (std::string_view ch : it->channels) {
      if (allowed(ch)) {
        out.push_back({std::string(ch), it->ids, false});
      }
    }
    // A process creation can have two sources. Without a service the rule gets Sysmon ID 1 and
    // Security 4688; with service sysmon just the first; with service security just the second,
    // marked as mapped so that Build keeps it in a list of its own.
    if (r.category == "process_creation" && allowed(kSecurity)) {
      out.push_back({std::string(kSecurity), {4688}, true});
    }
  } else if (service_channels) {
    // With a service but no category there are no IDs to go by, so the list stays empty and Build
    // may still narrow it with the IDs the detection asks for.
    for (std::string_view ch : *service_channels) {
      out.push_back({std::string(ch), {}, false});
    }
  } else if (r.product == "windows") {
    out.push_back({"", {}, false});
  } else {
    return std::nullopt;  // neither product, category nor service: nothing says Windows
  }
  // Reached when category and service exclude each other, such as file_event with service
  // security: both are known, but no channel is left. Reporting it as no source makes Build count
  // the rule as inert.
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

// The IOA type of an ATT&CK tactic, where the record vocabulary has one.
std::string_view ioaTypeOfTactic(std::string_view tactic) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"privilege-escalation", "privilege_escalation"},
      {"lateral-movement", "lateral_movement"},
      {"exfiltration", "data_exfiltration"},
      {"persistence", "persistence"},
      {"defense-evasion", "defense_evasion"},
      {"credential-access", "credential_access"},
      {"discovery", "discovery"},
      {"command-and-control", "c2_communication"},
      {"impact", "impact"},
  };
  // A tactic without a row, such as execution, gives an empty view, and the caller then keeps its
  // default type.
  for (auto [t, type] : kTypes) {
    if (t == tactic) {
      return type;
    }
  }
  return {};
}

// The tactics recognized in tags, including those that ioaTypeOfTactic has no type for. They must
// be listed here too, because the first recognized tactic settles the type even when it maps to
// nothing.
constexpr std::string_view kTactics[] = {"reconnaissance",
                                         "resource-development",
                                         "initial-access",
                                         "execution",
                                         "persistence",
                                         "privilege-escalation",
                                         "defense-evasion",
                                         "credential-access",
                                         "discovery",
                                         "lateral-movement",
                                         "collection",
                                         "command-and-control",
                                         "exfiltration",
                                         "impact"};

// Expects lower-case text with the "attack." prefix removed. The dot is accepted at index 5 alone,
// so "t1059" and "t1059.001" pass, while "ta0002" fails at its second character.
bool isTechnique(std::string_view t) {
  // t1234 or t1234.001
  if (t.size() < 5 || t[0] != 't') {
    return false;
  }
  for (size_t i = 1; i < t.size(); i++) {
    if (!(t[i] >= '0' && t[i] <= '9') && !(t[i] == '.' && i == 5)) {
      return false;
    }
  }
  return true;
}

// Derives severity, IOA type and technique from the level and tags, so both must be filled in
// before the call. It sets the defaults first, and input it doesn't recognize leaves them
// standing.
void fillVocabulary(RuleInfo& info) {
  static constexpr std::pair<std::string_view, std::string_view> kLevels[] = {
      {"informational", "info"},
      {"low", "low"},
      {"medium", "medium"},
      {"high", "high"},
      {"critical", "critical"},
  };
  // A missing or unknown level ends up as medium, because no row below matches and nothing
  // overwrites this.
  info.Severity = "medium";
  for (auto [level, sev] : kLevels) {
    if (base::ToLowerASCII(info.Level) == level) {
      info.Severity = std::string(sev);
    }
  }
  info.IOAType = "sigma";
  // Set by the first tactic tag, whether or not that tactic has a type. With attack.execution
  // followed by attack.persistence the type stays "sigma", since execution has no row and
  // persistence is no longer looked at.
  bool typed = false;
  for (const std::string& raw : info.Tags) {
    std::string tag = base::ToLowerASCII(raw);
    if (!tag.starts_with("attack.")) {
      continue;
    }
    // Seven is the length of "attack.". The view points into tag, which lives for this iteration,
    // so whatever is kept from it is copied into a string.
    std::string_view rest = std::string_view(tag).substr(7);
    if (!typed && std::find(std::begin(kTactics), std::end(kTactics), rest) != std::end(kTactics)) {
      typed = true;
      std::string_view type = ioaTypeOfTactic(rest);
      if (!type.empty()) {
        info.IOAType = std::string(type);
      }
    }
    // The first technique wins and later ones are ignored: attack.t1059.001 followed by
    // attack.t1003 gives T1059.001.
    if (info.Mitre.empty() && isTechnique(rest)) {
      info.Mitre = base::ToUpperASCII(rest);
    }
  }
}

// Reads a value that may be written as one text or as a list of texts. A missing node, a map and a
// list without texts all give an empty result, and callers that need a value treat empty as the
// error. Nested items in a list are skipped without notice.
std::vector<std::string> textList(const Y* y) {
  std::vector<std::string> out;
  if (y == nullptr) {
    return out;
  }
  if (y->IsScalar()) {
    out.push_back(y->text);
  } else if (y->IsSeq()) {
    for (const Y& i : y->items) {
      if (i.IsScalar()) {
        out.push_back(i.text);
      }
    }
  }
  return out;
}

// Takes one whole number followed by one lower-case unit letter, such as "15m" or "7d". Compound
// spans are not accepted.
base::Result<base::Duration> parseTimespan(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.size() < 2) {
    return base::Error("timespan no vàlid: " + std::string(s));
  }
  int64_t n = 0;
  // The range stops before the last character, which is the unit. Requiring the parse to end
  // exactly there rejects "1h30m" (it stops at the h) and "1.5h" (it stops at the dot).
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size() - 1, n);
  if (ec != std::errc() || p != s.data() + s.size() - 1 || n <= 0 || n > 366 * 24 * 3600) {
    return base::Error("timespan no vàlid: " + std::string(s));
  }
  switch (s.back()) {
    case 's':
      return base::Duration(std::chrono::seconds(n));
    case 'm':
      return base::Duration(std::chrono::minutes(n));
    case 'h':
      return base::Duration(std::chrono::hours(n));
    case 'd':
      return base::Duration(std::chrono::hours(24 * n));
    default:
      return base::Error("timespan no vàlid: " + std::string(s));
  }
}

}  // namespace

// The state gathered between calls. The AddText and AddPath calls append to these lists, and Build
// consumes them. A document that can't be used becomes an entry in refused and does not stop the
// others.
struct Compiler::Impl {
  Options opts;
  // One table for all the documents, passed to each CompileEntry call, so that field numbers mean
  // the same in every rule. It moves into the RuleSet together with the rules that were compiled
  // against it.
  FieldNames fields;
  std::vector<Refusal> refused;
  std::vector<Rule> rules;
  std::vector<Correlation> correlations;
  // A compiled filter waiting for Build, which is the first point where the rules it names are all
  // known. The title holds the document's id when it has one, as the label for refusals.
  struct Filter {
    std::string origin, title, category, product, service;
    std::vector<std::string> refs;
    // Shared because one filter can name many rules, and each of them is given a pointer to this
    // same detection.
    std::shared_ptr<const Detection> det;
  };
  std::vector<Filter> filters;

  void refuse(const std::string& origin, const std::string& rule, std::string reason) {
    refused.push_back({origin, rule, std::move(reason)});
  }

  // Compiles the named searches of a section and then its condition over them. It serves both
  // rules and filters; kind goes into the messages and also decides whether a "rules" key is a
  // search or not. The first entry that fails abandons the whole section.
  base::Result<Detection> detection(const Y& section, const char* kind) {
    if (!section.IsMap()) {
      return base::Error(std::string("la secció ") + kind + " no és un mapa");
    }
    Detection d;
    // Collected here and parsed after the loop: the condition may stand before the searches it
    // names, and ParseCondition needs the complete list of names.
    std::vector<std::string> conditions;
    for (const auto& [key, value] : section.entries) {
      if (key == "condition") {
        conditions = textList(&value);
        if (conditions.empty()) {
          return base::Error("la condició no és un text");
        }
        continue;
      }
      // A timeframe is not a search, so it is passed over rather than compiled as a selection that
      // the condition could name.
      if (key == "timeframe" || key.empty()) {
        continue;
      }
      // In a filter this key lists the rules it applies to, and filterDoc reads it. In a detection
      // the same key is an ordinary search name.
      if (key == "rules" && std::string_view(kind) == "filter") {
        continue;
      }
      // Declared inside the loop, so each named search starts with the full allowance and a large
      // one does not eat into the next.
      size_t budget = opts.Limits.MaxValuesPerSearch;
      Search s;
      if (value.IsMap()) {
        // A search is a list of alternatives, each a list of entries that must hold together. A
        // map makes a single alternative: EventID and Image in one map give one alternative with
        // two entries, while a list of two maps gives two alternatives.
        s.alts.emplace_back();
        for (const auto& [k, v] : value.entries) {
          auto c = CompileEntry(k, v, fields, opts, budget);
          if (!c.ok()) {
            return c.error();
          }
          s.alts.back().push_back(std::move(*c));
        }
      } else if (value.IsSeq()) {
        // Keywords (texts) and maps may share a list; all of it is one OR.
        Y keywords;
        keywords.kind = Y::Kind::kSeq;
        for (const Y& item : value.items) {
          if (item.IsMap()) {
            s.alts.emplace_back();
            for (const auto& [k, v] : item.entries) {
              auto c = CompileEntry(k, v, fields, opts, budget);
              if (!c.ok()) {
                return c.error();
              }
              s.alts.back().push_back(std::move(*c));
            }
          } else if (item.IsScalar()) {
            // Plain texts are set aside and compiled together after the loop. A list of two texts
            // and one map therefore becomes two alternatives: the map, and one entry that holds
            // both texts.
            keywords.items.push_back(item);
          } else {
            return base::Error("la selecció \"" + key +
                               "\" té un element que no és ni text ni "
                               "mapa");
          }
        }
        if (!keywords.items.empty()) {
          // The empty key stands for a search without a field name, here and for the single text
          // below.
          auto c = CompileEntry("", keywords, fields, opts, budget);
          if (!c.ok()) {
            return c.error();
          }
          s.alts.push_back({std::move(*c)});
        }
      } else if (value.IsScalar()) {
        auto c = CompileEntry("", value, fields, opts, budget);
        if (!c.ok()) {
          return c.error();
        }
        s.alts.push_back({std::move(*c)});
      } else {
        return base::Error("la selecció \"" + key + "\" és buida");
      }
      // Names and searches grow together, so the same index in both belongs to one selection.
      // Adding to one without the other would break what ParseCondition resolves against the
      // names.
      d.names.push_back(key);
      d.searches.push_back(std::move(s));
    }
    if (conditions.empty()) {
      return base::Error(std::string("falta la condició a ") + kind);
    }
    // A condition may be a list. A single one becomes the root itself; several are joined under an
    // OR node, so one of them being true is enough.
    std::vector<Node> roots;
    for (const std::string& text : conditions) {
      Node n;
      if (base::Error err = ParseCondition(text, d.names, opts.Limits, n)) {
        return err;
      }
      roots.push_back(std::move(n));
    }
    if (roots.size() == 1) {
      d.root = std::move(roots[0]);
    } else {
      d.root.kind = Node::Kind::kOr;
      d.root.kids = std::move(roots);
    }
    return d;
  }

  // Lowers and trims the three parts so that they can be compared exactly with the tables and
  // between filters and rules. The logsource section must exist: callers check that it is a map
  // before they get here.
  void logsource(const Y& doc, std::string& category, std::string& product, std::string& service) {
    const Y* ls = doc.Get("logsource");
    category = base::ToLowerASCII(base::TrimSpace(ls->Text("category")));
    product = base::ToLowerASCII(base::TrimSpace(ls->Text("product")));
    service = base::ToLowerASCII(base::TrimSpace(ls->Text("service")));
  }

  // Shared by rules and correlations. The tags and level are set before fillVocabulary, which
  // works from them.
  std::shared_ptr<RuleInfo> info(const Y& doc, const std::string& origin, bool correlation) {
    auto in = std::make_shared<RuleInfo>();
    in->Title = doc.Text("title");
    in->Name = doc.Text("name");
    in->ID = doc.Text("id");
    // Build keys its lookup by ID, so a document without one falls back to its name and then its
    // title. Two rules without id or name but with the same title therefore count as a repeated
    // id, and the second is refused.
    if (in->ID.empty()) {
      in->ID = !in->Name.empty() ? in->Name : in->Title;
    }
    in->Level = doc.Text("level");
    in->Tags = textList(doc.Get("tags"));
    in->Origin = origin;
    in->Correlation = correlation;
    fillVocabulary(*in);
    return in;
  }

  // Turns a detection document into a Rule, or into one refusal at the first problem found. The
  // cheap checks come first, and nothing is added to rules until the detection has compiled.
  void ruleDoc(const Y& doc, const std::string& origin) {
    std::string title = doc.Text("title");
    std::string label = !doc.Text("id").empty() ? doc.Text("id") : title;
    if (title.empty()) {
      return refuse(origin, label, "falta el títol (title)");
    }
    const Y* ls = doc.Get("logsource");
    if (ls == nullptr || !ls->IsMap()) {
      return refuse(origin, label, "falta la font de registre (logsource)");
    }
    if (base::ToLowerASCII(doc.Text("status")) == "unsupported") {
      return refuse(origin, label, "la regla es declara no utilitzable (status: unsupported)");
    }
    // The section can be dereferenced because document() comes here only after finding it.
    auto det = detection(*doc.Get("detection"), "detection");
    if (!det.ok()) {
      return refuse(origin, label, det.error().Message());
    }
    Rule r;
    r.info = info(doc, origin, false);
    logsource(doc, r.category, r.product, r.service);
    r.det = std::move(*det);
    rules.push_back(std::move(r));
  }

  // Checks a filter document and stores it. Whether the rules it names exist, and whether their
  // log sources agree with the filter's, is left to Build, so filters may be loaded before their
  // rules.
  void filterDoc(const Y& doc, const std::string& origin) {
    std::string title = doc.Text("title");
    std::string label = !doc.Text("id").empty() ? doc.Text("id") : title;
    if (title.empty()) {
      return refuse(origin, label, "falta el títol (title)");
    }
    const Y* ls = doc.Get("logsource");
    if (ls == nullptr || !ls->IsMap()) {
      return refuse(origin, label, "falta la font de registre (logsource)");
    }
    const Y& f = *doc.Get("filter");
    Filter out;
    out.origin = origin;
    out.title = label;
    out.refs = textList(f.Get("rules"));
    if (out.refs.empty()) {
      return refuse(origin, label, "el filtre no diu a quines regles s'aplica (rules)");
    }
    auto det = detection(f, "filter");
    if (!det.ok()) {
      return refuse(origin, label, det.error().Message());
    }
    logsource(doc, out.category, out.product, out.service);
    out.det = std::make_shared<Detection>(std::move(*det));
    filters.push_back(std::move(out));
  }

  // Checks a correlation document and stores its references as text. They are turned into indexes
  // in Build, since the rules named may come from files that are read later.
  void correlationDoc(const Y& doc, const std::string& origin) {
    std::string title = doc.Text("title");
    std::string label = !doc.Text("id").empty() ? doc.Text("id") : title;
    if (title.empty()) {
      return refuse(origin, label, "falta el títol (title)");
    }
    const Y& c = *doc.Get("correlation");
    if (!c.IsMap()) {
      return refuse(origin, label, "la secció correlation no és un mapa");
    }
    Correlation out;
    std::string type = base::ToLowerASCII(c.Text("type"));
    if (type == "event_count") {
      out.type = Correlation::Type::kEventCount;
    } else if (type == "value_count") {
      out.type = Correlation::Type::kValueCount;
    } else if (type == "temporal") {
      out.type = Correlation::Type::kTemporal;
    } else if (type == "temporal_ordered") {
      out.type = Correlation::Type::kTemporalOrdered;
    } else if (type.empty()) {
      return refuse(origin, label, "falta el tipus de correlació (type)");
    } else {
      return refuse(origin, label, "tipus de correlació no admès: " + type);
    }
    out.refs = textList(c.Get("rules"));
    if (out.refs.empty()) {
      return refuse(origin, label, "la correlació no nomena cap regla (rules)");
    }
    out.group_by = textList(c.Get("group-by"));
    auto span = parseTimespan(c.Text("timespan"));
    if (!span.ok()) {
      return refuse(origin, label, span.error().Message());
    }
    out.timespan = *span;
    // Stored as alias, then rule reference, then field. A correlation with alias user could hold
    // TargetUserName for one rule and SubjectUserName for another.
    if (const Y* al = c.Get("aliases"); al != nullptr && al->IsMap()) {
      for (const auto& [alias, per_rule] : al->entries) {
        if (!per_rule.IsMap()) {
          return refuse(origin, label, "l'àlies " + alias + " no és un mapa");
        }
        for (const auto& [rule, field] : per_rule.entries) {
          out.aliases[alias][rule] = field.text;
        }
      }
    }
    const Y* cond = c.Get("condition");
    if (cond != nullptr && cond->IsMap()) {
      for (const auto& [op, v] : cond->entries) {
        // The field key sits among the operators but carries names rather than a number, so it is
        // taken out before the numeric parse that would refuse it.
        if (op == "field") {
          out.value_fields = textList(&v);
          continue;
        }
        int64_t n = 0;
        auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
        // The number must use up the whole text: "10" is accepted, while "10x" and an empty value
        // are refused instead of being read in part.
        if (!v.IsScalar() || ec != std::errc() || p != v.text.data() + v.text.size()) {
          return refuse(origin, label, "valor no numèric a la condició de correlació: " + op);
        }
        Cmp k;
        bool neq = false;
        if (op == "gt") {
          k = Cmp::kGt;
        } else if (op == "gte") {
          k = Cmp::kGte;
        } else if (op == "lt") {
          k = Cmp::kLt;
        } else if (op == "lte") {
          k = Cmp::kLte;
        } else if (op == "eq") {
          k = Cmp::kEq;
        } else if (op == "neq") {
          // Not-equal is kept as equality plus a flag. "neq: 5" is stored as (kEq, 5) with true,
          // and "gte: 10" as (kGte, 10) with false.
          k = Cmp::kEq;
          neq = true;
        } else {
          return refuse(origin, label, "operador desconegut a la condició de correlació: " + op);
        }
        // The two lists run in parallel and must be extended together. Several operators may be
        // given, so "gte: 10" with "lt: 50" makes two entries.
        out.cond.emplace_back(k, n);
        out.cond_neq.push_back(neq);
      }
    } else if (cond != nullptr && !cond->IsNull()) {
      return refuse(origin, label, "la condició de correlació no és un mapa");
    }
    // The two counting types need a threshold to compare with. The temporal types may go without a
    // condition.
    bool needs_cond =
        out.type == Correlation::Type::kEventCount || out.type == Correlation::Type::kValueCount;
    if (needs_cond && out.cond.empty()) {
      return refuse(origin, label, "falta la condició de la correlació (condition)");
    }
    if (out.type == Correlation::Type::kValueCount && out.value_fields.empty()) {
      return refuse(origin, label, "value_count vol el camp a comptar (condition.field)");
    }
    // An absent group-by is accepted, but one that is present and produced no field names is
    // refused, so that a malformed list isn't taken for a count without grouping.
    if (needs_cond && out.group_by.empty() && c.Get("group-by") != nullptr) {
      return refuse(origin, label, "group-by no és una llista de camps");
    }
    // Looked for inside the correlation section first and at the top of the document second; the
    // inner value wins when it is not empty. Anything other than "true" or "yes" counts as no.
    std::string generate = base::ToLowerASCII(c.Text("generate"));
    if (generate.empty()) {
      generate = base::ToLowerASCII(doc.Text("generate"));
    }
    out.generate = generate == "true" || generate == "yes";
    out.info = info(doc, origin, true);
    correlations.push_back(std::move(out));
  }

  // Picks the kind of document by the sections it has. The order decides when there are several:
  // one with both correlation and detection is handled as a correlation. Those handlers rely on
  // this check and dereference their section directly.
  void document(const Y& doc, const std::string& origin) {
    if (!doc.IsMap()) {
      if (!doc.IsNull()) {
        refuse(origin, "", "el document no és un mapa YAML");
      }
      return;
    }
    if (doc.Get("correlation") != nullptr) {
      correlationDoc(doc, origin);
    } else if (doc.Get("filter") != nullptr) {
      filterDoc(doc, origin);
    } else if (doc.Get("detection") != nullptr) {
      ruleDoc(doc, origin);
    } else if (doc.Get("action") != nullptr) {
      // Old collection files carried "action: global" documents to merge into the next ones.
      refuse(origin, doc.Text("title"), "document d'acció (action) del format antic: no s'admet");
    } else {
      refuse(origin,
             doc.Text("title"),
             "el document no és una regla Sigma (no té detection, "
             "correlation ni filter)");
    }
  }
};

Compiler::Compiler(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
}

// Defined here, where Impl is a complete type, because destroying the unique_ptr requires it.
Compiler::~Compiler() = default;

// Compiles one text, which may hold several YAML documents. Nothing is returned: problems are
// added to the refusals that Build hands over. A text that doesn't parse as YAML is refused as a
// whole.
void Compiler::AddText(std::string_view text, std::string_view origin) {
  const std::string o(origin);
  // AddPath has already checked the size on disk, but text can also be passed in directly, so the
  // limit is applied here as well.
  if (text.size() > impl_->opts.Limits.MaxFileBytes) {
    impl_->refuse(o,
                  "",
                  "fitxer massa gran (" + std::to_string(text.size()) + " bytes; el màxim és " +
                      std::to_string(impl_->opts.Limits.MaxFileBytes) + ")");
    return;
  }
  auto docs = ParseYAML(text, impl_->opts.Limits.MaxYAMLNodes);
  if (!docs.ok()) {
    impl_->refuse(o, "", docs.error().Message());
    return;
  }
  // Empty documents, such as those left by a stray separator, are not counted. A file with one
  // rule after a leading separator keeps its plain origin, and with two rules they become
  // "a.yml#1" and "a.yml#2".
  size_t real = 0;
  for (const Y& d : *docs) {
    real += d.IsNull() ? 0 : 1;
  }
  size_t n = 0;
  for (const Y& d : *docs) {
    if (d.IsNull()) {
      continue;
    }
    n++;
    impl_->document(d, real > 1 ? o + "#" + std::to_string(n) : o);
  }
}

// Loads one file, or the .yml and .yaml files anywhere below a directory. The returned error is
// the first failure to read; files that are too large or don't compile show up among the refusals
// and not in the return value.
base::Error Compiler::AddPath(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  // A path that can't be examined counts as not a directory and goes on as a single file, where
  // asking for its size reports the error.
  if (fs::is_directory(path, ec)) {
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string ext = base::ToLowerASCII(it->path().extension().string());
      if ((ext == ".yml" || ext == ".yaml") && it->is_regular_file(ec)) {
        files.push_back(it->path());
      }
    }
    // An error in the walk gives up the whole directory, including the files already found,
    // because the list would be incomplete.
    if (ec) {
      base::Error err = base::Errorf("llegint {}: {}", path.string(), ec.message());
      impl_->refuse(path.string(), "", err.Message());
      return err;
    }
    // Directory order is unspecified, and Build keeps the first of a repeated id. Sorting makes
    // the same tree give the same winner and the same rule order each time.
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(path);
  }
  base::Error first;
  for (const fs::path& f : files) {
    const std::string origin = f.string();
    uint64_t size = fs::file_size(f, ec);
    if (ec) {
      base::Error err = base::Errorf("llegint {}: {}", origin, ec.message());
      impl_->refuse(origin, "", err.Message());
      if (first.ok()) {
        first = err;
      }
      continue;
    }
    // Checked before reading, so a huge file costs nothing.
    if (size > impl_->opts.Limits.MaxFileBytes) {
      impl_->refuse(origin,
                    "",
                    "fitxer massa gran (" + std::to_string(size) + " bytes; el màxim és " +
                        std::to_string(impl_->opts.Limits.MaxFileBytes) + ")");
      continue;
    }
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened reads as empty text. Without this check it would pass as a
    // file with no documents and leave no refusal.
    if (!in.good() && !in.eof()) {
      base::Error err = base::Errorf("llegint {}: no s'ha pogut llegir", origin);
      impl_->refuse(origin, "", err.Message());
      if (first.ok()) {
        first = err;
      }
      continue;
    }
    AddText(text, origin);
  }
  return first;
}

// Consumes what has been gathered and leaves the compiler empty, with its options kept. The steps
// depend on each other: ids first, then filters and correlations, then the index, and the needles
// last because they skip rules that have no source.
std::shared_ptr<const RuleSet> Compiler::Build() {
  Impl& im = *impl_;
  auto set = std::make_shared<RuleSet>();

  // Names and ids of rules and correlations; the first of a repeated id wins.
  std::unordered_map<std::string, int> by_ref;  // >= 0 rule, < 0 ~correlation
  std::vector<Rule> rules;
  for (Rule& r : im.rules) {
    // Names are in the map too, so an id equal to the name of an earlier rule is also refused.
    if (by_ref.count(r.info->ID) != 0) {
      im.refuse(
          r.info->Origin, r.info->ID, "identificador repetit: ja hi ha una regla amb aquest id");
      continue;
    }
    int idx = static_cast<int>(rules.size());
    by_ref[r.info->ID] = idx;
    if (!r.info->Name.empty()) {
      // Here emplace leaves an existing entry alone, so a name that is already taken does not
      // redirect earlier references. The rule is still kept and can be reached by its id.
      by_ref.emplace(r.info->Name, idx);
    }
    rules.push_back(std::move(r));
  }
  std::vector<Correlation> corrs;
  // Correlations come after the rules, so when a rule and a correlation share an id, the rule
  // keeps it.
  for (Correlation& c : im.correlations) {
    if (by_ref.count(c.info->ID) != 0) {
      im.refuse(
          c.info->Origin, c.info->ID, "identificador repetit: ja hi ha una regla amb aquest id");
      continue;
    }
    int idx = static_cast<int>(corrs.size());
    by_ref[c.info->ID] = ~idx;
    if (!c.info->Name.empty()) {
      by_ref.emplace(c.info->Name, ~idx);
    }
    corrs.push_back(std::move(c));
  }

  // Filters on the rules they name.
  size_t applied_filters = 0;
  for (Impl::Filter& f : im.filters) {
    std::vector<int> targets;
    std::string problem;
    for (const std::string& ref : f.refs) {
      auto it = by_ref.find(ref);
      // Filters apply to rules, not to correlations. A reference that is unknown or names a
      // correlation is skipped, and the filter survives as long as another reference finds a rule.
      if (it == by_ref.end() || it->second < 0) {
        continue;
      }
      const Rule& r = rules[static_cast<size_t>(it->second)];
      // Two values clash only when both are given and differ. A filter with product windows and no
      // category fits a windows rule of whatever category.
      auto clash = [](const std::string& a, const std::string& b) {
        return !a.empty() && !b.empty() && a != b;
      };
      if (clash(f.category, r.category) || clash(f.product, r.product) ||
          clash(f.service, r.service)) {
        problem = "la font de registre del filtre no és la de la regla " + ref;
        continue;
      }
      targets.push_back(it->second);
    }
    // One clash refuses the entire filter, even for the rules that did agree. That is why targets
    // are gathered first and attached only after this check.
    if (!problem.empty()) {
      im.refuse(f.origin, f.title, problem);
      continue;
    }
    if (targets.empty()) {
      im.refuse(f.origin, f.title, "el filtre no nomena cap regla carregada");
      continue;
    }
    for (int t : targets) {
      rules[static_cast<size_t>(t)].filters.push_back(f.det);
    }
    applied_filters++;
  }

  // Correlations: resolve their sources; one whose source is missing or refused goes too, and
  // so on until nothing changes. Cycles cannot be evaluated and are refused.
  std::vector<bool> alive(corrs.size(), true);
  // Takes as many passes as the chain needs. If correlation 0 reads correlation 1, which names a
  // missing rule, the first pass refuses 1, the second refuses 0, and the third finds nothing left
  // to change.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < corrs.size(); i++) {
      if (!alive[i]) {
        continue;
      }
      Correlation& c = corrs[i];
      // The list is rebuilt on each pass, so the sources of the previous pass have to go first.
      c.sources.clear();
      std::string missing;
      for (const std::string& ref : c.refs) {
        auto it = by_ref.find(ref);
        if (it == by_ref.end() || (it->second < 0 && !alive[static_cast<size_t>(~it->second)])) {
          missing = ref;
          break;
        }
        c.sources.push_back(it->second);
      }
      if (!missing.empty()) {
        im.refuse(c.info->Origin,
                  c.info->ID,
                  "la correlació nomena una regla que no s'ha carregat: " + missing);
        alive[i] = false;
        changed = true;
      }
    }
  }
  // Order: a correlation after those it reads (depth-first; a cycle is refused).
  std::vector<int> order;
  std::vector<int> mark(corrs.size(), 0);  // 0 new, 1 visiting, 2 done
  std::function<bool(size_t)> visit = [&](size_t i) {
    if (mark[i] == 2) {
      return true;
    }
    // Meeting a correlation that is still being visited means the path has come back to itself. On
    // failure the mark stays at 1, so later visits to the members of the cycle, and to
    // correlations that read them, fail too and those are refused in turn.
    if (mark[i] == 1) {
      return false;
    }
    mark[i] = 1;
    for (int s : corrs[i].sources) {
      if (s < 0 && (!alive[static_cast<size_t>(~s)] || !visit(static_cast<size_t>(~s)))) {
        return false;
      }
    }
    mark[i] = 2;
    // Added after its sources, which gives the evaluation order: whatever a correlation reads
    // already stands before it.
    order.push_back(static_cast<int>(i));
    return true;
  };
  for (size_t i = 0; i < corrs.size(); i++) {
    if (alive[i] && !visit(i)) {
      im.refuse(corrs[i].info->Origin,
                corrs[i].info->ID,
                "la correlació forma un cicle amb les regles que nomena");
      alive[i] = false;
    }
  }
  // Keep the live correlations, in evaluation order, and renumber their sources.
  std::vector<int> renumber(corrs.size(), -1);
  for (int i : order) {
    if (alive[static_cast<size_t>(i)]) {
      // The new index is the position in evaluation order. With order {2, 0}, old correlation 2
      // becomes 0 and old 0 becomes 1, so a source stored as ~2 has to be rewritten as ~0.
      renumber[static_cast<size_t>(i)] = static_cast<int>(set->correlations.size());
      set->correlations.push_back(std::move(corrs[static_cast<size_t>(i)]));
    }
  }
  for (size_t ci = 0; ci < set->correlations.size(); ci++) {
    Correlation& c = set->correlations[ci];
    for (int& s : c.sources) {
      if (s < 0) {
        s = ~renumber[static_cast<size_t>(~s)];
      }
    }
  }
  // Who feeds whom, and who is shown on its own: a rule that correlations read is shown only
  // when one of them asks for it (generate).
  std::vector<bool> referenced(rules.size(), false), generated(rules.size(), false);
  std::vector<bool> creferenced(set->correlations.size(), false),
      cgenerated(set->correlations.size(), false);
  for (size_t ci = 0; ci < set->correlations.size(); ci++) {
    Correlation& c = set->correlations[ci];
    // Deduplicated so that a correlation listing the same source twice is added once to that
    // source's feeds. Sorting loses the listed order, which is restored at the end of this
    // iteration.
    std::sort(c.sources.begin(), c.sources.end());
    c.sources.erase(std::unique(c.sources.begin(), c.sources.end()), c.sources.end());
    for (int s : c.sources) {
      if (s >= 0) {
        rules[static_cast<size_t>(s)].feeds.push_back(static_cast<int>(ci));
        referenced[static_cast<size_t>(s)] = true;
        // One correlation asking for its sources is enough, whatever the others that read the same
        // rule say.
        generated[static_cast<size_t>(s)] = generated[static_cast<size_t>(s)] || c.generate;
      } else {
        set->correlations[static_cast<size_t>(~s)].feeds.push_back(static_cast<int>(ci));
        creferenced[static_cast<size_t>(~s)] = true;
        cgenerated[static_cast<size_t>(~s)] = cgenerated[static_cast<size_t>(~s)] || c.generate;
      }
    }
    // The sources in the order the correlation lists them (temporal_ordered needs it).
    std::vector<int> listed;
    for (const std::string& ref : c.refs) {
      // The lookup can't miss, since a correlation with an unresolved reference was refused above.
      // The map still holds the old numbers, so correlations go through renumber again. Duplicates
      // in the list are kept here.
      int s = by_ref[ref];
      s = s >= 0 ? s : ~renumber[static_cast<size_t>(~s)];
      listed.push_back(s);
    }
    c.sources = std::move(listed);
  }
  for (size_t i = 0; i < rules.size(); i++) {
    // A rule that no correlation reads is shown; one that is read is shown if at least one reader
    // has generate set. Correlations follow the same rule below.
    rules[i].emit = !referenced[i] || generated[i];
  }
  for (size_t i = 0; i < set->correlations.size(); i++) {
    set->correlations[i].emit = !creferenced[i] || cgenerated[i];
  }

  // Index by channel and event ID.
  const int eventid = im.fields.Find("eventid");
  size_t inert = 0;
  std::vector<bool> indexed(rules.size(), false);
  for (size_t i = 0; i < rules.size(); i++) {
    Rule& r = rules[i];
    auto targets = targetsOf(r);
    // A rule without a source is counted and kept out of the index, but it stays in the list,
    // because the feeds and sources already refer to rules by position.
    if (!targets) {
      inert++;
      continue;
    }
    indexed[i] = true;
    EventIDs required = EventIDsOf(r.det, eventid);
    for (Target& t : *targets) {
      std::vector<int> ids = t.ids;
      // Set when the detection itself pins the event ID. A rule with just service security and
      // EventID 4624 then goes under 4624 and not among the rules tried for the whole channel.
      if (required) {
        if (ids.empty()) {
          // The source gives no IDs of its own, so those of the detection are used as they are.
          ids = *required;
        } else if (!t.mapped) {
          // The category's IDs and the detection's are intersected: registry_event has 12, 13 and
          // 14, and a detection asking for 13 is indexed under 13 alone. Both ranges must be
          // sorted; ids is sorted here, and required is relied on to come sorted. Mapped targets
          // skip this, as a process creation asking for ID 1 would otherwise lose its 4688 source.
          std::vector<int> both;
          std::sort(ids.begin(), ids.end());
          std::set_intersection(
              ids.begin(), ids.end(), required->begin(), required->end(), std::back_inserter(both));
          if (both.empty()) {
            continue;  // the detection asks for an event ID this source never has
          }
          ids = both;
        }
      }
      const int idx = static_cast<int>(i);
      // A rule for all channels has no bucket of its own. Any IDs found above are not used for it,
      // so it is listed as a candidate whatever the event ID.
      if (t.channel.empty()) {
        set->every_channel.push_back(idx);
        continue;
      }
      Bucket& b = set->channels[t.channel];
      // Kept apart from by_id, so that evaluation can tell rules that read 4688 as a process
      // creation from those that ask for the Security event itself.
      if (t.mapped) {
        b.mapped.push_back(idx);
      } else if (ids.empty()) {
        b.any.push_back(idx);
      } else {
        for (int id : ids) {
          b.by_id[id].push_back(idx);
        }
      }
    }
  }

  // Each list complete and sorted, so evaluation never merges lists.
  auto sortUnique = [](std::vector<int>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  sortUnique(set->every_channel);
  for (auto& [name, b] : set->channels) {
    // The order matters: the channel's list takes in every_channel first, and then each ID list
    // takes in the completed channel list. With every_channel {7}, any {2} and by_id[1] {5}, any
    // becomes {2, 7} and by_id[1] becomes {2, 5, 7}.
    b.any.insert(b.any.end(), set->every_channel.begin(), set->every_channel.end());
    sortUnique(b.any);
    for (auto& [id, list] : b.by_id) {
      list.insert(list.end(), b.any.begin(), b.any.end());
      sortUnique(list);
    }
    sortUnique(b.mapped);
  }

  // Needles: one automaton for every rule's literals.
  set->constrained.assign(rules.size(), 0);
  // Keyed by text and field together, so the same literal in two fields gets two entries while
  // rules that share both use one.
  std::map<std::pair<std::string, int>, int> needle_ids;
  std::vector<std::string> texts;
  set->needle_fields.assign(im.fields.size(), 0);
  for (size_t i = 0; i < rules.size(); i++) {
    if (!indexed[i]) {
      continue;  // never evaluated: its needles would only slow the pass
    }
    rules[i].needles = NeedlesOf(rules[i].det);
    if (rules[i].needles.empty()) {
      continue;
    }
    set->constrained[i] = 1;
    for (const Needle& n : rules[i].needles) {
      // A negative field means the needle is not tied to one field. It is noted by a flag, as it
      // can't index needle_fields.
      if (n.field < 0) {
        set->any_field_needles = true;
      } else {
        set->needle_fields[static_cast<size_t>(n.field)] = 1;
      }
      auto [it, fresh] =
          needle_ids.emplace(std::make_pair(n.text, n.field), static_cast<int>(texts.size()));
      if (fresh) {
        // texts and needle_refs grow in step, so a pattern's position in the automaton input is
        // also its position in needle_refs. They must stay in the same order.
        texts.push_back(n.text);
        set->needle_refs.push_back({n.field, {}});
      }
      auto& refs = set->needle_refs[static_cast<size_t>(it->second)].rules;
      // Rules are visited in ascending order, so a repeat of the same rule can only be the last
      // entry. Checking the back is enough to keep the list sorted and free of duplicates.
      if (refs.empty() || refs.back() != static_cast<int>(i)) {
        refs.push_back(static_cast<int>(i));
      }
    }
  }
  set->needles.Build(texts);

  // The counts are taken before the rules are moved into the set. Refused is counted after its
  // move, from the set's own copy, and covers both loading and the refusals made in this function.
  set->stats.Rules = rules.size();
  set->stats.Correlations = set->correlations.size();
  set->stats.Filters = applied_filters;
  set->stats.Inert = inert;
  set->rules = std::move(rules);
  set->fields = std::move(im.fields);
  set->refused = std::move(im.refused);
  set->stats.Refused = set->refused.size();
  set->limits = im.opts.Limits;
  Options opts = std::move(im.opts);
  // Replacing the state as a whole clears what was moved from as well as the filters and
  // correlations, and the field table starts again with the next load. The options are put back
  // because later AddText calls need the limits.
  im = Impl();
  im.opts = std::move(opts);
  return set;
}

RuleSetStats StatsOf(const RuleSet& set) { return set.stats; }
const std::vector<Refusal>& RefusalsOf(const RuleSet& set) { return set.refused; }

// Runs the whole sequence for a list of paths. Their order counts: of two rules with the same id,
// the one from the earlier path is kept.
std::shared_ptr<const RuleSet> Load(std::span<const std::filesystem::path> paths,
                                    const Options& opts) {
  Compiler c(opts);
  for (const auto& p : paths) {
    (void)c.AddPath(p);  // an unreadable path is already listed among the refusals
  }
  return c.Build();
}

}  // namespace corvane::sigma
