// The engine: log sources and the Security 4688 mapping, correlations on an injected clock,
// filters, the needle pass against full evaluation, collections of realistic size, bad input,
// reloading, and the indicators a match adds to a record.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/sigma/internal.h"
#include "internal/sigma/sigma.h"
#include "internal/sigma/testcorpus.h"
#include "internal/testing/testing.h"

namespace corvane::sigma {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Adds the ID and channel as fields as well as setting them, because Evaluate picks candidates by
// the event's own channel and ID, while a detection such as "EventID: 4625" reads the field.
Event event(std::string_view channel, int id, const Fields& fields) {
  Event e;
  e.SetChannel(channel);
  e.SetEventID(id);
  e.Add("EventID", std::to_string(id));
  e.Add("Channel", channel);
  for (const auto& [k, v] : fields) {
    e.Add(k, v);
  }
  return e;
}

constexpr std::string_view kSysmon = "Microsoft-Windows-Sysmon/Operational";

// Any refusal is reported as a test failure, so the tests that use this helper also check that
// their rules were all accepted.
std::shared_ptr<const RuleSet> compile(std::string_view text, Options opts = {}) {
  Compiler c(std::move(opts));
  c.AddText(text, "rules.yml");
  auto set = c.Build();
  for (const Refusal& r : RefusalsOf(*set)) {
    ADD_FAILURE() << r.Origin << ": " << r.Reason;
  }
  return set;
}

// Keeps the order of the matches: rules first, then the correlations they completed.
std::vector<std::string> titles(const std::vector<Match>& ms) {
  std::vector<std::string> out;
  for (const Match& m : ms) {
    out.push_back(m.Rule->Title);
  }
  return out;
}

// The clock stands still until a test advances it, so the correlation windows can be checked to
// the minute.
class EngineTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_{base::Now()};
};

// The fields are chosen so that a 4688 event can satisfy them only through the mapping: Image and
// ParentImage by renaming, User by joining domain and name, IntegrityLevel from the label, and
// ParentProcessId by renaming and turning 0x1f40 into 8000.
constexpr std::string_view kProcessRule = R"(title: Whoami from cmd
id: 9a4d1a22-1111-4444-8888-000000000001
logsource:
    category: process_creation
    product: windows
detection:
    selection:
        Image|endswith: '\whoami.exe'
        ParentImage|endswith: '\cmd.exe'
        User|contains: 'anna'
        IntegrityLevel: 'High'
        ParentProcessId: 8000
    condition: selection
level: medium
)";

// The target account is "-", so User has to come from the subject and becomes "CORP\anna". The
// order matters to one test, which changes an entry by its index.
Fields security4688() {
  return {{"SubjectUserSid", "S-1-5-21-1-2-3-1001"},
          {"SubjectUserName", "anna"},
          {"SubjectDomainName", "CORP"},
          {"SubjectLogonId", "0xa6b3f"},
          {"NewProcessId", "0x1a2c"},
          {"NewProcessName", "C:\\Windows\\System32\\whoami.exe"},
          {"TokenElevationType", "%%1937"},
          {"ProcessId", "0x1f40"},
          {"CommandLine", "whoami /all"},
          {"TargetUserSid", "S-1-0-0"},
          {"TargetUserName", "-"},
          {"TargetDomainName", "-"},
          {"TargetLogonId", "0x0"},
          {"ParentProcessName", "C:\\Windows\\System32\\cmd.exe"},
          {"MandatoryLabel", "S-1-16-12288"}};
}

// One rule is tried on both sources. For the Security event the process creation rules come from
// the mapped list, for the Sysmon event from the plain one.
TEST_F(EngineTest, ProcessCreationRulesAlsoMatchSecurity4688) {
  Engine engine(clock_, compile(kProcessRule));
  EXPECT_EQ(engine.Evaluate(event("Security", 4688, security4688())).size(), 1u);
  // The same rule on the Sysmon event it was written for.
  EXPECT_EQ(engine
                .Evaluate(event(kSysmon,
                                1,
                                {{"Image", "C:\\Windows\\System32\\whoami.exe"},
                                 {"ParentImage", "C:\\Windows\\System32\\cmd.exe"},
                                 {"User", "CORP\\anna"},
                                 {"IntegrityLevel", "High"},
                                 {"ParentProcessId", "8000"}}))
                .size(),
            1u);
  // Another Security event, or a 4688 of another program, is not a match.
  EXPECT_TRUE(engine.Evaluate(event("Security", 4624, security4688())).empty());
  Fields other = security4688();
  // Entry 5 is NewProcessName, the source of Image.
  other[5].second = "C:\\Windows\\System32\\hostname.exe";
  EXPECT_TRUE(engine.Evaluate(event("Security", 4688, other)).empty());
}

