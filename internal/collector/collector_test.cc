#include "internal/collector/collector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/platform/fake/eventlog.h"
#include "internal/platform/fake/process.h"
#include "internal/testing/evtx.h"
#include "internal/testing/testing.h"
#include "internal/testing/winevents.h"

namespace corvane::collector {
namespace {

using namespace std::chrono_literals;
using platform::fake::EventLog;
using testing::Sample;

constexpr std::string_view kPowerShell = "Microsoft-Windows-PowerShell/Operational";
constexpr std::string_view kSysmon = "Microsoft-Windows-Sysmon/Operational";

// Events with record IDs from `newest` down to `oldest`, newest first.
std::vector<EventLog::Event> events(Sample s, uint64_t newest, uint64_t oldest) {
  std::vector<EventLog::Event> out;
  for (uint64_t id = newest; id >= oldest && id > 0; id--) {
    out.push_back({testing::SampleEvent(s, id, "2026-03-01T09:15:30.1234567Z")});
  }
  return out;
}

std::vector<std::string> recordIDsOf(const std::vector<model::Log>& logs) {
  // The sample events put the record ID nowhere in the record; the message of Sysmon 1 carries
  // the process ID, so tests tell events apart by their timestamp's position instead: each test
  // uses one channel and compares counts, or reads the order from the source.
  std::vector<std::string> out;
  for (const auto& l : logs) {
    out.push_back(l.Source);
  }
  return out;
}

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    for (const Channel& c : Channels()) {
      events_->SetChannel(std::string(c.Path), {});
    }
  }

  std::unique_ptr<Collector> make(config::Config cfg = {}) {
    Sources s;
    s.EventLog = events_;
    s.Processes = procs_;
    s.Connections = conns_;
    s.Clock = &clock_;
    return Collector::New(cap_.logger(), cfg, std::move(s));
  }

  // An event whose EventRecordID is given as text (or absent).
  static EventLog::Event rawEvent(std::string_view record, std::string_view id = "4104") {
    std::string rec =
        record.empty() ? "" : "<EventRecordID>" + std::string(record) + "</EventRecordID>";
    return {"<Event><System><Provider Name='P'/><EventID>" + std::string(id) + "</EventID>" + rec +
            "</System><EventData><Data Name='n'>" + std::string(record) +
            "</Data></EventData></Event>"};
  }

  std::vector<model::Log> channel(std::string_view path, int quota = 400) {
    const Channel* ch = FindChannel(path);
    auto r = collector_->readChannel(quota, 90s, *ch);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::vector<model::Log>{};
  }

  testing::LogCapture cap_;
  testing::FakeClock clock_{base::Time(std::chrono::hours(24 * 365 * 56))};
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::shared_ptr<platform::fake::Processes> procs_ = std::make_shared<platform::fake::Processes>();
  std::shared_ptr<platform::fake::Connections> conns_ =
      std::make_shared<platform::fake::Connections>();
  std::unique_ptr<Collector> collector_ = make();
};

TEST(BuildQuery, FilterAndWindow) {
  EXPECT_EQ(buildQuery(FindChannel("Security")->EventIDs, 90s),
            "*[System[(EventID=4624 or EventID=4625 or EventID=4648 or EventID=4657 or "
            "EventID=4672 or EventID=4698 or EventID=4702 or EventID=4720 or EventID=4722) and "
            "TimeCreated[timediff(@SystemTime) <= 90000]]]");
  EXPECT_EQ(buildQuery(FindChannel("System")->EventIDs, 90s),
            "*[System[TimeCreated[timediff(@SystemTime) <= 90000]]]");
  config::Config cfg;
  cfg.Interval = 60;
  EXPECT_EQ(buildQuery({}, queryWindow(cfg)),
            "*[System[TimeCreated[timediff(@SystemTime) <= 180000]]]");
  EXPECT_EQ(queryWindow(config::Config{}), 90s);
}

TEST(ChannelQuota, SharedByWeight) {
  std::vector<int> quotas;
  for (const Channel& c : Channels()) {
    quotas.push_back(channelQuota(150, c.Weight, 14));
  }
  EXPECT_EQ(quotas, (std::vector<int>{21, 32, 21, 10, 64}));
  EXPECT_EQ(channelQuota(0, 6, 14), 10);
  EXPECT_EQ(channelQuota(100000, 6, 14), 400);
  EXPECT_EQ(channelQuota(2147483647, 6, 14), 400) << "no overflow";
}

