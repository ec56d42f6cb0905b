/*
 * Runs the scan queue against a scriptable fake scanner, a fake clock, a temporary directory and a
 * captured log, and ends with one pass over the real YARA engine. A test builds a queue with make
 * and submits requests, which are filtered on the calling thread, so skip and drop counters can be
 * read straight after Submit. Once start has put Run on its own thread, workers take the queued
 * requests to the scanner, and detections come back through a callback into records_. Tests then
 * compare those records with the counters and the text log. The queue must exist before start, and
 * stop must join the runner before the queue is replaced or state written by workers is read
 * without a lock.
 */
#include "internal/scanqueue/scanqueue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/testing/testing.h"
#include "internal/testing/textlog.h"
#include "internal/yaralog/yaralog.h"
#include "internal/yarascan/engine.h"

namespace corvane::scanqueue {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The records' own time: nothing here depends on it.
constexpr base::Time kRecordTime{std::chrono::seconds(1'767'225'600)};

// Builds a match with a fixed namespace, which the log lines show as espai=test. File path, file
// identity and PID are left unset because the fake scanner stamps them on what it returns.
yarascan::Match match(std::string rule, std::map<std::string, std::string> meta = {}) {
  yarascan::Match m;
  m.Rule = std::move(rule);
  m.Namespace = "test";
  m.Meta = std::move(meta);
  return m;
}

// The identity the fake scanner reports for every file it reads.
constexpr platform::FileID kScannedFile{64769, 1234567};

// A scanner whose answers the test sets, recording what it was asked.
class FakeScanner final : public yarascan::Scanner {
 public:
  using FileAnswer = std::function<base::Result<std::vector<yarascan::Match>>(const std::string&)>;
  using ProcessAnswer = std::function<base::Result<std::vector<yarascan::Match>>(int32_t)>;

  // Atomic because the test thread sets these switches on a scanner it shares with the queue's
  // threads.
  std::atomic<bool> available{true};
  std::atomic<bool> memory_rules{false};

  // Applies to scans that copy the answer after this call; a scan already past that point finishes
  // with the one it copied.
  void OnFile(FileAnswer fn) {
    base::MutexLock lock(mu_);
    on_file_ = std::move(fn);
  }
  void OnProcess(ProcessAnswer fn) {
    base::MutexLock lock(mu_);
    on_process_ = std::move(fn);
  }
  // Returns a copy, so a test can poll the list while workers still append to it.
  std::vector<std::string> Files() const {
    base::MutexLock lock(mu_);
    return files_;
  }
  std::vector<int32_t> PIDs() const {
    base::MutexLock lock(mu_);
    return pids_;
  }

  bool Available() const override { return available; }
  base::Error Close() override { return base::Ok(); }
  bool HasMemoryRules() const override { return memory_rules; }
  base::Error Reload() override { return base::Ok(); }
  yarascan::ScanResults ScanDirectory(const base::Context&, const std::string&) override {
    return {};
  }
  // The path is recorded before the answer runs, so Files().size() counts scans that have begun,
  // not scans that have finished. The worker-limit test depends on this to see scans that are held
  // open.
  base::Result<std::vector<yarascan::Match>> ScanFile(const base::Context&,
                                                      const std::string& path) override {
    // The answer is copied under the lock and called outside it. An answer may block, and holding
    // mu_ meanwhile would stop other workers from entering and make Files() hang.
    FileAnswer fn;
    {
      base::MutexLock lock(mu_);
      files_.push_back(path);
      fn = on_file_;
    }
    // With no answer set, a scan succeeds with zero matches; it is not an error.
    if (!fn) {
      return std::vector<yarascan::Match>{};
    }
    auto res = fn(path);
    // An error result is passed on untouched. On success each match gets the path that was asked
    // for and the fixed identity, which the quarantine callback is later expected to receive.
    if (res.ok()) {
      for (auto& m : *res) {
        m.FilePath = path;
        m.File = kScannedFile;
      }
    }
    return res;
  }
  // Works like ScanFile: the PID is recorded first and the answer is called without the lock.
  // Matches are stamped with the PID and a fixed process name that differs from the one in the
  // request, so a test can tell which of the two ends up in the record.
  base::Result<std::vector<yarascan::Match>> ScanProcess(const base::Context&,
                                                         int32_t pid) override {
    ProcessAnswer fn;
    {
      base::MutexLock lock(mu_);
      pids_.push_back(pid);
      fn = on_process_;
    }
    if (!fn) {
      return std::vector<yarascan::Match>{};
    }
    auto res = fn(pid);
    if (res.ok()) {
      for (auto& m : *res) {
        m.PID = pid;
        m.ProcessName = "proc.exe";
      }
    }
    return res;
  }
  yarascan::ScanResults ScanProcesses(const base::Context&) override { return {}; }

 private:
  // Mutable so that the const accessors can lock it.
  mutable base::Mutex mu_;
  FileAnswer on_file_ GUARDED_BY(mu_);
  ProcessAnswer on_process_ GUARDED_BY(mu_);
  std::vector<std::string> files_ GUARDED_BY(mu_);
  std::vector<int32_t> pids_ GUARDED_BY(mu_);
};

// Options that let every request through quickly: no rate limit, no excluded directories.
Options fastOptions() {
  // One worker handles requests one after another, which lets tests address shipped records by
  // index. Tests about concurrency raise the number themselves.
  Options o;
  o.Workers = 1;
  o.MaxPerMinute = 0;
  o.ExcludeDirs = {};
  return o;
}

class QueueTest : public ::testing::Test {
 protected:
  // A fixed start of 24 * 365 * 56 = 490560 hours; tests move time on with Advance, so expiry and
  // refill do not depend on how long a test takes.
  QueueTest() : clock_(base::Time(std::chrono::hours(24 * 365 * 56))) {}
  // The YARA log is global state, so it is opened before a test builds a queue. The directory and
  // the name "test" must agree with what yaraLog reads back.
  void SetUp() override { yaralog::Init(dir_ / "logs", "test", clock_); }
  // Workers write to the global log, so they are joined before it is closed.
  void TearDown() override {
    stop();
    yaralog::Global().Close();
  }

  // Replaces the queue, so the previous one must be stopped first: the runner thread reaches it
  // through queue_. Counters start from zero with the new queue, while records_, the captured log,
  // the YARA log and the fake scanner's lists carry over from the old one.
  void make(Options opts, QuarantineFunc quarantine = nullptr) {
    queue_ = Queue::New(
        scanner_,
        [this](model::Log rec) {
          base::MutexLock lock(mu_);
          records_.push_back(std::move(rec));
        },
        std::move(quarantine),
        log_.logger(),
        std::move(opts),
        platform::RealFileSystem(),
        clock_);
  }
  // Runs the queue on its own thread and keeps the cancel function for stop. The check inside the
  // thread also makes each started test verify that Run returns without error after being
  // cancelled. Call stop before a second start: cancel_ is overwritten here, and assigning to a
  // joinable jthread joins the old thread, whose context could then no longer be cancelled from
  // here.
  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = std::move(cancel);
    runner_ = std::jthread([this, ctx = ctx] { EXPECT_TRUE(queue_->Run(ctx).ok()); });
  }
  // Cancels first, since Run returns only once its context is cancelled, then joins. TearDown
  // calls this too, so it also runs for tests that never started a queue and again for those that
  // already stopped; joinable covers both.
  void stop() {
    cancel_();
    if (runner_.joinable()) {
      runner_.join();
    }
  }
  // Writes a file below dir_/files and returns its full path. The default content is 10 bytes
  // long, a size that expectations elsewhere rely on, such as "(10 B)" in the log and the size
  // handed to the signature check. A second call with the same name rewrites the file.
  std::string file(const std::string& name, std::string_view content = "MZ payload") {
    auto p = dir_ / "files" / name;
    testing::WriteFile(p, content);
    return p.string();
  }
  // Counts from the creation of the current queue, and failed scans count as well. The result must
  // be checked, as false means the count was not reached in time.
  bool waitScanned(uint64_t n) {
    return testing::WaitFor([&] { return queue_->Stats().Scanned >= n; });
  }
  std::vector<model::Log> records() const {
    base::MutexLock lock(mu_);
    return records_;
  }
  std::vector<std::string> yaraLog(std::string_view kind) const {
    return testing::TextLogEntries(dir_ / "logs" / yaralog::FileName("test"), kind);
  }

  // Members are destroyed in reverse order, so records_ and mu_ go before runner_. The sink writes
  // to both from the queue's threads, which is why the runner has to be joined in TearDown and not
  // left to the jthread destructor.
  testing::TempDir dir_;
  testing::FakeClock clock_;
  testing::LogCapture log_;
  std::shared_ptr<FakeScanner> scanner_ = std::make_shared<FakeScanner>();
  std::unique_ptr<Queue> queue_;
  base::CancelFunc cancel_;
  std::jthread runner_;
  mutable base::Mutex mu_;
  std::vector<model::Log> records_ GUARDED_BY(mu_);
};

TEST_F(QueueTest, SubmissionFilterRejectsWithEachReason) {
  Options opts = fastOptions();
  // Compared in lower case; a blank entry excludes nothing.
  opts.ExcludeDirs = {(dir_ / "Files" / "Excluded").string(), R"(c:\windows\winsxs)", ""};
  opts.MaxFileSize = 1048576;
  // The queue is never started here: each verdict below is reached inside Submit.
  make(opts);

  const std::string excluded = file("excluded/a.exe");
  // Seventeen digits and an underscore form the quarantine stamp. The counterpart with sixteen
  // digits, at the end of the test, is accepted.
  const std::string stamped = file("12345678901234567_x.exe");
  const std::string pdf = file("doc.pdf");
  const std::string noext = file("noext");
  // A missing file and a missing parent folder must both be reported as vanished.
  const std::string gone = (dir_ / "files" / "gone.exe").string();
  const std::string gone_folder = (dir_ / "files" / "gone" / "deeper.exe").string();
  // Going through a regular file makes lstat fail with "not a directory" instead of "no such
  // file", so these two must be reported as inaccessible and not as vanished.
  const std::string notdir = file("plain.exe") + "/inner.exe";
  const std::string notdir_deeper = file("plain.exe") + "/sub/deepest.exe";
  // The directory and the link carry a watched extension so that the extension check lets them
  // pass and the file type is what rejects them.
  std::filesystem::create_directories(dir_ / "files" / "dir.exe");
  const std::string directory = (dir_ / "files" / "dir.exe").string();
  std::filesystem::create_symlink(file("target.exe"), dir_ / "files" / "link.exe");
  const std::string link = (dir_ / "files" / "link.exe").string();
  // Truncating upwards gives a sparse file of 3 * 1048576 + 1 = 3145729 bytes without writing
  // them. The odd byte shows that the reported size is not rounded up: the reason says 3 MB,
  // against a limit of 1048576 bytes shown as 1 MB.
  const std::string big = file("big.exe", "x");
  ASSERT_EQ(::truncate(big.c_str(), 3 * 1048576 + 1), 0);
  const std::string empty = file("empty.exe", "");

  struct Case {
    std::string path;
    std::string reason;
  };
  // The first reason quotes the excluded directory as configured, in mixed case, although the file
  // lies under a lower-case path. The WinSxS path does not exist on the test machine and is still
  // rejected for its directory, so that check has to come before the file is looked up. Base names
  // are cut at backslashes as well as slashes.
  const Case cases[] = {
      {excluded, "directori exclòs (" + opts.ExcludeDirs[0] + "): a.exe"},
      {R"(C:\Windows\WinSxS\amd64\x.dll)", R"(directori exclòs (c:\windows\winsxs): x.dll)"},
      {stamped, "ja ha passat per quarantena (prefix de marca de temps): 12345678901234567_x.exe"},
      {pdf, "extensió no vigilada (.pdf): doc.pdf"},
      {noext, "extensió no vigilada (): noext"},
      {gone, "desaparegut abans d'escanejar-lo, possible antivirus: gone.exe"},
      {gone_folder, "desaparegut abans d'escanejar-lo, possible antivirus: deeper.exe"},
      {notdir, "no accessible: lstat " + notdir + ": not a directory"},
      {notdir_deeper, "no accessible: lstat " + notdir_deeper + ": not a directory"},
      {directory, "és un directori: dir.exe"},
      {link, "és un enllaç simbòlic: link.exe"},
      {big, "massa gran (3 MB, màxim 1 MB): big.exe"},
      {empty, "fitxer buit: empty.exe"},
  };
  uint64_t skipped = 0;
  std::vector<std::string> want_lines;
  for (const auto& c : cases) {
    queue_->Submit({c.path, 0, "test", ""});
    auto s = queue_->Stats();
    // Each case must add exactly one skip and leave nothing queued, so a request that is counted
    // twice or slips through fails at its own path.
    EXPECT_EQ(s.Skipped, ++skipped) << c.path;
    EXPECT_EQ(s.LastSkip, c.reason);
    EXPECT_EQ(s.Queued, 0u);
    want_lines.push_back(" -> " + c.reason);
  }
  // One line per rejected request, in order of submission.
  EXPECT_EQ(yaraLog("OMÈS"), want_lines);
  // Only one entry can contain "gone.exe": the other vanished path ends in gone/deeper.exe.
  EXPECT_EQ(log_.Count({"INFO",
                        "fitxer desaparegut abans de poder escanejar-lo (possible antivirus que "
                        "l'ha esborrat primer)",
                        "gone.exe"}),
            1u);
  EXPECT_EQ(log_.Count({"DEBUG", "fitxer no accessible", "inner.exe"}), 1u);

  // 16 digits are no quarantine stamp; the extension is compared in lower case.
  queue_->Submit({file("1234567890123456_x.exe"), 0, "test", ""});
  queue_->Submit({file("Setup.PS1"), 0, "test", ""});
  EXPECT_EQ(queue_->Stats().Queued, 2u);
}

// These requests are ignored altogether, not skipped: no counter moves and no line is logged. That
// holds for an empty path with PID 0, and for file and process requests alike while the scanner is
// unavailable.
TEST_F(QueueTest, IgnoresRequestsWithNothingToScanOrNoScanner) {
  make(fastOptions());
  queue_->Submit({"", 0, "test", ""});
  scanner_->available = false;
  queue_->Submit({file("a.exe"), 0, "test", ""});
  queue_->Submit({"", 42, "test", ""});
  auto s = queue_->Stats();
  EXPECT_EQ(s.Queued + s.Skipped + s.Dropped, 0u);
  EXPECT_THAT(yaraLog("OMÈS"), IsEmpty());

  // The same queue accepts requests again, so availability must be asked on each Submit and not
  // remembered from construction.
  scanner_->available = true;
  queue_->Submit({"", 42, "test", ""});  // memory-only: no file filter
  EXPECT_EQ(queue_->Stats().Queued, 1u);
}

// Without a runner nothing leaves the queue, so a and b fill its two places and c and d are
// dropped. Submit returns instead of waiting for room, and a drop is counted apart from a skip.
TEST_F(QueueTest, FullQueueDropsAndCounts) {
  Options opts = fastOptions();
  opts.QueueSize = 2;
  make(opts);
  const std::string a = file("a.exe");
  queue_->Submit({a, 0, "t", ""});
  queue_->Submit({file("b.exe"), 0, "t", ""});
  queue_->Submit({file("c.exe"), 0, "t", ""});
  queue_->Submit({file("d.exe"), 0, "t", ""});
  auto s = queue_->Stats();
  EXPECT_EQ(s.Queued, 2u);
  EXPECT_EQ(s.Dropped, 2u);
  EXPECT_EQ(s.Pending, 2);
  EXPECT_EQ(log_.Count({"WARN", "cua d'escaneig plena, petició descartada", "c.exe"}), 1u);
}

// Builds a log record shaped like a Sysmon event. The provider name goes into ProcessName, which
// is where the expected requests below get theirs, and the field names are lower case because that
// is how they are looked up.
model::Log sysmon(std::string event_id,
                  std::initializer_list<std::pair<const std::string, std::string>> fields,
                  std::string pid = "4242",
                  std::string channel = "Microsoft-Windows-Sysmon/Operational") {
  model::Log log =
      model::New(kRecordTime, "EventLog:" + channel, "windows_sysmon", "sysmon", "info", "m");
  log.ProcessPID = std::move(pid);
  log.ProcessName = "Microsoft-Windows-Sysmon";
  auto& raw = model::EnsureRawData(log);
  raw.Set("event_id", std::move(event_id));
  // The channel may be moved from only now, because the source string above was built from it.
  raw.Set("channel", std::move(channel));
  for (const auto& [k, v] : fields) {
    raw.Set(k, v);
  }
  return log;
}

TEST(RequestFromLogTest, SysmonEvents) {
  const std::string name = "Microsoft-Windows-Sysmon";
  const std::string dl = R"(C:\Users\ana\Downloads\)";
  struct Case {
    std::string what;
    model::Log log;
    std::optional<Request> want;
  };
  // Process creation and remote thread carry the record's PID, so the process can be scanned too;
  // driver load, image load, file create and stream create give PID 0. Driver load also leaves the
  // process name empty. Image loads depend on the folder and file creations on the extension,
  // compared without regard to case. In the tampering case the PID "bad" cannot be parsed and
  // becomes 0, yet the file is still requested.
  std::vector<Case> cases = {
      {"process create",
       sysmon("1", {{"image", dl + "tool.exe"}}),
       Request{dl + "tool.exe", 4242, "sysmon:process_create", name}},
      {"driver load",
       sysmon("6", {{"imageloaded", R"(C:\Windows\System32\drivers\x.sys)"}}),
       Request{R"(C:\Windows\System32\drivers\x.sys)", 0, "sysmon:driver_load", ""}},
      {"image load from System32",
       sysmon("7", {{"imageloaded", R"(C:\Windows\System32\a.dll)"}}),
       std::nullopt},
      {"image load from Downloads",
       sysmon("7", {{"imageloaded", dl + "a.dll"}}),
       Request{dl + "a.dll", 0, "sysmon:image_load", name}},
      {"remote thread",
       sysmon("8", {{"targetimage", R"(C:\Windows\explorer.exe)"}}),
       Request{R"(C:\Windows\explorer.exe)", 4242, "sysmon:injection", name}},
      {"file create pdf", sysmon("11", {{"targetfilename", dl + "a.pdf"}}), std::nullopt},
      {"file create Setup.PS1",
       sysmon("11", {{"targetfilename", dl + "Setup.PS1"}}),
       Request{dl + "Setup.PS1", 0, "sysmon:file_create", name}},
      {"stream create",
       sysmon("15", {{"targetfilename", dl + "a.zip:Zone.Identifier"}}),
       Request{dl + "a.zip:Zone.Identifier", 0, "sysmon:ads_create", name}},
      {"process tampering",
       sysmon("25", {{"targetimage", dl + "t.exe"}}, "bad"),
       Request{dl + "t.exe", 0, "sysmon:injection", name}},
      {"other event", sysmon("3", {{"image", dl + "tool.exe"}}), std::nullopt},
      {"not sysmon", sysmon("1", {{"image", dl + "tool.exe"}}, "1", "Security"), std::nullopt},
  };
  // An event id stored as a number, a path that is not text, no raw data at all.
  model::Log numeric = sysmon("1", {{"image", dl + "tool.exe"}});
  // The event id must be text: the number 1 is not taken for "1", and no request results.
  numeric.RawData->SetInt("event_id", 1);
  cases.push_back({"numeric event id", numeric, std::nullopt});
  // A path that is not text does not cancel the request. It leaves the path empty and keeps PID
  // 4242, which makes it a memory-only request.
  model::Log odd_path = sysmon("1", {});
  odd_path.RawData->SetInt("image", 5);
  cases.push_back({"path not text", odd_path, Request{"", 4242, "sysmon:process_create", name}});
  cases.push_back(
      {"no raw data", model::New(kRecordTime, "x", "y", "z", "info", "m"), std::nullopt});

  for (const auto& c : cases) {
    EXPECT_EQ(RequestFromLog(c.log), c.want) << c.what;
  }
}

// The verdict concerns the location as written, not a file on disk; none of these paths is
// created. False is also the answer for an empty path and for /tmp, so it means only that no known
// fragment was found.
TEST(UntrustedPathTest, Fragments) {
  EXPECT_FALSE(isUntrustedPath(""));
  EXPECT_TRUE(isUntrustedPath(R"(C:\USERS\x\AppData\Local\Temp\a.dll)"));
  EXPECT_TRUE(isUntrustedPath(R"(C:\ProgramData\x\a.dll)"));
  EXPECT_TRUE(isUntrustedPath(R"(C:\$Recycle.Bin\S-1\a.dll)"));
  EXPECT_FALSE(isUntrustedPath(R"(C:\Program Files\App\a.dll)"));
  EXPECT_FALSE(isUntrustedPath("/tmp/a.dll"));
}

// Six scans are expected in all. The waits between submissions matter: a file is recognised as
// unchanged only against a scan that has already been done, so submitting again too early would
// test nothing.
TEST_F(QueueTest, DeduplicatesUnchangedFilesUntilTouchedOrExpired) {
  Options opts = fastOptions();
  opts.DedupTTL = 30min;
  make(opts);
  start();
  const std::string path = file("a.exe");
  const std::string skip = "ja escanejat recentment i sense canvis: a.exe";

  queue_->Submit({path, 0, "t", ""});
  ASSERT_TRUE(waitScanned(1));
  queue_->Submit({path, 0, "t", ""});
  EXPECT_EQ(queue_->Stats().LastSkip, skip);
  // A new modification time makes it wanted again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  // UTIME_OMIT leaves the access time alone. Size and content stay the same, so the modification
  // time is the only thing the test sets differently.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  queue_->Submit({path, 0, "t", ""});
  ASSERT_TRUE(waitScanned(2));

  // Rewritten at the same size with the old modification time put back: still a change.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The file is refilled with as many bytes as before and its modification time is restored
  // afterwards. Size and modification time then equal those of the last scan, but the inode's
  // change time does not, since utimensat cannot set it back.
  testing::WriteFile(path, std::string(static_cast<size_t>(before.st_size), 'R'));
  struct timespec restore[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), restore, 0), 0);
  queue_->Submit({path, 0, "t", ""});
  ASSERT_TRUE(waitScanned(3));
  // Another file whose name differs only in case is another file.
  const std::string upper = file("A.exe");
  // Needs a file system that distinguishes case; otherwise a.exe and A.exe would be one file.
  queue_->Submit({upper, 0, "t", ""});
  ASSERT_TRUE(waitScanned(4));

