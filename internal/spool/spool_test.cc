/*
 * Exercises the spool end to end against a real temporary directory: records go in through Save,
 * the tests inspect file names and bytes on disk, and Load, LatestState, Stats and Done are
 * checked against them. The fixture keeps one directory and one log capture per test, so
 * destroying a Spool and opening another on the same path stands for a restart. Files are planted
 * by hand where a test needs damaged, headerless or leftover input, and a wrapping file system
 * injects disk errors. Several tests arm a fault, call the spool, then heal the fault before
 * looking at the directory.
 */
#include "internal/spool/spool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/random.h"
#include "internal/base/timefmt.h"
#include "internal/platform/fake/faulty_fs.h"
#include "internal/testing/testing.h"

namespace corvane::spool {
namespace {

using namespace std::chrono_literals;

// The records' own time: nothing here depends on it.
constexpr base::Time kRecordTime{std::chrono::seconds(1'767'225'600)};

// An empty message becomes "registre <i>", which lets the order tests read a record's position
// back from its text after a round trip through the disk.
model::Log record(int i, std::string message = "") {
  model::Log log = model::New(kRecordTime,
                              "agent",
                              "agent_version",
                              "system",
                              "info",
                              message.empty() ? "registre " + std::to_string(i) : message);
  log.AgentID = "CRV-test";
  return log;
}

// Numbered from 0, so the last of 1201 records says "registre 1200".
std::vector<model::Log> records(int n) {
  std::vector<model::Log> out;
  for (int i = 0; i < n; i++) {
    out.push_back(record(i));
  }
  return out;
}

// Directory iteration has no defined order, so the names are sorted; for spool files with stamps
// of equal width, sorted order is also creation order, and front() is the oldest.
std::vector<std::string> names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Moves the modification time into the past and leaves the name alone. The stamp in the name stays
// fresh, so a test that uses this shows which of the two the spool takes a file's age from.
void setAge(const std::filesystem::path& p, std::chrono::seconds age) {
  auto when = std::filesystem::file_time_type::clock::now() - age;
  std::filesystem::last_write_time(p, when);
}

class SpoolTest : public ::testing::Test {
 protected:
  // Fills in the default directory when the caller gives none, and the real file system when fs is
  // null. It can be called repeatedly in a test to reopen the same directory. A failed open is
  // recorded with EXPECT because ASSERT cannot be used in a function that returns a value; the
  // result is then null.
  std::unique_ptr<Spool> open(Options o = {}, platform::FileSystem* fs = nullptr) {
    if (o.Dir.empty()) {
      o.Dir = dir_ / "spool";
    }
    auto s =
        Spool::New(o, logs_.logger(), fs ? *fs : platform::RealFileSystem(), base::SystemClock());
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::filesystem::path spoolDir() const { return dir_ / "spool"; }

  testing::TempDir dir_;
  testing::LogCapture logs_;
};

TEST_F(SpoolTest, NewAppliesDefaultsAndCreatesOwnerOnlyDirectory) {
  auto s = open();
  EXPECT_EQ(s->options().MaxBytes, 256LL * 1024 * 1024);
  EXPECT_EQ(s->options().MaxAge, std::chrono::hours(168));
  EXPECT_EQ(s->options().MaxLogsPerFile, 500);
  struct stat st {};
  ASSERT_EQ(::stat(spoolDir().c_str(), &st), 0);
  // The mask strips the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto empty = Spool::New({}, logs_.logger(), platform::RealFileSystem(), base::SystemClock());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "directori del spool no indicat");

  // A regular file in the place of a parent directory makes creation fail for any user, root
  // included, which a permission-based setup would not.
  testing::WriteFile(dir_ / "file", "x");
  auto blocked = Spool::New({.Dir = dir_ / "file" / "spool"},
                            logs_.logger(),
                            platform::RealFileSystem(),
                            base::SystemClock());
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(
      blocked.error().Message().starts_with("creant " + (dir_ / "file" / "spool").string() + ": "))
      << blocked.error().Message();
}

// 1201 records at the default of 500 per file give 500 + 500 + 201, so the last file checks that a
// partly filled chunk is written too.
TEST_F(SpoolTest, SaveSplitsIntoFilesOfAtMost500WithConsecutiveSequence) {
  auto s = open();
  ASSERT_TRUE(s->Save(records(1201)).ok());
  auto files = names(spoolDir());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].ends_with("-0001.jsonl")) << files[0];
  EXPECT_TRUE(files[1].ends_with("-0002.jsonl")) << files[1];
  EXPECT_TRUE(files[2].ends_with("-0003.jsonl")) << files[2];
  // Nanoseconds since the epoch have had 19 digits since 2001. The equal width is what makes
  // comparing names as text agree with comparing times; a shorter stamp would sort in the wrong
  // place.
  EXPECT_EQ(files[0].find('-'), 19u) << "19-digit nanosecond stamp";

  auto batches = s->Load(5);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].Logs.size(), 500u);
  EXPECT_EQ(batches[1].Logs.size(), 500u);
  EXPECT_EQ(batches[2].Logs.size(), 201u);
  EXPECT_EQ(batches[0].Logs[0].Message, "registre 0");
  // The third file starts at record 1000, so its index 200 is record 1200, the last one saved.
  EXPECT_EQ(batches[2].Logs[200].Message, "registre 1200");
  EXPECT_EQ(batches[0].File, (spoolDir() / files[0]).string());
}

TEST_F(SpoolTest, FileContentIsAHeaderThenJsonLinesWithHtmlEscapes) {
  auto s = open();
  model::Log log = record(0, "a <b> & c");
  ASSERT_TRUE(s->Save(std::vector<model::Log>{log}).ok());
  auto files = names(spoolDir());
  ASSERT_EQ(files.size(), 1u);
  std::string content = testing::ReadFile(spoolDir() / files[0]);
  size_t nl = content.find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto header = nlohmann::json::parse(content.substr(0, nl));
  ASSERT_TRUE(header["spool_batch"]["batch_id"].is_string());
  // A UUID in its usual text form is 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(header["spool_batch"]["batch_id"].get<std::string>().size(), 36u);
  EXPECT_FALSE(header["spool_batch"].contains("state"));
  // The whole rest of the file is compared, which also proves there is exactly one newline after
  // the record and nothing behind it.
  EXPECT_EQ(content.substr(nl + 1), model::ToJSON(log, true) + "\n");
  EXPECT_NE(content.find("a \\u003cb\\u003e \\u0026 c"), std::string::npos) << content;
  auto back = s->Load(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Logs[0].Message, "a <b> & c");
  EXPECT_EQ(back[0].Logs[0].Timestamp, log.Timestamp);
  EXPECT_EQ(back[0].BatchID, header["spool_batch"]["batch_id"]);
}

// A spool line decodes into a record and encodes back to the same bytes, raw data included, so
// a record that waited in the spool is sent exactly as it was saved.
TEST_F(SpoolTest, LinesDecodeAndEncodeToTheSameBytes) {
  auto s = open();
  model::Log log = record(0, "línia <amb> & marques");
  // The raw data mixes what an encoder could change on the way: backslashes, a slash, a
  // one-element array, a number, a null, escaped characters inside a nested object, and keys given
  // out of alphabetical order.
  model::EnsureRawData(log) = {{"image", "C:\\Temp\\a b.exe"},
                               {"channel", "Microsoft-Windows-Sysmon/Operational"},
                               {"ancestry", {"C:\\x.exe"}},
                               {"count", 3},
                               {"nested", {{"b", "<&>"}, {"a", nullptr}}}};
  ASSERT_TRUE(s->Save(std::vector<model::Log>{log}).ok());
  auto files = names(spoolDir());
  ASSERT_EQ(files.size(), 1u);
  std::string content = testing::ReadFile(spoolDir() / files[0]);
  std::string line = content.substr(content.find('\n') + 1);
  ASSERT_TRUE(line.ends_with('\n'));
  // The newline ends the line on disk but is not part of the record's encoding, so it comes off
  // before decoding and comparing.
  line.pop_back();
  auto back = model::FromJSON(line);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // The comparison is with the bytes read from disk, not with the record in memory, so a field
  // lost in decoding shows up as a difference.
  EXPECT_EQ(model::ToJSON(*back, true), line);
}

// Every attempt to deliver a file carries the same batch id, also after a restart, so a gateway
// that stored it and answered too late recognises the resend; no two files share an id.
TEST_F(SpoolTest, EachFileKeepsOneBatchIdAcrossLoadsAndRestarts) {
  // Six records at two per file give three files, enough to tell an id per file from an id per
  // Save.
  auto s = open({.Dir = spoolDir(), .MaxLogsPerFile = 2});
  ASSERT_TRUE(s->Save(records(6)).ok());
  auto first = s->Load(10);
  ASSERT_EQ(first.size(), 3u);
  std::set<std::string> ids;
  for (const Batch& b : first) {
    ids.insert(b.BatchID);
  }
  EXPECT_EQ(ids.size(), 3u);
  auto again = s->Load(10);
  // The first instance is gone before the second opens, so the ids seen afterwards can come from
  // nothing but the files.
  s.reset();
  auto restarted = open({.Dir = spoolDir(), .MaxLogsPerFile = 2})->Load(10);
  ASSERT_EQ(again.size(), 3u);
  ASSERT_EQ(restarted.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(again[i].BatchID, first[i].BatchID);
    EXPECT_EQ(restarted[i].BatchID, first[i].BatchID);
  }
}

// Files written without a header keep being read; their id comes from their name and content, the
// same at every attempt and after a restart, and differs between files.
TEST_F(SpoolTest, FilesWithoutHeaderGetAStableIdOfTheirOwn) {
  // The first two files have identical content and differ by name; the third has another name and
  // the line twice. An id derived from content alone would make the first two collide.
  std::string line = model::ToJSON(record(1), true) + "\n";
  testing::WriteFile(spoolDir() / "1000000000000000001-0001.jsonl", line);
  testing::WriteFile(spoolDir() / "1000000000000000002-0001.jsonl", line);
  testing::WriteFile(spoolDir() / "1000000000000000003-0001.jsonl", line + line);
  auto s = open();
  auto first = s->Load(5);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2].Logs.size(), 2u);
  std::set<std::string> ids;
  for (const Batch& b : first) {
    ASSERT_EQ(b.BatchID.size(), 36u) << b.BatchID;
    // Index 14 is the first character of the third group (8 digits, hyphen, 4 digits, hyphen),
    // where a UUID holds its version. The derived id keeps the shape of a version 4 UUID.
    EXPECT_EQ(b.BatchID[14], '4') << b.BatchID;
    ids.insert(b.BatchID);
  }
  EXPECT_EQ(ids.size(), 3u);
  s.reset();
  auto again = open()->Load(5);
  ASSERT_EQ(again.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(again[i].BatchID, first[i].BatchID);
  }
}