// The plain view keeps ProcessId as "0x1f40". In the mapped view that value has moved to
// ParentProcessId as 8000, and ProcessId is 6700, from 0x1a2c. The rule can therefore match only
// if service rules are run on the unmapped fields.
TEST_F(EngineTest, SecurityRulesSee4688AsWritten) {
  // A rule written for the Security channel reads its own field names: ProcessId is the creator.
  Engine engine(clock_, compile(R"(title: Creator
logsource:
    product: windows
    service: security
detection:
    selection:
        EventID: 4688
        ProcessId: '0x1f40'
    condition: selection
)"));
  EXPECT_EQ(engine.Evaluate(event("Security", 4688, security4688())).size(), 1u);
}

// Each rule looks for its own marker, so an unexpected title shows which log source was resolved
// too widely. The Linux rule is accepted but counted as inert.
TEST_F(EngineTest, LogSourcesFollowTheTaxonomy) {
  Engine engine(clock_, compile(R"(title: Sysmon file event
logsource:
    category: file_event
    product: windows
detection:
    sel:
        TargetFilename|endswith: '.evil'
    condition: sel
---
title: System service
logsource:
    product: windows
    service: system
detection:
    sel:
        ImagePath|endswith: '.evil'
    condition: sel
---
title: Any Windows event
logsource:
    product: windows
detection:
    sel:
        Marker: 'everywhere.evil'
    condition: sel
---
title: Linux
logsource:
    product: linux
    category: process_creation
detection:
    sel:
        Image|endswith: '.evil'
    condition: sel
---
title: Classic PowerShell
logsource:
    product: windows
    category: ps_classic_start
detection:
    sel:
        Data|contains: 'HostName=evil'
    condition: sel
)"));
  auto hit = [&](std::string_view ch, int id, Fields f) {
    return titles(engine.Evaluate(event(ch, id, std::move(f))));
  };
  using V = std::vector<std::string>;
  // The category stands for a channel together with an event ID. The cases below change one of the
  // two at a time: ID 23 on the same channel, then ID 11 on another.
  EXPECT_EQ(hit(kSysmon, 11, {{"TargetFilename", "C:\\a.evil"}}), V{"Sysmon file event"});
  EXPECT_EQ(hit(kSysmon, 23, {{"TargetFilename", "C:\\a.evil"}}), V{});  // another category
  EXPECT_EQ(hit("Security", 11, {{"TargetFilename", "C:\\a.evil"}}), V{});
  EXPECT_EQ(hit("System", 7045, {{"ImagePath", "C:\\a.evil"}}), V{"System service"});
  // Evaluate lower-cases the channel before the lookup, and a service rule without an event ID
  // applies to any ID.
  EXPECT_EQ(hit("system", 1, {{"ImagePath", "C:\\a.evil"}}), V{"System service"});
  // No rule here names the Application channel, so the match comes from the rule tied to the
  // product alone.
  EXPECT_EQ(hit("Application", 1000, {{"Marker", "everywhere.evil"}}), V{"Any Windows event"});
  EXPECT_EQ(hit("Windows PowerShell", 400, {{"Data", "HostName=evil"}}), V{"Classic PowerShell"});
  EXPECT_EQ(hit("Windows PowerShell", 800, {{"Data", "HostName=evil"}}), V{});
  EXPECT_EQ(StatsOf(*engine.Rules()).Inert, 1u);  // the Linux rule: loaded, never applies
}

// The IDs sit in the detection, not in the log source, and both values of the list must select the
// rule. The "backup" case passes the same ID but is turned away by "and not filter".
TEST_F(EngineTest, EventIDsInTheDetectionNarrowTheChannel) {
  Engine engine(clock_, compile(R"(title: Cleared
logsource:
    product: windows
    service: security
detection:
    sel:
        EventID:
            - 1102
            - 517
    filter:
        SubjectUserName: 'backup'
    condition: sel and not filter
)"));
  EXPECT_EQ(engine.Evaluate(event("Security", 1102, {{"SubjectUserName", "x"}})).size(), 1u);
  EXPECT_EQ(engine.Evaluate(event("Security", 517, {{"SubjectUserName", "x"}})).size(), 1u);
  EXPECT_TRUE(engine.Evaluate(event("Security", 1102, {{"SubjectUserName", "backup"}})).empty());
  EXPECT_TRUE(engine.Evaluate(event("Security", 4624, {{"SubjectUserName", "x"}})).empty());
}

// The correlation stands before the rule it names, so the reference has to be resolved after both
// are read. Without "generate" the base rule feeds the count and is not shown.
constexpr std::string_view kFailedLogons = R"(title: Many failed logons
id: 0e95725d-7320-415d-80f7-004da920fc11
correlation:
    type: event_count
    rules:
        - failed_logon
    group-by:
        - IpAddress
    timespan: 10m
    condition:
        gte: 3
level: high
tags:
    - attack.credential-access
    - attack.t1110.001
---
title: Failed logon
id: 53ba33fd-3a50-4468-a5ef-c583635cfa92
name: failed_logon
logsource:
    product: windows
    service: security
detection:
    selection:
        EventID: 4625
    condition: selection
level: low
)";

// The default user lets tests that group by address vary the address alone, and the chained test
// rely on the user being the same.
Event failed(std::string ip, std::string user = "anna") {
  return event(
      "Security", 4625, {{"IpAddress", std::move(ip)}, {"TargetUserName", std::move(user)}});
}

// The first address has events at minutes 0, 4 and 8. All three lie within the 10 minutes, so the
// third brings the count to gte 3. The second address counts apart and stays at one.
TEST_F(EngineTest, EventCountWithinTheWindowPerGroup) {
  Engine engine(clock_, compile(kFailedLogons));
  EXPECT_TRUE(engine.Evaluate(failed("10.0.0.1")).empty());  // the base rule is not shown
  clock_.Advance(4min);
  EXPECT_TRUE(engine.Evaluate(failed("10.0.0.1")).empty());
  EXPECT_TRUE(engine.Evaluate(failed("10.0.0.2")).empty());  // another group
  clock_.Advance(4min);
  auto fired = engine.Evaluate(failed("10.0.0.1"));
  ASSERT_EQ(titles(fired), std::vector<std::string>{"Many failed logons"});
  // Checks that a correlation's own tags, not those of its base rule, reach the indicator.
  EXPECT_EQ(IndicatorOf(*fired[0].Rule).Type, "credential_access");
  EXPECT_EQ(IndicatorOf(*fired[0].Rule).Mitre, "T1110.001");
  // After firing the group starts again.
  EXPECT_TRUE(engine.Evaluate(failed("10.0.0.1")).empty());
  // Events spread wider than the window never add up.
  for (int i = 0; i < 5; i++) {
    // With events 6 minutes apart the window holds the current one and the one before; the one 12
    // minutes back has expired. The count stays at 2, below the 3 required.
    clock_.Advance(6min);
    EXPECT_TRUE(engine.Evaluate(failed("10.0.0.3")).empty()) << i;
  }
}

// The second "a" only renews a value already held, so the count goes 1, 1, 2 and reaches 3 with
// "c" half an hour later.
TEST_F(EngineTest, ValueCountCountsDistinctValues) {
  Engine engine(clock_, compile(R"(title: Spraying
correlation:
    type: value_count
    rules:
        - failed_logon
    group-by:
        - IpAddress
    timespan: 1h
    condition:
        field: TargetUserName
        gte: 3
---
title: Failed logon
name: failed_logon
logsource:
    product: windows
    service: security
detection:
    selection:
        EventID: 4625
    condition: selection
)"));
  EXPECT_TRUE(engine.Evaluate(failed("10.0.0.1", "a")).empty());
  EXPECT_TRUE(engine.Evaluate(failed("10.0.0.1", "a")).empty());
  EXPECT_TRUE(engine.Evaluate(failed("10.0.0.1", "b")).empty());
  clock_.Advance(30min);
  EXPECT_EQ(engine.Evaluate(failed("10.0.0.1", "c")).size(), 1u);
  // Values older than the window no longer count.
  EXPECT_TRUE(engine.Evaluate(failed("10.0.0.9", "a")).empty());
  EXPECT_TRUE(engine.Evaluate(failed("10.0.0.9", "b")).empty());
  // After 61 minutes "a" and "b" are both outside the hour, so "c" is counted alone.
  clock_.Advance(61min);
  EXPECT_TRUE(engine.Evaluate(failed("10.0.0.9", "c")).empty());
}

// A template for both temporal types; recon() puts the type where "%s" stands. There is no
// condition, so the plain temporal type needs all listed rules.
constexpr std::string_view kRecon = R"(title: Recon burst
correlation:
    type: %s
    rules:
        - recon_a
        - recon_b
    group-by:
        - User
    timespan: 5m
level: critical
---
title: Recon A
name: recon_a
logsource:
    category: process_creation
    product: windows
detection:
    sel:
        Image|endswith: '\whoami.exe'
    condition: sel
---
title: Recon B
name: recon_b
logsource:
    category: process_creation
    product: windows
detection:
    sel:
        Image|endswith: '\nltest.exe'
    condition: sel
)";

// Replaces the two characters of the single "%s". The backslashes of the rule text stay as written
// because it is a raw string.
std::string recon(std::string_view type) {
  std::string s(kRecon);
  s.replace(s.find("%s"), 2, type);
  return s;
}

Event proc(std::string image, std::string user) {
  return event(kSysmon, 1, {{"Image", std::move(image)}, {"User", std::move(user)}});
}

// B then A completes the group for anna 4 minutes apart, inside the window of 5. Bob's event goes
// to another group and does not help.
TEST_F(EngineTest, TemporalNeedsEveryRuleWithinTheWindowAnyOrder) {
  Engine engine(clock_, compile(recon("temporal")));
  EXPECT_TRUE(engine.Evaluate(proc("C:\\nltest.exe", "anna")).empty());
  EXPECT_TRUE(engine.Evaluate(proc("C:\\whoami.exe", "bob")).empty());  // other user
  clock_.Advance(4min);
  EXPECT_EQ(titles(engine.Evaluate(proc("C:\\whoami.exe", "anna"))),
            std::vector<std::string>{"Recon burst"});
  // Too far apart.
  EXPECT_TRUE(engine.Evaluate(proc("C:\\whoami.exe", "carl")).empty());
  // Six minutes later carl's first event is older than the window, so one source of the two is
  // left.
  clock_.Advance(6min);
  EXPECT_TRUE(engine.Evaluate(proc("C:\\nltest.exe", "carl")).empty());
}

// The first B finds no start of a chain and leaves no trace. A at minute 1 opens one, and B at
// minute 2 closes it. For bob the chain starts 6 minutes before B, which is beyond the 5 allowed.
TEST_F(EngineTest, TemporalOrderedNeedsTheListedOrder) {
  Engine engine(clock_, compile(recon("temporal_ordered")));
  EXPECT_TRUE(engine.Evaluate(proc("C:\\nltest.exe", "anna")).empty());
  clock_.Advance(1min);
  EXPECT_TRUE(engine.Evaluate(proc("C:\\whoami.exe", "anna")).empty());  // B before A
  clock_.Advance(1min);
  EXPECT_EQ(engine.Evaluate(proc("C:\\nltest.exe", "anna")).size(), 1u);  // now A then B
  // A then B more than the window apart.
  EXPECT_TRUE(engine.Evaluate(proc("C:\\whoami.exe", "bob")).empty());
  clock_.Advance(6min);
  EXPECT_TRUE(engine.Evaluate(proc("C:\\nltest.exe", "bob")).empty());
}

// An event must travel through two levels in a single call: "Ok" makes "Success" fire, and that is
// the second step of the outer correlation. The outer one is listed first in the text, so this
// also needs the compiled order to put the inner ones before it.
TEST_F(EngineTest, ChainedCorrelationsAndGeneratedRules) {
  // Many failures, then a success of the same user.
  Engine engine(clock_, compile(R"(title: Brute force then success
correlation:
    type: temporal_ordered
    rules:
        - many_failed
        - success
    group-by:
        - TargetUserName
    timespan: 10m
level: critical
---
title: Many failed
name: many_failed
correlation:
    type: event_count
    rules:
        - failed
    group-by:
        - TargetUserName
    timespan: 10m
    condition:
        gte: 2
---
title: Failed
name: failed
logsource:
    product: windows
    service: security
detection:
    sel:
        EventID: 4625
    condition: sel
---
title: Success
name: success
correlation:
    type: event_count
    generate: true
    rules:
        - ok
    group-by:
        - TargetUserName
    timespan: 10m
    condition:
        gte: 1
---
title: Ok
name: ok
logsource:
    product: windows
    service: security
detection:
    sel:
        EventID: 4624
    condition: sel
)"));
  // Same user as the default of failed(), since both levels group by TargetUserName.
  auto ok = [&] { return event("Security", 4624, {{"TargetUserName", "anna"}}); };
  EXPECT_TRUE(engine.Evaluate(failed("1.1.1.1")).empty());
  EXPECT_TRUE(engine.Evaluate(failed("1.1.1.1")).empty());  // "Many failed" fires, not shown
  clock_.Advance(1min);
  // "Ok" is shown on its own because "Success" asks for its rules (generate); "Success" itself
  // only feeds the outer correlation.
  EXPECT_EQ(titles(engine.Evaluate(ok())),
            (std::vector<std::string>{"Ok", "Brute force then success"}));
  // "Success" fires again, but the outer group was erased when it fired and has no "Many failed"
  // to start from.
  EXPECT_EQ(titles(engine.Evaluate(ok())), std::vector<std::string>{"Ok"});
}

TEST_F(EngineTest, AliasesGroupDifferentFields) {
  Engine engine(clock_, compile(R"(title: Same address both ways
correlation:
    type: temporal
    rules:
        - inbound
        - outbound
    group-by:
        - peer
    timespan: 1m
    aliases:
        peer:
            inbound: SourceIp
            outbound: DestinationIp
---
title: Inbound
name: inbound
logsource:
    category: network_connection
    product: windows
detection:
    sel:
        Initiated: 'false'
    condition: sel
---
title: Outbound
name: outbound
logsource:
    category: network_connection
    product: windows
detection:
    sel:
        Initiated: 'true'
    condition: sel
)"));
  EXPECT_TRUE(engine.Evaluate(event(kSysmon, 3, {{"Initiated", "false"}, {"SourceIp", "6.6.6.6"}}))
                  .empty());
  EXPECT_TRUE(
      engine.Evaluate(event(kSysmon, 3, {{"Initiated", "true"}, {"DestinationIp", "7.7.7.7"}}))
          .empty());
  EXPECT_EQ(
      engine.Evaluate(event(kSysmon, 3, {{"Initiated", "true"}, {"DestinationIp", "6.6.6.6"}}))
          .size(),
      1u);
}

// The clock does not move in the loop, so no group expires. The first 4 of 100 addresses fit and
// each of the other 96 evicts one, which gives the expected count.
TEST_F(EngineTest, CorrelationStateStaysBounded) {
  Options opts;
  opts.Limits.MaxCorrelationGroups = 4;
  Engine engine(clock_, compile(kFailedLogons, opts));
  for (int i = 0; i < 100; i++) {
    (void)engine.Evaluate(failed("10.0.1." + std::to_string(i)));
  }
  EXPECT_EQ(engine.status().CorrelationGroupsDropped, 96u);
  // Groups still being counted keep working.
  (void)engine.Evaluate(failed("10.0.1.99"));
  // The last address was inserted last and has one event from the loop; these two bring it to 3.
  // Firing erases its group and leaves three in the table.
  EXPECT_EQ(engine.Evaluate(failed("10.0.1.99")).size(), 1u);
  // Expired groups are dropped before live ones.
  clock_.Advance(11min);
  uint64_t before = engine.status().CorrelationGroupsDropped;
  // The first new address fills the fourth place. The second finds the table full and clears the
  // three expired groups, so no live group is evicted and the counter must not move.
  for (int i = 0; i < 4; i++) {
    (void)engine.Evaluate(failed("10.0.2." + std::to_string(i)));
  }
  EXPECT_EQ(engine.status().CorrelationGroupsDropped, before);
}

// Both rules match the same process and only the first is named by the filter. The first then
// disappears for the admin account while the second remains, which shows that a filter does not
// spread to rules it does not name.
TEST_F(EngineTest, FiltersApplyToTheRulesTheyName) {
  Compiler c;
  c.AddText(std::string(kProcessRule), "rule.yml");
  c.AddText(R"(title: Other rule
id: 9a4d1a22-1111-4444-8888-000000000002
logsource:
    category: process_creation
    product: windows
detection:
    selection:
        Image|endswith: '\whoami.exe'
    condition: selection
)",
            "other.yml");
  c.AddText(R"(title: Admins may
logsource:
    category: process_creation
    product: windows
filter:
    rules:
        - 9a4d1a22-1111-4444-8888-000000000001
    selection:
        User|startswith: 'CORP\adm_'
    condition: selection
)",
            "mf_admins.yml");
  auto set = c.Build();
  EXPECT_EQ(StatsOf(*set).Filters, 1u);
  Engine engine(clock_, set);
  Fields f = {{"Image", "C:\\Windows\\System32\\whoami.exe"},
              {"ParentImage", "C:\\Windows\\System32\\cmd.exe"},
              {"IntegrityLevel", "High"},
              {"ParentProcessId", "8000"}};
  // The two differ in User alone, so the filter is the sole reason for a different result.
  Fields anna = f, admin = f;
  anna.push_back({"User", "CORP\\anna"});
  admin.push_back({"User", "CORP\\adm_anna"});
  EXPECT_EQ(titles(engine.Evaluate(event(kSysmon, 1, anna))),
            (std::vector<std::string>{"Whoami from cmd", "Other rule"}));
  // Only the named rule is filtered (adm_anna still contains "anna").
  EXPECT_EQ(titles(engine.Evaluate(event(kSysmon, 1, admin))),
            std::vector<std::string>{"Other rule"});
}

// The needle pass may skip a rule only if it could not match. A needle that is lost would show as
// a rule present in `shown` and absent from `got`. All events go through the same thread's
// buffers, so marks left by earlier events are part of what is tested.
TEST_F(EngineTest, NeedlePassNeverChangesTheResult) {
  // Every event of a realistic stream gets exactly the rules a full evaluation would give.
  Compiler c;
  for (const auto& [name, text] : testcorpus::Collection(2500, 7)) {
    c.AddText(text, name);
  }
  auto set = c.Build();
  Engine engine(clock_, set);
  size_t matched = 0;
  auto events = testcorpus::Events(4000, 7);
  // Events made to hit: some rule values put into events of their kind.
  for (int i = 0; i < 300; i++) {
    const internal::Rule& r = set->rules[static_cast<size_t>(i) * 7 % set->rules.size()];
    for (const internal::Needle& n : r.needles) {
      // A needle tied to no field has no field name to build an event from, so it is passed over.
      if (n.field >= 0) {
        events.push_back(event(kSysmon, 1, {{set->fields.Name(n.field), n.text}}));
      }
    }
  }
  for (const Event& e : events) {
    std::vector<int> want = internal::MatchAllWithoutNeedles(*set, e);
    std::vector<int> got;
    for (const Match& m : engine.Evaluate(e)) {
      for (size_t i = 0; i < set->rules.size(); i++) {
        // A match carries the rule's info, not its index, so the index is found again by comparing
        // the pointers.
        if (set->rules[i].info == m.Rule) {
          got.push_back(static_cast<int>(i));
        }
      }
    }
    std::vector<int> shown;
    for (int r : want) {
      // The full evaluation also lists rules that only feed correlations. Evaluate does not return
      // those, so they are taken out before comparing.
      if (set->rules[static_cast<size_t>(r)].emit) {
        shown.push_back(r);
      }
    }
    std::sort(got.begin(), got.end());
    std::sort(shown.begin(), shown.end());
    ASSERT_EQ(got, shown);
    matched += got.empty() ? 0 : 1;
  }
  // Guards against an empty proof: two empty lists are equal too.
  EXPECT_GT(matched, 10u);  // the comparison saw matches, not only misses
}

// A share is required instead of an exact number, and every refusal must be for one of two known
// reasons. A rule refused for something else fails the test even when the share is met.
TEST(Collection, ARealisticallySizedCollectionLoadsAlmostWhole) {
  testing::TempDir dir;
  auto files = testcorpus::Collection(3000, 3);
  for (const auto& [name, text] : files) {
    testing::WriteFile(dir / "rules" / name, text);
  }
  Compiler c;
  ASSERT_TRUE(c.AddPath(dir / "rules").ok());
  auto set = c.Build();
  RuleSetStats st = StatsOf(*set);
  size_t accepted = st.Rules + st.Correlations + st.Filters;
  size_t total = accepted + st.Refused;
  EXPECT_GE(total, 3000u);
  EXPECT_GE(static_cast<double>(accepted), 0.95 * static_cast<double>(total))
      << "accepted " << accepted << " of " << total;
  EXPECT_GT(st.Refused, 0u);  // the look-arounds and old aggregations it holds
  for (const Refusal& r : RefusalsOf(*set)) {
    // The second text is part of what the condition parser says about an old "|" aggregation.
    EXPECT_TRUE(r.Reason.find("cerca envoltant") != std::string::npos ||
                r.Reason.find("agregació") != std::string::npos)
        << r.Origin << ": " << r.Reason;
  }
  EXPECT_GT(st.Inert, 0u);
}

// Bad input: each is refused with a clear reason, in bounded time and memory, and the good rule
// beside it is loaded.
class BadInput : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteFile(dir_ / "good.yml", std::string(kProcessRule)); }
  // Requires exactly one accepted rule and one refusal, so a bad file must neither take the good
  // one with it nor be refused twice. `none` is static because a reference to it is returned; it
  // keeps a missing refusal an ordinary test failure.
  const Refusal& only(const RuleSet& set) {
    EXPECT_EQ(StatsOf(set).Rules, 1u);
    EXPECT_EQ(RefusalsOf(set).size(), 1u);
    static const Refusal none;
    return RefusalsOf(set).empty() ? none : RefusalsOf(set)[0];
  }
  std::shared_ptr<const RuleSet> load() {
    std::vector<std::filesystem::path> paths = {dir_.path()};
    return Load(paths);
  }
  testing::TempDir dir_;
};

