/*
 * Builds repeatable test data for the Sigma engine: rule files as YAML text, and Windows event
 * records to run against them. Collection and Events each start their own generator from the
 * caller's seed, so the order of draws decides the whole output. Collection rolls a kind for each
 * file and hands over to one builder, which usually joins a common header, a log source with its
 * detection block, and a footer. Events fills in shared system fields first and then the fields of
 * the event kind it drew. Rules and events take tool names from the same syllables, which is what
 * lets some of them coincide.
 */
#include "internal/sigma/testcorpus.h"

#include <fmt/format.h>

#include <random>

namespace corvane::sigma::testcorpus {

namespace {

constexpr const char* kSysmon = "Microsoft-Windows-Sysmon/Operational";

// The 26 entries give at most 676 names of two syllables and 17,576 of three. Short names
// therefore repeat across a large collection, and an event can hit on a name that a rule uses.
constexpr const char* kSyllables[] = {"ka",  "zu",  "mi",  "tor", "vex", "lo",  "pra", "shi", "den",
                                      "qua", "rix", "nol", "bet", "sam", "cor", "fyn", "gal", "hup",
                                      "ixo", "jem", "kro", "lum", "mad", "nix", "orb", "pel"};

constexpr const char* kTactics[] = {"execution",
                                    "persistence",
                                    "privilege-escalation",
                                    "defense-evasion",
                                    "credential-access",
                                    "discovery",
                                    "lateral-movement",
                                    "collection",
                                    "command-and-control",
                                    "exfiltration",
                                    "impact",
                                    "initial-access"};

// The repeated entries are weights: medium and high each come up in 2 of 7 draws, the other three
// levels in 1 of 7.
constexpr const char* kLevels[] = {
    "informational", "low", "medium", "medium", "high", "high", "critical"};

constexpr const char* kSystemImages[] = {
    "C:\\Windows\\System32\\cmd.exe",
    "C:\\Windows\\System32\\svchost.exe",
    "C:\\Windows\\explorer.exe",
    "C:\\Windows\\System32\\conhost.exe",
    "C:\\Windows\\System32\\rundll32.exe",
    "C:\\Program Files\\Mozilla Firefox\\firefox.exe",
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
    "C:\\Windows\\System32\\taskhostw.exe",
    "C:\\Program Files (x86)\\Google\\Update\\GoogleUpdate.exe",
    "C:\\Windows\\System32\\wbem\\WmiPrvSE.exe",
    "C:\\Windows\\System32\\msiexec.exe",
    "C:\\Windows\\System32\\reg.exe"};

constexpr const char* kDirs[] = {"C:\\Windows\\System32\\",
                                 "C:\\Windows\\SysWOW64\\",
                                 "C:\\Users\\Public\\",
                                 "C:\\ProgramData\\",
                                 "C:\\Users\\anna\\AppData\\Local\\Temp\\",
                                 "C:\\Program Files\\"};

// Wraps one random engine whose state moves on with each draw. Adding, removing or reordering a
// draw changes everything generated after it for a given seed. The builders take it by reference,
// since a copy would replay the same values.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Returns an index from 0 to n - 1; the distribution includes both ends. n must be at least 1,
  // because 0 - 1 wraps around to the largest size_t.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // The array length is deduced, so a table can grow without touching its callers, though a new
  // length also changes what an existing seed produces.
  template <typename T, size_t N>
  const T& Of(const T (&a)[N]) {
    return a[Pick(N)];
  }

  // A made-up tool name; the same seed gives the same names.
  std::string Word(size_t syllables) {
    std::string w;
    for (size_t i = 0; i < syllables; i++) {
      w += Of(kSyllables);
    }
    return w;
  }
  // Pick(2) is 0 or 1, so a tool name has two or three syllables with equal odds.
  std::string Tool() { return Word(2 + Pick(2)); }
  std::string UUID() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; i++) {
      // The dashes go in before hex digits 8, 12, 16 and 20, which gives groups of 8-4-4-4-12 and
      // 36 characters in total. Collection cuts ids out of the rule text by that length.
      if (i == 8 || i == 12 || i == 16 || i == 20) {
        s += '-';
      }
      s += kHex[Pick(16)];
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// Makes a YAML single-quoted scalar, where a quote inside is written twice: it's becomes 'it''s'.
// Backslashes have no special meaning in this style, so Windows paths pass through unchanged.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') {
      out += '\'';
    }
  }
  return out + "'";
}