// A header whose batch id is not a well-formed UUID (a damaged or edited file) gets a stable id of
// its own like a file without one; its records and its collection state are kept.
TEST_F(SpoolTest, MalformedBatchIdInTheHeaderIsReplaced) {
  // Four ways to be malformed: a 'U' that is not a hex digit in an otherwise plausible id, an
  // empty id, one that is too short, and one of 5000 characters. The quotes are part of each value
  // because it is pasted into the JSON text as is.
  const std::string bad_ids[] = {R"("5f0c6f8e-3b59-4c1e-9a57-2f8d9b7f4e2U1")",
                                 R"("")",
                                 R"("x")",
                                 "\"" + std::string(5000, 'a') + "\""};
  int n = 0;
  for (const std::string& id : bad_ids) {
    // The trace is cut at 60 characters so the 5000-character case does not flood a failure
    // message.
    SCOPED_TRACE(id.substr(0, 60));
    // The two-digit counter keeps the stamp at 19 digits for each case.
    const std::string name = fmt::format("10000000000000000{:02}-0001.jsonl", ++n);
    testing::WriteFile(spoolDir() / name,
                       R"({"spool_batch":{"batch_id":)" + id + R"(,"state":{"seq":)" +
                           std::to_string(n) + "}}}\n" + model::ToJSON(record(n), true) + "\n");
    auto s = open();
    auto batches = s->Load(1);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(base::IsUUIDText(batches[0].BatchID)) << batches[0].BatchID;
    EXPECT_EQ(batches[0].Logs.size(), 1u);
    // The sequence number differs per case, so a state left over from another file would be
    // noticed. Load has not removed the file, which is why its state can still be read here.
    EXPECT_EQ(s->LatestState(), nlohmann::json({{"seq", n}}));
    s.reset();
    // The replacement id must not be random: a new instance reading the same file has to arrive at
    // the same one, or a resend would look like a new batch.
    EXPECT_EQ(open()->Load(1).at(0).BatchID, batches[0].BatchID) << "stable across restarts";
    // Without this the next case's Load(1) would return this older file again.
    std::filesystem::remove(spoolDir() / name);
  }
}