// The size has to be caught before the content is looked at.
TEST_F(BadInput, AFileOf50MB) {
  {
    // The inner scope closes the stream, so its text is written out before the file is resized.
    std::ofstream out(dir_ / "huge.yml", std::ios::binary);
    out << "title: huge\n";
  }
  // 50u << 20 is 52428800, the number of bytes the message must name.
  std::filesystem::resize_file(dir_ / "huge.yml", 50u << 20);  // sparse: never read
  auto set = load();
  EXPECT_NE(only(*set).Reason.find("fitxer massa gran (52428800 bytes"), std::string::npos)
      << only(*set).Reason;
}

// The YAML itself is well formed and flat, so only the limit on values in a selection can refuse
// it.
TEST_F(BadInput, TenThousandValuesInOneSelection) {
  std::string text =
      "title: many\nlogsource:\n    category: process_creation\n    product: windows\n"
      "detection:\n    sel:\n        CommandLine|contains:\n";
  for (int i = 0; i < 10000; i++) {
    text += "            - 'value" + std::to_string(i) + "'\n";
  }
  text += "    condition: sel\n";
  testing::WriteFile(dir_ / "many.yml", text);
  auto set = load();
  EXPECT_NE(only(*set).Reason.find("massa valors en una selecció"), std::string::npos)
      << only(*set).Reason;
}