TEST_F(CollectorTest, CollectReadsChannelsInOrderWithTheirQueries) {
  events_->SetChannel(std::string(kSysmon), events(Sample::kSysmon1, 3, 1));
  events_->SetChannel("Security", events(Sample::kSecurity4625, 2, 1));
  events_->SetChannel(std::string(kPowerShell), events(Sample::kPowerShell4104, 1, 1));
  auto logs = collector_->Collect(base::Context::Background(), 150);
  std::vector<std::string> sources = recordIDsOf(logs);
  EXPECT_EQ(sources,
            (std::vector<std::string>{"EventLog:" + std::string(kPowerShell),
                                      "EventLog:Security",
                                      "EventLog:Security",
                                      "EventLog:" + std::string(kSysmon),
                                      "EventLog:" + std::string(kSysmon),
                                      "EventLog:" + std::string(kSysmon)}));
  auto queries = events_->Queries();
  ASSERT_EQ(queries.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(queries[i].Channel, Channels()[i].Path);
    EXPECT_EQ(queries[i].Flags, 513u);
    EXPECT_EQ(queries[i].Query, buildQuery(Channels()[i].EventIDs, 90s));
  }
  EXPECT_EQ(events_->LastNextMax(), 16u);
  EXPECT_EQ(events_->LastNextTimeout(), 2000ms);
  EXPECT_EQ(events_->OpenHandles(), 0u) << "every handle closed";
}

TEST_F(CollectorTest, QuotaStopsAtTheEndOfTheBatchThatReachedIt) {
  // PowerShell's quota at a budget of 150 is 21: two full batches, 32 events.
  events_->SetChannel(std::string(kPowerShell), events(Sample::kPowerShell4104, 100, 1));
  auto logs = collector_->Collect(base::Context::Background(), 150);
  EXPECT_EQ(logs.size(), 32u);
  EXPECT_EQ(cap_.Count({"level=WARN",
                        "canal saturat: hi pot haver endarreriment",
                        "channel=Microsoft-Windows-PowerShell/Operational",
                        "quota=21",
                        "nota=\"ajusta el pes o el filtre d'EventID si es repeteix\""}),
            1u);
  // The watermark moved to the newest event: the older 68 of this burst are never delivered.
  EXPECT_EQ(collector_->recordWatermark(kPowerShell), 100u);
  EXPECT_TRUE(collector_->Collect(base::Context::Background(), 150).empty());
  EXPECT_EQ(events_->OpenHandles(), 0u);
}

TEST_F(CollectorTest, BelowQuotaNoSaturationWarning) {
  events_->SetChannel("Security", events(Sample::kSecurity4625, 31, 1));
  EXPECT_EQ(collector_->Collect(base::Context::Background(), 150).size(), 31u);
  EXPECT_EQ(cap_.Count({"canal saturat"}), 0u);
  events_->SetChannel("Security", events(Sample::kSecurity4625, 63, 32));
  EXPECT_EQ(collector_->Collect(base::Context::Background(), 150).size(), 32u);
  EXPECT_EQ(cap_.Count({"canal saturat", "quota=32"}), 1u);
}

TEST_F(CollectorTest, WatermarkDeliversOnlyNewEvents) {
  events_->SetChannel("Security", events(Sample::kSecurity4625, 10, 1));
  EXPECT_EQ(channel("Security").size(), 10u);
  EXPECT_EQ(collector_->recordWatermark("Security"), 10u);
  events_->AddNewest("Security", events(Sample::kSecurity4625, 12, 11));
  auto second = channel("Security");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(collector_->recordWatermark("Security"), 12u);
  EXPECT_TRUE(channel("Security").empty());
}

TEST_F(CollectorTest, TheEventHookSeesEachNewEventOnceOldestFirstWithItsRecord) {
  struct Seen {
    std::string channel;
    std::string data;  // the XML's own record number, as rawEvent writes it
    bool sameRecord;
  };
  std::vector<Seen> seen;
  Sources s;
  s.EventLog = events_;
  s.Clock = &clock_;
  s.OnEvent = [&](std::string_view xml, std::string_view ch, model::Log& record) {
    size_t at = xml.find("<Data Name='n'>");
    std::string data(xml.substr(at + 15, xml.find('<', at + 15) - at - 15));
    seen.push_back({std::string(ch), data, record.EventType == "windows_powershell"});
    record.Message = "tocat " + data;
  };
  collector_ = Collector::New(cap_.logger(), {}, std::move(s));

  events_->SetChannel(std::string(kPowerShell), {rawEvent("3"), rawEvent("2"), rawEvent("")});
  std::vector<model::Log> first = channel(kPowerShell);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].data, "");
  EXPECT_EQ(seen[1].data, "2");
  EXPECT_EQ(seen[2].data, "3");
  for (const Seen& e : seen) {
    EXPECT_EQ(e.channel, kPowerShell);
    EXPECT_TRUE(e.sameRecord);
  }
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].Message, "tocat 3") << "what the hook changes is what the cycle sends";

  seen.clear();
  events_->AddNewest(std::string(kPowerShell), {rawEvent("4")});
  EXPECT_EQ(channel(kPowerShell).size(), 2u);
  ASSERT_EQ(seen.size(), 2u) << "events under the watermark are not offered again";
  EXPECT_EQ(seen[0].data, "");
  EXPECT_EQ(seen[1].data, "4");
}

