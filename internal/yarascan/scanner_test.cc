/*
 * Exercises the match helpers, the two fixed-answer scanners and the tree walk without a rule
 * engine. Tables of inputs drive the helper tests, while ScanTreeTest builds real files, links and
 * a pipe in a temporary folder. Its recorder stands in for the scan: it notes each path in
 * visited_ and returns one match, so a test can compare what was visited with what came back.
 * visited_ keeps growing across walks, so a second walk in the same test needs a clear first.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/testing/testing.h"
#include "internal/yarascan/yarascan.h"

namespace corvane::yarascan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Match withMeta(std::map<std::string, std::string> meta) {
  Match m;
  m.Rule = "r";
  m.Meta = std::move(meta);
  return m;
}

TEST(MatchTest, Severity) {
  struct Case {
    std::optional<std::string> meta;
    std::string_view want;
  };
  const Case cases[] = {
      {"low", "low"},
      {"medium", "medium"},
      {"critical", "critical"},
      {"high", "high"},
      {"Critical", "high"},  // compared exactly
      {"info", "high"},
      {"", "high"},
      {std::nullopt, "high"},
  };
  for (const auto& c : cases) {
    // An absent key and a key with an empty value are separate cases: nullopt builds an empty map,
    // "" stores the key. Both must end in "high".
    Match m = c.meta ? withMeta({{"severity", *c.meta}}) : withMeta({});
    EXPECT_EQ(m.Severity(), c.want) << c.meta.value_or("<absent>");
  }
}

TEST(MatchTest, MemoryCapable) {
  struct Case {
    std::optional<std::string> scope;
    bool want;
  };
  const Case cases[] = {
      {"memory", true},
      {"any", true},
      {"Memory", false},
      {"file", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Match m = c.scope ? withMeta({{"scope", *c.scope}}) : withMeta({});
    EXPECT_EQ(m.MemoryCapable(), c.want) << c.scope.value_or("<absent>");
  }
}

TEST(MatchTest, JSONLeavesOutEmptyFields) {
  Match bare;
  bare.Rule = "EICAR";
  EXPECT_EQ(ToJSON(bare).dump(), R"({"rule":"EICAR"})");

  Match full;
  full.Rule = "Marker";
  full.Namespace = "default";
  full.Tags = {"test", "marker"};
  full.Meta = {{"severity", "critical"}, {"score", "42"}};
  full.FilePath = "/tmp/a.exe";
  full.PID = 77;
  full.ProcessName = "sleep";
  full.Origin = std::string(kOriginMemory);
  // Keys are sorted at both levels, so "score" precedes "severity" whatever the order of
  // assignment. dump() leaves non-ASCII text as it is by default, hence the plain accents in the
  // origin.
  EXPECT_EQ(ToJSON(full).dump(),
            R"({"filepath":"/tmp/a.exe","meta":{"score":"42","severity":"critical"},)"
            R"("namespace":"default","origin":"memòria del procés","pid":77,)"
            R"("process_name":"sleep","rule":"Marker","tags":["test","marker"]})");
}

// The extension runs from the last dot of the final element: "a.exe.txt" yields ".txt" and fails,
// while the name ".exe" is all extension and passes.
TEST(CandidateTest, Extensions) {
  struct Case {
    std::string_view path;
    bool want;
  };
  const Case cases[] = {
      {"/x/Setup.EXE", true},  // compared in lower case
      {"/x/a.dll", true},
      {"/x/run.sh", true},
      {"/x/tool.py", true},
      {"/x/a.ps1", true},
      {"/x/a.scr", true},
      {"/x/a.bat", true},
      {"/x/a.vbs", true},
      {"/x/a.jar", true},
      {"/x/a.exe.txt", false},
      {"/x/readme", false},
      {"/x.exe/readme", false},  // only the final element counts
      {"/x/.exe", true},
      {"/x/a.msi", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCandidate(c.path), c.want) << c.path;
  }
}

TEST(OffScannerTest, NeverAvailableAndFindsNothing) {
  auto s = NewOff();
  base::Context ctx;
  EXPECT_FALSE(s->Available());
  EXPECT_FALSE(s->HasMemoryRules());
  EXPECT_TRUE(s->Reload().ok());
  auto file = s->ScanFile(ctx, "/bin/sh");
  // ASSERT rather than EXPECT, so that the test ends before the next line reads a value out of a
  // failed Result.
  ASSERT_TRUE(file.ok());
  EXPECT_THAT(*file, IsEmpty());
  auto proc = s->ScanProcess(ctx, 1);
  ASSERT_TRUE(proc.ok());
  EXPECT_THAT(*proc, IsEmpty());
  auto dir = s->ScanDirectory(ctx, "/");
  EXPECT_TRUE(dir.err.ok());
  EXPECT_THAT(dir.matches, IsEmpty());
  auto all = s->ScanProcesses(ctx);
  EXPECT_TRUE(all.err.ok());
  EXPECT_THAT(all.matches, IsEmpty());
  EXPECT_TRUE(s->Close().ok());
}

TEST(UnavailableScannerTest, AnswersWithTheCauseInsteadOfACleanResult) {
  auto s = NewUnavailable(base::Error("cap regla YARA carregada des de /opt/Corvane/rules"));
  base::Context ctx;
  EXPECT_FALSE(s->Available());
  EXPECT_FALSE(s->HasMemoryRules());
  EXPECT_TRUE(s->Close().ok());

  // One expected text serves Reload and the four scans, which shows that the prefix is added a
  // single time and that no call rewords the cause.
  const std::string want =
      "motor YARA no disponible: cap regla YARA carregada des de /opt/Corvane/rules";
  EXPECT_EQ(s->Reload().Message(), want);
  EXPECT_EQ(s->ScanFile(ctx, "/bin/sh").error().Message(), want);
  EXPECT_EQ(s->ScanProcess(ctx, 1).error().Message(), want);
  auto dir = s->ScanDirectory(ctx, "/");
  EXPECT_EQ(dir.err.Message(), want);
  EXPECT_THAT(dir.matches, IsEmpty());
  auto all = s->ScanProcesses(ctx);
  EXPECT_EQ(all.err.Message(), want);
  EXPECT_THAT(all.matches, IsEmpty());
}

// ScanTree with a scan function that records what it was given.
class ScanTreeTest : public ::testing::Test {
 protected:
  // The returned function captures `this` and must not outlive the fixture. It stores paths with
  // the temporary folder cut off: under "/tmp/t", the file "/tmp/t/a/z.dll" is noted as
  // "/a/z.dll". That works only for paths below dir_.
  FileScanFunc recorder() {
    return [this](const std::string& path) -> base::Result<std::vector<Match>> {
      visited_.push_back(path.substr(dir_.path().string().size()));
      // The path is noted before the failure, so it appears in visited_ but adds no match.
      if (path.ends_with("fails.exe")) {
        return base::Error("no es pot llegir");
      }
      Match m;
      m.Rule = "seen";
      m.FilePath = path;
      return std::vector<Match>{m};
    };
  }

  testing::TempDir dir_;
  std::vector<std::string> visited_;
};

TEST_F(ScanTreeTest, WalksCandidatesDepthFirstInLexicalOrder) {
  testing::WriteFile(dir_ / "b.exe", "x");
  testing::WriteFile(dir_ / "a/z.dll", "x");
  testing::WriteFile(dir_ / "a/Setup.EXE", "x");
  testing::WriteFile(dir_ / "a/notes.txt", "x");
  testing::WriteFile(dir_ / "a/fails.exe", "x");
  testing::WriteFile(dir_ / "c/d/run.sh", "x");
  testing::WriteFile(dir_ / "outside/inner.exe", "x");
  // A link to a file is scanned; a link to a directory is not walked.
  std::filesystem::create_symlink(dir_ / "b.exe", dir_ / "c/link.exe");
  std::filesystem::create_symlink(dir_ / "outside", dir_ / "c/dirlink");
  // A pipe under a candidate name is not a regular file: never opened.
  ASSERT_EQ(::mkfifo((dir_ / "c/pipe.exe").c_str(), 0600), 0);
  // A dangling link is an entry that cannot be read.
  std::filesystem::create_symlink(dir_ / "gone.exe", dir_ / "c/dangling.exe");
  std::filesystem::remove_all(dir_ / "outside");

  // A limit of 0 turns the size check off, so names and file types alone decide here.
  auto res = ScanTree(base::Context(), dir_.path().string(), 0, recorder());
  EXPECT_TRUE(res.err.ok());
  // A folder is finished before its next sibling starts, hence a/z.dll ahead of b.exe, and
  // c/d/run.sh ahead of c/link.exe. The pipe and the dangling link pass the name check and drop
  // out at the regular-file check; notes.txt already fails on its name.
  EXPECT_THAT(
      visited_,
      ElementsAre(
          "/a/Setup.EXE", "/a/fails.exe", "/a/z.dll", "/b.exe", "/c/d/run.sh", "/c/link.exe"));
  EXPECT_EQ(res.matches.size(), 5u);  // the failed scan is skipped
}

TEST_F(ScanTreeTest, SizeLimitSkipsBigFilesAndARootFileIsScannedAlone) {
  testing::WriteFile(dir_ / "small.exe", "1234");
  testing::WriteFile(dir_ / "big.exe", "12345");
  // The limit is inclusive: small.exe has exactly 4 bytes and is scanned, big.exe has 5 and is
  // not.
  auto res = ScanTree(base::Context(), dir_.path().string(), 4, recorder());
  EXPECT_THAT(visited_, ElementsAre("/small.exe"));

  visited_.clear();
  // A root that is a file goes from ScanTree straight to visit, with no directory listing. The
  // name check still applies to it.
  res = ScanTree(base::Context(), (dir_ / "big.exe").string(), 0, recorder());
  EXPECT_THAT(visited_, ElementsAre("/big.exe"));
}

// An absent root counts as nothing to scan rather than as a failure, so the error stays ok.
TEST_F(ScanTreeTest, MissingRootFindsNothing) {
  auto res = ScanTree(base::Context(), (dir_ / "missing").string(), 0, recorder());
  EXPECT_TRUE(res.err.ok());
  EXPECT_THAT(res.matches, IsEmpty());
}

TEST_F(ScanTreeTest, CancellationKeepsTheMatchesSoFar) {
  // Three files, though only one scan is expected: the other two would show up as extra matches if
  // the walk failed to stop.
  for (auto name : {"a.exe", "b.exe", "c.exe"}) {
    testing::WriteFile(dir_ / name, "x");
  }
  // References rather than a structured binding: the lambda below captures them.
  auto cancellable = base::WithCancel(base::Context());
  const base::Context& ctx = cancellable.first;
  const base::CancelFunc& cancel = cancellable.second;
  auto scan = recorder();
  // Cancelling inside the scan leaves that scan to finish, because the walk looks at the context
  // only before an entry. The match for a.exe is kept, and the check ahead of b.exe ends the walk.
  auto res = ScanTree(ctx, dir_.path().string(), 0, [&](const std::string& path) {
    auto r = scan(path);
    cancel();  // the user gives up after the first file
    return r;
  });
  EXPECT_TRUE(res.err.Is(base::Code::kCancelled));
  ASSERT_EQ(res.matches.size(), 1u);
  EXPECT_THAT(res.matches[0].FilePath, HasSubstr("a.exe"));

  visited_.clear();
  // The context stays ended, so ScanTree returns at its first check and the recorder is not
  // called.
  res = ScanTree(ctx, dir_.path().string(), 0, recorder());
  EXPECT_TRUE(res.err.Is(base::Code::kCancelled));
  EXPECT_THAT(visited_, IsEmpty());
}

}  // namespace
}  // namespace corvane::yarascan
