/*
 * Drives the watcher against real directories and against a scripted fake, on fake time, so that
 * the 1.5 s and 30 s limits can be checked to within a debounce pass. A fixture test calls start,
 * touches files or pushes batches, uses waitChanges so that the changes are stamped at the current
 * fake time, and then calls advance to let debounce passes run; advancing first would give a
 * change a later stamp. What the watcher emits lands in emitted_ with the fake time, under mu_,
 * because the debounce task writes it while the test reads. The last three tests call the free
 * functions directly.
 */
#include "internal/fswatch/fswatch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/platform/fake/fake_dirwatch.h"
#include "internal/testing/testing.h"

namespace corvane::fswatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Lower case with the dot, as the watcher compares them. Tests rely on .dat and .pdf being absent:
// such files are counted as changes but must not be emitted.
constexpr std::array<std::string_view, 5> kExtensions = {".exe", ".ps1", ".js", ".txt", ".dll"};

// A watcher in front of another that can hold its reader back, as a busy machine would, so that
// changes pile up in the system's queue; and that tells each time the reader comes back for more
// (`on_read`), when all it read before has been handled.
class GatedWatcher final : public platform::DirWatcher {
 public:
  explicit GatedWatcher(platform::DirWatcher& inner, std::function<void()> on_read = {})
      : inner_(inner), on_read_(std::move(on_read)) {}

  // Affects the next Read, not one already waiting inside the inner watcher: that one may still
  // return a batch before its reader stops at the gate.
  void Close() {
    base::MutexLock lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      base::MutexLock lock(mu_);
      open_ = true;
    }
    cv_.SignalAll();
  }

  base::Result<std::unique_ptr<platform::DirectoryChanges>> Watch(
      const fs::path& dir, platform::SkipDirFunc skip) override {
    auto w = inner_.Watch(dir, std::move(skip));
    if (!w.ok()) {
      return w.error();
    }
    return std::unique_ptr<platform::DirectoryChanges>(
        std::make_unique<Changes>(*this, std::move(*w)));
  }

 private:
  class Changes final : public platform::DirectoryChanges {
   public:
    Changes(GatedWatcher& gate, std::unique_ptr<platform::DirectoryChanges> inner)
        : gate_(gate), inner_(std::move(inner)) {}
    base::Result<std::optional<size_t>> Read(std::span<char> buf, base::Duration timeout) override {
      // Runs before the gate and without its lock, so the count is published even when the gate
      // then holds the reader back.
      if (gate_.on_read_) {
        gate_.on_read_();
      }
      {
        base::MutexLock lock(gate_.mu_);
        // interrupted_ also ends the wait, so cancelling works while the gate is closed; the inner
        // Read is then reached and left to see the interrupt itself.
        gate_.cv_.Wait(gate_.mu_,
                       [&]() REQUIRES(gate_.mu_) { return gate_.open_ || interrupted_; });
      }
      return inner_->Read(buf, timeout);
    }
    void Interrupt() override {
      {
        base::MutexLock lock(gate_.mu_);
        interrupted_ = true;
      }
      gate_.cv_.SignalAll();
      inner_->Interrupt();
    }

   private:
    GatedWatcher& gate_;
    std::unique_ptr<platform::DirectoryChanges> inner_;
    bool interrupted_ = false;  // guarded by gate_.mu_
  };

  platform::DirWatcher& inner_;
  const std::function<void()> on_read_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = true;
};