// Writes the metadata that comes before the log source. The text in what goes in unquoted, so it
// must hold nothing YAML would read as syntax, such as a colon followed by a space. The index i
// keeps titles distinct even when two rules draw the same tool name. The date is valid in any
// month, since months run from 01 to 09 and days from 10 to 18.
std::string header(Gen& g, size_t i, const std::string& what) {
  std::string tactic = g.Of(kTactics);
  // Zero padding keeps the number at four digits: a draw of 7 gives t1007 and 599 gives t1599.
  // About 40% of rules then get a sub-technique from .001 to .009.
  std::string tech = fmt::format("t1{:03}", g.Pick(600));
  if (g.Chance(0.4)) {
    tech += fmt::format(".{:03}", 1 + g.Pick(9));
  }
  return fmt::format(
      "title: {} {}\nid: {}\nstatus: {}\ndescription: Detects {} seen in intrusions.\n"
      "references:\n    - https://example.invalid/report/{}\nauthor: Generated\n"
      "date: 2023-0{}-1{}\ntags:\n    - attack.{}\n    - attack.{}\n",
      what,
      i,
      g.UUID(),
      g.Chance(0.7) ? "test" : "experimental",
      what,
      i,
      1 + g.Pick(9),
      g.Pick(9),
      tactic,
      tech);
}

std::string footer(Gen& g) {
  return fmt::format("falsepositives:\n    - Unknown\nlevel: {}\n", g.Of(kLevels));
}

// Each value becomes a quoted item on its own line. The indent has to be deeper than that of the
// key above: 12 for a field at column 8, or 8 for a list sitting directly under a selection.
// Quoting matters for values such as a lone dash, which YAML would otherwise read as a nested
// list.
std::string list(const std::vector<std::string>& values, int indent) {
  std::string pad(static_cast<size_t>(indent), ' ');
  std::string out;
  for (const std::string& v : values) {
    out += pad + "- " + quote(v) + "\n";
  }
  return out;
}

// Picks one of six detection shapes with equal odds, so that different modifiers and condition
// forms turn up. The tool name is drawn before the header and appears in both the title and the
// detection, which ties a rule's title to what it looks for.
std::string processCreation(Gen& g, size_t i) {
  std::string tool = g.Tool();
  std::string out = header(g, i, "Suspicious " + tool + " execution");
  out += "logsource:\n    category: process_creation\n    product: windows\ndetection:\n";
  switch (g.Pick(6)) {
    case 0:  // image and flags
      // The dashes make selection_img a list of maps, and its entries are alternatives: either the
      // path or the original file name will do. The condition still asks for both selections. The
      // backslash before the name ties the match to a whole file name, so kazu.exe does not match
      // mikazu.exe.
      out += "    selection_img:\n        - Image|endswith: '\\" + tool + ".exe'\n" +
             "        - OriginalFileName: '" + tool + ".exe'\n";
      out += "    selection_cli:\n        CommandLine|contains:\n" +
             list({" -" + g.Word(2) + " ", " /" + g.Word(2) + ":", " --" + g.Word(3)}, 12);
      out += "    condition: all of selection_*\n";
      break;
    case 1:  // parent and child with a filter
      // Fields within one selection must all match, while the values listed under a field are
      // alternatives. This needs one of two parents and also one of three shells.
      out += "    selection:\n        ParentImage|endswith:\n" +
             list({"\\" + g.Tool() + ".exe", "\\" + tool + ".exe"}, 12) +
             "        Image|endswith:\n" +
             list({"\\cmd.exe", "\\powershell.exe", "\\pwsh.exe"}, 12);
      out += "    filter_main_legit:\n        CommandLine|contains: '" + g.Word(3) + "'\n";
      out += "    condition: selection and not 1 of filter_main_*\n";
      break;
    case 2:  // command line with every flag
      // The all modifier turns the listed values from alternatives into requirements, so the tool
      // name, the flag and the name::name pair must all be in the command line.
      out += "    selection:\n        CommandLine|contains|all:\n" +
             list({tool, " -" + g.Word(2), g.Word(2) + "::" + g.Word(2)}, 12);
      out += "    condition: selection\n";
      break;
    case 3:  // windash and a regex
      out += "    selection_img:\n        Image|endswith: '\\" + tool + ".exe'\n";
      out += "    selection_flags:\n        CommandLine|windash|contains:\n" +
             list({" -" + g.Word(2) + " ", " -" + g.Word(1) + g.Word(1) + " "}, 12);
      // After the C++ escape is resolved, the pattern reads \. and matches a literal dot. For the
      // tool kazu it accepts text such as KAZU.exe -run, with (?i) ignoring case.
      out +=
          "    selection_re:\n        CommandLine|re: '(?i)" + tool + "\\.[a-z]{2,4} +-[a-z]+'\n";
      out += "    condition: selection_img and (selection_flags or selection_re)\n";
      break;
    case 4:  // encoded command
      // The values are written in plain text here. The modifier asks the engine to search for
      // their Base64 forms at each of the possible byte offsets.
      out += "    selection:\n        CommandLine|base64offset|contains:\n" +
             list({"IEX " + tool, tool + "-" + g.Word(2)}, 12);
      out += "    condition: selection\n";
      break;
    default:  // hashes and a path
      out += "    selection:\n        Image|contains: '\\" + g.Word(2) + "\\'\n" +
             "        Image|endswith: '\\" + tool + ".exe'\n";
      // For IMPHASH, the first cut takes characters 0 to 7 of a UUID and the second takes 9 to 12
      // of another, stepping over the dash at 8, so the value is twelve hex digits.
      out += "    selection_hash:\n        Hashes|contains:\n" +
             list({"IMPHASH=" + g.UUID().substr(0, 8) + g.UUID().substr(9, 4),
                   "SHA256=" + g.UUID() + g.UUID()},
                  12);
      // The pattern has no underscore, so it covers both selection and selection_hash; a match on
      // either is enough.
      out += "    condition: 1 of selection*\n";
      break;
  }
  return out + footer(g);
}

