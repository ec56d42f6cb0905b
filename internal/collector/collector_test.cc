/*
 * Exercises the collector at two levels: CollectorTest runs it on in-memory fakes that record
 * queries and open handles and can be told to fail, while CollectorOnStore runs it on the real
 * event store over files in a temporary directory. Both fixtures use a fake clock, so windows and
 * warning periods pass only when a test advances it. Reading and committing are separate steps: a
 * test that expects the next read to go on from the last one has to call CommitBookmarks in
 * between, which the store fixture's cycle() does. The plain tests check the query texts, the
 * quota arithmetic and the JSON form of the bookmarks without a fixture.
 */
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
namespace fs = std::filesystem;

constexpr std::string_view kPowerShell = "Microsoft-Windows-PowerShell/Operational";
constexpr std::string_view kSysmon = "Microsoft-Windows-Sysmon/Operational";

// Events with record IDs from `newest` down to `oldest`, newest first.
std::vector<EventLog::Event> events(Sample s, uint64_t newest, uint64_t oldest) {
  std::vector<EventLog::Event> out;
  // The `id > 0` test ends the loop when `oldest` is 0: an unsigned ID is never below 0, so
  // without it the count would wrap around and go on.
  for (uint64_t id = newest; id >= oldest && id > 0; id--) {
    out.push_back({testing::SampleEvent(s, id, "2026-03-01T09:15:30.1234567Z")});
  }
  return out;
}

// Returns each record's Source, "EventLog:" plus the channel path. That shows the order of the
// channels and how many records each gave, but not the order within a channel.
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
  // Gives each channel of the table an empty event list, so a test fills just the channels it
  // needs. The collector already exists when this body runs; that works because both sides share
  // events_ and the collector queries it only when it reads.
  CollectorTest() {
    for (const Channel& c : Channels()) {
      events_->SetChannel(std::string(c.Path), {});
    }
  }

  // The fakes are passed as shared pointers, so events a test sets later are seen by a collector
  // built earlier.
  std::unique_ptr<Collector> make(config::Config cfg = {}) {
    Sources s;
    s.EventLog = events_;
    s.Processes = procs_;
    s.Connections = conns_;
    return Collector::New(cap_.logger(), cfg, std::move(s), clock_);
  }

  // A PowerShell event with the given record ID, which its one data field repeats.
  static EventLog::Event rawEvent(std::string_view record) {
    // The ID stands both in EventRecordID, which bookmarks go by, and in the data field, where a
    // test can read it back from the XML.
    return {"<Event><System><Provider Name='P'/><EventID>4104</EventID><EventRecordID>" +
            std::string(record) + "</EventRecordID></System><EventData><Data Name='n'>" +
            std::string(record) + "</Data></EventData></Event>"};
  }

  // Reads one channel through readChannel, without the quota sharing and the error logging of
  // Collect. The default quota of 400 is the upper limit of channelQuota, so it does not cut short
  // the small event lists used here. A failed read marks the test as failed and yields an empty
  // list, so the rest of the test still runs.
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
  // Must stay the last member: make() uses the log capture, the clock and the three fakes, and
  // members are initialised in declaration order. Being last it is also destroyed first, which
  // keeps the clock alive for as long as the collector refers to it.
  std::unique_ptr<Collector> collector_ = make();
};

// The EventID alternatives need their parentheses, since `and` binds tighter than `or` in XPath:
// without them the record ID condition would apply to 4104 alone. With no EventIDs the group is
// left out entirely.
TEST(BuildQuery, BookmarkAndUnnumberedQueries) {
  EXPECT_EQ(
      buildBookmarkQuery(FindChannel("Microsoft-Windows-PowerShell/Operational")->EventIDs, 77),
      "*[System[(EventID=4103 or EventID=4104) and EventRecordID > 77]]");
  EXPECT_EQ(buildBookmarkQuery({}, 0), "*[System[EventRecordID > 0]]");
  EXPECT_EQ(buildUnnumberedQuery({}, 90s),
            "*[System[EventRecordID = 0 and TimeCreated[timediff(@SystemTime) <= 90000]]]");
}