  // And so does time: past the TTL the entry no longer counts.
  queue_->Submit({path, 0, "t", ""});
  EXPECT_EQ(queue_->Stats().LastSkip, skip);
  // 31 minutes exceed both the 30-minute TTL and the 300 s between sweeps, so the next submission
  // finds the entry expired and a sweep due.
  clock_.Advance(31min);
  queue_->Submit({path, 0, "t", ""});
  ASSERT_TRUE(waitScanned(5));
  EXPECT_EQ(queue_->Stats().Dedup, 1);  // the sweep dropped both expired entries first

  // The sweep (at most every 300 s) forgets entries past the TTL.
  clock_.Advance(31min);
  queue_->Submit({file("b.exe"), 0, "t", ""});
  ASSERT_TRUE(waitScanned(6));
  EXPECT_EQ(queue_->Stats().Dedup, 1);  // only b.exe
  // The two repeats that were skipped never reached the scanner.
  EXPECT_EQ(scanner_->Files().size(), 6u);
}

// Workers start as requests wait: as many scans run at once as there are workers configured,
// never more, whether the requests came before the run or during it.
TEST_F(QueueTest, ScansRunAtOnceUpToTheWorkersConfigured) {
  Options opts = fastOptions();
  opts.Workers = 3;
  make(opts);
  base::Mutex gate_mu;
  base::CondVar gate_cv;
  bool open = false;
  // Holds each scan open until the gate is opened, so the number of scans begun equals the number
  // of workers busy. A worker in here leaves only when open is true, so the gate must open before
  // the fixture joins the runner.
  scanner_->OnFile([&](const std::string&) -> base::Result<std::vector<yarascan::Match>> {
    base::MutexLock l(gate_mu);
    gate_cv.Wait(gate_mu, [&]() REQUIRES(gate_mu) { return open; });
    return std::vector<yarascan::Match>{};
  });
  queue_->Submit({file("before.exe"), 0, "t", ""});
  start();
  // One request is waiting when the run starts and is already being scanned before the others are
  // submitted, which covers both ways for a worker to come to life.
  ASSERT_TRUE(testing::WaitFor([&] { return scanner_->Files().size() == 1; }));
  for (int i = 0; i < 4; ++i) {
    queue_->Submit({file(fmt::format("during{}.exe", i)), 0, "t", ""});
  }
  // Three scans hold the three workers; the other two requests wait for one of them.
  ASSERT_TRUE(testing::WaitFor([&] { return scanner_->Files().size() == 3; }));
  EXPECT_EQ(scanner_->Files().size(), 3u);
  {
    // The flag changes under the mutex the waiters use, so no waiter can test it, miss the signal
    // and sleep on. SignalAll is needed because three scans wait.
    base::MutexLock l(gate_mu);
    open = true;
    gate_cv.SignalAll();
  }
  ASSERT_TRUE(waitScanned(5));
  // One request from before the run and four during it, each scanned exactly once.
  EXPECT_EQ(scanner_->Files().size(), 5u);
}