// Rules for the other Sysmon categories. The header is built inside each case because the title
// depends on the category drawn.
std::string sysmonRule(Gen& g, size_t i) {
  std::string tool = g.Tool();
  std::string out;
  switch (g.Pick(7)) {
    case 0:
      out = header(g, i, "Registry persistence via " + tool);
      out += "logsource:\n    category: registry_set\n    product: windows\ndetection:\n";
      // Both fields must match. The registry events made below always carry a DWORD value in
      // Details, which contains neither .dll nor an .exe name, so they fail this selection
      // whatever key they touch.
      out += "    selection:\n        TargetObject|contains: '\\Software\\" + tool + "\\'\n" +
             "        Details|contains:\n" + list({".dll", tool + ".exe"}, 12);
      out += "    filter_optional_sys:\n        Image|startswith: 'C:\\Windows\\System32\\'\n";
      out += "    condition: selection and not 1 of filter_optional_*\n";
      break;
    case 1:
      out = header(g, i, "File dropped by " + tool);
      out += "logsource:\n    category: file_event\n    product: windows\ndetection:\n";
      out += "    selection:\n        TargetFilename|endswith:\n" +
             list({"\\" + tool + ".dll", "\\" + tool + ".ps1", "." + g.Word(1) + "lck"}, 12);
      out += "    condition: selection\n";
      break;
    case 2:
      out = header(g, i, "Unsigned DLL " + tool);
      out += "logsource:\n    category: image_load\n    product: windows\ndetection:\n";
      out += "    selection:\n        ImageLoaded|endswith: '\\" + tool + ".dll'\n";
      // The image load events made below always say Signed is true, so even one whose DLL name
      // matches is taken out again by this filter.
      out += "    filter_main_signed:\n        Signed: 'true'\n";
      out += "    condition: selection and not filter_main_signed\n";
      break;
    case 3:
      out = header(g, i, "Network connection by " + tool);
      out += "logsource:\n    category: network_connection\n    product: windows\ndetection:\n";
      out += "    selection:\n        Image|endswith: '\\" + tool + ".exe'\n" +
             "        Initiated: 'true'\n";
      // Covers loopback and two private ranges, in IPv4 and IPv6 notation. The network events
      // below go to 93.184.x.x, which is outside all of them, so the filter leaves those events
      // in.
      out += "    filter_main_local:\n        DestinationIp|cidr:\n" +
             list({"127.0.0.0/8", "10.0.0.0/8", "192.168.0.0/16", "::1/128"}, 12);
      out += "    condition: selection and not filter_main_local\n";
      break;
    case 4:
      out = header(g, i, "Named pipe " + tool);
      out += "logsource:\n    category: pipe_created\n    product: windows\ndetection:\n";
      out += "    selection:\n        PipeName|startswith:\n" +
             list({"\\" + tool, "\\" + g.Tool() + "_"}, 12);
      out += "    condition: selection\n";
      break;
    case 5:
      out = header(g, i, "LSASS access by " + tool);
      out += "logsource:\n    category: process_access\n    product: windows\ndetection:\n";
      // The std::string wrapper is needed because C++ cannot add two string literals with a plus
      // sign.
      out += "    selection:\n        TargetImage|endswith: '\\lsass.exe'\n" +
             std::string("        GrantedAccess:\n") + list({"0x1010", "0x1410", "0x147a"}, 12) +
             "        SourceImage|endswith: '\\" + tool + ".exe'\n";
      out += "    condition: selection\n";
      break;
    default:
      out = header(g, i, "DNS query for " + tool);
      out += "logsource:\n    category: dns_query\n    product: windows\ndetection:\n";
      out += "    selection:\n        QueryName|endswith: '." + tool + ".invalid'\n";
      out += "    condition: selection\n";
      break;
  }
  return out + footer(g);
}