TEST(BuildQuery, FilterAndWindow) {
  EXPECT_EQ(buildQuery(FindChannel("Security")->EventIDs, 90s),
            "*[System[(EventID=4624 or EventID=4625 or EventID=4648 or EventID=4657 or "
            "EventID=4672 or EventID=4698 or EventID=4702 or EventID=4720 or EventID=4722) and "
            "TimeCreated[timediff(@SystemTime) <= 90000]]]");
  EXPECT_EQ(buildQuery(FindChannel("System")->EventIDs, 90s),
            "*[System[TimeCreated[timediff(@SystemTime) <= 90000]]]");
  config::Config cfg;
  // The window is three send intervals: 3 × 60 s = 180 s, written in the query as 180000 ms. The
  // default configuration gives 90 s, hence an interval of 30 s.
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
  // The division rounds down. With 14 as the total weight, a weight of 2 gives 150 × 2 ÷ 14 =
  // 21.4, so 21, and a weight of 6 gives 64.3, so 64.
  EXPECT_EQ(quotas, (std::vector<int>{21, 32, 21, 10, 64}));
  // A budget of 0 still gives the minimum of 10, so no channel is ever starved; 100000 × 6 ÷ 14 =
  // 42857 is cut to 400.
  EXPECT_EQ(channelQuota(0, 6, 14), 10);
  EXPECT_EQ(channelQuota(100000, 6, 14), 400);
  // This budget is the largest 32-bit int, so multiplying it by 6 in that type would overflow
  // before the upper limit could apply.
  EXPECT_EQ(channelQuota(2147483647, 6, 14), 400) << "no overflow";
}

TEST_F(CollectorTest, CollectReadsChannelsInOrderOldestFirstWithTheirQueries) {
  // The channels are filled in a different order from the one expected below, which shows that the
  // order of the records comes from the channel table.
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
  // One query per channel: without a bookmark there is just the window query, even for the two
  // channels that have no events.
  ASSERT_EQ(queries.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(queries[i].Channel, Channels()[i].Path);
    EXPECT_EQ(queries[i].Flags, 1u) << "forward: the log's own order";
    EXPECT_EQ(queries[i].Query, buildQuery(Channels()[i].EventIDs, 90s)) << "no bookmark yet";
  }
  // The expected values are literals, so changing kBatchSize or kNextTimeout makes this test fail.
  EXPECT_EQ(events_->LastNextMax(), 16u);
  EXPECT_EQ(events_->LastNextTimeout(), 2000ms);
  EXPECT_EQ(events_->OpenHandles(), 0u) << "every handle closed";

  // Once delivered, each channel is read from its bookmark; the window only finds events
  // without a record ID.
  collector_->CommitBookmarks();
  EXPECT_EQ(collector_->recordWatermark(kSysmon), 3u);
  (void)collector_->Collect(base::Context::Background(), 150);
  queries = events_->Queries();
  ASSERT_GE(queries.size(), 7u);
  // The fake's query list keeps growing, so index 5 is the first query of the second cycle. A
  // channel with a bookmark is queried twice, first for events without a record ID and then for
  // those after the bookmark, here 1.
  EXPECT_EQ(queries[5].Query, buildUnnumberedQuery(Channels()[0].EventIDs, 90s));
  EXPECT_EQ(queries[6].Query, buildBookmarkQuery(Channels()[0].EventIDs, 1));
}

// The fake's list is newest first, so the 20 bad events at its end are read first. They use up
// none of the quota: events 1 to 21 are delivered and 22 to 30 stay behind, which is the
// pendents=9 in the warning.
TEST_F(CollectorTest, UnrenderableAndUnparsableEventsAreDroppedAndNotCounted) {
  std::vector<EventLog::Event> evs;
  auto good = events(Sample::kPowerShell4104, 30, 1);  // newest first: read last
  evs.insert(evs.end(), good.begin(), good.end());
  for (int i = 0; i < 10; i++) {
    evs.push_back({"<Event><System><EventRecordID>", false});  // malformed
    evs.push_back({"", true});                                 // does not render
  }
  events_->SetChannel(std::string(kPowerShell), evs);
  // Quota 21: the 20 dropped events do not count; exactly 21 are delivered.
  auto logs = channel(kPowerShell, 21);
  EXPECT_EQ(logs.size(), 21u);
  EXPECT_EQ(events_->OpenHandles(), 0u);
  EXPECT_EQ(cap_.Count({"canal saturat", "pendents=9"}), 1u) << cap_.All();
}