struct Emitted {
  Event event;
  base::Time at;
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    users_ = dir_.path() / "Users";
    downloads_ = users_ / "user1" / "Downloads";
    fs::create_directories(downloads_);
  }

  void TearDown() override { stop(); }

  // Returns once each directory is either watched or failed and the debounce task is asleep. Files
  // made before that could go unnoticed, and moving the clock before that would put since_pass_
  // out of step with the passes. Expected watch failures must be set up beforehand.
  void start(std::vector<std::string> dirs, platform::DirWatcher& watcher) {
    // A change is counted before it is taken in: the count at the reader's next read is the
    // count of changes taken in.
    observed_ = std::make_unique<GatedWatcher>(
        watcher, [this] { handled_ = watcher_->Stats()["changes_seen"].get<int64_t>(); });
    watcher_ = Watcher::New(
        dirs,
        kExtensions,
        [this](const Event& e) {
          base::MutexLock lock(mu_);
          emitted_.push_back({e, fake_.Now()});
        },
        log_.logger(),
        Facilities{*observed_, fs_, fake_, [](std::string_view) { return std::string(); }});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    runner_ = std::thread([this, c = ctx] { (void)watcher_->Run(c); });
    ASSERT_TRUE(testing::WaitFor([&] {
      nlohmann::json s = watcher_->Stats();
      return s["dirs_active"].get<int64_t>() + s["dirs_failed"].get<int64_t>() ==
             static_cast<int64_t>(watcher_->Dirs().size());
    }));
    // The debounce task is waiting for its first pass.
    ASSERT_TRUE(fake_.WaitForSleepCalls(1));
  }

  void startReal() { start({users_.string()}, *real_); }

  // May be called twice, as when a test stops early and TearDown follows: the second time there is
  // no thread left to join. cancel_ is set only by start, so a fixture test has to call start
  // first.
  void stop() {
    cancel_();
    if (runner_.joinable()) {
      runner_.join();
    }
  }

  // Moves the fake time on by `d` (a whole number of 100 ms steps); every debounce pass that
  // falls due meanwhile has finished when this returns.
  void advance(base::Duration d) {
    // A step is taken whole, so a duration of 250 ms would move the clock by 300 ms.
    for (base::Duration step = 100ms; d > base::Duration::zero(); d -= step) {
      // Read before the clock moves, since the debounce task may wake, flush and sleep again
      // before the wait below begins. One sleep call more than this means that the pass is over.
      // since_pass_ carries over between calls: from 0, five calls of advance(100ms) wait for one
      // pass, on the fifth.
      size_t before = fake_.SleepCalls();
      fake_.Advance(step);
      since_pass_ += step;
      if (since_pass_ >= kFlushPeriod) {
        since_pass_ -= kFlushPeriod;
        ASSERT_TRUE(fake_.WaitForSleepCalls(before + 1));
      }
    }
  }

  int64_t changes() const { return watcher_->Stats()["changes_seen"].get<int64_t>(); }

  // Waits until the watcher has counted and taken in `n` changes in all (one watched directory).
  void waitChanges(int64_t n) {
    // Waits on the taken-in count, since changes_seen can run ahead of what is pending. The exact
    // comparison afterwards catches surplus changes. With several directories each reader would
    // overwrite handled_, so the wait holds for one only.
    ASSERT_TRUE(testing::WaitFor([&] { return handled_.load() >= n; }))
        << "changes_seen " << changes() << ", taken in " << handled_.load() << ", want " << n;
    EXPECT_EQ(changes(), n);
  }

  // A new file with one write: two changes (added, modified).
  void create(const fs::path& p, std::string_view data = "MZ") {
    // O_EXCL makes an existing file an error: opening one would bring no added change, and the
    // count of two would be wrong.
    int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  // One more write at the end: one change (modified).
  void append(const fs::path& p, std::string_view data = "x") {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }

  std::vector<Emitted> emitted() const {
    base::MutexLock lock(mu_);
    return emitted_;
  }
  std::vector<Emitted> emittedFor(const fs::path& p) const {
    std::vector<Emitted> out;
    for (const Emitted& e : emitted()) {
      if (e.event.Path == p.string()) {
        out.push_back(e);
      }
    }
    return out;
  }

  testing::TempDir dir_;
  fs::path users_;
  fs::path downloads_;
  testing::FakeClock fake_{base::Time(std::chrono::hours(24 * 365 * 50))};
  base::Duration since_pass_{0};
  testing::LogCapture log_;
  platform::FileSystem& fs_ = platform::RealFileSystem();
  std::unique_ptr<platform::DirWatcher> real_ = platform::NewDirWatcher();
  platform::fake::FakeDirWatcher fake_dirs_;
  // Declared before watcher_ and so destroyed after it, because the watcher holds a reference to
  // it.
  std::unique_ptr<GatedWatcher> observed_;
  std::atomic<int64_t> handled_{0};
  std::unique_ptr<Watcher> watcher_;
  base::CancelFunc cancel_;
  std::thread runner_;
  mutable base::Mutex mu_;
  std::vector<Emitted> emitted_ GUARDED_BY(mu_);
};