// Tries both ways of nesting in the condition parser, parentheses and a run of "not", since each
// has its own depth check. The conditions are 2003 and 4003 characters long and must still be
// refused for their depth, not for their length.
TEST_F(BadInput, AConditionNested1000Deep) {
  std::string cond = std::string(1000, '(') + "sel" + std::string(1000, ')');
  testing::WriteFile(dir_ / "deep.yml",
                     "title: deep\nlogsource:\n    product: windows\ndetection:\n    sel:\n"
                     "        A: 1\n    condition: " +
                         cond + "\n");
  std::string nots;
  for (int i = 0; i < 1000; i++) {
    nots += "not ";
  }
  auto set = load();
  EXPECT_NE(only(*set).Reason.find("condició massa niada"), std::string::npos) << only(*set).Reason;
  // Writes over the same file, so there is again just one bad file beside the good one.
  testing::WriteFile(dir_ / "deep.yml",
                     "title: deep\nlogsource:\n    product: windows\ndetection:\n    sel:\n"
                     "        A: 1\n    condition: " +
                         nots + "sel\n");
  set = load();
  EXPECT_NE(only(*set).Reason.find("condició massa niada"), std::string::npos);
}

// Each line holds nine references to the one before. "a" has 9 values, "b" stands for 81, and "j",
// the tenth, for 9 to the power of 10, about 3.5 billion, out of a text of a few hundred bytes. It
// has to be refused without being expanded.
TEST_F(BadInput, AnAliasBomb) {
  std::string text =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'j'; c++) {
    // For 'b' this writes a line that begins "b: &b [" and holds nine times "*a".
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; i++) {
      text += (i ? ",*" : "*") + prev;
    }
    text += "]\n";
    prev = std::string(1, c);
  }
  text +=
      "title: bomb\nlogsource:\n    product: windows\ndetection:\n    sel:\n"
      "        A: *j\n    condition: sel\n";
  testing::WriteFile(dir_ / "bomb.yml", text);
  auto set = load();
  EXPECT_NE(only(*set).Reason.find("bomba d'àlies"), std::string::npos) << only(*set).Reason;
}

