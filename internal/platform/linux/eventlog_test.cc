/*
 * Checks the event store, which answers Windows-style event queries on Linux from files in a
 * folder: UTF-8 text, UTF-16 text and EVTX. The store tests write sample events with ages counted
 * back from a fixed clock, query a channel by name, and compare the record IDs and their order. A
 * running count of indexed events shows whether a changed file was read again in full or only
 * continued. The splitter that cuts text into event documents is also tested alone, because
 * reading on in a growing file depends on the offset it returns.
 */
#include "internal/platform/eventlog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/timefmt.h"
#include "internal/platform/eventfile.h"
#include "internal/testing/evtx.h"
#include "internal/testing/testing.h"
#include "internal/testing/winevents.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Sample;
using testing::SampleEvent;

// The sample times and the store's clock both start from this instant, so an event written 89 s
// ago is exactly 89000 ms old for timediff, however slowly the test runs.
const base::Time kNow = *base::ParseRFC3339("2026-03-01T09:20:00Z");

// "2026-03-01T09:20:00Z" minus `ago`, with seven fraction digits as Windows writes them.
std::string timeAgo(std::chrono::milliseconds ago) {
  // A whole second can come back without a fraction. It is then put in before the final Z: 60 s
  // ago gives 2026-03-01T09:19:00Z, which becomes 2026-03-01T09:19:00.0000000Z.
  std::string t = base::FormatRFC3339Nano(kNow - ago);
  if (t.find('.') == std::string::npos) {
    t.insert(t.size() - 1, ".0000000");
  }
  return t;
}

std::string ev(Sample s, uint64_t rec, std::chrono::milliseconds ago) {
  return SampleEvent(s, rec, timeAgo(ago));
}

void appendFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << data;
}

// Gives each test its own folder, clock and store. The helpers go through the same Query, Next,
// RenderXML and Close calls that a caller of the store uses, and reduce the result to record IDs,
// so one comparison covers both which events matched and their order.
class EventStoreTest : public ::testing::Test {
 protected:
  // Runs a query to its end; the EventRecordIDs of the rendered events in delivery order.
  base::Result<std::vector<uint64_t>> query(std::string_view channel,
                                            std::string_view q = "*",
                                            uint32_t flags = kEvtQueryChannelPath |
                                                             kEvtQueryReverseDirection) {
    auto h = store_->Query(channel, q, flags);
    if (!h.ok()) {
      return h.error();
    }
    ScopedEvtHandle rs(*store_, *h);
    std::vector<uint64_t> ids;
    for (;;) {
      // Next appends to the vector it is given, so each round starts with an empty one; otherwise
      // handles already closed would be rendered again.
      std::vector<EvtHandle> batch;
      base::Error err = store_->Next(rs.get(), 16, 2000ms, batch);
      // The end of the results arrives as an error too. Any other error fails the test but still
      // leaves the loop, so a broken store cannot make it spin.
      if (err) {
        EXPECT_TRUE(IsNoMoreItems(err)) << err.Message();
        break;
      }
      for (EvtHandle e : batch) {
        auto xml = store_->RenderXML(e);
        // Closed before the result is looked at, so an event that fails to render does not leave
        // its handle open.
        store_->Close(e);
        EXPECT_TRUE(xml.ok()) << xml.error().Message();
        if (!xml.ok()) {
          continue;
        }
        auto b = xml->find("<EventRecordID>");
        auto end = xml->find("</EventRecordID>");
        // 15 is the length of the opening tag. With the tag at b = 200 and the end tag at 217, the
        // number is the 2 characters from 215 on.
        ids.push_back(std::stoull(xml->substr(b + 15, end - b - 15)));
        EXPECT_TRUE(xml->starts_with("<Event")) << *xml;
      }
    }
    return ids;
  }
  std::vector<uint64_t> ids(std::string_view channel, std::string_view q = "*") {
    auto r = query(channel, q);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // EXPECT_TRUE does not end the function, so a failed query yields an empty list here instead
    // of reading a result that is not there.
    return r.ok() ? *r : std::vector<uint64_t>{};
  }
  // Counts over the store's whole life and does not drop when a file is rewritten, so tests
  // compare it with the sum of all events read so far.
  uint64_t indexed() const { return EventStoreIndexedEvents(*store_); }

  // The order of these members matters: the store is built from the folder and the clock, so it
  // comes after them and is destroyed before them.
  testing::TempDir dir_;
  testing::FakeClock clock_{kNow};
  std::unique_ptr<EventLog> store_ = NewEventStore(dir_.path(), clock_);
};