// A rate of 120 per minute is one token every 0.5 s, and the bucket starts full at its burst of
// 30. The fake clock stands still, so of 100 requests 30 are scanned and 70 skipped, whatever the
// real speed of the two workers.
TEST_F(QueueTest, TokenBucketScansTheBurstAndSkipsTheRest) {
  Options opts = fastOptions();
  opts.Workers = 2;
  opts.MaxPerMinute = 120;
  opts.Burst = 30;
  make(opts);
  for (int i = 0; i < 100; ++i) {
    queue_->Submit({file(fmt::format("f{:03}.exe", i)), 0, "t", ""});
  }
  // All requests are accepted first: the rate limit applies when a worker takes a request, not at
  // Submit.
  ASSERT_EQ(queue_->Stats().Queued, 100u);
  start();
  ASSERT_TRUE(testing::WaitFor([&] {
    auto s = queue_->Stats();
    return s.Scanned + s.Skipped == 100;
  }));
  auto s = queue_->Stats();
  EXPECT_EQ(s.Scanned, 30u);
  EXPECT_EQ(s.Skipped, 70u);

  // One tick of the clock (0.5 s) brings one token, which the next request takes. The refill
  // runs on its own thread, so requests are offered until one is scanned.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The clock may advance only once the refill thread is asleep on it, hence the wait above.
  // Advancing earlier could pass before the thread begins to wait, and the token would not come.
  clock_.Advance(500ms);
  const std::string late = file("late.exe");
  // Each attempt is allowed to settle, as a scan or as a skip, before the next is offered.
  // Offering the same path again works only because a request refused for want of a token is not
  // remembered as scanned.
  ASSERT_TRUE(testing::WaitFor([&] {
    const auto before = queue_->Stats();
    queue_->Submit({late, 0, "t", ""});
    testing::WaitFor([&] {
      auto st = queue_->Stats();
      return st.Scanned + st.Skipped > before.Scanned + before.Skipped;
    });
    return queue_->Stats().Scanned == 31;
  }));
  // No more ticks, no more tokens.
  const auto before = queue_->Stats();
  queue_->Submit({file("later.exe"), 0, "t", ""});
  ASSERT_TRUE(testing::WaitFor([&] { return queue_->Stats().Skipped == before.Skipped + 1; }));
  EXPECT_EQ(queue_->Stats().Scanned, 31u);
}

