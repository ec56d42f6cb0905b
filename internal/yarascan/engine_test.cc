/*
 * Exercises the local engine end to end with real rule files, real scans and real child processes.
 * A fixture gives a test its own rules directory, target directory and logs; the test writes
 * rules, builds an engine through New, then checks scan matches, error texts and log entries.
 * Reload is checked on the same engine object, so that what stays in force after a failure can be
 * seen by scanning again. Process tests hand the engine a narrowed or fake process list. The last
 * test runs scans, reloads and file changes at the same time.
 */
#include "internal/yarascan/engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/fake/process.h"
#include "internal/testing/process.h"
#include "internal/testing/testing.h"
#include "internal/testing/textlog.h"
#include "internal/yaralog/yaralog.h"

namespace corvane::yarascan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Markers are written into rules as hex strings: the compiled form of a hex string does not hold
// the bytes in one piece, so a scan of a process that holds the rules never matches the rules.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Two digits and a space per byte, so "AB" becomes "41 42 ". The loop variable is unsigned so
    // that bytes above 0x7F format as two digits and not as negative numbers.
    out += fmt::format("{:02X} ", c);
  }
  return out;
}

// Builds the text of one rule that matches whenever the marker's bytes occur. `meta` is pasted in
// verbatim, so the caller writes its own quotes, and an empty one leaves a blank line. Doubled
// braces are literal braces to fmt: marker "AB" yields `$m = { 41 42 }`, the space before the
// closing brace coming from hex.
std::string markerRule(std::string_view name, std::string_view marker, std::string_view meta = "") {
  return fmt::format(
      "rule {} {{\n  meta:\n    {}\n    author = \"test\"\n  strings:\n"
      "    $m = {{ {}}}\n  condition:\n    $m\n}}\n",
      name,
      meta,
      hex(marker));
}

// Keeps the order and any repeats of the matches, so ElementsAre on the result also checks order
// and count.
std::vector<std::string> ruleNames(const std::vector<Match>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) {
    out.push_back(m.Rule);
  }
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Holding the library in the fixture keeps it initialised across the engines a test builds and
    // drops. A fatal failure here makes gtest skip the test body, so tests can use lib_ unchecked.
    auto lib = Library::Init();
    ASSERT_TRUE(lib.ok()) << lib.error().Message();
    lib_ = *lib;
    rules_ = dir_ / "rules";
    std::filesystem::create_directories(rules_);
    // The YARA log has to be open before an engine is built, because the load inside New already
    // writes the REGLES entries that yaraLog reads back.
    yaralog::Init(dir_ / "logs", "test", base::SystemClock());
  }
  // TearDown runs before the members are destroyed, so the process-wide log is closed while dir_
  // still exists.
  void TearDown() override { yaralog::Global().Close(); }

  // `name` may hold a subdirectory, such as "external/ext_pack.yar". SetUp creates only the rules
  // directory itself, so tests rely on WriteFile to make the parents and to replace a file of the
  // same name.
  void writeRules(const std::string& name, const std::string& text) {
    testing::WriteFile(rules_ / name, text);
  }
  std::string writeTarget(const std::string& name, std::string_view content) {
    auto p = dir_ / "targets" / name;
    testing::WriteFile(p, content);
    return p.string();
  }
  // Returns the bare result for tests that expect the load to fail or that pass a process list;
  // mustEngine serves those that just need working rules.
  base::Result<std::unique_ptr<Scanner>> newEngine(
      std::shared_ptr<platform::Processes> procs = nullptr) {
    return New(lib_, rules_.string(), log_.logger(), std::move(procs));
  }
  std::unique_ptr<Scanner> mustEngine() {
    auto e = newEngine();
    // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. The
    // failure is recorded and the caller gets nullptr, which is why callers follow up with
    // ASSERT_NE before using the engine.
    EXPECT_TRUE(e.ok()) << e.error().Message();
    return e.ok() ? std::move(e).value() : nullptr;
  }
  std::vector<std::string> yaraLog(std::string_view kind) const {
    return testing::TextLogEntries(dir_ / "logs" / yaralog::FileName("test"), kind);
  }
  // A failed scan gives an empty list but also records a test failure, so an IsEmpty expectation
  // cannot pass by hiding an error.
  std::vector<std::string> scanNames(Scanner& s, const std::string& path) {
    auto r = s.ScanFile(base::Context(), path);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? ruleNames(*r) : std::vector<std::string>{};
  }

  testing::TempDir dir_;
  std::filesystem::path rules_;
  std::shared_ptr<Library> lib_;
  testing::LogCapture log_;
};