TEST_F(CollectorTest, NextFailureKeepsWhatWasAccepted) {
  events_->SetChannel("Security", events(Sample::kSecurity4625, 50, 1));
  // The failure comes after exactly one batch of 16. The read still succeeds with those 16
  // records, and the bookmark stops at 16, so events 17 to 50 are left for a later read instead of
  // being skipped.
  events_->FailNextAfter(
      "Security", 16, base::Error("EvtNext: timeout", base::Code::kDeadlineExceeded));
  auto logs = channel("Security");
  EXPECT_EQ(logs.size(), 16u);
  collector_->CommitBookmarks();
  EXPECT_EQ(collector_->recordWatermark("Security"), 16u) << "the last event delivered";
  EXPECT_EQ(events_->OpenHandles(), 0u);
}

// A channel that cannot be read is a warning, at most once per period with the count of the
// failures in between; a channel that does not exist (Sysmon not installed) stays at debug.
TEST_F(CollectorTest, ReadErrorsAreRateLimitedWarnings) {
  // The collector puts the failing call and the channel in front of the message but keeps the
  // error code, which is what decides between a warning and a debug line.
  events_->FailQuery("Security", base::Error("access denied", base::Code::kPermissionDenied));
  events_->SetChannel("System", events(Sample::kSystem7031, 2, 1));
  auto logs = collector_->Collect(base::Context::Background(), 150);
  EXPECT_EQ(logs.size(), 2u) << "the other channels are read";
  auto warned = [&] {
    return cap_.Count({"level=WARN",
                       "msg=\"canal no llegit\"",
                       "channel=Security",
                       "err=\"EvtQuery(Security): access denied\""});
  };
  EXPECT_EQ(warned(), 1u) << cap_.All();
  EXPECT_EQ(cap_.Count({"errors_silenciats=0"}), 1u);
  for (int i = 0; i < 3; i++) {
    // Failures at minutes 1, 2 and 3 fall inside the 10-minute period and are just counted. The
    // next one, at minute 13, is logged with errors_silenciats=3.
    clock_.Advance(1min);
    (void)collector_->Collect(base::Context::Background(), 150);
  }
  EXPECT_EQ(warned(), 1u) << "within the period";
  clock_.Advance(kReadWarningPeriod);
  (void)collector_->Collect(base::Context::Background(), 150);
  EXPECT_EQ(warned(), 2u);
  EXPECT_EQ(cap_.Count({"channel=Security", "errors_silenciats=3"}), 1u) << cap_.All();
  // Called directly, readChannel returns the error to its caller; the rate-limited warning belongs
  // to Collect.
  auto r = collector_->readChannel(10, 90s, *FindChannel("Security"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Code::kPermissionDenied));

  events_->FailQuery("System", base::Error("no existeix", base::Code::kNotFound));
  (void)collector_->Collect(base::Context::Background(), 150);
  EXPECT_EQ(cap_.Count({"level=DEBUG", "msg=\"canal no llegit\"", "channel=System"}), 1u);
  EXPECT_EQ(cap_.Count({"level=WARN", "channel=System"}), 0u);
}

TEST(Bookmarks, RoundTripAndRefuseOtherShapes) {
  Bookmarks b;
  b.Seq = 7;
  // The three channels cover the distinct states of a mark: a bookmark at 42, no bookmark but one
  // digest, and a bookmark at 0. The last must not come back as "no bookmark", because it means
  // reading from the start of the log, not within the time window.
  b.Channels["Security"] = {true, 42, {}};
  b.Channels["System"] = {false, 0, {{"00112233445566778899aabbccddeeff", 1772356530000000000}}};
  b.Channels["Application"] = {true, 0, {}};
  auto back = Bookmarks::FromJSON(b.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, b);
  // In order: not an object, a negative sequence number, no channels, a record ID that is text, a
  // digest without its time, and a channel that is not an object.
  for (const char* bad : {R"([])",
                          R"({"seq":-1,"channels":{}})",
                          R"({"seq":1})",
                          R"({"seq":1,"channels":{"S":{"record_id":"x"}}})",
                          R"({"seq":1,"channels":{"S":{"seen":[["d"]]}}})",
                          R"({"seq":1,"channels":{"S":5}})"}) {
    EXPECT_FALSE(Bookmarks::FromJSON(nlohmann::json::parse(bad)).ok()) << bad;
  }
}