// The caller's state is written with the records: each file of a save carries the state for what
// it and the files before it hold, and LatestState gives the newest.
TEST_F(SpoolTest, StateTravelsInTheHeaderOfEachFile) {
  auto s = open({.Dir = spoolDir(), .MaxLogsPerFile = 500});
  // With no files there is no state, which is told apart from a state that is an empty JSON value.
  EXPECT_FALSE(s->LatestState().has_value());
  std::vector<std::string> written;
  ASSERT_TRUE(s->Save(records(1201),
                      {.State = [](size_t end) -> std::optional<nlohmann::json> {
                         return nlohmann::json{{"end", end}};
                       },
                       .Written = &written})
                  .ok());
  ASSERT_EQ(written.size(), 3u);
  // The callback receives a running total over the whole Save, not the size of the file at hand:
  // 500, then 500 + 500, then 1000 + 201.
  const size_t want[] = {500, 1000, 1201};
  for (size_t i = 0; i < 3; i++) {
    std::string content = testing::ReadFile(written[i]);
    auto header = nlohmann::json::parse(content.substr(0, content.find('\n')));
    EXPECT_EQ(header["spool_batch"]["state"]["end"], want[i]);
  }
  EXPECT_EQ(s->LatestState(), (nlohmann::json{{"end", 1201}}));
  // A crash that left only the first file: the state matches what is on disk.
  std::filesystem::remove(written[1]);
  // Both later files go, leaving the header that says 500 next to exactly 500 records.
  std::filesystem::remove(written[2]);
  EXPECT_EQ(s->LatestState(), (nlohmann::json{{"end", 500}}));
  // A later save without state does not hide it.
  ASSERT_TRUE(s->Save(records(1)).ok());
  // The newest file now has a header with an id but no state, so the search has to pass over it
  // and go on to the older one.
  EXPECT_EQ(s->LatestState(), (nlohmann::json{{"end", 500}}));
}