// Mostly rules that name a Windows service in their log source instead of a category, and so check
// EventID themselves. The script rule is the exception: its category stands in for the event
// number.
std::string serviceRule(Gen& g, size_t i) {
  std::string tool = g.Tool();
  std::string out;
  switch (g.Pick(4)) {
    case 0:
      out = header(g, i, "PowerShell " + tool + " script");
      out +=
          "logsource:\n    category: ps_script\n    product: windows\n"
          "    definition: 'Script Block Logging must be enabled'\ndetection:\n";
      out += "    selection:\n        ScriptBlockText|contains:\n" +
             list({"Invoke-" + tool, "[" + g.Word(2) + "]::" + g.Word(2)}, 12);
      out += "    condition: selection\n";
      break;
    case 1:
      out = header(g, i, "Security logon " + tool);
      out += "logsource:\n    product: windows\n    service: security\ndetection:\n";
      // The event numbers are unquoted and reach the parser as YAML integers, whereas Events
      // stores EventID and LogonType as strings. A match depends on the two being compared as
      // equal.
      out +=
          "    selection:\n        EventID: 4624\n        LogonType: 3\n"
          "        WorkstationName|startswith: '" +
          tool + "'\n";
      // The dash is itself a value to compare with: Windows logs it when a logon has no source
      // address.
      out += "    filter_main_local:\n        IpAddress:\n" + list({"127.0.0.1", "::1", "-"}, 12);
      out += "    condition: selection and not filter_main_local\n";
      break;
    case 2:
      out = header(g, i, "Service " + tool + " installed");
      out += "logsource:\n    product: windows\n    service: system\ndetection:\n";
      out +=
          "    selection:\n        Provider_Name: 'Service Control Manager'\n"
          "        EventID: 7045\n        ImagePath|contains:\n" +
          list({"\\" + tool, tool + ".exe"}, 12);
      out += "    condition: selection\n";
      break;
    default:
      out = header(g, i, "Task " + tool + " registered");
      out += "logsource:\n    product: windows\n    service: taskscheduler\ndetection:\n";
      out += "    selection:\n        EventID: 106\n        TaskName|contains: '\\" + tool + "'\n";
      out += "    condition: selection\n";
      break;
  }
  return out + footer(g);
}

// Rules for Linux, AWS CloudTrail and web servers. Events produces Windows channels only, so these
// are rules whose log source its events do not belong to.
std::string otherRule(Gen& g, size_t i) {
  std::string tool = g.Tool();
  std::string out;
  switch (g.Pick(3)) {
    case 0:
      out = header(g, i, "Linux " + tool + " execution");
      out += "logsource:\n    category: process_creation\n    product: linux\ndetection:\n";
      out += "    selection:\n        Image|endswith: '/" + tool + "'\n";
      out += "    condition: selection\n";
      break;
    case 1:
      out = header(g, i, "Cloud " + tool + " change");
      out += "logsource:\n    product: aws\n    service: cloudtrail\ndetection:\n";
      out += "    selection:\n        eventSource: '" + tool + ".amazonaws.com'\n" +
             "        eventName:\n" + list({"Delete" + tool, "Stop" + tool}, 12);
      out += "    condition: selection\n";
      break;
    default:
      out = header(g, i, "Web " + tool + " exploitation");
      out += "logsource:\n    category: webserver\ndetection:\n";
      // These values have no field name; keyword lists like this are searched for across the whole
      // event. They hang directly under the selection, hence an indent of 8 and not 12.
      out += "    keywords:\n" + list({"/" + tool + "/", "?cmd=" + tool}, 8);
      out += "    condition: keywords\n";
      break;
  }
  return out + footer(g);
}