TEST_F(CollectorTest, CancelledContextStopsChannelsButNotTheSweeps) {
  // A program running from a Temp directory is enough for the process sweep to make one record,
  // which shows that the sweep ran although the context was already cancelled.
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
    // Cancelling before forwarding means that the context is already done while this channel's
    // events are fetched. The read still completes because readChannel takes no context;
    // cancellation is noticed between channels.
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
  // Processes and Connections stay null, so both sweeps are skipped and the three records can come
  // only from the first channel.
  s.EventLog = std::make_shared<CancellingEventLog>(events_, std::move(cancel));
  auto c = Collector::New(cap_.logger(), {}, std::move(s), clock_);
  auto logs = c->Collect(ctx, 150);
  EXPECT_EQ(logs.size(), 3u);
  EXPECT_EQ(events_->Queries().size(), 1u);
}

TEST_F(CollectorTest, NewLoadsTheConfiguredLists) {
  config::Config cfg;
  // The second entry has two wildcards and is rejected with a log line, while construction goes
  // on: one entry remains in the list.
  cfg.PrivilegedSIDAllowlist = {"svc_backup", "S-1-*-*"};
  cfg.TrustedPathAllowlist = {"C:\\Tools\\Ours"};
  testing::LogCapture cap;
  auto c = Collector::New(cap.logger(), cfg, {}, base::SystemClock());
  EXPECT_EQ(c->lists().Allowlist.entries().size(), 1u);
  // Trusted paths are stored in lower case with a closing backslash.
  EXPECT_EQ(c->lists().TrustedPaths, std::vector<std::string>{"c:\\tools\\ours\\"});
  EXPECT_EQ(cap.Count({"component=collector", "només s'admet un comodí"}), 1u);
  EXPECT_EQ(cap.Count({"component=collector", "allowlist de comptes privilegiats carregada"}), 1u);
  // A null event log is tolerated as well as null sweeps: the cycle is just empty.
  EXPECT_TRUE(c->Collect(base::Context::Background(), 150).empty()) << "no facilities, no records";
}

// The collector over the real event store: each channel read forward from its bookmark.
class CollectorOnStore : public ::testing::Test {
 protected:
  std::unique_ptr<Collector> make() {
    Sources s;
    s.EventLog = store_;
    return Collector::New(cap_.logger(), {}, std::move(s), clock_);
  }
  // The time is fixed when the event is written. Advancing the clock afterwards ages the event and
  // can move it out of the window.
  std::string at(std::chrono::seconds ago) const {
    return base::FormatRFC3339Nano(clock_.Now() - ago);
  }
  void append(std::string_view stem, const std::string& text) {
    std::ofstream(dir_ / stem, std::ios::app | std::ios::binary) << text;
  }
  // Appends `n` PowerShell events with record IDs from `first`, marked "m<ID>".
  void powershell(uint64_t first, int n, std::chrono::seconds ago = 5s) {
    // The ID is also part of the marker, so a test can check exactly which events arrived and in
    // what order, not just how many.
    std::string text;
    for (int i = 0; i < n; i++) {
      uint64_t id = first + static_cast<uint64_t>(i);
      text += testing::MarkedEvent("4104", id, at(ago), "m" + std::to_string(id));
    }
    // The store finds a channel's file by its path with the slash written as %4. Appending keeps
    // the earlier events, as a growing log would.
    append("Microsoft-Windows-PowerShell%4Operational.xml", text);
  }
  static std::vector<std::string> markers(const std::vector<model::Log>& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs) {
      out.emplace_back(model::RawText(l, "command_line"));
    }
    return out;
  }
  // Both ends are included: range(11, 12) is m11 and m12.
  static std::vector<std::string> range(uint64_t from, uint64_t to) {
    std::vector<std::string> out;
    for (uint64_t i = from; i <= to; i++) {
      out.push_back("m" + std::to_string(i));
    }
    return out;
  }
  // Commits everything it read, so the next call goes on from there. Tests about uncommitted reads
  // call Collect themselves.
  std::vector<model::Log> cycle(int budget = 150) {
    auto logs = collector_->Collect(base::Context::Background(), budget);
    collector_->CommitBookmarks();
    return logs;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_{*base::ParseRFC3339("2026-03-01T09:20:00Z")};
  testing::LogCapture cap_;
  std::shared_ptr<platform::EventLog> store_ = platform::NewEventStore(dir_.path(), clock_);
  // Declared last for the same reason as in the other fixture: make() needs the store, the log
  // capture and the clock, and the store in turn needs the directory.
  std::unique_ptr<Collector> collector_ = make();
};