// However large the records, a file stays within what one call to the gateway carries.
TEST_F(SpoolTest, FilesAreSplitBySizeToo) {
  // Twenty messages of 900 KiB come to 18,432,000 bytes, more than the 16,777,216 one file may
  // hold, while the count of 20 is far below the limit per file; the size alone forces the second
  // file. Each line stays under kMaxLineBytes, otherwise Load would drop it.
  auto s = open({.Dir = spoolDir(), .MaxBytes = 1LL << 30});
  std::vector<model::Log> big;
  for (int i = 0; i < 20; i++) {
    big.push_back(record(i, std::string(900 * 1024, static_cast<char>('a' + i))));
  }
  std::vector<std::string> written;
  ASSERT_TRUE(s->Save(big, {.Written = &written}).ok());
  ASSERT_EQ(written.size(), 2u);
  for (const auto& f : written) {
    // kMaxFileBytes bounds the records, and the header line comes on top; the 200 bytes leave room
    // for it.
    EXPECT_LE(std::filesystem::file_size(f), kMaxFileBytes + 200);
  }
  auto batches = s->Load(5);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].Logs.size() + batches[1].Logs.size(), 20u);
  // Each message repeats its own letter, so the last record of the second file starting with the
  // twentieth letter shows that the split kept the order.
  EXPECT_EQ(batches[1].Logs.back().Message[0], 'a' + 19);
}