TEST_F(EngineTest, LibraryIsInitialisedOncePerProcess) {
  auto again = Library::Init();
  ASSERT_TRUE(again.ok());
  // The same address shows that the second Init handed back the fixture's live object.
  EXPECT_EQ(again->get(), lib_.get());
  auto missing = New(nullptr, rules_.string(), log_.logger());
  EXPECT_FALSE(missing.ok());
}

TEST_F(EngineTest, NoRuleFilesFailsAndStillLogsTheCount) {
  // The marker rule is valid; only the ".yara" extension keeps it from being loaded, so this
  // directory counts as having no rule files.
  writeRules("ignored.yara", markerRule("Ignored", "IGNORED-MARKER"));
  auto e = newEngine();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "cap regla YARA carregada des de " + rules_.string());
  EXPECT_THAT(yaraLog("REGLES"),
              ElementsAre("carregades: 0 fitxers (0 propis + 0 externs), 0 regles, 0 descartats"));
}

// A directory that is absent is told apart from one without rules: the error carries kNotFound,
// while the empty directory above yields the "cap regla" message.
TEST_F(EngineTest, MissingRulesDirectoryIsAListingError) {
  std::filesystem::remove_all(rules_);
  auto e = newEngine();
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Is(base::Code::kNotFound)) << e.error().Message();
}

TEST_F(EngineTest, LoadsOwnAndExternalYarFilesOnly) {
  // Helper's condition is always true, yet as a private rule it is not reported in matches. It
  // still counts in the log: Own, Helper, ExtOne and ExtTwo make the 4 rules expected below
  // against 3 matches.
  writeRules("own.yar",
             markerRule("Own", "OWN-MARKER") + "private rule Helper { condition: true }\n");
  writeRules("external/ext_pack.yar",
             markerRule("ExtOne", "EXT-MARKER") + markerRule("ExtTwo", "EXT-MARKER"));
  writeRules("ignored.yara", markerRule("YaraExt", "OWN-MARKER"));
  writeRules("own.yar.bak", markerRule("Backup", "OWN-MARKER"));
  // Holds the same marker as Own, so a loader that descended into subdirectories other than
  // "external" would show up as an extra match.
  writeRules("sub/deeper.yar", markerRule("Deeper", "OWN-MARKER"));
  auto e = mustEngine();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Available());

  auto r = e->ScanFile(base::Context(), writeTarget("t.exe", "..OWN-MARKER..EXT-MARKER.."));
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(ruleNames(*r), UnorderedElementsAre("Own", "ExtOne", "ExtTwo"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "targets/t.exe").c_str(), &st), 0);
  // Device and inode identify the file itself, independent of its path, and are compared with the
  // identity the scan put in each match.
  const platform::FileID scanned{st.st_dev, st.st_ino};
  for (const auto& m : *r) {
    EXPECT_EQ(m.Namespace, m.Rule == "Own" ? "own" : "ext_pack");
    EXPECT_EQ(m.FilePath, (dir_ / "targets/t.exe").string());
    EXPECT_EQ(m.File, scanned) << "the match names the file that was read";
    EXPECT_EQ(m.MetaValue("author"), "test");
  }
  EXPECT_THAT(yaraLog("REGLES"),
              ElementsAre("carregades: 2 fitxers (1 propis + 1 externs), 4 regles, 0 descartats"));
  EXPECT_EQ(log_.Count({"regles YARA compilades", "files=2", "total=2", "descartats=0"}), 1u);
}