TEST_F(WatcherTest, AFileWrittenForASecondIsEmittedOnceWhenItHasBeenQuiet) {
  startReal();
  const fs::path file = downloads_ / "x.EXE";
  create(file);
  waitChanges(2);
  advance(500ms);
  append(file);
  waitChanges(3);
  advance(500ms);
  append(file);
  waitChanges(4);
  // The writes fall at 0, 0.5 and 1 s of fake time and passes come every 0.5 s, so the file
  // becomes due at 2.5 s. The upper bound of 2 s after the last write leaves room for one more
  // pass.
  const base::Time last_write = fake_.Now();

  advance(5s);
  auto got = emittedFor(file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event.Dir, downloads_.string());
  EXPECT_GE(got[0].at - last_write, 1500ms);
  EXPECT_LE(got[0].at - last_write, 2s);
  EXPECT_EQ(watcher_->Stats()["queued"], 1);
}

TEST_F(WatcherTest, AFileThatKeepsChangingIsEmittedAboutEveryThirtySeconds) {
  startReal();
  const fs::path file = downloads_ / "service.txt";
  const base::Time start = fake_.Now();
  create(file, "line\n");
  int64_t want = 2;
  waitChanges(want);
  // With 0.1 s between writes the file is never quiet for 1.5 s, so only the 30 s limit can emit
  // it. By the bounds below a third emission could come at 88 s at the earliest, past the end of
  // the loop.
  for (int i = 0; i < 650; i++) {  // 65 seconds of a write every 100 ms
    advance(100ms);
    append(file, "line\n");
    waitChanges(++want);
  }
  auto got = emittedFor(file);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GE(got[0].at - start, 30s);
  EXPECT_LE(got[0].at - start, 31500ms);
  EXPECT_GE(got[1].at - got[0].at, 29s);
  EXPECT_LE(got[1].at - got[0].at, 31500ms);
}

TEST_F(WatcherTest, ARenameToAScriptNameIsSeenAndADeleteIsNot) {
  startReal();
  create(downloads_ / "notes.dat");
  fs::rename(downloads_ / "notes.dat", downloads_ / "notes.ps1");
  // Two changes from the creation and one from the rename, whose old name is not counted. The .dat
  // changes count too, as counting comes before the extension check.
  waitChanges(3);
  create(downloads_ / "gone.exe");
  waitChanges(5);
  advance(2s);
  EXPECT_EQ(emittedFor(downloads_ / "notes.ps1").size(), 1u);
  EXPECT_EQ(emittedFor(downloads_ / "gone.exe").size(), 1u);
  EXPECT_THAT(emittedFor(downloads_ / "notes.dat"), IsEmpty());

  // The removal counts as no change and brings nothing back; the marker written after it shows
  // that it has been read.
  fs::remove(downloads_ / "gone.exe");
  create(downloads_ / "marker.exe");
  waitChanges(7);
  advance(2s);
  EXPECT_EQ(emittedFor(downloads_ / "gone.exe").size(), 1u);
  EXPECT_EQ(emittedFor(downloads_ / "marker.exe").size(), 1u);
}

TEST_F(WatcherTest, ExcludedFoldersAndUnwatchedExtensionsStayQuiet) {
  // A developer folder there from the start, and a browser cache made while watching.
  fs::create_directories(users_ / "user1" / "project" / "node_modules" / "pkg");
  startReal();
  create(users_ / "user1" / "project" / "node_modules" / "pkg" / "index.js");
  const fs::path cache =
      users_ / "user1" / "AppData" / "Local" / "SomeBrowser" / "User Data" / "Default" / "Cache";
  fs::create_directories(cache);
  create(cache / "f_000001.exe");
  create(downloads_ / "report.pdf");
  create(downloads_ / "marker.exe");
  // How many changes the excluded folders bring depends on when new folders get watched, so the
  // test waits for a marker written last instead of a count. Each try moves the clock, without
  // which nothing could become due.
  ASSERT_TRUE(testing::WaitFor([&] {
    advance(500ms);
    return !emittedFor(downloads_ / "marker.exe").empty();
  }));
  advance(2s);
  std::vector<std::string> paths;
  for (const Emitted& e : emitted()) {
    paths.push_back(e.event.Path);
  }
  EXPECT_THAT(paths, ElementsAre((downloads_ / "marker.exe").string()));
}