// One record per file makes seven files, more than one Load(5) returns, so the test can tell that
// acknowledged files go away and the remaining two move up.
TEST_F(SpoolTest, LoadReturnsOldestFirstAndDoneRemoves) {
  auto s = open({.Dir = spoolDir(), .MaxLogsPerFile = 1});
  ASSERT_TRUE(s->Save(records(7)).ok());
  auto first = s->Load(5);
  ASSERT_EQ(first.size(), 5u);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(first[static_cast<size_t>(i)].Logs[0].Message, "registre " + std::to_string(i));
  }
  EXPECT_EQ(s->Load(5).size(), 5u) << "loaded but not acknowledged batches come back";
  for (const Batch& b : first) {
    s->Done(b.File);
  }
  auto rest = s->Load(5);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].Logs[0].Message, "registre 5");
  EXPECT_EQ(rest[1].Logs[0].Message, "registre 6");

  s->Done(rest[0].File);
  s->Done(rest[0].File);  // already gone: nothing to say
  EXPECT_EQ(logs_.Count({"no s'ha pogut esborrar"}), 0u);
}

// A damaged line costs that line only: the rest of its file is delivered, and every line or
// file dropped is counted in a warning.
TEST_F(SpoolTest, DamagedLinesCostOnlyThemselves) {
  // The deep line is balanced JSON of about 200,000 bytes, well below the line length limit, so it
  // is the nesting and not the size or the syntax that gets it dropped.
  std::string good = model::ToJSON(record(1), true) + "\n";
  std::string deep = R"({"message":"m","raw_data":{"x":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}}\n";
  struct Case {
    std::string name;
    std::string content;
    size_t kept;     // records delivered; 0: the file is dropped
    size_t dropped;  // lines counted in the warning
  };
  // The counts show some finer rules. A blank line counts neither as kept nor as dropped, so the
  // garbage case has two dropped lines out of five. A header that does not parse counts as one
  // dropped line and the records behind it survive. An empty file is discarded with a count of
  // zero.
  const Case cases[] = {
      {"a line of 2 MiB among good ones",
       good + std::string(2 * 1024 * 1024, 'x') + "\n" + good,
       2,
       1},
      {"an unterminated long last line", good + std::string(2 * 1024 * 1024, 'x'), 1, 1},
      {"garbage and a wrong type", "not json\n" + good + "{\"message\":5}\n\n" + good, 2, 2},
      {"nesting 100000 deep", deep + good, 1, 1},
      {"a half-written last line", good + good.substr(0, 20), 1, 1},
      {"a broken header", std::string(R"({"spool_batch":{"batch_id":)") + "\n" + good, 1, 1},
      {"only bad lines", "not json\n{\"message\":5}\n", 0, 2},
      {"empty", "", 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty log and an empty directory, since the checks expect exactly
    // one matching warning and at most one batch.
    logs_.Clear();
    std::filesystem::remove_all(spoolDir());
    std::string name = "100000000000000000" + std::to_string(n++) + "-0001.jsonl";
    testing::WriteFile(spoolDir() / name, c.content);
    auto s = open();
    auto batches = s->Load(5);
    // With nothing left to deliver, Load itself deletes the file and logs a different message;
    // keeping it would make the spool go through the same useless file at each cycle.
    if (c.kept == 0) {
      EXPECT_TRUE(batches.empty());
      EXPECT_FALSE(std::filesystem::exists(spoolDir() / name));
      EXPECT_EQ(logs_.Count({"level=WARN",
                             "msg=\"tanda del spool sense cap registre llegible; es descarta\"",
                             "file=" + name,
                             "descartades=" + std::to_string(c.dropped)}),
                1u)
          << logs_.All();
      continue;
    }
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].Logs.size(), c.kept);
    EXPECT_EQ(logs_.Count({"level=WARN",
                           "msg=\"línies del spool descartades\"",
                           "file=" + name,
                           "descartades=" + std::to_string(c.dropped),
                           "conservades=" + std::to_string(c.kept)}),
              1u)
        << logs_.All();
  }
}