// 100000 open brackets would exhaust the stack of a parser that recurses without a limit. The
// refusal must come from reading the YAML, before any rule is looked at.
TEST_F(BadInput, DeeplyNestedYAML) {
  testing::WriteFile(dir_ / "nest.yml", std::string(100000, '[') + std::string(100000, ']'));
  auto set = load();
  EXPECT_NE(only(*set).Reason.find("YAML"), std::string::npos) << only(*set).Reason;
}

// Starts with no rules at all, then loads a directory with one good and one broken file: the
// refusal is counted and does not keep the good rule from taking effect.
TEST_F(EngineTest, ReloadSwapsRulesAndCountsForTheStatus) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a.yml", std::string(kProcessRule));
  testing::WriteFile(dir / "b.yml", "title: broken\ndetection: [\n");
  Engine engine(clock_);
  EXPECT_TRUE(engine.Evaluate(event("Security", 4688, security4688())).empty());
  std::vector<std::filesystem::path> paths = {dir.path()};
  RuleSetStats st = engine.Reload(paths);
  EXPECT_EQ(st.Rules, 1u);
  EXPECT_EQ(st.Refused, 1u);
  EXPECT_EQ(engine.Evaluate(event("Security", 4688, security4688())).size(), 1u);
  Status s = engine.status();
  EXPECT_EQ(s.Rules.Rules, 1u);
  EXPECT_EQ(s.Rules.Refused, 1u);
  // Evaluate returns before it counts when there is no rule set, so the first call is missing
  // here.
  EXPECT_EQ(s.Evaluated, 1u);  // nothing to evaluate before the rules came
  EXPECT_EQ(s.Matches, 1u);
  // Evaluations go on while the rules are swapped.
  std::atomic<bool> stop{false};
  // The results are ignored while the swaps go on; the point is that evaluating and reloading at
  // the same time is sound. That the rules still work is checked after the join.
  std::thread reader([&] {
    while (!stop) {
      (void)engine.Evaluate(event("Security", 4688, security4688()));
    }
  });
  for (int i = 0; i < 20; i++) {
    engine.Reload(paths);
  }
  // Must come before the join, or the reader would never leave its loop.
  stop = true;
  reader.join();
  EXPECT_EQ(engine.Evaluate(event("Security", 4688, security4688())).size(), 1u);
}