TEST_F(WatcherTest, TenThousandFilesAtOnceLoseABatchWithAWarningAndWatchingGoesOn) {
  GatedWatcher gate(*real_);
  fs::create_directories(downloads_ / "bulk");
  start({users_.string()}, gate);

  gate.Close();
  for (int i = 0; i < 10000; i++) {
    create(downloads_ / "bulk" / ("f" + std::to_string(i) + ".exe"));
  }
  gate.Open();
  ASSERT_TRUE(testing::WaitFor([&] { return log_.Count({"level=WARN", "dir="}) > 0; }));
  // The fake clock has not moved since the start, so further lost batches fall in the same minute
  // and bring no second warning.
  EXPECT_EQ(log_.Find({"level=WARN", "s'han perdut notificacions"}).size(), 1u);

  const fs::path after = downloads_ / "after.exe";
  create(after);
  ASSERT_TRUE(testing::WaitFor([&] {
    advance(500ms);
    return !emittedFor(after).empty();
  }));
  EXPECT_EQ(emittedFor(after).size(), 1u);
  // gate is local to this test and gone by the time TearDown runs, so the tasks that read through
  // it must be joined here.
  stop();  // and nothing hangs on the way out
}

TEST_F(WatcherTest, StatsCountWatchedAndFailedDirectories) {
  platform::fake::FakeDirWatcher& fake = fake_dirs_;
  fake.FailWatch("/data/c", base::Error("no existeix"));
  start({"/data/a", "/data/b", "/data/c"}, fake);
  nlohmann::json s = watcher_->Stats();
  EXPECT_EQ(s["dirs_total"], 3);
  EXPECT_EQ(s["dirs_active"], 2);
  EXPECT_EQ(s["dirs_failed"], 1);
  EXPECT_EQ(s["changes_seen"], 0);
  EXPECT_EQ(s["queued"], 0);
  EXPECT_EQ(log_.Count({"level=WARN", "no s'ha pogut vigilar el directori", "dir=/data/c"}), 1u);
  EXPECT_EQ(log_.Count({"level=INFO", "vigilant actiu", "dir=/data/a"}), 1u);
  EXPECT_EQ(log_.Count({"vigilant canvis al sistema de fitxers",
                        "directoris=3",
                        "llista=\"/data/a | /data/b | /data/c\""}),
            1u);
}

TEST_F(WatcherTest, RecordsAreReadAsTheyAreLaidOut) {
  platform::fake::FakeDirWatcher& fake = fake_dirs_;
  start({"/data"}, fake);

  platform::ChangeBatchWriter w(platform::kChangeBufferBytes);
  ASSERT_TRUE(w.Append(platform::kFileActionAdded, "a/new.exe"));
  ASSERT_TRUE(w.Append(platform::kFileActionRemoved, "removed.exe"));
  ASSERT_TRUE(w.Append(platform::kFileActionModified, "changed.DLL"));
  ASSERT_TRUE(w.Append(platform::kFileActionRenamedOldName, "old.exe"));
  ASSERT_TRUE(w.Append(platform::kFileActionRenamedNewName, "renamed.ps1"));
  ASSERT_TRUE(w.Append(7, "unknown.exe"));
  ASSERT_TRUE(w.Append(platform::kFileActionAdded, "doc.pdf"));
  // A last record whose name runs past the end of the batch ends the reading.
  std::string batch = w.bytes();
  ASSERT_TRUE(w.Append(platform::kFileActionAdded, "cut.exe"));
  std::string cut = w.bytes().substr(0, w.bytes().size() - 2);
  fake.Push("/data", batch);
  fake.Push("/data", cut);
  // Four of the seven complete records count in each batch: the removal, the old name and the
  // unknown action 7 are left out. The second batch renews the same pending paths, so each file is
  // still emitted once.
  waitChanges(8);  // added, modified, renamed and the pdf, in each batch (cut.exe not)

  advance(2s);
  std::vector<std::string> paths;
  for (const Emitted& e : emitted()) {
    paths.push_back(e.event.Path);
  }
  EXPECT_THAT(paths,
              UnorderedElementsAre("/data/a/new.exe", "/data/changed.DLL", "/data/renamed.ps1"));
}