// Something that cannot be read as a file (here a FIFO nobody writes to) is dropped with a
// warning at once; the spool never waits on it.
TEST_F(SpoolTest, UnreadableFilesAreDroppedWithWarning) {
  auto s = open();
  std::filesystem::path fifo = spoolDir() / "1000000000000000001-0001.jsonl";
  // Opening a FIFO for reading normally blocks until a writer appears, so a spool that opened it
  // without care would hang the test here. Its stamp is older than that of the saved file, so Load
  // meets it first and must still go on to return the good batch.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(s->Save(records(1)).ok());
  auto batches = s->Load(5);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_NE(batches[0].File, fifo.string());
  EXPECT_EQ(logs_.Count({"level=WARN",
                         "msg=\"tanda del spool il·legible; es descarta\"",
                         "file=1000000000000000001-0001.jsonl",
                         "no és un fitxer normal"}),
            1u)
      << logs_.All();
  EXPECT_FALSE(std::filesystem::exists(fifo));
}

// Temporary files are writes a crash cut short: deleted at start, with a count; anything else in
// the directory is reported and left alone. Once running, a temporary file is never read.
TEST_F(SpoolTest, LeftoversAreCleanedOrReportedAtStart) {
  testing::WriteFile(spoolDir() / "1000000000000000001-0001.jsonl.tmp", "half a reco");
  testing::WriteFile(spoolDir() / "1000000000000000002-0001.jsonl.tmp", "");
  testing::WriteFile(spoolDir() / "notes.txt", "mine");
  // A directory counts as a foreign entry just as a file does, which gives the two entries in the
  // warning.
  std::filesystem::create_directories(spoolDir() / "old");
  auto s = open();
  // Both temporary files are gone, the empty one as well as the half-written one, while the
  // foreign entries remain.
  EXPECT_EQ(names(spoolDir()), (std::vector<std::string>{"notes.txt", "old"}));
  EXPECT_EQ(
      logs_.Count(
          {"level=WARN", "msg=\"fitxers temporals del spool esborrats en arrencar\"", "fitxers=2"}),
      1u)
      << logs_.All();
  EXPECT_EQ(logs_.Count({"level=WARN",
                         "msg=\"entrades alienes al directori del spool; no es toquen\"",
                         "entrades=2",
                         "noms=\"notes.txt, old\""}),
            1u)
      << logs_.All();

  // This temporary file appears after New has done its cleaning, as a write in progress would.
  // Load, Stats and Save must all pass over it, and Save's limit check must not delete it.
  testing::WriteFile(spoolDir() / "1000000000000000003-0001.jsonl.tmp", "half a reco");
  EXPECT_TRUE(s->Load(5).empty());
  EXPECT_EQ(s->Stats()["files"], 0);
  ASSERT_TRUE(s->Save(records(1)).ok());
  EXPECT_TRUE(std::filesystem::exists(spoolDir() / "1000000000000000003-0001.jsonl.tmp"));
  EXPECT_EQ(s->Stats()["files"], 1);
}