TEST(ChannelFileStem, SlashIsWrittenAsPercentFour) {
  EXPECT_EQ(ChannelFileStem("Microsoft-Windows-Sysmon/Operational"),
            "Microsoft-Windows-Sysmon%4Operational");
  EXPECT_EQ(ChannelFileStem("Security"), "Security");
  EXPECT_EQ(ChannelFromFileStem("Microsoft-Windows-PowerShell%4Operational"),
            "Microsoft-Windows-PowerShell/Operational");
  // Only the pair %4 turns into a slash. The 1 after it is ordinary text, and a percent sign at
  // the very end, with nothing to pair with, stays as it is.
  EXPECT_EQ(ChannelFromFileStem("a%41%"), "a/1%");
}

// The declaration and the Events wrapper must not count as events, and documents are found whether
// a line break or nothing stands between them.
TEST_F(EventStoreTest, XMLFileNewestFirstWithRecordIDs) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Events>\r\n";
  text += ev(Sample::kSecurity4625, 11, 60s) + "\r\n";
  text += ev(Sample::kSecurity4624Network, 12, 30s);  // no separator at all
  text += ev(Sample::kSecurity4672, 13, 10s) + "\n</Events>\n";
  testing::WriteFile(dir_ / "Security.xml", text);
  EXPECT_EQ(ids("Security"), (std::vector<uint64_t>{13, 12, 11}));
  // Without the reverse flag the same events come oldest first.
  auto forward = query("Security", "*", kEvtQueryChannelPath);
  ASSERT_TRUE(forward.ok());
  EXPECT_EQ(*forward, (std::vector<uint64_t>{11, 12, 13}));
}

TEST_F(EventStoreTest, QuerySubsetIsEvaluatedAgainstTheEventsOwnTime) {
  std::string text;
  text += ev(Sample::kSecurity4625, 1, 200s);                  // outside a 90 s window
  text += ev(Sample::kSecurity4624Network, 2, 89s);            // inside
  text += ev(Sample::kSecurity4672, 3, 5s);                    // inside
  text += ev(Sample::kSecurity4648, 4, 1s);                    // inside, not in the ID filter below
  // Its time cannot be parsed. Such an event is still delivered, after all dated ones in
  // newest-first order, but no timediff condition matches it.
  text += SampleEvent(Sample::kSecurity4625, 5, "yesterday");  // no readable time
  testing::WriteFile(dir_ / "Security.xml", text);
  struct Case {
    std::string q;
    std::vector<uint64_t> want;
  };
  // The window is in milliseconds: record 2 is 89000 old and passes <= 90000, record 1 is 200000
  // old and does not. The other rows cover grouping, an upper-case AND, comparison by record ID,
  // and an operator written with an XML entity, where 6000 keeps the events of 5 s and 1 s.
  const Case cases[] = {
      {"*", {4, 3, 2, 1, 5}},
      {"*[System[TimeCreated[timediff(@SystemTime) <= 90000]]]", {4, 3, 2}},
      {"*[System[(EventID=4624 or EventID=4625 or EventID=4672) and "
       "TimeCreated[timediff(@SystemTime) <= 90000]]]",
       {3, 2}},
      {"*[System[(EventID=4625)]]", {1, 5}},
      {"*[System[EventID=4625 and EventRecordID>1]]", {5}},
      {"*[System[EventID!=4625 AND (Level=0 or Level=4)]]", {4, 3, 2}},
      {"*[System[TimeCreated[timediff(@SystemTime) &lt;= 6000]]]", {4, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids("Security", c.q), c.want) << c.q;
  }
  // Even the youngest event, 1 s old before, is now 101 s old and outside the 90 s window. The
  // files have not changed, so the age has to be worked out per query and not stored with the
  // event.
  clock_.Advance(100s);
  EXPECT_TRUE(ids("Security", cases[1].q).empty()) << "the window follows the clock";
}

TEST_F(EventStoreTest, RejectsQueriesOutsideTheSubsetAndUnknownChannels) {
  testing::WriteFile(dir_ / "Security.xml", ev(Sample::kSecurity4625, 1, 1s));
  // In turn: nothing at all, a path without the star, an unsupported field, a missing value, an
  // open parenthesis and text after the end. The channel exists, so the error can only come from
  // the query.
  for (std::string q : {"",
                        "Event",
                        "*[System[Provider=1]]",
                        "*[System[EventID=]]",
                        "*[System[(EventID=1]]",
                        "*[System[EventID=1]] junk"}) {
    auto h = store_->Query("Security", q, kEvtQueryChannelPath);
    ASSERT_FALSE(h.ok()) << q;
    EXPECT_EQ(h.error().code(), base::Code::kInvalidArgument) << q;
  }
  // Here the query is valid and the channel has no file, which must be told apart from a bad query
  // by its code.
  auto missing = store_->Query("Microsoft-Windows-Sysmon/Operational", "*", kEvtQueryChannelPath);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), base::Code::kNotFound);
  // A channel name becomes a file name under the store's folder. An empty name stands for no file,
  // and the dot names would stand for the folder itself or its parent.
  for (std::string bad : {"", ".", ".."}) {
    EXPECT_FALSE(store_->Query(bad, "*", kEvtQueryChannelPath).ok()) << bad;
  }
  EXPECT_FALSE(store_->Query("Security", "*", kEvtQueryReverseDirection).ok())
      << "only channel queries";
}