TEST_F(WatcherTest, AnOverflowIsReportedAtMostOnceAMinuteAndAFailedReadEndsTheWatch) {
  platform::fake::FakeDirWatcher& fake = fake_dirs_;
  start({"/data"}, fake);
  // The first loss is reported at once; the second falls in the same minute and is held back.
  // one.exe, pushed last, shows that both were read.
  fake.Push("/data", "");
  fake.Push("/data", "");
  platform::ChangeBatchWriter w(platform::kChangeBufferBytes);
  ASSERT_TRUE(w.Append(platform::kFileActionAdded, "one.exe"));
  fake.Push("/data", w.bytes());
  waitChanges(1);
  EXPECT_EQ(log_.Count({"level=WARN", "s'han perdut notificacions", "dir=/data", "lots_perduts=1"}),
            1u);

  advance(60s);
  // With a minute gone by, this loss is reported together with the one held back: the count of 2
  // covers the losses since the last warning, not all 3.
  fake.Push("/data", "");
  fake.PushError("/data", base::Error("el dispositiu ha desaparegut"));
  ASSERT_TRUE(testing::WaitFor([&] { return fake.Watching().empty(); }));
  EXPECT_EQ(log_.Count({"level=WARN", "s'han perdut notificacions", "lots_perduts=2"}), 1u);
  EXPECT_EQ(log_.Count({"level=WARN",
                        "ReadDirectoryChanges ha fallat; es deixa de vigilar el directori",
                        "dir=/data",
                        "el dispositiu ha desaparegut"}),
            1u);
}

TEST(DefaultDirsTest, TemporaryFolderAndEveryRealProfile) {
  testing::TempDir dir;
  for (std::string name : {"Public", "Default", "Default User", "All Users", "user1"}) {
    fs::create_directories(dir / "C" / "Users" / name);
  }
  testing::WriteFile(dir / "C" / "Users" / "desktop.ini", "");
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const std::string users = (dir / "C" / "Users").string();
  const std::string win = (dir / "Windows").string();
  // The Windows folder is never created and is still expected: the temporary folder is not checked
  // for existence. In the last case neither SystemRoot nor TMPDIR is set and the users folder is
  // missing, which leaves /tmp alone.
  std::vector<Case> cases = {
      {{{"SystemRoot", win}, {"SystemDrive", (dir / "C").string()}},
       {win + "/Temp", users + "/user1"}},
      {{{"TMPDIR", "/var/tmp/agent"}, {"SystemDrive", (dir / "C").string()}},
       {"/var/tmp/agent", users + "/user1"}},
      {{{"SystemDrive", (dir / "missing").string()}}, {"/tmp"}},
  };
  for (const Case& c : cases) {
    auto getenv = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(DefaultDirs(getenv, platform::RealFileSystem()), c.want);
  }
}

TEST(IsExcludedTest, MarkersMatchWithThisMachinesSeparatorInAnyCase) {
  struct Case {
    std::string path;
    bool excluded;
  };
  // The folder names need a separator after them: Cache/f_0001 and .git/hooks match, while a path
  // ending in Cache, cache.exe and .gitignore do not. The backslash path is not excluded because
  // the separator here is the slash.
  for (const Case& c : std::vector<Case>{
           {"/home/u/AppData/Local/Browser/User Data/Default/Cache/f_0001", true},
           {"/home/u/AppData/Local/Browser/User Data/Default/Code Cache/js/x.js", true},
           {"/home/u/src/app/.git/hooks/pre-commit.exe", true},
           {"/home/u/src/app/NODE_MODULES/x/index.js", true},
           {"/home/u/AppData/Local/Temp/vsix123/setup.exe", true},
           {"/tmp/__PSScriptPolicyTest_abc.ps1", true},
           {"/opt/Corvane/quarantine/abc.quarantine", true},
           {"/home/u/Downloads/cache.exe", false},
           {"/home/u/Downloads/Cache", false},
           {"C:\\Users\\u\\AppData\\Local\\Browser\\Cache\\x.exe", false},
           {"/home/u/.gitignore", false},
       }) {
    EXPECT_EQ(IsExcluded(c.path), c.excluded) << c.path;
  }
}

TEST(DecodeUTF16Test, NamesAsTheRecordsCarryThem) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes inside the texts, where a plain literal would be cut short.
  // An odd last byte is dropped, a surrogate pair becomes one four-byte character, and a lone high
  // surrogate turns into U+FFFD without taking the unit after it.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"a", ""},
           {"a\0b\0"s, "ab"},
           {"a\0\0\0b\0"s, "a"},
           {"\xe9\0"s, "\xc3\xa9"},
           {"=\xd8\x00\xde"s, "\xf0\x9f\x98\x80"},
           {"\xff\xdc"s, "\xff"},
           {"\x00\xd8x\0"s, "\xef\xbf\xbdx"},
           {"a\0b"s, "a"},
       }) {
    EXPECT_EQ(decodeUTF16(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace corvane::fswatch