// Follows one file with four matches through detection, a failed quarantine, a successful one and
// the silence after it.
TEST_F(QueueTest, CriticalFileMatchesAreShippedAndQuarantinedOnce) {
  // Written by the single worker and read only after stop has joined it, so it needs no lock.
  std::vector<std::string> moved;
  make(fastOptions(),
       [&](const base::Context& ctx,
           const std::string& path,
           const std::string& rule,
           const std::optional<platform::FileID>& scanned) -> base::Result<std::string> {
         EXPECT_FALSE(ctx.Done());
         EXPECT_EQ(scanned, kScannedFile) << "the file that was read, for the store to check";
         // The attempt is noted before its outcome is chosen, so the size is 1 on the first call,
         // which fails, and 2 on the second, which succeeds.
         moved.push_back(path + "|" + rule);
         if (moved.size() == 1) {
           return base::Error("fitxer bloquejat");
         }
         return std::string("/q/abc.quarantine");
       });
  scanner_->OnFile([](const std::string&) {
    return std::vector<yarascan::Match>{match("Ransom",
                                              {{"severity", "critical"},
                                               {"category", "ransomware"},
                                               {"description", "xifra fitxers"}}),
                                        match("Dropper", {{"severity", "critical"}}),
                                        match("Wiper", {{"severity", "critical"}}),
                                        match("Odd", {{"severity", "Critical"}})};
  });
  start();
  const std::string path = file("evil.exe");
  queue_->Submit({path, 4321, "sysmon:process_create", "evil.exe"});
  // Four detections plus two quarantine actions, one failed and one done.
  ASSERT_TRUE(testing::WaitFor([&] { return records().size() == 6; }));
  stop();

  auto recs = records();
  // Each quarantine action directly follows the detection that caused it, so the order is Ransom,
  // failure, Dropper, success, Wiper, Odd.
  const model::Log& det = recs[0];
  EXPECT_EQ(det.Source, "yara");
  EXPECT_EQ(det.EventType, "malware_detected");
  EXPECT_EQ(det.EventCategory, "security");
  EXPECT_EQ(det.Severity, "critical");
  EXPECT_EQ(det.Message, "YARA: Ransom");
  EXPECT_EQ(det.IOA, "malware_yara");
  EXPECT_EQ(det.IOASeverity, "critical");
  EXPECT_EQ(det.ProcessName, "evil.exe");
  EXPECT_EQ(det.ProcessPID, "4321");
  ASSERT_TRUE(det.RawData);
  EXPECT_EQ(det.RawData->ToJSONValue()["path"], path);
  EXPECT_EQ(det.RawData->ToJSONValue()["trigger"], "sysmon:process_create");
  EXPECT_EQ(det.RawData->ToJSONValue()["match"]["rule"], "Ransom");
  // The origin tells a match in a file from one in process memory, which a later test expects to
  // read differently.
  EXPECT_EQ(det.RawData->ToJSONValue()["match"]["origin"], "fitxer");
  EXPECT_EQ(det.RawData->ToJSONValue()["match"]["filepath"], path);
  // No signature check configured: the decision says so and trusts nothing.
  EXPECT_EQ(det.RawData->ToJSONValue()["trust_decision"],
            (nlohmann::json{{"trusted", false},
                            {"reason", "verificació de signatura no disponible"},
                            {"signed", false},
                            {"publisher", ""}}));

  // The first attempt fails and says so; the next critical rule asks again and gets the file
  // in; after that nothing is asked, since the path no longer names the file.
  const model::Log& failed = recs[1];
  EXPECT_EQ(failed.EventType, "quarantine_action");
  EXPECT_EQ(failed.Message, "QUARANTENA FALLIDA (fitxer bloquejat) — regla Ransom, fitxer " + path);
  EXPECT_EQ(recs[2].Message, "YARA: Dropper");
  const model::Log& q = recs[3];
  EXPECT_EQ(q.EventType, "quarantine_action");
  EXPECT_EQ(q.Severity, "critical");
  EXPECT_EQ(q.IOA, "malware_yara_quarantined");
  EXPECT_EQ(q.IOASeverity, "critical");
  EXPECT_EQ(q.Message, "Fitxer posat en quarantena automàticament: " + path + " (regla Dropper)");
  EXPECT_EQ(q.RawData->ToJSONValue(),
            (nlohmann::json{{"dest", "/q/abc.quarantine"}, {"rule", "Dropper"}, {"path", path}}));
  EXPECT_EQ(recs[4].Message, "YARA: Wiper");
  EXPECT_EQ(recs[4].Severity, "critical");
  // "Critical" is "high".
  EXPECT_EQ(recs[5].Message, "YARA: Odd");
  EXPECT_EQ(recs[5].Severity, "high");
  // Odd is absent because its severity is not exactly "critical", which quarantine requires.
  EXPECT_THAT(moved, ElementsAre(path + "|Ransom", path + "|Dropper"));

  auto s = queue_->Stats();
  EXPECT_EQ(s.Scanned, 1u);
  // Matched counts requests with a match, not matches: four rules hit and it is still 1.
  EXPECT_EQ(s.Matched, 1u);
  EXPECT_EQ(log_.Count({"WARN", "coincidència YARA", "rules=4", "trigger=sysmon:process_create"}),
            1u);
  auto scan = yaraLog("ESCANEIG");
  ASSERT_EQ(scan.size(), 1u);
  // What follows the comma is left out of the comparison.
  EXPECT_THAT(scan[0], HasSubstr(path + " (10 B) -> 4 COINCIDÈNCIES [sysmon:process_create, "));
  // A detection writes one header line with path and origin, then a line per rule, then a
  // description line for a rule that has one.
  EXPECT_EQ(yaraLog("DETECCIÓ")[0], path + " [origen: fitxer]");
  EXPECT_EQ(yaraLog("DETECCIÓ")[1],
            "  regla=Ransom espai=test severitat=critical categoria=ransomware");
  EXPECT_EQ(yaraLog("DETECCIÓ")[2], "  descripció=xifra fitxers");
  EXPECT_THAT(yaraLog("QUARANTENA"),
              ElementsAre(path + " -> FALLIDA (regla Ransom): fitxer bloquejat",
                          path + " -> OK (regla Dropper) dest=/q/abc.quarantine"));
}