TEST_F(CollectorTest, ClearedLogResetsTheWatermark) {
  collector_->setRecordWatermark("Security", 100);
  events_->SetChannel("Security", events(Sample::kSecurity4625, 5, 1));
  EXPECT_EQ(channel("Security").size(), 5u);
  EXPECT_EQ(cap_.Count({"level=WARN",
                        "\"el registre d'esdeveniments s'ha reiniciat; es reajusta la marca "
                        "d'aigua\"",
                        "channel=Security",
                        "anterior=100",
                        "actual=5"}),
            1u);
  EXPECT_EQ(collector_->recordWatermark("Security"), 5u);
}

TEST_F(CollectorTest, EventsWithoutRecordIDAreDeliveredEveryCycleAndLeaveTheWatermark) {
  events_->SetChannel(std::string(kPowerShell),
                      {rawEvent(""), rawEvent("abc"), rawEvent("7"), rawEvent(" ")});
  EXPECT_EQ(channel(kPowerShell).size(), 4u);
  EXPECT_EQ(collector_->recordWatermark(kPowerShell), 7u);
  auto again = channel(kPowerShell);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(collector_->recordWatermark(kPowerShell), 7u);

  events_->SetChannel("System", {rawEvent("", "7036"), rawEvent("x", "7036")});
  EXPECT_EQ(channel("System").size(), 2u);
  EXPECT_EQ(channel("System").size(), 2u);
  EXPECT_EQ(collector_->recordWatermark("System"), 0u);
}

TEST_F(CollectorTest, UnrenderableAndUnparsableEventsAreDroppedAndNotCounted) {
  std::vector<EventLog::Event> evs;
  for (int i = 0; i < 10; i++) {
    evs.push_back({"<Event><System><EventRecordID>", false});  // malformed
    evs.push_back({"", true});                                 // does not render
  }
  auto good = events(Sample::kPowerShell4104, 30, 1);
  evs.insert(evs.end(), good.begin(), good.end());
  events_->SetChannel(std::string(kPowerShell), evs);
  // Quota 21: the 20 dropped events do not count; batches of 16 run until 21 were accepted.
  auto logs = channel(kPowerShell, 21);
  EXPECT_EQ(logs.size(), 28u);  // 3 batches: 48 handles, 20 dropped, 28 parsed
  EXPECT_EQ(events_->OpenHandles(), 0u);
}

TEST_F(CollectorTest, NextFailureKeepsWhatWasAccepted) {
  events_->SetChannel("Security", events(Sample::kSecurity4625, 50, 1));
  events_->FailNextAfter(
      "Security", 16, base::Error("EvtNext: timeout", base::Code::kDeadlineExceeded));
  auto logs = channel("Security");
  EXPECT_EQ(logs.size(), 16u);
  EXPECT_EQ(collector_->recordWatermark("Security"), 50u);
  EXPECT_EQ(events_->OpenHandles(), 0u);
}

TEST_F(CollectorTest, FailedQueryIsLoggedAtDebugAndOtherChannelsAreRead) {
  events_->FailQuery("Security", base::Error("access denied", base::Code::kPermissionDenied));
  events_->SetChannel("System", events(Sample::kSystem7031, 2, 1));
  auto logs = collector_->Collect(base::Context::Background(), 150);
  EXPECT_EQ(logs.size(), 2u);
  EXPECT_EQ(cap_.Count({"level=DEBUG",
                        "msg=\"canal no llegit\"",
                        "channel=Security",
                        "err=\"EvtQuery(Security): access denied\""}),
            1u);
  auto r = collector_->readChannel(10, 90s, *FindChannel("Security"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Code::kPermissionDenied));
}