// Four ways for a file to be unusable: rules that do not compile, binary content, a directory and
// a FIFO. The one good file must still load, and the discarded names are expected in alphabetical
// order, not in the order written here.
TEST_F(EngineTest, BrokenAndUnreadableFilesAreDiscardedAndNamed) {
  writeRules("good.yar", markerRule("Good", "GOOD-MARKER"));
  writeRules("broken.yar", "rule Broken { condition: $nope }\n");
  // The length is given because the text contains NUL bytes, at which a plain C string would end:
  // 1 + 3 + 2 + 2 + 12 = 20 bytes. "\x7f" stands in its own literal because the E of "ELF" would
  // otherwise be read as another hex digit.
  writeRules("binary.yar",
             std::string("\x7f"
                         "ELF\0\0\xff\xfe garbage {{{",
                         20));
  std::filesystem::create_directories(rules_ / "adir.yar");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a loader
  // that opened it that way would hang.
  ASSERT_EQ(::mkfifo((rules_ / "pipe.yar").c_str(), 0600), 0);  // must not block the load

  auto e = mustEngine();
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(scanNames(*e, writeTarget("t.exe", "GOOD-MARKER")), ElementsAre("Good"));

  EXPECT_EQ(log_.Count({"WARN", "regla no llegida", "file=adir.yar"}), 1u);
  EXPECT_EQ(log_.Count({"WARN", "regla no llegida", "file=pipe.yar"}), 1u);
  EXPECT_EQ(log_.Count({"DEBUG", "regla descartada (no compila)", "file=broken.yar"}), 1u);
  EXPECT_EQ(log_.Count({"fitxers de regles descartats per incompatibilitat",
                        "descartats=4",
                        "carregats=1",
                        "exemples=\"adir.yar, binary.yar, broken.yar, pipe.yar\""}),
            1u);
  EXPECT_THAT(yaraLog("REGLES"),
              ElementsAre("carregades: 1 fitxers (1 propis + 0 externs), 1 regles, 4 descartats",
                          "descartats per incompatibilitat: adir.yar, binary.yar, broken.yar, "
                          "pipe.yar"));
}

// Each file compiles alone, so neither is discarded in the first pass. Both take the namespace
// "dup" from their file name, and the second "Same" is refused only when they are compiled
// together. That failure must leave the earlier rules scanning.
TEST_F(EngineTest, FilesConflictingOnlyWhenCombinedKeepThePreviousRules) {
  writeRules("dup.yar", markerRule("Same", "FIRST-MARKER"));
  auto e = mustEngine();
  ASSERT_NE(e, nullptr);
  const std::string first = writeTarget("first.exe", "FIRST-MARKER");

  // Same namespace from the external directory, same rule name: fine alone, not together.
  writeRules("external/dup.yar", markerRule("Same", "SECOND-MARKER"));
  base::Error err = e->Reload();
  EXPECT_THAT(err.Message(), HasSubstr("regla dup.yar ha fallat a la segona passada: "));
  EXPECT_THAT(err.Message(), HasSubstr("duplicated identifier"));
  EXPECT_THAT(scanNames(*e, first), ElementsAre("Same"));

  // Once the clash is gone a reload installs the new set.
  std::filesystem::remove(rules_ / "external/dup.yar");
  writeRules("other.yar", markerRule("Other", "FIRST-MARKER"));
  ASSERT_TRUE(e->Reload().ok());
  EXPECT_THAT(scanNames(*e, first), UnorderedElementsAre("Same", "Other"));
}

// Differs from the clash above: here each file is discarded on its own, so nothing is left to
// conflict, and the empty set replaces the old rules even though Reload returns an error.
TEST_F(EngineTest, ADirectoryTurnedToGarbageInstallsAnEmptySet) {
  writeRules("good.yar", markerRule("Good", "GOOD-MARKER"));
  auto e = mustEngine();
  ASSERT_NE(e, nullptr);
  writeRules("good.yar", "this is not a rule");
  writeRules("more.yar", std::string(4096, '\0'));
  EXPECT_EQ(e->Reload().Message(), "cap regla YARA carregada des de " + rules_.string());
  // The empty set is in force: scans work and find nothing.
  EXPECT_THAT(scanNames(*e, writeTarget("t.exe", "GOOD-MARKER")), IsEmpty());
}