TEST_F(QueueTest, FailedQuarantineIsReportedAndNoFunctionMeansNoQuarantine) {
  make(fastOptions(),
       [](const base::Context&,
          const std::string&,
          const std::string&,
          const std::optional<platform::FileID>&) -> base::Result<std::string> {
         return base::Error("fitxer bloquejat");
       });
  scanner_->OnFile([](const std::string&) {
    return std::vector<yarascan::Match>{match("Ransom", {{"severity", "critical"}})};
  });
  start();
  const std::string path = file("evil.exe");
  queue_->Submit({path, 0, "fswatch:/tmp", ""});
  ASSERT_TRUE(testing::WaitFor([&] { return records().size() == 2; }));
  auto recs = records();
  // PID 0 means no process and is shipped as an empty string, not as "0".
  EXPECT_EQ(recs[0].ProcessPID, "");
  EXPECT_EQ(recs[1].Message,
            "QUARANTENA FALLIDA (fitxer bloquejat) — regla Ransom, fitxer " + path);
  EXPECT_EQ(recs[1].RawData->ToJSONValue(),
            (nlohmann::json{{"error", "fitxer bloquejat"}, {"rule", "Ransom"}, {"path", path}}));
  EXPECT_EQ(log_.Count({"ERROR", "no s'ha pogut posar en quarantena el fitxer detectat"}), 1u);
  EXPECT_THAT(yaraLog("QUARANTENA"),
              ElementsAre(path + " -> FALLIDA (regla Ransom): fitxer bloquejat"));
  stop();

  // Without a quarantine function the detection alone is shipped.
  {
    // The next queue ships into the same vector, so the earlier records are removed to let its own
    // be counted. The runner has stopped, but the lock is still required by the GUARDED_BY
    // annotation.
    base::MutexLock lock(mu_);
    records_.clear();
  }
  make(fastOptions());
  start();
  // The scanner still answers with the critical Ransom match, so the missing action record is due
  // to the missing function alone.
  queue_->Submit({file("evil2.exe"), 0, "t", ""});
  ASSERT_TRUE(waitScanned(1));
  stop();
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].EventType, "malware_detected");
}