TEST_F(EventStoreTest, AppendedEventsArePickedUpAndReadIncrementally) {
  fs::path file = dir_ / "Microsoft-Windows-Sysmon%4Operational.xml";
  testing::WriteFile(file, ev(Sample::kSysmon1, 1, 3s) + ev(Sample::kSysmon10, 2, 2s));
  const std::string channel = "Microsoft-Windows-Sysmon/Operational";
  EXPECT_EQ(ids(channel), (std::vector<uint64_t>{2, 1}));
  // Both documents have been read once. The second query below must answer from the index and
  // leave the count at 2.
  EXPECT_EQ(indexed(), 2u);
  EXPECT_EQ(ids(channel), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(indexed(), 2u) << "an unchanged file is not read again";

  // A forwarder writes half a document, then the rest.
  std::string third = ev(Sample::kSysmon11, 3, 1s);
  appendFile(file, "\n" + third.substr(0, 100));
  // The first 100 bytes hold no end tag, so nothing new is delivered. The store has to come back
  // to the start of this document later, not to the end of the file.
  EXPECT_EQ(ids(channel), (std::vector<uint64_t>{2, 1}));
  appendFile(file, third.substr(100));
  EXPECT_EQ(ids(channel), (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(indexed(), 3u) << "only the appended document was read";

  // Rewritten from scratch (a rotated or replaced file): everything is read again.
  testing::WriteFile(file, ev(Sample::kSysmon8, 9, 1s));
  EXPECT_EQ(ids(channel), (std::vector<uint64_t>{9}));
  // The count goes from 3 to 4 for the one event in the new file, while the three old events are
  // gone from the results.
  EXPECT_EQ(indexed(), 4u);

  fs::remove(file);
  EXPECT_FALSE(query(channel).ok()) << "a channel whose files are gone does not exist";
}

TEST_F(EventStoreTest, EvtxFileRecordIDsComeFromTheEventXML) {
  std::vector<std::string> evs = {ev(Sample::kSecurity4624Service, 501, 40s),
                                  ev(Sample::kSecurity4625, 502, 20s)};
  // The file numbers its records from 7 while the XML inside says 501 and 502, so the expected IDs
  // show which of the two numbers the store uses.
  testing::WriteEvtx(dir_ / "Security.evtx", evs, /*first_identifier=*/7);
  EXPECT_EQ(ids("Security"), (std::vector<uint64_t>{502, 501}));
  EXPECT_EQ(indexed(), 2u);

  // The live log grows: the same records and one more.
  evs.push_back(ev(Sample::kSecurity4672, 503, 1s));
  testing::WriteEvtx(dir_ / "Security.evtx", evs, 7);
  EXPECT_EQ(ids("Security"), (std::vector<uint64_t>{503, 502, 501}));
  EXPECT_EQ(indexed(), 3u) << "records already indexed are not rendered again";

  // A different log under the same name: its first records differ, so it is read in full.
  testing::WriteEvtx(dir_ / "Security.evtx",
                     {ev(Sample::kSecurity4625, 1, 5s),
                      ev(Sample::kSecurity4625, 2, 4s),
                      ev(Sample::kSecurity4625, 3, 3s),
                      ev(Sample::kSecurity4625, 4, 2s)},
                     100);
  // Four new records on top of the three counted before make 7. The old IDs 501 to 503 must no
  // longer appear.
  EXPECT_EQ(ids("Security"), (std::vector<uint64_t>{4, 3, 2, 1}));
  EXPECT_EQ(indexed(), 7u);
}

// One channel is made up of a folder, its subfolders and a file beside it, whatever the extension.
// The results are merged by event time: 5 s, 20 s and 50 s ago give 20, 15, 10.
TEST_F(EventStoreTest, ChannelFolderHoldsFilesOfBothFormats) {
  const std::string channel = "Microsoft-Windows-PowerShell/Operational";
  fs::path folder = dir_ / "Microsoft-Windows-PowerShell%4Operational";
  testing::WriteEvtx(folder / "archive-1.evtx", {ev(Sample::kPowerShell4104, 10, 50s)});
  testing::WriteFile(folder / "forwarded" / "today.log", ev(Sample::kPowerShell4104, 20, 5s));
  testing::WriteFile(dir_ / "Microsoft-Windows-PowerShell%4Operational.xml",
                     ev(Sample::kPowerShell4104, 15, 20s));
  EXPECT_EQ(ids(channel), (std::vector<uint64_t>{20, 15, 10}));
}

// A deleted archive must not stay open (and keep its disk space) for the store's lifetime.
TEST_F(EventStoreTest, DeletedFilesAreForgotten) {
  fs::path archive = dir_ / "System" / "archive-1.evtx";
  testing::WriteEvtx(archive, {ev(Sample::kSystem7031, 10, 50s)});
  testing::WriteFile(dir_ / "System.xml", ev(Sample::kSystem7031, 11, 5s));
  EXPECT_EQ(ids("System"), (std::vector<uint64_t>{11, 10}));

  // Linux shows an open file that has been removed as a link in /proc/self/fd whose target ends in
  // " (deleted)". A link that cannot be read gives an empty path, which matches nothing.
  auto holdsDeleted = [&] {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).string() == archive.string() + " (deleted)") {
        return true;
      }
    }
    return false;
  };
  fs::remove(archive);
  // This query is what makes the store notice the removal, so it has to run before the descriptors
  // are checked.
  EXPECT_EQ(ids("System"), (std::vector<uint64_t>{11}));
  EXPECT_FALSE(holdsDeleted());
}