// Both rules match the same event, so one call adds two indicators in match order. The first
// rule's tactic has no type of its own and becomes "sigma"; the second has two tactics that do,
// and the one listed first, defense evasion, is used.
TEST(Tag, AddsIndicatorsAndRaisesSeverityLikeTheBuiltInRules) {
  auto set = compile(R"(title: Exec
id: aaaa
logsource:
    product: windows
detection:
    sel:
        A: x
    condition: sel
level: critical
tags:
    - attack.execution
    - attack.t1059.001
---
title: Defense
id: bbbb
logsource:
    product: windows
detection:
    sel:
        A: x
    condition: sel
level: informational
tags:
    - attack.t1562
    - attack.defense-evasion
    - attack.impact
)");
  testing::FakeClock clock(base::Now());
  Engine engine(clock, set);
  model::Log log =
      model::New(clock.Now(), "EventLog:Security", "windows_security", "security", "low", "m");
  // An indicator already on the record shows that Tag appends and leaves IOA as it was, while the
  // severities rise to the highest level among the matches.
  log.IOAs.push_back({"discovery", "medium", "T1087", "(?i)x"});
  log.IOA = "discovery";
  log.IOASeverity = "medium";
  auto ms = engine.Evaluate(event("Security", 1, {{"A", "x"}}));
  ASSERT_EQ(ms.size(), 2u);
  Tag(log, ms);
  ASSERT_EQ(log.IOAs.size(), 3u);
  EXPECT_EQ(log.IOAs[1], (model::IOA{"sigma", "critical", "T1059.001", "sigma:aaaa"}));
  EXPECT_EQ(log.IOAs[2], (model::IOA{"defense_evasion", "info", "T1562", "sigma:bbbb"}));
  EXPECT_EQ(log.IOA, "discovery");  // the first indicator stays
  EXPECT_EQ(log.IOASeverity, "critical");
  EXPECT_EQ(log.Severity, "critical");
  ASSERT_TRUE(log.RawData);
  // Two titles are kept as a JSON array; the single one further down is read back as plain text.
  EXPECT_EQ(log.RawData->Value("sigma"), nlohmann::json({"Exec", "Defense"}));

  model::Log plain =
      model::New(clock.Now(), "EventLog:System", "windows_system", "system", "high", "m");
  // Skips the first match, so only the informational rule is applied to a record that is already
  // high and carries no indicator. IOA is then filled from it.
  Tag(plain, std::span<const Match>(ms).subspan(1));
  EXPECT_EQ(plain.IOA, "defense_evasion");
  EXPECT_EQ(plain.IOASeverity, "info");
  EXPECT_EQ(plain.Severity, "high");  // never lowered
  EXPECT_EQ(plain.RawData->Text("sigma"), "Defense");
}