TEST_F(QueueTest, TrustedSignerLowersACriticalMatchAndSparesTheFile) {
  Options opts = fastOptions();
  // Blanks around the name and its case must not matter: this entry has to match the publisher
  // "Acme Signing".
  opts.TrustedPublishers = {"  acme SIGNING "};
  // Both files come back as validly signed and differ only in publisher, so a signature alone is
  // shown not to be enough.
  opts.VerifySignature = [](const std::string& path, int64_t size, int64_t) {
    EXPECT_EQ(size, 10);
    if (path.ends_with("tool.exe")) {
      return SignatureVerdict{true, "Acme Signing", "signatura vàlida"};
    }
    return SignatureVerdict{true, "Someone Else", "signatura vàlida"};
  };
  std::vector<std::string> moved;
  make(opts,
       [&](const base::Context&,
           const std::string& path,
           const std::string&,
           const std::optional<platform::FileID>&) -> base::Result<std::string> {
         moved.push_back(path);
         return std::string("/q/x.quarantine");
       });
  scanner_->OnFile([](const std::string&) {
    return std::vector<yarascan::Match>{match("Ransom", {{"severity", "critical"}})};
  });
  start();
  const std::string tool = file("tool.exe");
  const std::string other = file("other.exe");
  queue_->Submit({tool, 0, "t", ""});
  // Waiting here fixes the order of the records: the tool's detection first, then the detection
  // and the quarantine of the other file.
  ASSERT_TRUE(waitScanned(1));
  queue_->Submit({other, 0, "t", ""});
  ASSERT_TRUE(testing::WaitFor([&] { return records().size() == 3; }));
  stop();

  auto recs = records();
  // Lowered from critical to medium. The detection is still shipped, with the reason attached, but
  // the file no longer qualifies for quarantine.
  EXPECT_EQ(recs[0].Severity, "medium");
  EXPECT_EQ(recs[0].IOASeverity, "medium");
  EXPECT_EQ(recs[0].RawData->ToJSONValue()["trust_decision"],
            (nlohmann::json{{"trusted", true},
                            {"reason", "signat per un editor de confiança: Acme Signing"},
                            {"signed", true},
                            {"publisher", "Acme Signing"}}));
  EXPECT_EQ(log_.Count({"INFO",
                        "coincidència YARA rebaixada per confiança verificada",
                        "regla=Ransom",
                        "signant=\"Acme Signing\""}),
            1u);
  // Signed by someone not listed: still critical, and quarantined.
  EXPECT_EQ(recs[1].Severity, "critical");
  EXPECT_EQ(recs[1].RawData->ToJSONValue()["trust_decision"]["reason"],
            "signat però no coincideix cap patró ni editor de confiança");
  EXPECT_EQ(recs[2].EventType, "quarantine_action");
  EXPECT_THAT(moved, ElementsAre(other));
}