// The limit check runs after the whole Save has been written, so all ten files exist before the
// oldest are deleted until the total fits.
TEST_F(SpoolTest, SizeLimitDropsOldestFilesWithWarning) {
  auto s = open({.Dir = spoolDir(), .MaxBytes = 1000, .MaxLogsPerFile = 2});
  // Each record is roughly 200 bytes: one Save of 20 gives 10 files, far beyond 1000 bytes.
  ASSERT_TRUE(s->Save(records(20)).ok());
  auto files = names(spoolDir());
  int64_t total = 0;
  for (const auto& f : files) {
    total += static_cast<int64_t>(std::filesystem::file_size(spoolDir() / f));
  }
  EXPECT_LE(total, 1000);
  EXPECT_FALSE(files.empty());
  // The sequence is padded to four digits; "-0010" is the tenth and last file of the Save.
  EXPECT_TRUE(files.back().ends_with("-0010.jsonl")) << "the newest files survive";
  // One warning per file removed, hence ten minus the survivors. The limit of 1000 bytes is less
  // than one megabyte and shows as 0.
  EXPECT_EQ(logs_.Count({"msg=\"tanda del spool descartada per límit de mida\"", "limit_mb=0"}),
            10 - files.size());
}

// The size limit has no exception for the newest file: three records share one file, it exceeds
// 100 bytes and goes at once. Save still reports success, so a caller cannot conclude from it that
// the records are on disk.
TEST_F(SpoolTest, SinglePieceLargerThanLimitIsDroppedRightAway) {
  auto s = open({.Dir = spoolDir(), .MaxBytes = 100});
  ASSERT_TRUE(s->Save(records(3)).ok());
  EXPECT_TRUE(names(spoolDir()).empty());
  EXPECT_EQ(logs_.Count({"tanda del spool descartada per límit de mida"}), 1u);
}

TEST_F(SpoolTest, AgeLimitAppliesOnlyWhenSaving) {
  auto s = open();
  ASSERT_TRUE(s->Save(records(1)).ok());
  auto old_name = names(spoolDir())[0];
  // 7 * 24 + 3 = 171 hours, three past the default limit of 168, and the same 171h that the
  // warning must show. Since the name still carries a fresh stamp, the age has to come from the
  // modification time.
  setAge(spoolDir() / old_name, std::chrono::hours(24 * 7 + 3));

  EXPECT_EQ(s->Load(5).size(), 1u) << "Load never drops for age";
  EXPECT_EQ(s->Stats()["files"], 1) << "Stats never drops for age";

  // Writing a new file is what triggers the age check; it removes the old file and leaves the one
  // just written.
  ASSERT_TRUE(s->Save(records(1)).ok());
  auto files = names(spoolDir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0], old_name);
  EXPECT_EQ(logs_.Count({"msg=\"tanda del spool descartada per antiguitat\"",
                         "file=" + old_name,
                         "antiguitat=171h0m0s"}),
            1u)
      << logs_.All();
}

TEST_F(SpoolTest, StatsReportFilesBytesAndOldest) {
  auto s = open({.Dir = spoolDir(), .MaxLogsPerFile = 1});
  auto empty = s->Stats();
  EXPECT_EQ(empty["files"], 0);
  EXPECT_EQ(empty["bytes"], 0);
  EXPECT_FALSE(empty.contains("oldest"));

  ASSERT_TRUE(s->Save(records(2)).ok());
  auto files = names(spoolDir());
  // The file that is newer by name is made the older one by modification time. Taking "oldest"
  // from the first name would give a time within the last hour and fail the check below.
  setAge(spoolDir() / files[1], std::chrono::hours(2));
  auto st = s->Stats();
  EXPECT_EQ(st["files"], 2);
  EXPECT_EQ(st["bytes"],
            std::filesystem::file_size(spoolDir() / files[0]) +
                std::filesystem::file_size(spoolDir() / files[1]));
  auto oldest = base::ParseRFC3339(st["oldest"].get<std::string>());
  ASSERT_TRUE(oldest.ok());
  EXPECT_LT(*oldest, base::Now() - std::chrono::hours(1));
}