// The first reading takes the window, oldest first; later ones go on from the bookmark, whatever
// the events' times, so an event that arrives late is still delivered.
TEST_F(CollectorOnStore, WindowFirstThenFromTheBookmark) {
  // With a window of 90 s, event 300 is left out for its age. Event 303 is recent enough but is
  // not delivered either, so the bookmark ends at 302, the last event delivered, and not at the
  // newest one in the file.
  testing::WriteEvtx(dir_ / "Security.evtx",
                     {testing::SampleEvent(Sample::kSecurity4625, 300, at(600s)),  // too old
                      testing::SampleEvent(Sample::kSecurity4625, 301, at(60s)),
                      testing::SampleEvent(Sample::kSecurity4672, 302, at(30s)),
                      testing::SampleEvent(Sample::kApplicationUserData, 303, at(20s))});
  powershell(10, 1, 5s);
  auto first = cycle();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(markers(first)[0], "m10");
  EXPECT_EQ(first[1].Source, "EventLog:Security");
  EXPECT_EQ(model::RawText(first[1], "event_id"), "4625") << "oldest first";
  EXPECT_EQ(model::RawText(first[2], "event_id"), "4672");
  EXPECT_EQ(collector_->recordWatermark("Security"), 302u);
  EXPECT_EQ(cap_.Count({"canal no llegit", "Microsoft-Windows-Sysmon/Operational"}), 1u)
      << "a channel without files is skipped at debug level";

  clock_.Advance(30s);
  // Event 11 is 400 s old, so a window query would miss it. It is delivered because its ID is
  // above the bookmark of 10.
  powershell(11, 1, 400s);  // written late: its time is far outside the window
  powershell(12, 1, 1s);
  EXPECT_EQ(markers(cycle()), range(11, 12));
  EXPECT_TRUE(cycle().empty());
}

// A burst larger than the quota is delivered over the following cycles, in order, none lost and
// none twice; while it drains the channel's warning and the backlog say how much is left.
TEST_F(CollectorOnStore, BurstIsDeliveredOverCyclesInOrder) {
  // These five set the bookmark to 5, so the burst that follows is read by record ID and not
  // through the time window.
  powershell(1, 5, 5s);
  EXPECT_EQ(cycle().size(), 5u);
  powershell(6, 100, 5s);  // PowerShell's quota at a budget of 150 is 21
  std::vector<std::string> got;
  std::vector<uint64_t> backlogs;
  // The limit of 10 cycles ends the loop if the events stop coming, so a regression fails the test
  // instead of hanging it.
  for (int i = 0; i < 10 && got.size() < 100; i++) {
    auto logs = cycle();
    EXPECT_LE(logs.size(), 21u);
    auto m = markers(logs);
    got.insert(got.end(), m.begin(), m.end());
    auto backlog = collector_->Backlog();
    // A channel that left nothing behind has no entry in Backlog, which counts as 0 here.
    backlogs.push_back(backlog.count(std::string(kPowerShell)) ? backlog[std::string(kPowerShell)]
                                                               : 0);
  }
  EXPECT_EQ(got, range(6, 105));
  // Each cycle takes 21 of the 100: 79, 58, 37 and 16 remain, and the fifth cycle delivers the
  // last 16. Four cycles leave something behind, hence the four warnings counted below.
  EXPECT_EQ(backlogs, (std::vector<uint64_t>{79, 58, 37, 16, 0}));
  EXPECT_EQ(cap_.Count({"level=WARN",
                        "msg=\"canal saturat: hi pot haver endarreriment\"",
                        "channel=Microsoft-Windows-PowerShell/Operational",
                        "quota=21",
                        "pendents=79",
                        "nota=\"ajusta el pes o el filtre d'EventID si es repeteix\""}),
            1u)
      << cap_.All();
  EXPECT_EQ(cap_.Count({"canal saturat"}), 4u);
  EXPECT_TRUE(cycle().empty());
}