// What collections really hold and this engine must refuse: a look-around or an aggregation.
std::string refusedRule(Gen& g, size_t i) {
  std::string tool = g.Tool();
  std::string out = header(g, i, "Unsupported " + tool);
  out += "logsource:\n    category: process_creation\n    product: windows\ndetection:\n";
  // Half of these rules use a negative look-ahead and half pipe the condition into count(). The
  // rest of the text has the same form as an ordinary process rule, so the refusal can be traced
  // to that one construct.
  if (g.Chance(0.5)) {
    out += "    selection:\n        CommandLine|re: '" + tool + "(?!\\.exe)'\n";
    out += "    condition: selection\n";
  } else {
    out += "    selection:\n        Image|endswith: '\\" + tool + ".exe'\n";
    out += "    condition: selection | count() by Computer > 5\n";
  }
  return out + footer(g);
}

// Puts two YAML documents in one file, split by the --- line: first the correlation, then the rule
// it counts. The two are tied by name, so base must be the same in both. The correlation asks for
// at least 10 failed logons from one IpAddress within 10 minutes.
std::string correlationFile(Gen& g, size_t i) {
  std::string tool = g.Tool();
  std::string base = "failed_" + tool;
  return fmt::format(
             "title: Many failed logons {} {}\nid: {}\nstatus: test\ncorrelation:\n"
             "    type: event_count\n    rules:\n        - {}\n    group-by:\n"
             "        - IpAddress\n    timespan: 10m\n    condition:\n        gte: 10\n"
             "level: high\ntags:\n    - attack.credential-access\n    - attack.t1110\n---\n",
             tool,
             i,
             g.UUID(),
             base) +
         fmt::format(
             "title: Failed logon {}\nid: {}\nname: {}\nlogsource:\n    product: windows\n"
             "    service: security\ndetection:\n    selection:\n        EventID: 4625\n"
             "        TargetUserName|startswith: '{}'\n    condition: selection\nlevel: low\n",
             tool,
             g.UUID(),
             base,
             tool);
}

// Makes a filter that points at another rule by its id and brings its own log source, which should
// agree with that of the target. Collection therefore passes in only ids of process creation
// rules.
std::string filterFile(Gen& g, const std::string& rule_id) {
  return fmt::format(
      "title: Filter {}\nid: {}\nlogsource:\n    category: process_creation\n"
      "    product: windows\nfilter:\n    rules:\n        - {}\n    selection:\n"
      "        User|startswith: 'adm_'\n    condition: selection\n",
      g.Tool(),
      g.UUID(),
      rule_id);
}

}  // namespace

// Returns n pairs of file name and YAML text. The index is part of each name, so names never clash
// within a collection. The same n and seed repeat the collection, and a larger n only adds files
// at the end.
std::vector<std::pair<std::string, std::string>> Collection(size_t n, uint64_t seed) {
  Gen g(seed);
  std::vector<std::pair<std::string, std::string>> out;
  std::string last_pc_id;
  for (size_t i = 0; i < n; i++) {
    // The roll is one of 0.000 to 0.999 in steps of 0.001, so the limits below read as shares: 45%
    // process creation, 21% other Sysmon, 14% services, 17.5% other platforms, 1% correlations,
    // 0.5% filters and 1% refused rules.
    double roll = static_cast<double>(g.Pick(1000)) / 1000.0;
    std::string text;
    std::string name;
    if (roll < 0.45) {
      text = processCreation(g, i);
      name = "proc_creation_win_" + std::to_string(i) + ".yml";
      // The leading newline makes sure that id: is found at the start of a line and not inside a
      // title. The 5 skips that newline and the text "id: ", and 36 is the length of a UUID. The
      // header always writes this line, so the search succeeds.
      auto id = text.find("\nid: ");
      last_pc_id = text.substr(id + 5, 36);
    } else if (roll < 0.66) {
      text = sysmonRule(g, i);
      name = "sysmon_win_" + std::to_string(i) + ".yml";
    } else if (roll < 0.80) {
      text = serviceRule(g, i);
      name = "service_win_" + std::to_string(i) + ".yml";
    } else if (roll < 0.975) {
      text = otherRule(g, i);
      name = "other_" + std::to_string(i) + ".yml";
    } else if (roll < 0.985) {
      text = correlationFile(g, i);
      name = "mr_" + std::to_string(i) + ".yml";
    } else if (roll < 0.99 && !last_pc_id.empty()) {
      // Reached only once a process creation rule exists to point at. Before that, the same roll
      // falls through to the refused rule below.
      text = filterFile(g, last_pc_id);
      name = "mf_" + std::to_string(i) + ".yml";
    } else {
      text = refusedRule(g, i);
      name = "unsupported_" + std::to_string(i) + ".yml";
    }
    out.emplace_back(std::move(name), std::move(text));
  }
  return out;
}

