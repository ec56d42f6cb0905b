// Rule language: every modifier, every condition form, keywords, null values, and the rules
// that must be refused.
#include "internal/sigma/sigma.h"

#include <gtest/gtest.h>

#include <utility>

#include "internal/testing/testing.h"

namespace corvane::sigma {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A process-creation rule around a detection section (indented by four spaces).
std::string rule(std::string_view detection, std::string_view extra = "") {
  // The pieces are joined as YAML text, so callers must supply their own newlines: detection has
  // to end with one, or "level: high" would run on into its last line. The extra text lands
  // between the id and the log source, at the top level, as in the row that passes "status:
  // unsupported". Every rule made here has the same title and id.
  return std::string("title: Test rule\nid: 11111111-2222-3333-4444-555555555555\n") +
         std::string(extra) +
         "logsource:\n    category: process_creation\n    product: windows\n"
         "detection:\n" +
         std::string(detection) + "level: high\n";
}

// Builds the event that the rules from rule() are meant for: Sysmon's event 1, process creation,
// on its operational channel. The given pairs are added in order after EventID and Channel, so a
// case with an empty list still has two fields.
Event sysmon1(const Fields& fields) {
  Event e;
  e.SetChannel("Microsoft-Windows-Sysmon/Operational");
  e.SetEventID(1);
  // The setters fill the channel and ID by which sigma.h says rules are indexed, while Add makes
  // the same two values visible as fields. The row keyword_in_system_field relies on the second:
  // it adds nothing and looks for 'sysmon/oper' inside the Channel value.
  e.Add("EventID", "1");
  e.Add("Channel", "Microsoft-Windows-Sysmon/Operational");
  for (const auto& [k, v] : fields) {
    e.Add(k, v);
  }
  return e;
}

// Compiles one YAML text into a rule set. Bad documents do not make this fail: they are kept in
// the set as refusals, so callers that need everything loaded have to check for them. The set is
// shared and outlives the local Compiler.
std::shared_ptr<const RuleSet> compile(std::string_view text, Options opts = {}) {
  Compiler c(std::move(opts));
  c.AddText(text, "test.yml");
  return c.Build();
}

// Joins the refusals into one line each, origin then reason, for use in failure messages. The
// result is empty when nothing was refused.
std::string refusals(const RuleSet& set) {
  std::string out;
  for (const Refusal& r : RefusalsOf(set)) {
    out += r.Origin + ": " + r.Reason + "\n";
  }
  return out;
}

// Runs one rule text against one event through the real Compiler and Engine, and tells whether
// anything matched. Compiling anew and using a fresh Engine on each call means no case can see
// rule or correlation state left by another.
bool matches(std::string_view text, const Event& ev, Options opts = {}) {
  auto set = compile(text, std::move(opts));
  // Without this check a rule that was refused would match nothing, and so pass for a correct
  // result in every case that wants false. Being an EXPECT, it records the failure and lets the
  // evaluation go on.
  EXPECT_EQ(StatsOf(*set).Refused, 0u) << refusals(*set);
  // Engine keeps a reference to the clock, so the clock is declared first and destroyed last.
  testing::FakeClock clock(base::Now());
  Engine engine(clock, set);
  return !engine.Evaluate(ev).empty();
}

// One row of a parameter table, used by both Modifiers and Conditions.
struct Case {
  // Becomes part of the gtest name, so it must be unique within its table and hold only letters,
  // digits and underscores.
  const char* name;
  // For Modifiers this is the whole body of the detection section, already indented and with its
  // condition line. For Conditions it is just the condition expression, since that test supplies
  // the selections.
  const char* detection;
  Fields fields;
  bool want;
};

// gtest finds this overload by argument-dependent lookup. Without it a failing row would be
// printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Modifiers : public ::testing::TestWithParam<Case> {};

TEST_P(Modifiers, MatchAsSpecified) {
  const Case& c = GetParam();
  Options opts;
  // Every row gets this placeholder, though only those with the expand modifier should use it.
  // With it, %Administrators% becomes the two values adm_* and root, so adm_joan matches through
  // the wildcard and joan matches neither. Without the modifier the percent signs are plain text,
  // as percent_without_expand checks.
  opts.Placeholders["Administrators"] = {"adm_*", "root"};
  EXPECT_EQ(matches(rule(c.detection), sysmon1(c.fields), opts), c.want) << c.detection;
}

// Backslashes pass through three layers. C++ turns \\\\* into \\*, YAML single quotes leave that
// alone, and Sigma reads an escaped backslash followed by a wildcard; \\* in the source arrives as
// \* and means a literal star. Some rows need a little arithmetic: 0x1010 is 4112, so it passes
// gte 4096; 3 January 2021 is a Sunday and still in ISO week 53, while the 4th opens week 1. In
// contains_all, ' -a ' is missing from 'x -b -ay' because the y takes the place of the closing
// space.
const Case kModifierCases[] = {
    // Plain values: whole value, letter case ignored, wildcards, escapes.
    {"equal",
     "    sel:\n        Image: 'C:\\Windows\\System32\\whoami.exe'\n    condition: sel\n",
     {{"Image", "c:\\windows\\system32\\WHOAMI.exe"}},
     true},
    {"equal_not_part",
     "    sel:\n        Image: 'whoami.exe'\n    condition: sel\n",
     {{"Image", "c:\\windows\\system32\\whoami.exe"}},
     false},
    {"star_and_question",
     "    sel:\n        Image: '*\\who?mi.*'\n    condition: sel\n",
     {{"Image", "C:\\x\\whoAmi.exe"}},
     true},
    {"question_is_one_char",
     "    sel:\n        Image: 'a?c'\n    condition: sel\n",
     {{"Image", "abbc"}},
     false},
    {"question_unicode_char",
     "    sel:\n        Image: 'a?c'\n    condition: sel\n",
     {{"Image",
       "a\xC3\xA9"
       "c"}},
     true},
    {"escaped_star",
     "    sel:\n        CommandLine: 'a\\*b'\n    condition: sel\n",
     {{"CommandLine", "a*b"}},
     true},
    {"escaped_star_literal",
     "    sel:\n        CommandLine: 'a\\*b'\n    condition: sel\n",
     {{"CommandLine", "axxb"}},
     false},
    {"double_backslash_then_star",
     "    sel:\n        CommandLine: 'C:\\\\*'\n    condition: sel\n",
     {{"CommandLine", "C:\\anything"}},
     true},
    {"number_value",
     "    sel:\n        TerminalSessionId: 1\n    condition: sel\n",
     {{"TerminalSessionId", "1"}},
     true},
    {"field_name_case",
     "    sel:\n        image: 'x.exe'\n    condition: sel\n",
     {{"IMAGE", "X.EXE"}},
     true},
    {"list_is_or",
     "    sel:\n        Image:\n            - 'a.exe'\n            - 'b.exe'\n"
     "    condition: sel\n",
     {{"Image", "b.exe"}},
     true},
    {"map_is_and",
     "    sel:\n        Image: 'a.exe'\n        User: 'bob'\n    condition: sel\n",
     {{"Image", "a.exe"}, {"User", "alice"}},
     false},
    {"list_of_maps_is_or",
     "    sel:\n        - Image: 'a.exe'\n        - User: 'bob'\n    condition: sel\n",
     {{"Image", "c.exe"}, {"User", "bob"}},
     true},
    {"empty_value_matches_empty",
     "    sel:\n        Description: ''\n    condition: sel\n",
     {{"Description", ""}},
     true},
    {"empty_value_needs_field",
     "    sel:\n        Description: ''\n    condition: sel\n",
     {{"Image", "x"}},
     false},
    {"missing_field",
     "    sel:\n        Nothing: 'x'\n    condition: sel\n",
     {{"Image", "x"}},
     false},
    // contains, startswith, endswith, all.
    {"contains",
     "    sel:\n        CommandLine|contains: ' -ENC '\n    condition: sel\n",
     {{"CommandLine", "powershell -enc AAAA"}},
     true},
    {"startswith",
     "    sel:\n        Image|startswith: 'C:\\Users\\'\n    condition: sel\n",
     {{"Image", "c:\\users\\x\\a.exe"}},
     true},
    {"startswith_not_inside",
     "    sel:\n        Image|startswith: 'Users'\n    condition: sel\n",
     {{"Image", "c:\\users\\x\\a.exe"}},
     false},
    {"endswith",
     "    sel:\n        Image|endswith: '\\cmd.exe'\n    condition: sel\n",
     {{"Image", "C:\\Windows\\System32\\CMD.EXE"}},
     true},
    {"contains_wildcard_inside",
     "    sel:\n        CommandLine|contains: 'net*user'\n    condition: sel\n",
     {{"CommandLine", "x net1 localgroup user y"}},
     true},
    {"contains_all",
     "    sel:\n        CommandLine|contains|all:\n            - ' -a '\n"
     "            - ' -b '\n    condition: sel\n",
     {{"CommandLine", "x -b -ay"}},
     false},
    {"contains_all_both",
     "    sel:\n        CommandLine|contains|all:\n            - '-a'\n"
     "            - '-b'\n    condition: sel\n",
     {{"CommandLine", "x -b -a y"}},
     true},
    {"contains_all_one_missing",
     "    sel:\n        CommandLine|contains|all:\n"
     "            - '-a'\n            - '-z'\n    condition: sel\n",
     {{"CommandLine", "x -b -a y"}},
     false},
    // cased.
    {"cased_exact_case",
     "    sel:\n        CommandLine|contains|cased: 'Invoke'\n"
     "    condition: sel\n",
     {{"CommandLine", "x Invoke y"}},
     true},
    {"cased_other_case",
     "    sel:\n        CommandLine|contains|cased: 'Invoke'\n"
     "    condition: sel\n",
     {{"CommandLine", "x invoke y"}},
     false},
    // re with its flags.
    {"re_anywhere",
     "    sel:\n        CommandLine|re: 'net[0-9]? +user'\n    condition: sel\n",
     {{"CommandLine", "c:\\net1 user bob /add"}},
     true},
    {"re_case_sensitive",
     "    sel:\n        CommandLine|re: 'NET user'\n    condition: sel\n",
     {{"CommandLine", "net user"}},
     false},
    {"re_i",
     "    sel:\n        CommandLine|re|i: 'NET user'\n    condition: sel\n",
     {{"CommandLine", "net user"}},
     true},
    {"re_m",
     "    sel:\n        ScriptBlockText|re|m: '^Invoke-X$'\n    condition: sel\n",
     {{"ScriptBlockText", "a\nInvoke-X\nb"}},
     true},
    {"re_no_m",
     "    sel:\n        ScriptBlockText|re: '^Invoke-X$'\n    condition: sel\n",
     {{"ScriptBlockText", "a\nInvoke-X\nb"}},
     false},
    {"re_s",
     "    sel:\n        ScriptBlockText|re|s: 'a.b'\n    condition: sel\n",
     {{"ScriptBlockText", "a\nb"}},
     true},
    {"re_no_s",
     "    sel:\n        ScriptBlockText|re: 'a.b'\n    condition: sel\n",
     {{"ScriptBlockText", "a\nb"}},
     false},
    // Encodings.
    {"base64",
     "    sel:\n        CommandLine|base64: 'cmd'\n    condition: sel\n",
     {{"CommandLine", "Y21k"}},
     true},
    {"base64_contains",
     "    sel:\n        CommandLine|base64|contains: 'http://'\n"
     "    condition: sel\n",
     {{"CommandLine", "x aHR0cDovLw== y"}},
     true},
    {"base64offset_0",
     "    sel:\n        CommandLine|base64offset|contains: 'http://'\n"
     "    condition: sel\n",
     {{"CommandLine", "-e aHR0cDovL2V2aWw="}},
     true},
    {"base64offset_1",
     "    sel:\n        CommandLine|base64offset|contains: 'http://'\n"
     "    condition: sel\n",
     {{"CommandLine", "-e eGh0dHA6Ly9ldmls"}},
     true},  // "xhttp://evil"
    {"base64offset_2",
     "    sel:\n        CommandLine|base64offset|contains: 'http://'\n"
     "    condition: sel\n",
     {{"CommandLine", "-e eHhodHRwOi8vZXZpbA=="}},
     true},  // "xxhttp://evil"
    {"base64offset_absent",
     "    sel:\n        CommandLine|base64offset|contains: 'http://'\n"
     "    condition: sel\n",
     {{"CommandLine", "-e ZXZpbA=="}},
     false},
    {"utf16le_base64offset",
     "    sel:\n        CommandLine|utf16le|base64offset|contains: 'iex'\n    condition: sel\n",
     {{"CommandLine", "-enc aQBlAHgA"}},
     true},  // UTF-16LE "iex"
    {"wide_is_utf16le",
     "    sel:\n        CommandLine|wide|base64offset|contains: 'iex'\n    condition: sel\n",
     {{"CommandLine", "-enc aQBlAHgA"}},
     true},
    {"utf16be_base64",
     "    sel:\n        CommandLine|utf16be|base64|contains: 'ab'\n"
     "    condition: sel\n",
     {{"CommandLine", "x AGEAYg== y"}},
     true},  // 00 61 00 62
    {"utf16_bom_base64",
     "    sel:\n        CommandLine|utf16|base64|contains: 'ab'\n"
     "    condition: sel\n",
     {{"CommandLine", "x //5hAGIA y"}},
     true},  // FF FE 61 00 62 00
    // windash: every dash form in every position.
    {"windash_slash",
     "    sel:\n        CommandLine|windash|contains: ' -exec bypass'\n"
     "    condition: sel\n",
     {{"CommandLine", "ps /exec bypass"}},
     true},
    {"windash_en_dash",
     "    sel:\n        CommandLine|windash|contains: ' -exec bypass'\n"
     "    condition: sel\n",
     {{"CommandLine",
       "ps \xE2\x80\x93"
       "exec bypass"}},
     true},
    {"windash_em_dash_and_bar",
     "    sel:\n        CommandLine|windash|contains: '-a -b'\n"
     "    condition: sel\n",
     {{"CommandLine",
       "\xE2\x80\x94"
       "a \xE2\x80\x95"
       "b"}},
     true},
    {"windash_other_char",
     "    sel:\n        CommandLine|windash|contains: ' -exec'\n"
     "    condition: sel\n",
     {{"CommandLine", "ps +exec"}},
     false},
    // cidr.
    {"cidr_v4",
     "    sel:\n        DestinationIp|cidr: '10.0.0.0/8'\n    condition: sel\n",
     {{"DestinationIp", "10.20.30.40"}},
     true},
    {"cidr_v4_outside",
     "    sel:\n        DestinationIp|cidr: '10.0.0.0/8'\n    condition: sel\n",
     {{"DestinationIp", "11.0.0.1"}},
     false},
    {"cidr_v4_mapped",
     "    sel:\n        DestinationIp|cidr: '192.168.1.0/24'\n"
     "    condition: sel\n",
     {{"DestinationIp", "::ffff:192.168.1.9"}},
     true},
    {"cidr_v6",
     "    sel:\n        DestinationIp|cidr: 'fe80::/10'\n    condition: sel\n",
     {{"DestinationIp", "fe80::1%12"}},
     true},
    {"cidr_not_an_address",
     "    sel:\n        DestinationIp|cidr: '10.0.0.0/8'\n"
     "    condition: sel\n",
     {{"DestinationIp", "10.example"}},
     false},
    // Numeric comparisons.
    {"lt",
     "    sel:\n        DestinationPort|lt: 1024\n    condition: sel\n",
     {{"DestinationPort", "443"}},
     true},
    {"lt_equal",
     "    sel:\n        DestinationPort|lt: 443\n    condition: sel\n",
     {{"DestinationPort", "443"}},
     false},
    {"lte",
     "    sel:\n        DestinationPort|lte: 443\n    condition: sel\n",
     {{"DestinationPort", "443"}},
     true},
    {"gt",
     "    sel:\n        DestinationPort|gt: 1024\n    condition: sel\n",
     {{"DestinationPort", "8080"}},
     true},
    {"gte_hex_field",
     "    sel:\n        GrantedAccess|gte: 4096\n    condition: sel\n",
     {{"GrantedAccess", "0x1010"}},
     true},
    {"gt_not_number",
     "    sel:\n        DestinationPort|gt: 10\n    condition: sel\n",
     {{"DestinationPort", "http"}},
     false},
    {"neq", "    sel:\n        User|neq: 'SYSTEM'\n    condition: sel\n", {{"User", "bob"}}, true},
    {"neq_equal",
     "    sel:\n        User|neq: 'SYSTEM'\n    condition: sel\n",
     {{"User", "system"}},
     false},
    // Time parts.
    {"hour",
     "    sel:\n        UtcTime|hour|gte: 20\n    condition: sel\n",
     {{"UtcTime", "2024-03-02 21:51:00.008"}},
     true},
    {"hour_before",
     "    sel:\n        UtcTime|hour|gte: 20\n    condition: sel\n",
     {{"UtcTime", "2024-03-02 08:51:00.008"}},
     false},
    {"minute",
     "    sel:\n        UtcTime|minute: 51\n    condition: sel\n",
     {{"UtcTime", "2024-03-02T08:51:00Z"}},
     true},
    {"day_month_year",
     "    sel:\n        UtcTime|day: 2\n        UtcTime|month: 3\n"
     "        UtcTime|year: 2024\n    condition: sel\n",
     {{"UtcTime", "2024-03-02 08:51:00"}},
     true},
    {"week",
     "    sel:\n        UtcTime|week: 1\n    condition: sel\n",
     {{"UtcTime", "2021-01-04 10:00:00"}},
     true},  // ISO week 1 of 2021 starts Monday 4th
    {"week_53",
     "    sel:\n        UtcTime|week: 53\n    condition: sel\n",
     {{"UtcTime", "2021-01-03 10:00:00"}},
     true},
    // exists.
    {"exists_true",
     "    sel:\n        Hashes|exists: true\n    condition: sel\n",
     {{"Hashes", ""}},
     true},
    {"exists_true_absent",
     "    sel:\n        Hashes|exists: true\n    condition: sel\n",
     {{"Image", "x"}},
     false},
    {"exists_false",
     "    sel:\n        Hashes|exists: false\n    condition: sel\n",
     {{"Image", "x"}},
     true},
    // fieldref.
    {"fieldref_equal",
     "    sel:\n        ParentImage|fieldref: Image\n    condition: sel\n",
     {{"Image", "C:\\a.exe"}, {"ParentImage", "c:\\A.exe"}},
     true},
    {"fieldref_differs",
     "    sel:\n        ParentImage|fieldref: Image\n    condition: sel\n",
     {{"Image", "C:\\a.exe"}, {"ParentImage", "C:\\b.exe"}},
     false},
    {"fieldref_neq",
     "    sel:\n        ParentImage|fieldref|neq: Image\n    condition: sel\n",
     {{"Image", "C:\\a.exe"}, {"ParentImage", "C:\\b.exe"}},
     true},
    {"fieldref_contains",
     "    sel:\n        CommandLine|fieldref|contains: Image\n    condition: sel\n",
     {{"Image", "x.exe"}, {"CommandLine", "run X.EXE now"}},
     true},
    // expand with a configured placeholder.
    {"expand",
     "    sel:\n        User|expand: '%Administrators%'\n    condition: sel\n",
     {{"User", "adm_joan"}},
     true},
    {"expand_other",
     "    sel:\n        User|expand: '%Administrators%'\n    condition: sel\n",
     {{"User", "joan"}},
     false},
    {"percent_without_expand",
     "    sel:\n        User: '%Administrators%'\n    condition: sel\n",
     {{"User", "%administrators%"}},
     true},
    // null.
    {"null_absent",
     "    sel:\n        Image: 'a.exe'\n    empty:\n        ParentImage: null\n"
     "    condition: sel and empty\n",
     {{"Image", "a.exe"}},
     true},
    {"null_empty",
     "    sel:\n        ParentImage: null\n    condition: sel\n",
     {{"ParentImage", ""}},
     true},
    {"null_present",
     "    sel:\n        ParentImage: null\n    condition: sel\n",
     {{"ParentImage", "x"}},
     false},
    {"not_null",
     "    sel:\n        Image: 'a.exe'\n    empty:\n        ParentImage: ~\n"
     "    condition: sel and not empty\n",
     {{"Image", "a.exe"}, {"ParentImage", "p"}},
     true},
    {"quoted_null_is_text",
     "    sel:\n        ParentImage: 'null'\n    condition: sel\n",
     {{"ParentImage", "NULL"}},
     true},
    // Keywords: any value of the event.
    {"keywords",
     "    keywords:\n        - 'event::clear'\n        - 'event::drop'\n"
     "    condition: keywords\n",
     {{"CommandLine", "mimikatz EVENT::Drop exit"}},
     true},
    {"keywords_none",
     "    keywords:\n        - 'event::clear'\n    condition: keywords\n",
     {{"CommandLine", "mimikatz"}},
     false},
    {"keywords_all",
     "    keywords:\n        '|all':\n            - 'OabVirtualDirectory'\n"
     "            - ' -ExternalUrl '\n    condition: keywords\n",
     {{"A", "Set-OabVirtualDirectory"}, {"B", "x -externalurl y"}},
     true},
    {"keywords_all_missing",
     "    keywords:\n        '|all':\n            - 'Oab'\n"
     "            - 'nothere'\n    condition: keywords\n",
     {{"A", "Oab"}},
     false},
    {"keyword_in_system_field",
     "    keywords:\n        - 'sysmon/oper'\n    condition: keywords\n",
     {},
     true},
};

// The lambda names each test after its row instead of its index, giving for example
// All/Modifiers.MatchAsSpecified/cidr_v4. That keeps filters stable when rows are added in the
// middle, and gtest rejects a table in which two names are equal.
INSTANTIATE_TEST_SUITE_P(All,
                         Modifiers,
                         ::testing::ValuesIn(kModifierCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

class Conditions : public ::testing::TestWithParam<Case> {};

TEST_P(Conditions, Evaluate) {
  const Case& c = GetParam();
  // Four selections are always present, each true when the event field of one letter holds that
  // letter: A for sel_a, B for sel_b, C for filter_c and D for _hidden. A row therefore sets the
  // truth of each selection just by listing fields, and a field it leaves out makes that selection
  // false. The names matter as well, because the patterns sel_*, filter_* and _hid* pick from
  // them.
  std::string det = std::string("    sel_a:\n        A: 'a'\n    sel_b:\n        B: 'b'\n") +
                    "    filter_c:\n        C: 'c'\n    _hidden:\n        D: 'd'\n" +
                    "    condition: " + c.detection + "\n";
  EXPECT_EQ(matches(rule(det), sysmon1(c.fields)), c.want) << c.detection;
}

// Precedence shows in rows where the groupings differ. With only A set, 'sel_a or sel_b and
// filter_c' is true because "and" binds first, giving true or (false and false); the same operands
// with parentheses round the "or" give true and false, which is false. The word "them" leaves out
// names that begin with an underscore: with only D set '1 of them' is false, and all_of_them holds
// without D. A pattern that spells the underscore, such as _hid*, does reach _hidden.
const Case kConditionCases[] = {
    {"single", "sel_a", {{"A", "a"}}, true},
    {"and", "sel_a and sel_b", {{"A", "a"}}, false},
    {"and_both", "sel_a and sel_b", {{"A", "a"}, {"B", "b"}}, true},
    {"or", "sel_a or sel_b", {{"B", "b"}}, true},
    {"not", "sel_a and not filter_c", {{"A", "a"}, {"C", "c"}}, false},
    {"not_absent", "sel_a and not filter_c", {{"A", "a"}}, true},
    {"and_binds_tighter", "sel_a or sel_b and filter_c", {{"A", "a"}}, true},
    {"parentheses", "(sel_a or sel_b) and filter_c", {{"A", "a"}}, false},
    {"not_binds_tighter_than_and", "not sel_a and sel_b", {{"B", "b"}}, true},
    {"double_not", "not not sel_a", {{"A", "a"}}, true},
    {"one_of_pattern", "1 of sel_*", {{"B", "b"}}, true},
    {"all_of_pattern", "all of sel_*", {{"B", "b"}}, false},
    {"all_of_pattern_all", "all of sel_*", {{"A", "a"}, {"B", "b"}}, true},
    {"one_of_them", "1 of them", {{"C", "c"}}, true},
    {"them_skips_underscore", "1 of them", {{"D", "d"}}, false},
    {"all_of_them", "all of them", {{"A", "a"}, {"B", "b"}, {"C", "c"}}, true},
    {"pattern_includes_underscore", "1 of _hid*", {{"D", "d"}}, true},
    {"not_one_of", "sel_a and not 1 of filter_*", {{"A", "a"}, {"C", "c"}}, false},
    {"upper_case_operators", "sel_a AND NOT filter_c", {{"A", "a"}}, true},
    {"nested", "((sel_a) and ((not (filter_c))))", {{"A", "a"}}, true},
};

INSTANTIATE_TEST_SUITE_P(All,
                         Conditions,
                         ::testing::ValuesIn(kConditionCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// The condition key may hold a list, and one true entry is enough for the rule to match.
TEST(Condition, AListOfConditionsIsAnOr) {
  std::string det =
      "    sel_a:\n        A: 'a'\n    sel_b:\n        B: 'b'\n"
      "    condition:\n        - sel_a\n        - sel_b\n";
  EXPECT_TRUE(matches(rule(det), sysmon1({{"B", "b"}})));
  // Neither entry looks at C, so this guards against a list that is taken as always true.
  EXPECT_FALSE(matches(rule(det), sysmon1({{"C", "c"}})));
}

// One document that must be refused. Unlike Case it holds the whole YAML text, because some rows
// are broken before or outside the detection section.
struct Refused {
  const char* name;
  // A std::string and not a const char*, as many rows build it with rule(), whose result is a
  // temporary.
  std::string text;
  // Matched as a substring, byte for byte, so the row needs to change whenever the wording of that
  // part of the message does. The messages are in Catalan.
  const char* reason;  // part of the reason given
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class Refusals : public ::testing::TestWithParam<Refused> {};

TEST_P(Refusals, AreRefusedWithTheirReason) {
  const Refused& r = GetParam();
  // Default options, so no placeholder has values; the unconfigured_placeholder row needs that.
  Compiler c;
  // The good rule added after this one is retitled by replacing characters 0 to 15, exactly the
  // length of "title: Test rule". The replacement brings its own newline, which leaves a blank
  // line that YAML ignores.
  c.AddText(r.text, "bad.yml");
  // A good rule in another file is loaded all the same.
  c.AddText(rule("    sel:\n        Image: 'x'\n    condition: sel\n")
                .replace(0, 16, "title: Good one\n"),
            "good.yml");
  // Correlations and filters are resolved in Build, so the refusal of one that names an unknown
  // rule can only be counted after this call, when no more rules can arrive.
  auto set = c.Build();
  // ASSERT and not EXPECT: the lines below index element 0, which must exist.
  ASSERT_EQ(RefusalsOf(*set).size(), 1u) << refusals(*set);
  EXPECT_EQ(RefusalsOf(*set)[0].Origin, "bad.yml");
  EXPECT_NE(RefusalsOf(*set)[0].Reason.find(r.reason), std::string::npos)
      << RefusalsOf(*set)[0].Reason;
  // The one rule counted is the good one. A bad detection rule that was refused and yet loaded
  // would make this 2.
  EXPECT_EQ(StatsOf(*set).Rules, 1u);
}

// The expected reason shows which check must report the document. Where a second problem is
// present the order matters: unknown_correlation_type and bad_timespan both name a rule "a" that
// is never loaded, yet the type and the timespan have to be the reason given. In bad_cidr, /40 is
// beyond the 32 bits of an IPv4 address; RE2 supports neither lookaround nor backreferences; and a
// value with a wildcard has no single base64 form. A filter that applies to no loaded rule is
// refused as well, so a misspelt target does not pass unnoticed.
const Refused kRefusedCases[] = {
    {"bad_yaml", "title: x\ndetection: [unclosed\n", "YAML no vàlid"},
    {"tab_indent", "title: x\ndetection:\n\tsel: 1\n", "YAML no vàlid"},
    // A stream on which the YAML parser would hand the same document back for ever.
    {"parser_stuck", "\"a\",b\n", "YAML no vàlid"},
    {"unknown_modifier",
     rule("    sel:\n        Image|endswithh: 'x'\n    condition: sel\n"),
     "modificador desconegut: endswithh"},
    {"lookahead",
     rule("    sel:\n        CommandLine|re: 'foo(?=bar)'\n    condition: sel\n"),
     "cerca envoltant"},
    {"negative_lookbehind",
     rule("    sel:\n        CommandLine|re: '(?<!x)foo'\n    condition: sel\n"),
     "cerca envoltant"},
    {"backreference",
     rule("    sel:\n        CommandLine|re: '(a)\\1'\n    condition: sel\n"),
     "referència enrere"},
    {"regex_syntax",
     rule("    sel:\n        CommandLine|re: 'a(b'\n    condition: sel\n"),
     "RE2 no pot executar"},
    {"condition_names_nothing",
     rule("    sel:\n        Image: 'x'\n    condition: selection\n"),
     "la condició nomena una selecció que no existeix: \"selection\""},
    {"pattern_names_nothing",
     rule("    sel:\n        Image: 'x'\n    condition: 1 of filter_*\n"),
     "la condició no nomena cap selecció"},
    {"old_aggregation",
     rule("    sel:\n        Image: 'x'\n    condition: sel | count() by Computer > 3\n"),
     "agregació"},
    {"condition_syntax",
     rule("    sel:\n        Image: 'x'\n    condition: sel and\n"),
     "condició no vàlida"},
    {"unbalanced", rule("    sel:\n        Image: 'x'\n    condition: (sel\n"), "falta un \")\""},
    {"missing_condition", rule("    sel:\n        Image: 'x'\n"), "falta la condició"},
    {"missing_title",
     "logsource:\n    product: windows\ndetection:\n    sel:\n        A: 1\n"
     "    condition: sel\n",
     "falta el títol"},
    {"missing_logsource",
     "title: x\ndetection:\n    sel:\n        A: 1\n    condition: sel\n",
     "falta la font de registre"},
    {"null_in_list",
     rule("    sel:\n        Image:\n            - 'x'\n            - null\n    condition: sel\n"),
     "null no pot formar part d'una llista"},
    {"unconfigured_placeholder",
     rule("    sel:\n        User|expand: '%JumpServers%'\n    condition: sel\n"),
     "marcador de posició sense valors configurats: %JumpServers%"},
    {"base64_wildcard",
     rule("    sel:\n        CommandLine|base64: 'a*b'\n    condition: sel\n"),
     "base64 d'un valor amb comodins"},
    {"number_modifier_on_text",
     rule("    sel:\n        DestinationPort|gt: 'many'\n    condition: sel\n"),
     "valor no numèric"},
    {"bad_cidr",
     rule("    sel:\n        DestinationIp|cidr: '10.0.0.0/40'\n    condition: sel\n"),
     "xarxa CIDR no vàlida"},
    {"re_with_contains",
     rule("    sel:\n        CommandLine|re|contains: 'a'\n    condition: sel\n"),
     "combinació de modificadors"},
    {"flag_without_re",
     rule("    sel:\n        CommandLine|i: 'a'\n    condition: sel\n"),
     "només valen darrere de re"},
    {"exists_not_bool",
     rule("    sel:\n        Image|exists: maybe\n    condition: sel\n"),
     "exists vol un valor true o false"},
    {"unsupported_status",
     rule("    sel:\n        Image: 'x'\n    condition: sel\n", "status: unsupported\n"),
     "status: unsupported"},
    {"not_a_rule", "title: x\ndescription: nothing here\n", "no és una regla Sigma"},
    {"unknown_correlation_type",
     "title: c\ncorrelation:\n    type: value_percentile\n    rules: [a]\n    timespan: 1h\n",
     "tipus de correlació no admès"},
    {"correlation_unknown_rule",
     "title: c\ncorrelation:\n    type: temporal\n    rules: [nowhere]\n    timespan: 1h\n"
     "    group-by: [User]\n",
     "la correlació nomena una regla que no s'ha carregat: nowhere"},
    {"bad_timespan",
     "title: c\ncorrelation:\n    type: temporal\n    rules: [a]\n    timespan: 5w\n",
     "timespan no vàlid"},
    {"filter_naming_nothing",
     "title: f\nlogsource:\n    product: windows\nfilter:\n    rules: [nope]\n"
     "    selection:\n        User: x\n    condition: selection\n",
     "el filtre no nomena cap regla carregada"},
};

INSTANTIATE_TEST_SUITE_P(All,
                         Refusals,
                         ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<Refused>& i) { return i.param.name; });

// One event holds every shape the field view has to cover: element text, attributes, named Data,
// an unnamed Data and an empty one.
TEST(Event, FromXMLKeepsEverySystemValueAndEveryDataField) {
  auto ev = EventFromXML(
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='Service Control Manager' Guid='{555908d1}'/>"
      "<EventID Qualifiers='16384'>7045</EventID><Level>4</Level>"
      "<TimeCreated SystemTime='2026-03-01T09:15:30.1234567Z'/><EventRecordID>42</EventRecordID>"
      "<Execution ProcessID='788' ThreadID='792'/><Channel>System</Channel>"
      "<Computer>PC01</Computer><Security UserID='S-1-5-18'/></System>"
      "<EventData><Data Name='ServiceName'>evil</Data><Data Name='ImagePath'>C:\\x.exe</Data>"
      "<Data>unnamed</Data><Data Name='Empty'></Data></EventData></Event>");
  // Stops the test on a parse error, since the lines below need a value; the parser's message goes
  // into the output.
  ASSERT_TRUE(ev.ok()) << ev.error().Message();
  EXPECT_EQ(ev->Channel(), "System");
  EXPECT_EQ(ev->EventID(), 7045);
  // Attributes join their element's name with an underscore, so Qualifiers on EventID gives
  // EventID_Qualifiers beside EventID itself. The lower-case provider_guid checks that lookup
  // ignores letter case. Data stands for the element with no Name. Empty must be found with an
  // empty value, not be absent, because rules tell the two apart: 'exists: true' matches an empty
  // field but not a missing one.
  const std::pair<const char*, const char*> want[] = {
      {"Provider_Name", "Service Control Manager"},
      {"provider_guid", "{555908d1}"},
      {"EventID", "7045"},
      {"EventID_Qualifiers", "16384"},
      {"TimeCreated_SystemTime", "2026-03-01T09:15:30.1234567Z"},
      {"Execution_ProcessID", "788"},
      {"Execution_ThreadID", "792"},
      {"Security_UserID", "S-1-5-18"},
      {"Computer", "PC01"},
      {"ServiceName", "evil"},
      {"ImagePath", "C:\\x.exe"},
      {"Data", "unnamed"},
      {"Empty", ""},
  };
  for (auto [k, v] : want) {
    const std::string* got = ev->Find(k);
    // Null is ruled out before the dereference. The ASSERT returns from the whole test, so later
    // entries are not checked once one is missing.
    ASSERT_NE(got, nullptr) << k;
    EXPECT_EQ(*got, v) << k;
  }
}

// For UserData the fields are the innermost elements, looked up by their tag alone: neither the
// LogFileCleared wrapper nor its namespace is part of the name.
TEST(Event, UserDataLeavesAreFields) {
  auto ev = EventFromXML(
      "<Event><System><EventID>1102</EventID><Channel>Security</Channel></System>"
      "<UserData><LogFileCleared xmlns='http://manifests.microsoft.com/win/2004/08/windows/"
      "eventlog'><SubjectUserName>admin</SubjectUserName><SubjectDomainName>CORP"
      "</SubjectDomainName></LogFileCleared></UserData></Event>");
  ASSERT_TRUE(ev.ok());
  // Checked apart so that a missing field fails here instead of crashing in the comparison.
  ASSERT_NE(ev->Find("SubjectUserName"), nullptr);
  EXPECT_EQ(*ev->Find("SubjectUserName"), "admin");
  EXPECT_EQ(*ev->Find("subjectdomainname"), "CORP");
}

// Two ways to be wrong: text cut off before its closing tags, and well-formed XML whose root is
// not Event. Each must come back as an error result rather than as an event with no fields, which
// a rule testing for an absent field could match.
TEST(Event, BadXMLIsAnError) {
  EXPECT_FALSE(EventFromXML("<Event><System>").ok());
  EXPECT_FALSE(EventFromXML("<NotAnEvent/>").ok());
}

}  // namespace
}  // namespace corvane::sigma