TEST_F(SpoolTest, WriteFailuresLeaveNoPartialOrTemporaryFile) {
  platform::fake::FaultyFileSystem fs(platform::RealFileSystem());
  auto s = open({.Dir = spoolDir(), .MaxLogsPerFile = 2}, &fs);
  ASSERT_TRUE(s->Save(records(2)).ok());
  auto before = names(spoolDir());

  struct Case {
    const char* what;
    std::function<void()> arm;
  };
  // Each fault hits another step of a write: the data, any change to the directory, the sync, and
  // the final rename. The 300 bytes run out inside the first file; if that file were completed it
  // would stay, and the listing would differ.
  const Case cases[] = {
      {"disk full mid-file", [&] { fs.FailWritesAfter(300); }},
      {"read-only directory", [&] { fs.FailMutations(EROFS); }},
      {"fsync failure", [&] { fs.FailSync(EIO); }},
      {"rename failure", [&] { fs.FailRename(EXDEV); }},
  };
  for (const Case& c : cases) {
    c.arm();
    base::Error err = s->Save(records(5));
    // Healing comes before the checks, so a fault cannot leak into the next case.
    fs.Heal();
    EXPECT_FALSE(err.ok()) << c.what;
    EXPECT_EQ(names(spoolDir()), before) << c.what << ": nothing partial, nothing temporary";
  }
  ASSERT_TRUE(s->Save(records(1)).ok()) << "the spool works again once the disk does";
  // One batch from before the faults and one from after them; the four failed saves added nothing.
  EXPECT_EQ(s->Load(10).size(), 2u);
}

TEST_F(SpoolTest, FailureAfterSomeFilesKeepsWhatWasWritten) {
  platform::fake::FaultyFileSystem fs(platform::RealFileSystem());
  auto s = open({.Dir = spoolDir(), .MaxLogsPerFile = 2}, &fs);
  std::string one = model::ToJSON(record(0), true) + "\n";
  // The size of a header without state, plus its newline. The placeholder id is as long as any
  // real one, so the figure is exact.
  const size_t header =
      std::string(R"({"spool_batch":{"batch_id":"00000000-0000-4000-8000-000000000000"}})").size() +
      1;
  // The budget covers the header and two records of the first file plus 10 bytes, so the disk
  // fills up within the header of the second. Save stops there with an error, and the first file
  // remains deliverable.
  fs.FailWritesAfter(static_cast<int64_t>(header + one.size() * 2 + 10));  // the first file only
  EXPECT_FALSE(s->Save(records(6)).ok());
  fs.Heal();
  auto batches = s->Load(10);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].Logs.size(), 2u);
}

TEST_F(SpoolTest, UnlistableDirectoryGivesEmptyAnswers) {
  platform::fake::FaultyFileSystem fs(platform::RealFileSystem());
  auto s = open({}, &fs);
  ASSERT_TRUE(s->Save(records(1)).ok());
  fs.FailListing(EACCES);
  EXPECT_TRUE(s->Load(5).empty());
  auto st = s->Stats();
  // The answer has the shape of an empty spool, without "oldest", although a file is there; an
  // unreadable directory cannot be told from an empty one by Stats alone.
  EXPECT_EQ(st, (nlohmann::json{{"files", 0}, {"bytes", 0}}));
  // The limit check lists the directory after the records are written, so an error from Save does
  // not prove that nothing was stored.
  EXPECT_FALSE(s->Save(records(1)).ok()) << "the listing error of the limit check is returned";
}

}  // namespace
}  // namespace corvane::spool