TEST_F(EventStoreTest, UnreadableEvtxIsSkippedWhenTheChannelHasOtherFiles) {
  // The signature is right but the rest of the header is filler. The explicit length 8 keeps the
  // NUL byte, which a plain C string would lose.
  testing::WriteFile(dir_ / "System.evtx", std::string("ElfFile\0", 8) + std::string(200, 'x'));
  auto alone = query("System");
  ASSERT_FALSE(alone.ok()) << "the channel's only file is unreadable";
  testing::WriteFile(dir_ / "System.xml", ev(Sample::kSystem7031, 3, 1s));
  // The broken file is still there; once another file can be read, it no longer fails the query.
  EXPECT_EQ(ids("System"), (std::vector<uint64_t>{3}));
}

TEST_F(EventStoreTest, UTF16FileWithByteOrderMark) {
  std::string utf8 = ev(Sample::kSysmon1, 42, 1s);
  // The bytes FF FE mark little-endian UTF-16, so the low byte goes first: '<' is written as 3C
  // 00.
  std::string utf16 = "\xFF\xFE";
  for (char c : utf8) {  // the sample is ASCII
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  testing::WriteFile(dir_ / "Application.xml", utf16);
  EXPECT_EQ(ids("Application"), (std::vector<uint64_t>{42}));
}

TEST_F(EventStoreTest, HandlesAreIndependentAndTheEndIsNoMoreItems) {
  testing::WriteFile(dir_ / "Security.xml",
                     ev(Sample::kSecurity4625, 1, 2s) + ev(Sample::kSecurity4625, 2, 1s));
  auto h = store_->Query("Security", "*", kEvtQueryChannelPath | kEvtQueryReverseDirection);
  ASSERT_TRUE(h.ok());
  std::vector<EvtHandle> batch;
  ASSERT_TRUE(store_->Next(*h, 1, 2000ms, batch).ok());
  // Five are asked for and one is left, so a short batch counts as success. It is added behind the
  // first handle, which makes 2 in all; only the next call reports the end.
  ASSERT_TRUE(store_->Next(*h, 5, 2000ms, batch).ok());
  ASSERT_EQ(batch.size(), 2u);
  base::Error end = store_->Next(*h, 5, 2000ms, batch);
  EXPECT_TRUE(IsNoMoreItems(end));
  store_->Close(*h);
  // Event handles outlive their result set.
  EXPECT_TRUE(store_->RenderXML(batch[1]).ok());
  store_->Close(batch[0]);
  store_->Close(batch[1]);
  // Once closed, neither an event handle nor the result set's handle may be used: both calls have
  // to fail.
  EXPECT_FALSE(store_->RenderXML(batch[1]).ok());
  EXPECT_FALSE(store_->Next(*h, 1, 2000ms, batch).ok());
}

TEST(FindEventDocuments, SkipsWrappersAndKeepsIncompleteTails) {
  std::string text =
      "<?xml version='1.0'?><Events><Event><EventData><Data>x</Data></EventData></Event>"
      "garbage<Event/><Event xmlns='a'><System><EventID>1</EventID></System></Event >"
      "<Event><System>";
  std::vector<DocSpan> spans;
  // The text is treated as if it began at offset 100 of a file, and the spans count from there,
  // hence the subtraction below. Events and EventData only share a prefix with Event, and the
  // empty element is not reported. The returned end is where reading resumes, just before the
  // unfinished last event.
  uint64_t end = FindEventDocuments(text, 100, TextEncoding::kUTF8, spans);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(text.substr(spans[0].begin - 100, spans[0].end - spans[0].begin),
            "<Event><EventData><Data>x</Data></EventData></Event>");
  EXPECT_TRUE(
      text.substr(spans[1].begin - 100, spans[1].end - spans[1].begin).ends_with("</Event >"));
  EXPECT_EQ(end, spans[1].end);
}

// An event cut short (its writer died mid-event) must not swallow the complete event after it:
// the split starts again at the next document start.
TEST(FindEventDocuments, UnfinishedEventGivesWayToTheNextOne) {
  const std::string a = "<Event><System><EventID>1</EventID></System></Event>";
  const std::string b = "<Event xmlns='x'><EventData><Data>2</Data></EventData></Event>";
  const std::string cut = "<Event><System><EventID>9</EventID><Sys";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> docs;
    size_t end;  // offset just past the last complete document
  };
  // An unfinished event is given up only when another document start follows it; at the end of the
  // text it may still grow, so the offset stays before it. The 4 stands for two line breaks, and
  // 29 is the length of the text cut inside its end tag. A trailing "<Event" could still become
  // "<Events" or "<EventData", so it does not yet count as a start.
  const Case cases[] = {
      {"cut then complete", cut + b, {b}, cut.size() + b.size()},
      {"cut between two",
       a + "\r\n" + cut + "\r\n" + b,
       {a, b},
       a.size() + cut.size() + b.size() + 4},
      {"two cuts in a row", cut + cut + a, {a}, 2 * cut.size() + a.size()},
      {"cut inside an end tag", "<Event><System></System></Eve" + b, {b}, 29 + b.size()},
      {"cut at the end is still being written", a + cut, {a}, a.size()},
      {"a start not yet told apart at the end", a + cut + "<Event", {a}, a.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same cases run in both encodings because offsets are in bytes. In the case that ends at
    // a.size(), which is 52, the UTF-16 text must end at 104.
    for (TextEncoding enc : {TextEncoding::kUTF8, TextEncoding::kUTF16LE}) {
      std::string bytes = c.text;
      size_t unit = 1;
      if (enc == TextEncoding::kUTF16LE) {
        bytes.clear();
        for (char ch : c.text) {
          bytes.push_back(ch);
          bytes.push_back('\0');
        }
        unit = 2;
      }
      std::vector<DocSpan> spans;
      uint64_t end = FindEventDocuments(bytes, 0, enc, spans);
      std::vector<std::string> docs;
      for (const DocSpan& d : spans) {
        docs.push_back(DecodeText(bytes.substr(d.begin, d.end - d.begin), enc));
      }
      EXPECT_EQ(docs, c.docs);
      EXPECT_EQ(end, c.end * unit);
    }
  }
}

// The store reads the event after a cut one as the file grows, and reads nothing twice.
TEST_F(EventStoreTest, UnfinishedEventInAFileDoesNotHideTheNextOne) {
  fs::path file = dir_ / "Security.xml";
  std::string second = ev(Sample::kSecurity4624Network, 2, 2s);
  testing::WriteFile(file, ev(Sample::kSecurity4625, 1, 3s) + second.substr(0, 120));
  // The second event stops after 120 bytes, so only the first is delivered and the offset stays
  // behind it.
  EXPECT_EQ(ids("Security"), std::vector<uint64_t>{1});
  // The writer of the second event died; another one appends complete events.
  appendFile(file, "\r\n" + ev(Sample::kSecurity4672, 3, 1s));
  EXPECT_EQ(ids("Security"), (std::vector<uint64_t>{3, 1}));
  // Records 1 and 3 were read once each. Record 2 was never complete and is not counted.
  EXPECT_EQ(indexed(), 2u);
}

}  // namespace
}  // namespace corvane::platform