TEST_F(EngineTest, SeverityMetadataAndMemoryScope) {
  // Severity is compared by exact case: only "critical" counts as critical, while "Critical" and a
  // missing entry both come out as "high". The third rule puts two metadata entries on one line to
  // check that integers and booleans are returned as text.
  writeRules("sev.yar",
             markerRule("CapitalCritical", "SEV-MARKER", "severity = \"Critical\"") +
                 markerRule("Critical", "SEV-MARKER", "severity = \"critical\"") +
                 markerRule("NoSeverity", "SEV-MARKER", "score = 42 enabled = true"));
  auto e = mustEngine();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->HasMemoryRules());
  auto r = e->ScanFile(base::Context(), writeTarget("t.exe", "SEV-MARKER"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  for (const auto& m : *r) {
    if (m.Rule == "Critical") {
      EXPECT_EQ(m.Severity(), "critical");
    } else {
      EXPECT_EQ(m.Severity(), "high") << m.Rule;
    }
    if (m.Rule == "NoSeverity") {
      EXPECT_EQ(m.MetaValue("score"), "42");
      EXPECT_EQ(m.MetaValue("enabled"), "true");
    }
  }

  // The file-level scope test ignores case; the match-level one does not.
  writeRules("mem.yar", markerRule("MemRule", "SEV-MARKER", "scope   =\"Memory\""));
  ASSERT_TRUE(e->Reload().ok());
  EXPECT_TRUE(e->HasMemoryRules());
  auto again = e->ScanFile(base::Context(), (dir_ / "targets/t.exe").string());
  ASSERT_TRUE(again.ok());
  for (const auto& m : *again) {
    EXPECT_FALSE(m.MemoryCapable()) << m.Rule;
  }
}

TEST(MemoryScopeTest, Declarations) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // Whitespace around the equals sign is free and may include a newline, the value must be quoted,
  // and bytes that are not valid UTF-8 ahead of the declaration do not stop the search.
  const Case cases[] = {
      {R"(scope = "memory")", true},
      {R"(SCOPE="Any")", true},
      {"scope\t=\n\"memory\"", true},
      {R"(myscope = "memory")", false},  // word boundary
      {R"(scope = "file")", false},
      {R"(scope = memory)", false},
      {"\xff\xfe scope = \"any\"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(declaresMemoryScope(c.text), c.want) << c.text;
  }
}

TEST(CountRulesTest, CountsRuleAndPrivateRuleLines) {
  // The three counted are a, b (indented, private) and d (after a tab, with a CRLF ending).
  // "global rule c" starts with another word, and "rulex" lacks the space after "rule".
  EXPECT_EQ(countRulesIn("rule a { condition: true }\n  private rule b {\n"
                         "global rule c { condition: true }\nrulex\n\trule d\r\n"),
            3);
  EXPECT_EQ(countRulesIn(""), 0);
}

TEST_F(EngineTest, ExternalsDescribeTheScannedFile) {
  // The conditions test only external variables, so the target's content "x" plays no part. Name
  // and extension keep their letter case and the extension includes its dot; filetype and owner
  // are defined but empty. A name without a dot, README, gives an empty extension.
  writeRules("ext.yar",
             "rule SetupName { condition: filename == \"Setup.EXE\" and extension == \".EXE\" "
             "and filepath matches /\\/targets\\/Setup\\.EXE$/ and filetype == \"\" and "
             "owner == \"\" }\n"
             "rule NoExtension { condition: extension == \"\" }\n");
  auto e = mustEngine();
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(scanNames(*e, writeTarget("Setup.EXE", "x")), ElementsAre("SetupName"));
  EXPECT_THAT(scanNames(*e, writeTarget("README", "x")), ElementsAre("NoExtension"));
}

TEST_F(EngineTest, ScanFileErrors) {
  writeRules("r.yar", markerRule("R", "R-MARKER"));
  auto e = mustEngine();
  ASSERT_NE(e, nullptr);
  base::Context ctx;

  auto missing = e->ScanFile(ctx, (dir_ / "missing.exe").string());
  EXPECT_TRUE(missing.error().Is(base::Code::kNotFound)) << missing.error().Message();
  EXPECT_FALSE(e->ScanFile(ctx, dir_.path().string()).ok());
  // As with the rule files, a FIFO must be refused and not waited on.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.exe").c_str(), 0600), 0);
  EXPECT_THAT(e->ScanFile(ctx, (dir_ / "pipe.exe").string()).error().Message(),
              HasSubstr("no és un fitxer regular"));

  // An empty file is a valid target: the scan succeeds with no matches.
  auto empty = e->ScanFile(ctx, writeTarget("empty.exe", ""));
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_THAT(*empty, IsEmpty());

  // Close drops the rules but not the engine: scans fail with the "not loaded" message until a
  // Reload brings the rules back.
  ASSERT_TRUE(e->Close().ok());
  EXPECT_EQ(e->ScanFile(ctx, writeTarget("t.exe", "R-MARKER")).error().Message(),
            "regles YARA no carregades");
  // This process certainly exists, so the error can only come from the missing rules.
  EXPECT_EQ(e->ScanProcess(ctx, ::getpid()).error().Message(), "regles YARA no carregades");
  ASSERT_TRUE(e->Reload().ok());
  EXPECT_THAT(scanNames(*e, (dir_ / "targets/t.exe").string()), ElementsAre("R"));
}

TEST_F(EngineTest, ScanDirectorySkipsBigFilesAndKeepsPartialMatchesOnCancel) {
  writeRules("r.yar", markerRule("R", "DIR-MARKER"));
  auto e = mustEngine();
  ASSERT_NE(e, nullptr);
  const auto tree = dir_ / "tree";
  testing::WriteFile(tree / "a/Setup.EXE", "DIR-MARKER");
  // Holds the marker too, yet is missing from the expected paths: a directory scan picks files by
  // kind, and a .txt is not picked.
  testing::WriteFile(tree / "a/notes.txt", "DIR-MARKER");
  testing::WriteFile(tree / "b/lib.dll", "..DIR-MARKER..");
  // A 200 MiB sparse executable with the marker up front: left out by size.
  {
    int fd = ::open((tree / "big.exe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // With the marker at the start, the file would match if it were scanned, so its absence from
    // the results proves that it was skipped. Its 200 MiB exceed the 128 MiB limit.
    ASSERT_EQ(::write(fd, "DIR-MARKER", 10), 10);
    ASSERT_EQ(::ftruncate(fd, 200LL * 1024 * 1024), 0);
    ::close(fd);
  }
  auto res = e->ScanDirectory(base::Context(), tree.string());
  EXPECT_TRUE(res.err.ok());
  std::vector<std::string> paths;
  for (const auto& m : res.matches) {
    paths.push_back(m.FilePath);
  }
  EXPECT_THAT(paths, ElementsAre((tree / "a/Setup.EXE").string(), (tree / "b/lib.dll").string()));

  // Cancelled after the first file: what was found comes back with the cancellation.
  // References rather than a structured binding: the lambda below captures them.
  auto cancellable = base::WithCancel(base::Context());
  const base::Context& ctx = cancellable.first;
  const base::CancelFunc& cancel = cancellable.second;
  // Calls the tree walk directly, with a callback that scans through the engine and then cancels.
  // The scan finishes before the cancellation, so its match must be kept, and b/lib.dll must not
  // be reached.
  auto partial =
      ScanTree(ctx, tree.string(), kMaxDirectoryScanFileBytes, [&](const std::string& p) {
        auto r = e->ScanFile(ctx, p);
        cancel();
        return r;
      });
  EXPECT_TRUE(partial.err.Is(base::Code::kCancelled));
  ASSERT_EQ(partial.matches.size(), 1u);
  EXPECT_EQ(partial.matches[0].FilePath, (tree / "a/Setup.EXE").string());

  // The context is already cancelled on entry, so not even the first file is scanned.
  auto cancelled = e->ScanDirectory(ctx, tree.string());
  EXPECT_TRUE(cancelled.err.Is(base::Code::kCancelled));
  EXPECT_THAT(cancelled.matches, IsEmpty());
}

TEST_F(EngineTest, ShippedDefaultRulesDetectTheTestFiles) {
  std::filesystem::copy_file(
      std::filesystem::path(CORVANE_ASSETS_DIR) / "rules" / "corvane_default.yar",
      rules_ / "corvane_default.yar");
  auto e = mustEngine();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->HasMemoryRules());
  // Assembled here so that this program holds no test string in one piece.
  const std::string eicar =
      std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE!$H+H*";
  const std::string marker = std::string("CORVANE-TEST-") + "MARKER";
  const std::string critical = std::string("CORVANE-TEST-") + "CRITICAL";
  struct Case {
    std::string content;
    std::vector<std::string> rules;
    std::string severity;
  };
  // Rule names are compared as whole lists, so a case also fails if the other marker's rule fires.
  // Cases without a match leave severity empty, since it is checked only when there is a match.
  const Case cases[] = {
      {eicar, {"Corvane_EICAR_Test_File"}, "critical"},
      {eicar + "\r\n", {"Corvane_EICAR_Test_File"}, "critical"},
      {"padding " + eicar, {}, ""},  // the test file starts with the string
      {"MZ.." + marker + "..", {"Corvane_Test_Marker"}, "high"},
      {"MZ.." + critical + "..", {"Corvane_Test_Marker_Critical"}, "critical"},
      {"MZ clean", {}, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto r = e->ScanFile(base::Context(), writeTarget(fmt::format("t{}.exe", i++), c.content));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(ruleNames(*r), c.rules) << c.content;
    if (!r->empty()) {
      EXPECT_EQ((*r)[0].Severity(), c.severity);
      EXPECT_EQ((*r)[0].MetaValue("category"), "test");
    }
  }
}

// The real process list, narrowed to the test's own children so that no other process of the
// machine is read.
class ChildrenOnly final : public platform::Processes {
 public:
  explicit ChildrenOnly(std::set<int32_t> pids) : pids_(std::move(pids)) {}
  base::Result<std::vector<platform::ProcessInfo>> List() override {
    // A listing failure is passed on unchanged; only a successful list is filtered.
    auto all = real_->List();
    if (!all.ok()) {
      return all;
    }
    std::vector<platform::ProcessInfo> out;
    for (const auto& p : *all) {
      if (pids_.count(p.PID) != 0) {
        out.push_back(p);
      }
    }
    return out;
  }
  // These lookups are not filtered by PID, unlike List and Terminate.
  base::Result<std::string> ExePath(int32_t pid) override { return real_->ExePath(pid); }
  base::Result<std::string> UserName(int32_t pid) override { return real_->UserName(pid); }
  base::Result<std::vector<std::string>> CommandLine(int32_t pid) override {
    return real_->CommandLine(pid);
  }
  base::Error Terminate(int32_t pid) override {
    // Refuses PIDs outside the set, so a test cannot end an unrelated process by mistake.
    if (pids_.count(pid) == 0) {
      return base::Error("not a child of this test", base::Code::kPermissionDenied);
    }
    return real_->Terminate(pid);
  }

 private:
  std::set<int32_t> pids_;
  std::unique_ptr<platform::Processes> real_ = platform::NewProcesses();
};

// Whether the child `pid` runs `program` yet: spawning execs it a moment after the PID exists,
// and until then the child is a copy of this process, its name and its memory.
bool runs(pid_t pid, const std::filesystem::path& program) {
  // The /proc exe link names the resolved file, so the expected path must have its symlinks
  // resolved too; /bin is itself a link on many systems.
  const std::filesystem::path want = std::filesystem::canonical(program);
  return testing::WaitFor([&] {
    std::error_code ec;
    // The error_code overload returns an empty path on failure instead of throwing. That never
    // equals `want`, so an unreadable link just means another try.
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == want;
  });
}

TEST_F(EngineTest, ScansTheMemoryOfARealChildProcess) {
  // The marker lives only in the child's environment.
  const std::string marker = "CORVANE-MEMORY-MARKER-" + std::to_string(::getpid());
  writeRules("mem.yar", markerRule("InMemory", marker, "scope = \"memory\""));
  testing::ChildProcess holder({"/bin/sleep", "600"}, {"CORVANE_TEST_MARKER=" + marker});
  testing::ChildProcess clean({"/bin/sleep", "600"});
  // Both waits must come before any scan. This process holds the marker string, so a child not yet
  // past exec would hold a copy of it, and even `clean` could match.
  ASSERT_TRUE(runs(holder.pid(), "/bin/sleep"));
  ASSERT_TRUE(runs(clean.pid(), "/bin/sleep"));
  auto procs = std::make_shared<ChildrenOnly>(
      std::set<int32_t>{static_cast<int32_t>(holder.pid()), static_cast<int32_t>(clean.pid())});
  auto e = newEngine(procs);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  Scanner& s = **e;
  EXPECT_TRUE(s.HasMemoryRules());

  auto one = s.ScanProcess(base::Context(), holder.pid());
  ASSERT_TRUE(one.ok()) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Rule, "InMemory");
  EXPECT_EQ((*one)[0].PID, holder.pid());
  // The name comes from the process list passed to the engine. FilePath stays empty for memory
  // matches, as checked below.
  EXPECT_EQ((*one)[0].ProcessName, "sleep");
  EXPECT_TRUE((*one)[0].MemoryCapable());
  EXPECT_TRUE((*one)[0].FilePath.empty());

  auto none = s.ScanProcess(base::Context(), clean.pid());
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_THAT(*none, IsEmpty());

  auto all = s.ScanProcesses(base::Context());
  EXPECT_TRUE(all.err.ok());
  ASSERT_EQ(all.matches.size(), 1u);
  EXPECT_EQ(all.matches[0].PID, holder.pid());

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto cancelled = s.ScanProcesses(ctx);
  EXPECT_TRUE(cancelled.err.Is(base::Code::kCancelled));
  EXPECT_THAT(cancelled.matches, IsEmpty());

  // A process that has ended cannot be scanned; a sweep skips it.
  holder.Signal(SIGKILL);
  // Waiting reaps the child, so its PID is really gone and not left as a zombie when the scan is
  // tried.
  ASSERT_TRUE(holder.Wait(std::chrono::seconds(10)).has_value());
  EXPECT_FALSE(s.ScanProcess(base::Context(), holder.pid()).ok());
}

TEST_F(EngineTest, ScanProcessesReportsAListingFailure) {
  writeRules("r.yar", markerRule("R", "R-MARKER"));
  auto procs = std::make_shared<platform::fake::Processes>();
  // The engine still builds with a failing list; the failure surfaces at the sweep, with its
  // message unchanged.
  procs->FailList(base::Error("open /proc: permission denied"));
  auto e = newEngine(procs);
  ASSERT_TRUE(e.ok());
  auto res = (*e)->ScanProcesses(base::Context());
  EXPECT_EQ(res.err.Message(), "open /proc: permission denied");
}

// An engine given no process list (the gateway's) never falls back on this machine's processes.
TEST_F(EngineTest, WithoutAProcessListProcessSweepsAreRefused) {
  writeRules("r.yar", markerRule("R", "R-MARKER"));
  auto e = newEngine(nullptr);
  ASSERT_TRUE(e.ok());
  auto res = (*e)->ScanProcesses(base::Context());
  EXPECT_TRUE(res.err.Is(base::Code::kFailedPrecondition)) << res.err.Message();
  EXPECT_TRUE(res.matches.empty());
}

// Bad input under load: files cut short or replaced while they are scanned, and reloads swapping
// the rules under running scans, must end in a result or an error, never in a crash.
TEST_F(EngineTest, SurvivesFilesChangingAndRulesSwappingDuringScans) {
  writeRules("r.yar", markerRule("R", "CHURN-MARKER"));
  auto e = mustEngine();
  ASSERT_NE(e, nullptr);
  const std::string path = writeTarget("churn.exe", "");
  const std::string gone = writeTarget("gone.exe", "");

  // Both threads watch this flag and not the jthread stop token. The scan loop below therefore
  // must not return early, for instance through an ASSERT: the jthread destructors would then join
  // threads that never stop.
  std::atomic<bool> stop{false};
  // One file cut short and grown again while mapped by the scans, another written and deleted.
  std::jthread churn([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string_view marker = "CHURN-MARKER";
    while (!stop) {
      // Grows the file to 8 MiB with the marker 64 bytes before the end, at offset 8388544, so a
      // match needs the last page. Cutting the file to 0 afterwards takes those pages away from
      // under a scan that has it mapped, where a read raises SIGBUS.
      ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
      ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), (8 << 20) - 64),
                static_cast<ssize_t>(marker.size()));
      testing::WriteFile(gone, marker);
      std::filesystem::remove(gone);
      ASSERT_EQ(::ftruncate(fd, 0), 0);
    }
    ::close(fd);
  });
  std::jthread reload([&] {
    while (!stop) {
      // r.yar does not change during the test, so each reload must succeed whatever the scans are
      // doing.
      EXPECT_TRUE(e->Reload().ok());
    }
  });
  int scanned = 0;
  for (int i = 0; i < 300; ++i) {
    // Either outcome is acceptable, since it depends on how the threads interleave. The count is
    // only reported, and the test passes by reaching its end without a crash.
    scanned += e->ScanFile(base::Context(), path).ok() ? 1 : 0;
    scanned += e->ScanFile(base::Context(), gone).ok() ? 1 : 0;
  }
  stop = true;
  churn.join();
  reload.join();
  SUCCEED() << scanned << " scans completed";
}

}  // namespace
}  // namespace corvane::yarascan