TEST_F(CollectorTest, CancelledContextStopsChannelsButNotTheSweeps) {
  procs_->Add(
      {{.PID = 42, .Name = "x.exe"}, std::string("C:\\Users\\u\\AppData\\Local\\Temp\\x.exe")});
  events_->SetChannel("Security", events(Sample::kSecurity4625, 3, 1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto logs = collector_->Collect(ctx, 150);
  EXPECT_TRUE(events_->Queries().empty());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Source, "process_monitor");
}

// Cancels the context when the first channel is queried: the loop stops before the next one.
class CancellingEventLog final : public platform::EventLog {
 public:
  CancellingEventLog(std::shared_ptr<platform::EventLog> inner, base::CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  base::Result<platform::EvtHandle> Query(std::string_view c,
                                          std::string_view q,
                                          uint32_t f) override {
    cancel_();
    return inner_->Query(c, q, f);
  }
  base::Error Next(platform::EvtHandle h,
                   size_t m,
                   std::chrono::milliseconds t,
                   std::vector<platform::EvtHandle>& out) override {
    return inner_->Next(h, m, t, out);
  }
  base::Result<std::string> RenderXML(platform::EvtHandle h) override {
    return inner_->RenderXML(h);
  }
  void Close(platform::EvtHandle h) override { inner_->Close(h); }

 private:
  std::shared_ptr<platform::EventLog> inner_;
  base::CancelFunc cancel_;
};

TEST_F(CollectorTest, CancellationDuringAReadFinishesThatChannelOnly) {
  events_->SetChannel(std::string(kPowerShell), events(Sample::kPowerShell4104, 3, 1));
  events_->SetChannel("Security", events(Sample::kSecurity4625, 3, 1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Sources s;
  s.EventLog = std::make_shared<CancellingEventLog>(events_, std::move(cancel));
  auto c = Collector::New(cap_.logger(), {}, std::move(s));
  auto logs = c->Collect(ctx, 150);
  EXPECT_EQ(logs.size(), 3u);
  EXPECT_EQ(events_->Queries().size(), 1u);
}

TEST_F(CollectorTest, NewLoadsTheConfiguredLists) {
  config::Config cfg;
  cfg.PrivilegedSIDAllowlist = {"svc_backup", "S-1-*-*"};
  cfg.TrustedPathAllowlist = {"C:\\Tools\\Ours"};
  testing::LogCapture cap;
  auto c = Collector::New(cap.logger(), cfg, {});
  EXPECT_EQ(c->lists().Allowlist.entries().size(), 1u);
  EXPECT_EQ(c->lists().TrustedPaths, std::vector<std::string>{"c:\\tools\\ours\\"});
  EXPECT_EQ(cap.Count({"component=collector", "només s'admet un comodí"}), 1u);
  EXPECT_EQ(cap.Count({"component=collector", "allowlist de comptes privilegiats carregada"}), 1u);
  EXPECT_TRUE(c->Collect(base::Context::Background(), 150).empty()) << "no facilities, no records";
}

// The collector over the real event store: .evtx and XML files, the time window evaluated against
// each event's own time, appended events in the next cycle, no event twice.
TEST(CollectorOnEventStore, CycleByCycle) {
  testing::TempDir dir;
  const base::Time now = *base::ParseRFC3339("2026-03-01T09:20:00Z");
  testing::FakeClock clock(now);
  auto at = [&](std::chrono::seconds ago) { return base::FormatRFC3339Nano(now - ago); };
  testing::WriteEvtx(dir / "Security.evtx",
                     {testing::SampleEvent(Sample::kSecurity4625, 300, at(600s)),  // too old
                      testing::SampleEvent(Sample::kSecurity4625, 301, at(60s)),
                      testing::SampleEvent(Sample::kSecurity4672, 302, at(30s)),
                      testing::SampleEvent(Sample::kApplicationUserData, 303, at(20s))});
  const auto sysmon = dir / "Microsoft-Windows-Sysmon%4Operational.xml";
  testing::WriteFile(sysmon, testing::SampleEvent(Sample::kSysmon1, 10, at(5s)));

  testing::LogCapture cap;
  Sources s;
  s.EventLog = platform::NewEventStore(dir.path(), clock);
  s.Clock = &clock;
  auto c = Collector::New(cap.logger(), {}, std::move(s));
  auto first = c->Collect(base::Context::Background(), 150);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].Source, "EventLog:Security");
  EXPECT_EQ(model::RawText(first[0], "event_id"), "4672") << "newest first; 10001 is filtered out";
  EXPECT_EQ(model::RawText(first[1], "event_id"), "4625");
  EXPECT_EQ(first[2].Source, "EventLog:Microsoft-Windows-Sysmon/Operational");
  EXPECT_EQ(c->recordWatermark("Security"), 302u);
  EXPECT_EQ(cap.Count({"canal no llegit", "Microsoft-Windows-PowerShell/Operational"}), 1u)
      << "a channel without files is skipped at debug level";

  clock.Advance(30s);
  std::ofstream(sysmon, std::ios::app)
      << testing::SampleEvent(Sample::kSysmon11, 11, base::FormatRFC3339Nano(now + 25s));
  auto second = c->Collect(base::Context::Background(), 150);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(model::RawText(second[0], "event_id"), "11");
  EXPECT_TRUE(c->Collect(base::Context::Background(), 150).empty());
}

}  // namespace
}  // namespace corvane::collector