// One rule is compiled per row, so each pair of level and tag is checked alone.
TEST(Tag, LevelsAndTacticsMapToTheRecordVocabulary) {
  // A level and tag as a rule writes them, then the severity and type expected on the record.
  struct C {
    const char* level;
    const char* tag;
    const char* severity;
    const char* type;
  } cases[] = {
      {"informational", "attack.privilege-escalation", "info", "privilege_escalation"},
      {"low", "attack.lateral-movement", "low", "lateral_movement"},
      {"medium", "attack.exfiltration", "medium", "data_exfiltration"},
      {"high", "attack.persistence", "high", "persistence"},
      {"critical", "attack.credential-access", "critical", "credential_access"},
      {"high", "attack.discovery", "high", "discovery"},
      {"high", "attack.command-and-control", "high", "c2_communication"},
      {"high", "attack.impact", "high", "impact"},
      {"high", "attack.collection", "high", "sigma"},
      {"", "cve.2021-44228", "medium", "sigma"},
  };
  for (const C& c : cases) {
    auto set =
        compile(std::string("title: T\nid: x\nlevel: ") + c.level + "\ntags:\n    - " + c.tag +
                "\nlogsource:\n    product: windows\ndetection:\n    s:\n        A: 1\n"
                "    condition: s\n");
    ASSERT_EQ(set->rules.size(), 1u);
    model::IOA ioa = IndicatorOf(*set->rules[0].info);
    EXPECT_EQ(ioa.Severity, c.severity) << c.level;
    EXPECT_EQ(ioa.Type, c.type) << c.tag;
    // The pattern is built from the rule's id, here "x".
    EXPECT_EQ(ioa.Pattern, "sigma:x");
  }
}

}  // namespace
}  // namespace corvane::sigma