// Until the caller commits, nothing moves: a cycle whose records could not be stored reads the
// same events again. The bookmarks after a prefix of the records match that prefix.
TEST_F(CollectorOnStore, NothingMovesUntilCommittedAndPrefixesHaveTheirBookmarks) {
  powershell(1, 3, 5s);
  testing::WriteFile(dir_ / "System.xml", testing::MarkedEvent("7036", 50, at(5s), "s50"));
  auto logs = collector_->Collect(base::Context::Background(), 150);
  ASSERT_EQ(markers(logs), (std::vector<std::string>{"m1", "m2", "m3", "s50"}));
  // The second Collect starts again from the committed bookmarks and replaces what the first one
  // had recorded; BookmarksAfter below therefore refers to this second read.
  EXPECT_EQ(markers(collector_->Collect(base::Context::Background(), 150)), markers(logs));

  auto after = [&](size_t n) {
    auto b = Bookmarks::FromJSON(collector_->BookmarksAfter(n));
    EXPECT_TRUE(b.ok());
    return *b;
  };
  // The first two records are m1 and m2, so PowerShell moves to 2 while System, whose record is
  // the fourth, still has no bookmark. The sequence number grows by one for the cycle, not for
  // each record.
  Bookmarks two = after(2);
  EXPECT_EQ(two.Seq, 1u);
  EXPECT_EQ(two.Channels[std::string(kPowerShell)].RecordID, 2u);
  EXPECT_FALSE(two.Channels["System"].HasBookmark);
  Bookmarks all = after(SIZE_MAX);
  EXPECT_EQ(all.Channels[std::string(kPowerShell)].RecordID, 3u);
  EXPECT_EQ(all.Channels["System"].RecordID, 50u);

  collector_->CommitBookmarks(2);
  EXPECT_EQ(collector_->CommittedBookmarks(), two);
  // PowerShell goes on after 2 and gives m3; System, still without a bookmark, is read within the
  // window again and gives s50.
  EXPECT_EQ(markers(cycle()), (std::vector<std::string>{"m3", "s50"}));
}

// Bookmarks survive a restart through whatever the caller stored.
TEST_F(CollectorOnStore, RestoredBookmarksGoOnWhereTheyWere) {
  powershell(1, 30, 5s);
  ASSERT_EQ(cycle().size(), 21u);
  Bookmarks saved = collector_->CommittedBookmarks();
  // A new collector starts without bookmarks. Without the restore it would read the window again
  // and deliver m1 to m21 a second time.
  collector_ = make();
  collector_->RestoreBookmarks(saved);
  EXPECT_EQ(markers(cycle()), range(22, 30));
}

// A cleared log starts its record IDs again below the bookmark: noticed, reported, and the new
// log read from its start.
TEST_F(CollectorOnStore, ClearedLogIsDetectedAndReadFromItsStart) {
  powershell(98, 3, 5s);
  EXPECT_EQ(cycle().size(), 3u);
  // A cycle without new events must not be taken for a cleared log: the newest ID is still 100,
  // equal to the bookmark.
  EXPECT_TRUE(cycle().empty());
  fs::remove(dir_ / "Microsoft-Windows-PowerShell%4Operational.xml");
  powershell(1, 5, 2s);
  // The newest ID is now 5, below the bookmark of 100, so the mark goes back to 0 before reading.
  // Asking for IDs above 100 would find nothing until the new log had grown past that number.
  EXPECT_EQ(markers(cycle()), range(1, 5));
  EXPECT_EQ(cap_.Count({"level=WARN",
                        "\"el registre d'esdeveniments s'ha reiniciat; es reajusta la marca "
                        "d'aigua\"",
                        "channel=Microsoft-Windows-PowerShell/Operational",
                        "anterior=100",
                        "actual=5"}),
            1u)
      << cap_.All();
  EXPECT_TRUE(cycle().empty());
  EXPECT_EQ(collector_->recordWatermark(kPowerShell), 5u);
}

