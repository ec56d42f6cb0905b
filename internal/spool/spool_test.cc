#include "internal/spool/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/platform/fake/faulty_fs.h"
#include "internal/testing/testing.h"

namespace corvane::spool {
namespace {

using namespace std::chrono_literals;

model::Log record(int i, std::string message = "") {
  model::Log log = model::New("agent",
                              "agent_version",
                              "system",
                              "info",
                              message.empty() ? "registre " + std::to_string(i) : message);
  log.AgentID = "CRV-test";
  return log;
}

std::vector<model::Log> records(int n) {
  std::vector<model::Log> out;
  for (int i = 0; i < n; i++) {
    out.push_back(record(i));
  }
  return out;
}

std::vector<std::string> names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void setAge(const std::filesystem::path& p, std::chrono::seconds age) {
  auto when = std::filesystem::file_time_type::clock::now() - age;
  std::filesystem::last_write_time(p, when);
}

class SpoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Spool> open(Options o = {}, platform::FileSystem* fs = nullptr) {
    if (o.Dir.empty()) {
      o.Dir = dir_ / "spool";
    }
    auto s = Spool::New(o, logs_.logger(), fs ? *fs : platform::RealFileSystem());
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
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto empty = Spool::New({}, logs_.logger());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "directori del spool no indicat");

  testing::WriteFile(dir_ / "file", "x");
  auto blocked = Spool::New({.Dir = dir_ / "file" / "spool"}, logs_.logger());
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(
      blocked.error().Message().starts_with("creant " + (dir_ / "file" / "spool").string() + ": "))
      << blocked.error().Message();
}

TEST_F(SpoolTest, SaveSplitsIntoFilesOfAtMost500WithConsecutiveSequence) {
  auto s = open();
  ASSERT_TRUE(s->Save(records(1201)).ok());
  auto files = names(spoolDir());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].ends_with("-0001.jsonl")) << files[0];
  EXPECT_TRUE(files[1].ends_with("-0002.jsonl")) << files[1];
  EXPECT_TRUE(files[2].ends_with("-0003.jsonl")) << files[2];
  EXPECT_EQ(files[0].find('-'), 19u) << "19-digit nanosecond stamp";

  auto batches = s->Load(5);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].Logs.size(), 500u);
  EXPECT_EQ(batches[1].Logs.size(), 500u);
  EXPECT_EQ(batches[2].Logs.size(), 201u);
  EXPECT_EQ(batches[0].Logs[0].Message, "registre 0");
  EXPECT_EQ(batches[2].Logs[200].Message, "registre 1200");
  EXPECT_EQ(batches[0].File, (spoolDir() / files[0]).string());
}

TEST_F(SpoolTest, FileContentIsJsonLinesWithHtmlEscapes) {
  auto s = open();
  model::Log log = record(0, "a <b> & c");
  ASSERT_TRUE(s->Save(std::vector<model::Log>{log}).ok());
  auto files = names(spoolDir());
  ASSERT_EQ(files.size(), 1u);
  std::string content = testing::ReadFile(spoolDir() / files[0]);
  EXPECT_EQ(content, model::ToJSON(log, true) + "\n");
  EXPECT_NE(content.find("a \\u003cb\\u003e \\u0026 c"), std::string::npos) << content;
  auto back = s->Load(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Logs[0].Message, "a <b> & c");
  EXPECT_EQ(back[0].Logs[0].Timestamp, log.Timestamp);
}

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

TEST_F(SpoolTest, UnreadableAndEmptyFilesAreDropped) {
  auto s = open();
  std::string good = model::ToJSON(record(1), true) + "\n";
  std::string huge(2 * 1024 * 1024, 'x');
  testing::WriteFile(spoolDir() / "1000000000000000001-0001.jsonl", good + huge + "\n" + good);
  testing::WriteFile(spoolDir() / "1000000000000000002-0001.jsonl",
                     "not json\n{\"message\":5}\n\n");
  testing::WriteFile(spoolDir() / "1000000000000000003-0001.jsonl", "\n" + good + "garbage\n");
  testing::WriteFile(spoolDir() / "1000000000000000004-0001.jsonl", "");

  auto batches = s->Load(5);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].File.ends_with("1000000000000000003-0001.jsonl"));
  ASSERT_EQ(batches[0].Logs.size(), 1u) << "bad lines are skipped, good ones kept";

  EXPECT_EQ(logs_.Count({"level=WARN",
                         "msg=\"tanda del spool il·legible; es descarta\"",
                         "file=1000000000000000001-0001.jsonl"}),
            1u)
      << logs_.All();
  EXPECT_EQ(logs_.Count({"il·legible"}), 1u) << "the all-invalid and empty files go silently";
  EXPECT_EQ(names(spoolDir()), std::vector<std::string>{"1000000000000000003-0001.jsonl"});
}

TEST_F(SpoolTest, LeftoverTemporaryFilesAreIgnored) {
  auto s = open();
  testing::WriteFile(spoolDir() / "1000000000000000001-0001.jsonl.tmp", "half a reco");
  EXPECT_TRUE(s->Load(5).empty());
  EXPECT_EQ(s->Stats()["files"], 0);
  ASSERT_TRUE(s->Save(records(1)).ok());
  EXPECT_TRUE(std::filesystem::exists(spoolDir() / "1000000000000000001-0001.jsonl.tmp"));
  EXPECT_EQ(s->Stats()["files"], 1);
}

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
  EXPECT_TRUE(files.back().ends_with("-0010.jsonl")) << "the newest files survive";
  EXPECT_EQ(logs_.Count({"msg=\"tanda del spool descartada per límit de mida\"", "limit_mb=0"}),
            10 - files.size());
}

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
  setAge(spoolDir() / old_name, std::chrono::hours(24 * 7 + 3));

  EXPECT_EQ(s->Load(5).size(), 1u) << "Load never drops for age";
  EXPECT_EQ(s->Stats()["files"], 1) << "Stats never drops for age";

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
  const Case cases[] = {
      {"disk full mid-file", [&] { fs.FailWritesAfter(300); }},
      {"read-only directory", [&] { fs.FailMutations(EROFS); }},
      {"fsync failure", [&] { fs.FailSync(EIO); }},
      {"rename failure", [&] { fs.FailRename(EXDEV); }},
  };
  for (const Case& c : cases) {
    c.arm();
    base::Error err = s->Save(records(5));
    fs.Heal();
    EXPECT_FALSE(err.ok()) << c.what;
    EXPECT_EQ(names(spoolDir()), before) << c.what << ": nothing partial, nothing temporary";
  }
  ASSERT_TRUE(s->Save(records(1)).ok()) << "the spool works again once the disk does";
  EXPECT_EQ(s->Load(10).size(), 2u);
}

TEST_F(SpoolTest, FailureAfterSomeFilesKeepsWhatWasWritten) {
  platform::fake::FaultyFileSystem fs(platform::RealFileSystem());
  auto s = open({.Dir = spoolDir(), .MaxLogsPerFile = 2}, &fs);
  std::string one = model::ToJSON(record(0), true) + "\n";
  fs.FailWritesAfter(static_cast<int64_t>(one.size() * 2 + 10));  // room for the first file only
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
  EXPECT_EQ(st, (nlohmann::json{{"files", 0}, {"bytes", 0}}));
  EXPECT_FALSE(s->Save(records(1)).ok()) << "the listing error of the limit check is returned";
}

}  // namespace
}  // namespace corvane::spool