// A request without a path scans only the process. Of the two matches, the one whose rule lacks
// scope=memory is discarded although it is critical, and the other is shipped as critical without
// a quarantine call, as there is no file to move.
TEST_F(QueueTest, MemoryOnlyRequestsKeepMemoryRulesAndNeverQuarantine) {
  Options opts = fastOptions();
  opts.ScanProcessMemory = true;
  bool quarantine_called = false;
  make(opts,
       [&](const base::Context&,
           const std::string&,
           const std::string&,
           const std::optional<platform::FileID>&) -> base::Result<std::string> {
         quarantine_called = true;
         return std::string("x");
       });
  scanner_->memory_rules = true;
  scanner_->OnProcess([](int32_t) {
    return std::vector<yarascan::Match>{
        match("InMemory", {{"scope", "memory"}, {"severity", "critical"}}),
        match("FileOnly", {{"severity", "critical"}})};
  });
  start();
  queue_->Submit({"", 42, "sysmon:injection", "victim.exe"});
  // A memory-only request raises the scanned counter too, although no file is read.
  ASSERT_TRUE(waitScanned(1));
  stop();

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Severity, "critical");
  EXPECT_EQ(recs[0].ProcessPID, "42");
  EXPECT_EQ(recs[0].ProcessName, "proc.exe");  // the match's own process name wins
  EXPECT_EQ(recs[0].RawData->ToJSONValue()["match"]["origin"], "memòria del procés");
  EXPECT_EQ(recs[0].RawData->ToJSONValue()["path"], "");
  EXPECT_FALSE(quarantine_called);
  EXPECT_THAT(scanner_->Files(), IsEmpty());
  EXPECT_THAT(yaraLog("MOTOR"),
              ElementsAre("memòria PID 42: 1 coincidències descartades (regles sense "
                          "scope=memory), 1 acceptades"));
  // Scan lines describe files, so a memory-only request writes none.
  EXPECT_THAT(yaraLog("ESCANEIG"), IsEmpty());
  // The header starts with a blank because the path before it is empty, and a rule without a
  // category still prints the empty field.
  EXPECT_THAT(yaraLog("DETECCIÓ"),
              ElementsAre(" [origen: memòria del procés]",
                          "  regla=InMemory espai=test severitat=critical "
                          "categoria="));
}

// Checks the two conditions one at a time: first the option is on and no rule is meant for memory,
// then such rules exist and the option is off. Either one missing is enough to leave the process
// alone while the file is still scanned.
TEST_F(QueueTest, MemoryScanIsSkippedWithoutMemoryRulesOrWhenOff) {
  Options opts = fastOptions();
  opts.ScanProcessMemory = true;
  make(opts);
  start();
  const std::string path = file("a.exe");
  queue_->Submit({path, 7, "sysmon:process_create", ""});
  ASSERT_TRUE(waitScanned(1));
  stop();
  EXPECT_THAT(scanner_->PIDs(), IsEmpty());
  EXPECT_THAT(yaraLog("MOTOR"),
              ElementsAre("memòria PID 7: omesa (cap regla declara scope=memory)"));

  // make took its options by value, so this copy is still whole and can be changed and used again.
  opts.ScanProcessMemory = false;
  scanner_->memory_rules = true;
  make(opts);
  start();
  queue_->Submit({file("b.exe"), 7, "t", ""});
  ASSERT_TRUE(waitScanned(1));
  stop();
  // The fake scanner is shared by both queues, so the empty list speaks for both runs.
  EXPECT_THAT(scanner_->PIDs(), IsEmpty());
}