// Makes n events of eight kinds. It has its own generator, so its output does not depend on
// whether Collection ran before it.
std::vector<Event> Events(size_t n, uint64_t seed) {
  Gen g(seed);
  std::vector<Event> out;
  out.reserve(n);
  // Sets the channel and event number twice: through the setters, and as ordinary fields that a
  // rule can name. Only the record id is random here, from 100000 to 999999. The lambda holds g by
  // reference, so that draw moves the shared sequence on.
  auto common = [&](Event& e, const char* channel, int id, const char* provider) {
    e.SetChannel(channel);
    e.SetEventID(id);
    e.Add("Provider_Name", provider);
    e.Add("Provider_Guid", "{5770385f-c22a-43e0-bf4c-06f5698ffbd9}");
    e.Add("EventID", std::to_string(id));
    e.Add("Version", "5");
    e.Add("Level", "4");
    e.Add("Task", std::to_string(id));
    e.Add("Keywords", "0x8000000000000000");
    e.Add("TimeCreated_SystemTime", "2026-03-01T09:15:30.1234567Z");
    e.Add("EventRecordID", std::to_string(100000 + g.Pick(900000)));
    e.Add("Execution_ProcessID", "3208");
    e.Add("Execution_ThreadID", "4012");
    e.Add("Channel", channel);
    e.Add("Computer", "WS-0142.corp.example");
    e.Add("Security_UserID", "S-1-5-18");
  };
  // The return type has to be spelled out, because one branch returns a std::string and the other
  // a C string. About 2% of paths get a generated tool name; the rest come from the fixed list.
  auto image = [&]() -> std::string {
    // Now and then a tool some rule names.
    if (g.Chance(0.02)) {
      return std::string(g.Of(kDirs)) + g.Tool() + ".exe";
    }
    return g.Of(kSystemImages);
  };
  for (size_t i = 0; i < n; i++) {
    Event e;
    // The limits are cumulative percentages: 35 process starts, 20 image loads, 10 connections, 8
    // file creations, 8 registry writes, 9 logons, 6 Security process events, and the last 4
    // script blocks.
    size_t kind = g.Pick(100);
    if (kind < 35) {
      common(e, kSysmon, 1, "Microsoft-Windows-Sysmon");
      // Drawn once and kept, because Image, OriginalFileName and CommandLine must all describe the
      // same program.
      std::string img = image();
      e.Add("RuleName", "-");
      e.Add("UtcTime", "2026-03-01 09:15:30.123");
      e.Add("ProcessGuid", "{b4a3c1e2-1a2b-65e1-4d02-000000002a00}");
      e.Add("ProcessId", std::to_string(1000 + g.Pick(60000)));
      e.Add("Image", img);
      e.Add("FileVersion", "10.0.19041.1 (WinBuild.160101.0800)");
      e.Add("Description", "Windows Command Processor");
      e.Add("Product", "Microsoft® Windows® Operating System");
      e.Add("Company", "Microsoft Corporation");
      // Takes what follows the last backslash, so C:\Windows\explorer.exe gives explorer.exe.
      e.Add("OriginalFileName", img.substr(img.find_last_of('\\') + 1));
      // The path is in quotes since some of the fixed ones contain spaces. One event in a hundred
      // also gets a flag with a space on either side, the form that the contains lists in
      // processCreation search for.
      e.Add("CommandLine",
            "\"" + img + "\" /c " + g.Word(2) + " -" + g.Word(1) + " " + g.Word(3) + ".txt " +
                (g.Chance(0.01) ? " -" + g.Word(2) + " " : ""));
      e.Add("CurrentDirectory", "C:\\Users\\anna\\");
      e.Add("User", "CORP\\anna");
      e.Add("LogonGuid", "{b4a3c1e2-0f1e-65e1-3f6b-0a0000000000}");
      e.Add("LogonId", "0xa6b3f");
      e.Add("TerminalSessionId", "1");
      e.Add("IntegrityLevel", "Medium");
      e.Add("Hashes",
            "SHA1=0AE1F9071C5E8FE4A69D3F671937935D242D8A6C,MD5=CCF1D1573F175299ADE01C07791A6541,"
            "SHA256=68A15A34C2E28B9B521A240B948634617D72AD619E3950BC6DC769E60A0C3CF2,"
            "IMPHASH=E96A73C7BF33A464C510EDE582318BF2");
      e.Add("ParentProcessGuid", "{b4a3c1e2-1a2a-65e1-4c02-000000002a00}");
      e.Add("ParentProcessId", std::to_string(1000 + g.Pick(60000)));
      e.Add("ParentImage", g.Of(kSystemImages));
      e.Add("ParentCommandLine", "C:\\Windows\\Explorer.EXE");
      e.Add("ParentUser", "CORP\\anna");
    } else if (kind < 55) {
      common(e, kSysmon, 7, "Microsoft-Windows-Sysmon");
      e.Add("RuleName", "-");
      e.Add("UtcTime", "2026-03-01 09:15:30.123");
      e.Add("ProcessGuid", "{b4a3c1e2-1a2b-65e1-4d02-000000002a00}");
      e.Add("ProcessId", "4242");
      e.Add("Image", image());
      e.Add("ImageLoaded", std::string(g.Of(kDirs)) + g.Word(2) + ".dll");
      e.Add("FileVersion", "10.0.19041.1");
      e.Add("Description", "Windows library");
      e.Add("Product", "Microsoft® Windows® Operating System");
      e.Add("Company", "Microsoft Corporation");
      e.Add("OriginalFileName", "lib.dll");
      e.Add("Hashes", "SHA256=68A15A34C2E28B9B521A240B948634617D72AD619E3950BC6DC769E60A0C3CF2");
      e.Add("Signed", "true");
      e.Add("Signature", "Microsoft Windows");
      e.Add("SignatureStatus", "Valid");
      e.Add("User", "CORP\\anna");
    } else if (kind < 65) {
      common(e, kSysmon, 3, "Microsoft-Windows-Sysmon");
      e.Add("UtcTime", "2026-03-01 09:15:30.123");
      e.Add("ProcessGuid", "{b4a3c1e2-1a2b-65e1-4d02-000000002a00}");
      e.Add("ProcessId", "4242");
      e.Add("Image", image());
      e.Add("User", "CORP\\anna");
      e.Add("Protocol", "tcp");
      e.Add("Initiated", "true");
      e.Add("SourceIsIpv6", "false");
      e.Add("SourceIp", "10.1.2.3");
      e.Add("SourceHostname", "WS-0142.corp.example");
      // Ports run from 49152, the start of the dynamic range, to 65151, which stays under the
      // limit of 65535.
      e.Add("SourcePort", std::to_string(49152 + g.Pick(16000)));
      e.Add("DestinationIsIpv6", "false");
      e.Add("DestinationIp", fmt::format("93.184.{}.{}", g.Pick(255), g.Pick(255)));
      e.Add("DestinationHostname", g.Word(2) + ".example.com");
      e.Add("DestinationPort", "443");
    } else if (kind < 73) {
      common(e, kSysmon, 11, "Microsoft-Windows-Sysmon");
      e.Add("UtcTime", "2026-03-01 09:15:30.123");
      e.Add("ProcessGuid", "{b4a3c1e2-1a2b-65e1-4d02-000000002a00}");
      e.Add("ProcessId", "4242");
      e.Add("Image", image());
      // These names always end in .tmp, while the file rules look for .dll, .ps1 or an ending in
      // lck, so this kind gives the engine near misses.
      e.Add("TargetFilename", std::string(g.Of(kDirs)) + g.Word(3) + ".tmp");
      e.Add("CreationUtcTime", "2026-03-01 09:15:30.123");
      e.Add("User", "CORP\\anna");
    } else if (kind < 81) {
      common(e, kSysmon, 13, "Microsoft-Windows-Sysmon");
      e.Add("EventType", "SetValue");
      e.Add("UtcTime", "2026-03-01 09:15:30.123");
      e.Add("ProcessGuid", "{b4a3c1e2-1a2b-65e1-4d02-000000002a00}");
      e.Add("ProcessId", "4242");
      e.Add("Image", image());
      e.Add("TargetObject", "HKU\\S-1-5-21-1-2-3-1001\\Software\\" + g.Word(2) + "\\" + g.Word(2));
      e.Add("Details", "DWORD (0x00000001)");
      e.Add("User", "CORP\\anna");
    } else if (kind < 90) {
      common(e, "Security", 4624, "Microsoft-Windows-Security-Auditing");
      e.Add("SubjectUserSid", "S-1-5-18");
      e.Add("SubjectUserName", "WS-0142$");
      e.Add("SubjectDomainName", "CORP");
      e.Add("SubjectLogonId", "0x3e7");
      e.Add("TargetUserSid", "S-1-5-21-1-2-3-1001");
      e.Add("TargetUserName", "anna");
      e.Add("TargetDomainName", "CORP");
      e.Add("TargetLogonId", "0xa6b3f");
      // The logon rule wants type 3, which half of these events have. Their workstation names
      // start with WS-, though, and no syllable begins with a w, so the name check still fails.
      e.Add("LogonType", g.Chance(0.5) ? "3" : "2");
      e.Add("LogonProcessName", "NtLmSsp");
      e.Add("AuthenticationPackageName", "NTLM");
      e.Add("WorkstationName", "WS-" + std::to_string(g.Pick(999)));
      e.Add("LogonGuid", "{00000000-0000-0000-0000-000000000000}");
      e.Add("ProcessId", "0x0");
      e.Add("ProcessName", "-");
      e.Add("IpAddress", fmt::format("10.1.{}.{}", g.Pick(255), g.Pick(255)));
      e.Add("IpPort", "49722");
    } else if (kind < 96) {
      // A process start as the Security log reports it. The path is in NewProcessName and the
      // parent in ParentProcessName; there is no Image, ParentImage or Hashes field. Rules written
      // with the Sysmon names can apply here only if the engine maps one set to the other.
      common(e, "Security", 4688, "Microsoft-Windows-Security-Auditing");
      std::string img = image();
      e.Add("SubjectUserSid", "S-1-5-21-1-2-3-1001");
      e.Add("SubjectUserName", "anna");
      e.Add("SubjectDomainName", "CORP");
      e.Add("SubjectLogonId", "0xa6b3f");
      e.Add("NewProcessId", "0x1a2c");
      e.Add("NewProcessName", img);
      e.Add("TokenElevationType", "%%1938");
      e.Add("ProcessId", "0x1f40");
      e.Add("CommandLine", "\"" + img + "\" " + g.Word(2) + " -" + g.Word(1));
      e.Add("TargetUserSid", "S-1-0-0");
      e.Add("TargetUserName", "-");
      e.Add("TargetDomainName", "-");
      e.Add("TargetLogonId", "0x0");
      e.Add("ParentProcessName", g.Of(kSystemImages));
      e.Add("MandatoryLabel", "S-1-16-8192");
    } else {
      common(e, "Microsoft-Windows-PowerShell/Operational", 4104, "Microsoft-Windows-PowerShell");
      e.Add("MessageNumber", "1");
      e.Add("MessageTotal", "1");
      // Contains neither Invoke- nor a [type]::member call, the two things the script rules look
      // for, so it is ordinary script text that has to be searched without a hit.
      e.Add("ScriptBlockText",
            "Get-ChildItem -Path C:\\Users\\anna\\" + g.Word(2) +
                " | Where-Object { $_.Length -gt " + std::to_string(g.Pick(100000)) +
                " } | Select-Object Name");
      e.Add("ScriptBlockId", "{5770385f-c22a-43e0-bf4c-06f5698ffbd9}");
      e.Add("Path", "");
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace corvane::sigma::testcorpus