// Events without a record ID are delivered once each, known by their content while they are in
// the window, across cycles and restarts; events with one go by the bookmark as usual.
TEST_F(CollectorOnStore, EventsWithoutRecordIDAreDeliveredOnce) {
  // A record ID of 0 stands for an event without one. "a" and "b" are remembered by digest and
  // "m7" moves the bookmark, all within the same read.
  append("Microsoft-Windows-PowerShell%4Operational.xml",
         testing::MarkedEvent("4104", 0, at(10s), "a") +
             testing::MarkedEvent("4104", 0, at(9s), "b") +
             testing::MarkedEvent("4104", 7, at(8s), "m7"));
  EXPECT_EQ(markers(cycle()), (std::vector<std::string>{"a", "b", "m7"}));
  // "a" and "b" are now about 30 s old and still inside the 90 s window, so the query finds them
  // again; their digests are what keeps them from being delivered twice.
  clock_.Advance(20s);
  append("Microsoft-Windows-PowerShell%4Operational.xml",
         testing::MarkedEvent("4104", 0, at(1s), "c"));
  EXPECT_EQ(markers(cycle()), (std::vector<std::string>{"c"}));
  Bookmarks saved = collector_->CommittedBookmarks();
  EXPECT_EQ(saved.Channels[std::string(kPowerShell)].Seen.size(), 3u);
  collector_ = make();
  collector_->RestoreBookmarks(saved);
  EXPECT_TRUE(cycle().empty()) << "not again after a restart";
  // All three events have left the window, so the query no longer finds them and their digests are
  // not needed. They are dropped by the commit even though this cycle delivers no records.
  clock_.Advance(10min);
  EXPECT_TRUE(cycle().empty());
  EXPECT_TRUE(collector_->CommittedBookmarks().Channels[std::string(kPowerShell)].Seen.empty())
      << "digests of events that left the window are dropped";
}

// Problems the store meets while reading a channel (here a truncated .evtx) are warnings.
TEST_F(CollectorOnStore, StoreProblemsAreWarnings) {
  std::vector<std::string> evs;
  for (uint64_t i = 1; i <= 400; i++) {
    evs.push_back(testing::SampleEvent(Sample::kSysmon1, i, at(5s)));
  }
  std::string bytes = testing::BuildEvtx(evs);
  // Cutting the end off damages the file there but leaves earlier events readable: the cycle still
  // delivers records, and the damage is reported once.
  bytes.resize(bytes.size() - 30000);
  testing::WriteFile(dir_ / "Microsoft-Windows-Sysmon%4Operational.evtx", bytes);
  EXPECT_FALSE(cycle().empty());
  EXPECT_EQ(cap_.Count({"level=WARN",
                        "msg=\"problema llegint el canal\"",
                        "channel=Microsoft-Windows-Sysmon/Operational",
                        "truncada o danyada"}),
            1u)
      << cap_.All();
}

TEST_F(CollectorTest, TheEventHookSeesEachNewEventOnceOldestFirstWithItsRecord) {
  // Copies of what the hook saw. The XML and the channel arrive as views and the XML is dropped
  // after the call, so keeping the views would leave them dangling.
  struct Seen {
    std::string channel;
    std::string data;  // the XML's own record number, as rawEvent writes it
    bool sameRecord;
  };
  std::vector<Seen> seen;
  Sources s;
  s.EventLog = events_;
  s.OnEvent = [&](std::string_view xml, std::string_view ch, model::Log& record) {
    // The opening tag is 15 characters long, so the value starts at `at + 15` and runs to the next
    // '<'.
    size_t at = xml.find("<Data Name='n'>");
    std::string data(xml.substr(at + 15, xml.find('<', at + 15) - at - 15));
    // The record is already filled in when the hook runs, so the hook can both read its type and
    // change it.
    seen.push_back({std::string(ch), data, record.EventType == "windows_powershell"});
    record.Message = "tocat " + data;
  };
  // This collector keeps a reference to the local `seen` and outlives the test body, so nothing
  // may read events through it once the test has returned.
  collector_ = Collector::New(cap_.logger(), {}, std::move(s), clock_);

  events_->SetChannel(std::string(kPowerShell), {rawEvent("3"), rawEvent("2"), rawEvent("1")});
  std::vector<model::Log> first = channel(kPowerShell);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].data, "1");
  EXPECT_EQ(seen[1].data, "2");
  EXPECT_EQ(seen[2].data, "3");
  for (const Seen& e : seen) {
    EXPECT_EQ(e.channel, kPowerShell);
    EXPECT_TRUE(e.sameRecord);
  }
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].Message, "tocat 1") << "what the hook changes is what the cycle sends";

  // Committing also works after a direct readChannel, since that records its position just as a
  // full cycle does. Without it the next read would offer events 1 to 3 to the hook again.
  collector_->CommitBookmarks();
  seen.clear();
  events_->AddNewest(std::string(kPowerShell), {rawEvent("4")});
  EXPECT_EQ(channel(kPowerShell).size(), 1u);
  ASSERT_EQ(seen.size(), 1u) << "events delivered before are not offered again";
  EXPECT_EQ(seen[0].data, "4");
}

}  // namespace
}  // namespace corvane::collector