// A single worker meets an exception, an error result and a normal match in turn. The third can be
// shipped only if the exception stays within its own request and the worker goes on.
TEST_F(QueueTest, AFailingRequestIsContainedAndScanErrorsCount) {
  make(fastOptions());
  scanner_->OnFile([](const std::string& path) -> base::Result<std::vector<yarascan::Match>> {
    if (path.ends_with("boom.exe")) {
      throw std::runtime_error("estat inesperat");
    }
    if (path.ends_with("unreadable.exe")) {
      return base::Error("no s'ha pogut obrir el fitxer");
    }
    return std::vector<yarascan::Match>{match("R")};
  });
  start();
  const std::string unreadable = file("unreadable.exe");
  queue_->Submit({file("boom.exe"), 0, "t", ""});
  queue_->Submit({unreadable, 0, "t", ""});
  queue_->Submit({file("fine.exe"), 0, "t", ""});
  ASSERT_TRUE(testing::WaitFor([&] { return records().size() == 1; }));
  // Two and not three: the request that threw is not counted as scanned, while the one that
  // returned an error is.
  ASSERT_TRUE(waitScanned(2));
  stop();
  EXPECT_EQ(log_.Count({"ERROR", "pànic durant l'escaneig", "boom.exe", "estat inesperat"}), 1u);
  EXPECT_EQ(log_.Count({"DEBUG", "escaneig de fitxer fallit", "unreadable.exe"}), 1u);
  EXPECT_EQ(records()[0].Message, "YARA: R");
  // The failed scan counts as scanned and is remembered, so the file is not retried at once.
  EXPECT_EQ(queue_->Stats().Scanned, 2u);
  // Submit filters on the calling thread, so it can still be checked after the run has stopped.
  queue_->Submit({unreadable, 0, "t", ""});
  EXPECT_EQ(queue_->Stats().LastSkip, "ja escanejat recentment i sense canvis: unreadable.exe");
}

// Without an engine Run must not return early or fail: it logs that it is inactive and waits for
// cancellation. start checks the returned value in both halves.
TEST_F(QueueTest, RunWithoutScannerOnlyWaitsAndRunStopsWhenCancelled) {
  scanner_->available = false;
  make(fastOptions());
  start();
  ASSERT_TRUE(testing::WaitFor(
      [&] { return log_.Count({"cua d'escaneig inactiva: motor YARA no disponible"}) == 1; }));
  stop();

  scanner_->available = true;
  make(fastOptions());
  start();
  ASSERT_TRUE(testing::WaitFor([&] {
    return log_.Count({"cua d'escaneig activa", "workers=1", "max_per_minute=0"}) == 1;
  }));
  stop();  // joins: Run returned after its workers ended
}

// Pins the field names, their alphabetical order and the accented text written as plain UTF-8, so
// renaming a field fails here.
TEST_F(QueueTest, StatsJSON) {
  make(fastOptions());
  queue_->Submit({file("x.pdf"), 0, "t", ""});
  EXPECT_EQ(ToJSON(queue_->Stats()).dump(),
            R"({"dedup":0,"dropped":0,"last_skip":"extensió no vigilada (.pdf): x.pdf",)"
            R"("matched":0,"pending":0,"queued":0,"scanned":0,"skipped":1})");
}

// The queue on the real engine: a Sysmon process-creation record for a file holding a marker
// ends as a shipped record and as lines of the YARA log.
TEST_F(QueueTest, SysmonRecordToDetectionWithTheRealEngine) {
  auto lib = yarascan::Library::Init();
  ASSERT_TRUE(lib.ok());
  // The rule file has to be on disk before the engine is created from that directory.
  testing::WriteFile(dir_ / "rules" / "test.yar",
                     "rule Corvane_Test_Marker {\n"
                     "  meta:\n    severity = \"high\"\n    category = \"test\"\n"
                     "  strings:\n    $m = { 43 52 56 2D 4D 41 52 4B }\n"  // "CRV-MARK"
                     "  condition:\n    $m\n}\n");
  auto engine = yarascan::New(*lib, (dir_ / "rules").string(), log_.logger());
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  // Built by hand because make always passes the fake scanner. No quarantine function is given, so
  // the detection is the only record expected.
  queue_ = Queue::New(
      std::shared_ptr<yarascan::Scanner>(std::move(engine).value()),
      [this](model::Log rec) {
        base::MutexLock lock(mu_);
        records_.push_back(std::move(rec));
      },
      nullptr,
      log_.logger(),
      fastOptions(),
      platform::RealFileSystem(),
      clock_);
  start();
  // 2 + 4 + 8 + 4 = 18 bytes, the size the scan line reports below.
  const std::string path = file("dropped.exe", "MZ....CRV-MARK....");
  // Enters through the log record and not through Submit, so the path and the trigger checked
  // below have come from the event itself.
  queue_->FromLog(sysmon("1", {{"image", path}}));
  ASSERT_TRUE(waitScanned(1));
  stop();

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].EventType, "malware_detected");
  EXPECT_EQ(recs[0].Severity, "high");
  // The whole object is compared, so an extra or missing key in the shipped match fails too.
  EXPECT_EQ(recs[0].RawData->ToJSONValue()["match"],
            (nlohmann::json{{"rule", "Corvane_Test_Marker"},
                            {"namespace", "test"},
                            {"meta", {{"severity", "high"}, {"category", "test"}}},
                            {"filepath", path},
                            {"origin", "fitxer"}}));
  EXPECT_THAT(yaraLog("ESCANEIG")[0],
              HasSubstr(path + " (18 B) -> 1 COINCIDÈNCIES [sysmon:process_create, "));
  EXPECT_THAT(yaraLog("DETECCIÓ"),
              ElementsAre(path + " [origen: fitxer]",
                          "  regla=Corvane_Test_Marker espai=test severitat=high categoria=test"));
}

}  // namespace
}  // namespace corvane::scanqueue
