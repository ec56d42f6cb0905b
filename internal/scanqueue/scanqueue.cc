/*
 * Takes scan requests in on one side and works them off on worker threads on the other, with a
 * bounded deque between them. Submit filters on the caller's thread, pushes, and signals; Run
 * starts workers only as requests pile up, and each loops through pop, takeToken and process until
 * the run ends. processRequest records the file in the de-duplication table, which wantFile
 * consults for later requests on the same path. q_mu_ guards the deque and the worker counts, mu_
 * the counters, tokens and table; the functions here release one before taking the other, so keep
 * it that way.
 */
#include "internal/scanqueue/scanqueue.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/base/taskgroup.h"
#include "internal/yaralog/yaralog.h"

namespace corvane::scanqueue {

namespace {

// Entries must be lower case, because extensionOf lower-cases what it is compared with. The array
// size must equal the number of entries: a spare slot would hold an empty view, which equals the
// empty result of extensionOf and would make files without an extension count as watched.
constexpr std::array<std::string_view, 36> kWatchedExtensions = {
    ".exe", ".dll", ".sys", ".scr", ".com", ".ps1",  ".psm1", ".bat",  ".cmd",
    ".vbs", ".js",  ".jar", ".hta", ".lnk", ".docm", ".xlsm", ".pptm", ".py",
    ".sh",  ".msi", ".msp", ".cpl", ".msc", ".wsf",  ".wsh",  ".vbe",  ".jse",
    ".pif", ".scf", ".url", ".reg", ".iso", ".img",  ".vhd",  ".vhdx", ".txt"};

// Matched as substrings of a lower-cased path, with a backslash at both ends so that only whole
// folder names count: "c:\mydownloads\x.dll" does not contain "\downloads\". The array size must
// match here too, since a spare empty fragment would be found in every path.
constexpr std::array<std::string_view, 8> kUntrustedFragments = {"\\temp\\",
                                                                 "\\appdata\\local\\temp\\",
                                                                 "\\downloads\\",
                                                                 "\\programdata\\",
                                                                 "\\public\\",
                                                                 "\\$recycle.bin\\",
                                                                 "\\users\\public\\",
                                                                 "\\perflogs\\"};

// Digits before the first "_" of a quarantined file's name (a nanosecond time stamp).
constexpr size_t kQuarantineStampDigits = 17;
constexpr int64_t kMiB = 1048576;

// The final element of a path written with either separator: requests carry Windows paths from
// events as well as local ones.
std::string_view baseName(std::string_view path) {
  // Without a separator find_last_of returns npos, and npos + 1 wraps to 0, so the whole path
  // comes back. A path ending in a separator gives an empty name.
  return path.substr(path.find_last_of("/\\") + 1);
}

// The lower-cased extension of the final element, dot included; empty when it has none.
std::string extensionOf(std::string_view path) {
  std::string_view base = baseName(path);
  // Only the last dot counts: "report.pdf.EXE" gives ".exe". A name that starts with its only dot
  // is returned whole, as in ".profile".
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::ToLowerASCII(base.substr(dot));
}

bool watched(std::string_view ext) {
  return std::find(kWatchedExtensions.begin(), kWatchedExtensions.end(), ext) !=
         kWatchedExtensions.end();
}

// The position of the first underscore is also the number of characters before it.
// "12345678901234567_a.exe" has 17 digits and passes, "1234_a.exe" is too short, and one non-digit
// before the underscore fails the test.
bool hasQuarantineStamp(std::string_view base) {
  auto us = base.find('_');
  if (us == std::string_view::npos || us < kQuarantineStampDigits) {
    return false;
  }
  return std::all_of(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(us), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// Whether a path the file system does not find is gone (the file, or a folder on its way, is
// missing) rather than unreachable through a file where a folder should be, which the file system
// reports as not found too: the nearest ancestor that exists decides.
bool vanished(platform::FileSystem& fs, std::filesystem::path p) {
  // Climbs one folder at a time. For /a/b/c.exe with /a/b missing and /a a folder, the first Stat
  // reports not found, the second finds a folder, and the answer is true. If /a/b is a regular
  // file, the answer is false at the first step.
  while (p.has_relative_path()) {
    p = p.parent_path();
    auto st = fs.Stat(p);
    if (st.ok()) {
      return st->is_dir;
    }
    // Any error but not found, such as a refused access, leaves the question open, so the file is
    // not reported as gone.
    if (!st.error().Is(base::Code::kNotFound)) {
      return false;
    }
  }
  return true;
}

// The whole text has to be a number that fits: "42" gives 42, while "", "42x" and a value beyond
// int32_t give 0, which stands for no process in a Request.
int32_t parsePID(std::string_view text) {
  int32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return 0;
  }
  return pid;
}

}  // namespace

nlohmann::json ToJSON(const Stats& s) {
  return nlohmann::json{{"queued", s.Queued},
                        {"scanned", s.Scanned},
                        {"skipped", s.Skipped},
                        {"dropped", s.Dropped},
                        {"matched", s.Matched},
                        {"pending", s.Pending},
                        {"dedup", s.Dedup},
                        {"last_skip", s.LastSkip}};
}

std::span<const std::string_view> WatchedExtensions() { return kWatchedExtensions; }

// RequestFromLog uses this to let through only those image loads that come from such a folder; the
// loads from elsewhere never become requests.
bool isUntrustedPath(std::string_view path) {
  if (path.empty()) {
    return false;
  }
  const std::string lower = base::ToLowerASCII(path);
  return std::any_of(kUntrustedFragments.begin(),
                     kUntrustedFragments.end(),
                     [&](std::string_view f) { return lower.find(f) != std::string::npos; });
}

// Event identifiers are compared as text. A request that carries a process identifier can lead to
// a memory scan as well as a file scan; the ones built with 0 only ever scan the file.
std::optional<Request> RequestFromLog(const model::Log& log) {
  if (!log.RawData) {
    return std::nullopt;
  }
  const model::RawData& raw = *log.RawData;
  auto event_id = raw.FindText(model::raw::kEventID);
  auto channel = raw.FindText(model::raw::kChannel);
  if (!event_id || !channel || channel->find("Sysmon") == std::string::npos) {
    return std::nullopt;
  }
  const int32_t pid = parsePID(log.ProcessPID);
  // A path key holding something other than text counts as empty; Submit ignores the request
  // when it names no process either.
  auto path = [&](std::string_view key) { return std::string(raw.Text(key)); };

  if (*event_id == "1") {
    return Request{path(model::raw::kImage), pid, "sysmon:process_create", log.ProcessName};
  }
  if (*event_id == "6") {
    return Request{path(model::raw::kImageLoaded), 0, "sysmon:driver_load", ""};
  }
  if (*event_id == "7") {
    std::string p = path(model::raw::kImageLoaded);
    if (!isUntrustedPath(p)) {
      return std::nullopt;
    }
    return Request{std::move(p), 0, "sysmon:image_load", log.ProcessName};
  }
  if (*event_id == "8" || *event_id == "25") {
    return Request{path(model::raw::kTargetImage), pid, "sysmon:injection", log.ProcessName};
  }
  if (*event_id == "11") {
    std::string p = path(model::raw::kTargetFilename);
    // wantFile would turn these away as well, but returning here keeps ordinary file creations out
    // of the skipped counter and out of the last skip reason.
    if (!watched(extensionOf(p))) {
      return std::nullopt;
    }
    return Request{std::move(p), 0, "sysmon:file_create", log.ProcessName};
  }
  if (*event_id == "15") {
    return Request{path(model::raw::kTargetFilename), 0, "sysmon:ads_create", log.ProcessName};
  }
  return std::nullopt;
}

std::unique_ptr<Queue> Queue::New(std::shared_ptr<yarascan::Scanner> scanner,
                                  EmitFunc emit,
                                  QuarantineFunc quarantine,
                                  const base::Logger& log,
                                  Options opts,
                                  platform::FileSystem& fs,
                                  const base::Clock& clock) {
  // wantsWorker compares the started workers with this number, so 0 would leave every request
  // waiting for ever. Only the worker count and the queue size are corrected; for MaxPerMinute and
  // MaxFileSize, 0 or less means no limit.
  if (opts.Workers <= 0) {
    opts.Workers = 2;
  }
  // Submit casts the size to size_t, where a negative value would turn into a huge one and the
  // queue would have no practical bound.
  if (opts.QueueSize <= 0) {
    opts.QueueSize = 512;
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Queue>(new Queue(
      std::move(scanner), std::move(emit), std::move(quarantine), log, std::move(opts), fs, clock));
}

// The token bucket starts full, so with the defaults the first 30 requests run without waiting for
// a refill. It reads opts_ and not opts, which has been moved from by then; this works because
// opts_ is declared before tokens_.
Queue::Queue(std::shared_ptr<yarascan::Scanner> scanner,
             EmitFunc emit,
             QuarantineFunc quarantine,
             const base::Logger& log,
             Options opts,
             platform::FileSystem& fs,
             const base::Clock& clock)
    : opts_(std::move(opts)),
      scanner_(std::move(scanner)),
      log_(log.With({{"component", "scanqueue"}})),
      emit_(std::move(emit)),
      quarantine_(std::move(quarantine)),
      fs_(fs),
      clock_(clock),
      tokens_(opts_.Burst),
      last_gc_(clock.Now()) {}

Queue::~Queue() = default;

// ---- Submission ----

void Queue::Submit(Request req) {
  if (!scanner_->Available()) {
    return;
  }
  if (req.Path.empty() && req.PID == 0) {
    return;
  }
  // The filter runs before any queue lock is taken, since it touches the file system. wantFile has
  // already stored the reason through setSkip; only the count is added here.
  if (!req.Path.empty() && !wantFile(req.Path)) {
    base::MutexLock lock(mu_);
    ++skipped_;
    return;
  }
  // Copied because req is moved into the queue, while the warning at the end still needs the path.
  const std::string path = req.Path;
  bool pushed = false;
  bool start_worker = false;
  {
    base::MutexLock lock(q_mu_);
    if (q_.size() < static_cast<size_t>(opts_.QueueSize)) {
      q_.push_back(std::move(req));
      pushed = true;
      // Asked after the push, as the new request has to be in the count. With one free worker and
      // one request waiting, 1 > 1 is false and that worker takes it; a second request makes it 2
      // > 1, and Run is told to start another worker, up to the limit.
      start_worker = wantsWorker();
    }
  }
  if (pushed) {
    q_cv_.Signal();
    if (start_worker) {
      start_cv_.Signal();
    }
    base::MutexLock lock(mu_);
    ++queued_;
    return;
  }
  {
    base::MutexLock lock(mu_);
    ++dropped_;
  }
  log_.Warn("cua d'escaneig plena, petició descartada", {{"path", path}});
}

void Queue::FromLog(const model::Log& log) {
  if (auto req = RequestFromLog(log)) {
    Submit(std::move(*req));
  }
}

// The checks go from cheap to costly: text comparisons first, then one Lstat, then the shared
// table. Each refusal leaves its reason through setSkip before returning false, and Submit does
// the counting.
bool Queue::wantFile(const std::string& path) {
  const std::string lower = base::ToLowerASCII(path);
  const std::string base(baseName(path));
  for (const auto& dir : opts_.ExcludeDirs) {
    // A blank entry would exclude everything: it is a slip in the list, not a wish.
    if (!dir.empty() && lower.starts_with(base::ToLowerASCII(dir))) {
      setSkip(fmt::format("directori exclòs ({}): {}", dir, base));
      return false;
    }
  }
  if (hasQuarantineStamp(base)) {
    setSkip("ja ha passat per quarantena (prefix de marca de temps): " + base);
    return false;
  }
  // A name without an extension gives an empty string, which is not in the list, so it is refused
  // here as well.
  if (std::string ext = extensionOf(base); !watched(ext)) {
    setSkip(fmt::format("extensió no vigilada ({}): {}", ext, base));
    return false;
  }
  auto st = fs_.Lstat(path);
  if (!st.ok()) {
    // A file that disappeared is reported at a higher log level and with its own reason, apart
    // from one that exists but cannot be looked at.
    if (st.error().Is(base::Code::kNotFound) && vanished(fs_, path)) {
      log_.Info(
          "fitxer desaparegut abans de poder escanejar-lo (possible antivirus que l'ha "
          "esborrat primer)",
          {{"path", path}});
      setSkip("desaparegut abans d'escanejar-lo, possible antivirus: " + base);
      return false;
    }
    log_.Debug("fitxer no accessible", {{"path", path}, {"err", st.error()}});
    setSkip("no accessible: " + st.error().Message());
    return false;
  }
  if (st->is_dir) {
    setSkip("és un directori: " + base);
    return false;
  }
  if (st->is_symlink) {
    setSkip("és un enllaç simbòlic: " + base);
    return false;
  }
  // A file of exactly the limit still passes. The message divides down to whole units, so a file
  // of 64.5 MiB against the default limit reads as 64 against 64.
  if (opts_.MaxFileSize > 0 && st->size > opts_.MaxFileSize) {
    setSkip(fmt::format(
        "massa gran ({} MB, màxim {} MB): {}", st->size / kMiB, opts_.MaxFileSize / kMiB, base));
    return false;
  }
  if (st->size == 0) {
    setSkip("fitxer buit: " + base);
    return false;
  }
  if (seenClean(path, *st)) {
    setSkip("ja escanejat recentment i sense canvis: " + base);
    return false;
  }
  return true;
}

// Keeps only the latest reason. It leaves skipped_ alone, and requests refused for want of a token
// are counted without passing through here, so the reason need not belong to the last skip
// counted.
void Queue::setSkip(std::string reason) {
  yaralog::Line(yaralog::kKindSkipped, "{} -> {}", "", reason);
  base::MutexLock lock(mu_);
  last_skip_ = std::move(reason);
}

// ---- De-duplication ----

// Keyed by the path as it is: on this file system A.exe and a.exe are two files.
bool Queue::seenClean(const std::string& path, const platform::FileInfo& st) {
  base::MutexLock lock(mu_);
  const base::Time now = clock_.Now();
  // Sweeping here spares the table a timer of its own: it is cleaned while requests arrive.
  gcLocked(now);
  auto it = dedup_.find(path);
  // The age is tested even after the sweep, because sweeps are at least 300 seconds apart and an
  // expired entry can still be present. A hit does not renew seenAt: with the default of 30
  // minutes, an unchanged file is refused 29 minutes after its scan and accepted again after 31.
  if (it == dedup_.end() || now - it->second.seenAt > opts_.DedupTTL) {
    return false;
  }
  const DedupEntry& e = it->second;
  return e.size == st.size && e.modTime == st.mtime && e.changeTime == st.ctime;
}

// An entry means that the path went through a scan, not that nothing matched. It uses Lstat as
// wantFile does, so both sides compare the same kind of data, and a newer scan overwrites the
// older entry.
void Queue::markScanned(const std::string& path) {
  auto st = fs_.Lstat(path);
  if (!st.ok()) {
    return;
  }
  DedupEntry entry{.size = st->size, .modTime = st->mtime, .changeTime = st->ctime, .seenAt = {}};
  base::MutexLock lock(mu_);
  entry.seenAt = clock_.Now();
  dedup_[path] = entry;
}

void Queue::gcLocked(base::Time now) {
  if (now - last_gc_ < kDedupSweepInterval) {
    return;
  }
  last_gc_ = now;
  std::erase_if(dedup_, [&](const auto& kv) { return now - kv.second.seenAt > opts_.DedupTTL; });
  // Expired entries go first; if more than the maximum remain, the whole table is emptied. The
  // price is only that unchanged files may be scanned once more.
  if (dedup_.size() > kDedupMaxEntries) {
    dedup_.clear();
  }
}

// ---- Rate limit ----

bool Queue::takeToken() {
  if (opts_.MaxPerMinute <= 0) {
    return true;
  }
  base::MutexLock lock(mu_);
  if (tokens_ <= 0) {
    return false;
  }
  --tokens_;
  return true;
}

void Queue::refill() {
  base::MutexLock lock(mu_);
  // Tokens unused in quiet times pile up only as far as Burst.
  if (tokens_ < opts_.Burst) {
    ++tokens_;
  }
}

void Queue::refillLoop(const base::Context& ctx) {
  // Divides by MaxPerMinute, so Run starts this loop only when it is above 0. The default of 120
  // gives one token every 500 ms; the floor of 1 ms caps the refill at 60000 a minute, however
  // high the setting.
  const base::Duration interval = std::max<base::Duration>(
      std::chrono::duration_cast<base::Duration>(std::chrono::minutes(1)) / opts_.MaxPerMinute,
      std::chrono::milliseconds(1));
  while (clock_.Sleep(ctx, interval)) {
    refill();
  }
}

// ---- Workers ----

base::Error Queue::Run(const base::Context& ctx) {
  if (!scanner_->Available()) {
    log_.Info("cua d'escaneig inactiva: motor YARA no disponible");
    ctx.Wait();
    return base::Ok();
  }
  {
    // Clears what an earlier run left behind, as stopping_ would otherwise end this one at once.
    // The queue itself is kept, so requests submitted before Run are still picked up.
    base::MutexLock lock(q_mu_);
    stopping_ = false;
    free_workers_ = 0;
    started_workers_ = 0;
  }
  base::TaskGroup group(ctx);
  // Workers waiting for a request, and this task waiting to start one, wake when the run ends.
  // Registered on the context they watch: a child is marked done only after its parent's
  // callbacks have run.
  auto wake = group.ctx().OnCancel([this] {
    // The flag is set under the mutex the waiters hold while testing their condition. Otherwise
    // the signal could fall between a test and the sleep that follows it, and be lost.
    base::MutexLock lock(q_mu_);
    stopping_ = true;
    q_cv_.SignalAll();
    start_cv_.SignalAll();
  });
  if (opts_.MaxPerMinute > 0) {
    group.Go("escaneig-ritme", [this](const base::Context& c) {
      refillLoop(c);
      return base::Ok();
    });
  }
  log_.Info("cua d'escaneig activa",
            {{"workers", opts_.Workers}, {"max_per_minute", opts_.MaxPerMinute}});
  // A deadline ends a context without a cancel call: wait no longer than it.
  const std::optional<base::SteadyTime> deadline = ctx.Deadline();
  for (;;) {
    // Asked without q_mu_: asking can run the context's callbacks, and the wake-up one takes it.
    if (ctx.Done()) {
      break;
    }
    base::MutexLock lock(q_mu_);
    auto ready = [&]() REQUIRES(q_mu_) { return stopping_ || wantsWorker(); };
    if (deadline) {
      (void)start_cv_.WaitUntil(q_mu_, *deadline, ready);
    } else {
      start_cv_.Wait(q_mu_, ready);
    }
    if (stopping_) {
      break;
    }
    // Reached when the deadline ended the wait with nothing to start; the next round then finds
    // the context done.
    if (!wantsWorker()) {
      continue;
    }
    // Both counts change before the lock is released. If the new worker were counted only once it
    // ran, the same waiting request would still look unserved and the loop would start a second
    // worker for it.
    const int n = started_workers_++;
    ++free_workers_;  // free until its first request
    lock.Unlock();
    group.Go(fmt::format("escaneig-{}", n), [this](const base::Context& c) {
      worker(c);
      return base::Ok();
    });
  }
  // Blocks until the workers have finished the requests in their hands. An error is logged and not
  // returned.
  if (base::Error err = group.Wait(); err) {
    log_.Error("la cua d'escaneig s'ha aturat amb un error", {{"err", err}});
  }
  return base::Ok();
}

// Returns nothing only when the run is over, which is what ends the worker's loop.
std::optional<Request> Queue::pop(const base::Context& ctx) {
  // A deadline ends a context without a cancel call: wait no longer than it.
  const std::optional<base::SteadyTime> deadline = ctx.Deadline();
  for (;;) {
    // Asked without q_mu_: asking can run the context's callbacks, and the wake-up one takes it.
    if (ctx.Done()) {
      return std::nullopt;
    }
    base::MutexLock lock(q_mu_);
    auto ready = [&]() REQUIRES(q_mu_) { return !q_.empty() || stopping_; };
    if (deadline) {
      (void)q_cv_.WaitUntil(q_mu_, *deadline, ready);
    } else {
      q_cv_.Wait(q_mu_, ready);
    }
    // Tested before the queue, so a stop wins even with requests waiting; those stay in the deque.
    if (stopping_) {
      return std::nullopt;
    }
    if (!q_.empty()) {
      Request req = std::move(q_.front());
      q_.pop_front();
      // Has to happen in the same locked section as the pop. Waiting requests and free workers
      // both fall by one, so the comparison in wantsWorker gives the same answer as before and Run
      // needs no signal from here.
      --free_workers_;
      return req;
    }
  }
}

void Queue::worker(const base::Context& ctx) {
  while (auto req = pop(ctx)) {
    // A request without a token is given up, not put back. It leaves no entry in the
    // de-duplication table, so a later request for the same file is not refused on its account.
    if (takeToken()) {
      process(ctx, *req);
    } else {
      base::MutexLock lock(mu_);
      ++skipped_;
    }
    base::MutexLock lock(q_mu_);
    ++free_workers_;  // free again for the next request
  }
}

// Catching here also keeps the worker count right: an exception that got past this point would
// skip the line in worker that marks it free again.
void Queue::process(const base::Context& ctx, const Request& req) {
  // A failure inside one request stays in that request.
  try {
    processRequest(ctx, req);
  } catch (const std::exception& e) {
    log_.Error("pànic durant l'escaneig", {{"path", req.Path}, {"panic", e.what()}});
  } catch (...) {
    log_.Error("pànic durant l'escaneig", {{"path", req.Path}, {"panic", "excepció desconeguda"}});
  }
}

std::vector<yarascan::Match> Queue::scanMemory(const base::Context& ctx, int32_t pid) {
  // Skips the process scan altogether when no loaded rule could give a result that the filter
  // below would keep.
  if (!scanner_->HasMemoryRules()) {
    yaralog::Line(
        yaralog::kKindEngine, "memòria PID {}: omesa (cap regla declara scope=memory)", pid);
    return {};
  }
  auto res = scanner_->ScanProcess(ctx, pid);
  if (!res.ok()) {
    log_.Debug("escaneig de memòria fallit", {{"pid", pid}, {"err", res.error()}});
    return {};
  }
  std::vector<yarascan::Match> kept;
  int dropped = 0;
  for (auto& m : *res) {
    // A process scan can report rules not meant for memory; those matches are dropped here and
    // only their number is logged.
    if (!m.MemoryCapable()) {
      ++dropped;
      continue;
    }
    m.Origin = std::string(yarascan::kOriginMemory);
    kept.push_back(std::move(m));
  }
  if (dropped > 0) {
    yaralog::Line(yaralog::kKindEngine,
                  "memòria PID {}: {} coincidències descartades (regles sense scope=memory), {} "
                  "acceptades",
                  pid,
                  dropped,
                  kept.size());
  }
  return kept;
}

// Scans the file and then, if enabled, the process memory, and handles both sets of matches in one
// list. A failed file scan is only logged, so the memory scan still takes place.
void Queue::processRequest(const base::Context& ctx, const Request& req) {
  // One limit of 60 seconds covers both scans together: what the file scan uses up is missing for
  // the memory scan.
  auto [scan_ctx, cancel] = base::WithTimeout(ctx, kRequestTimeout);
  const auto start = std::chrono::steady_clock::now();

  std::vector<yarascan::Match> matches;
  if (!req.Path.empty()) {
    auto res = scanner_->ScanFile(scan_ctx, req.Path);
    if (!res.ok()) {
      log_.Debug("escaneig de fitxer fallit", {{"path", req.Path}, {"err", res.error()}});
    } else {
      matches = std::move(res).value();
      // The origin is stamped on each match before the lists are joined, as afterwards nothing
      // else would tell file matches from memory ones.
      for (auto& m : matches) {
        m.Origin = std::string(yarascan::kOriginFile);
      }
    }
    // Also after a failed scan, so an unchanged unreadable file is not retried at once.
    markScanned(req.Path);
  }
  if (req.PID > 0 && opts_.ScanProcessMemory) {
    auto memory = scanMemory(scan_ctx, req.PID);
    matches.insert(matches.end(),
                   std::make_move_iterator(memory.begin()),
                   std::make_move_iterator(memory.end()));
  }
  {
    base::MutexLock lock(mu_);
    // Counts requests that went through, including those whose scan failed.
    ++scanned_;
  }
  if (!req.Path.empty()) {
    auto st = fs_.Stat(req.Path);
    // The size is only for the scan log; a file that has gone in the meantime is logged with 0.
    const int64_t size = st.ok() ? st->size : 0;
    yaralog::Scan(req.Path,
                  size,
                  std::chrono::steady_clock::now() - start,
                  static_cast<int>(matches.size()),
                  req.Trigger);
  }
  if (matches.empty()) {
    return;
  }
  {
    base::MutexLock lock(mu_);
    // Counts requests with a match, not matches: a file that hits three rules adds 1.
    ++matched_;
  }
  log_.Warn(
      "coincidència YARA",
      {{"path", req.Path}, {"pid", req.PID}, {"rules", matches.size()}, {"trigger", req.Trigger}});

  bool quarantined = false;
  for (const auto& m : matches) {
    // A copy, because trust may lower it below. The record and the quarantine test use the lowered
    // value, while the match line in the YARA log shows the rule's own severity.
    std::string severity(m.Severity());
    yaralog::Match(req.Path,
                   m.Rule,
                   m.Namespace,
                   severity,
                   m.MetaValue("category"),
                   m.MetaValue("description"),
                   m.Origin);
    std::optional<TrustDecision> trust;
    if (severity == model::kSeverityCritical && !req.Path.empty()) {
      trust = evaluateTrust(req.Path);
      if (trust) {
        yaralog::Trust(req.Path, trust->Trusted, trust->Reason, trust->Publisher);
        if (trust->Trusted) {
          log_.Info("coincidència YARA rebaixada per confiança verificada",
                    {{"path", req.Path},
                     {"regla", m.Rule},
                     {"motiu", trust->Reason},
                     {"signant", trust->Publisher}});
          // Lowering the severity also spares the file the quarantine for this match, since the
          // test further down asks for critical.
          severity = model::kSeverityMedium;
        }
      }
    }

    model::Log rec = model::New(
        clock_.Now(), "yara", "malware_detected", "security", severity, "YARA: " + m.Rule);
    rec.IOA = "malware_yara";
    rec.IOASeverity = severity;
    // A name reported with the match comes first; the one from the request fills in when there is
    // none.
    rec.ProcessName = m.ProcessName.empty() ? req.ProcessName : m.ProcessName;
    if (req.PID > 0) {
      rec.ProcessPID = std::to_string(req.PID);
    }
    model::RawData& raw = model::EnsureRawData(rec);
    raw.SetJSON("match", yarascan::ToJSON(m));
    raw.Set("path", req.Path);
    raw.Set("trigger", req.Trigger);
    // Attached only when trust was evaluated, that is for a critical match with a path; other
    // records lack the key.
    if (trust) {
      raw.SetJSON("trust_decision",
                  nlohmann::json{{"trusted", trust->Trusted},
                                 {"reason", trust->Reason},
                                 {"signed", trust->Signed},
                                 {"publisher", trust->Publisher}});
    }
    // Sent before the quarantine is tried, so the detection is handed over ahead of the record on
    // what became of the file.
    emit_(std::move(rec));

    // Every critical match asks for the quarantine until one gets the file in: after that the
    // path names nothing, and asking again would report a failure for a file that is safely
    // sealed.
    if (severity == model::kSeverityCritical && !req.Path.empty() && quarantine_ && !quarantined) {
      // Passes ctx and not scan_ctx, so a scan that used most of its 60 seconds does not shorten
      // the time left for the quarantine. If the call fails, quarantined stays false and the next
      // critical match tries again.
      quarantined = quarantineAndNotify(ctx, req.Path, m);
    }
  }
}

bool Queue::quarantineAndNotify(const base::Context& ctx,
                                const std::string& path,
                                const yarascan::Match& match) {
  const std::string& rule = match.Rule;
  auto [qctx, cancel] = base::WithTimeout(ctx, kQuarantineTimeout);
  // The file identity from the match goes along so that the quarantine function can tell whether
  // the path still leads to the file that was scanned.
  auto dest = quarantine_(qctx, path, rule, match.File);
  model::Log rec;
  // Both outcomes produce a record of the same type and severity. They differ in the message and
  // the raw data, which holds "error" after a failure and "dest" after a success.
  if (!dest.ok()) {
    const std::string err = dest.error().Message();
    yaralog::Quarantine(path, rule, "", err);
    log_.Error("no s'ha pogut posar en quarantena el fitxer detectat",
               {{"path", path}, {"rule", rule}, {"err", dest.error()}});
    rec = model::New(clock_.Now(),
                     "yara",
                     "quarantine_action",
                     "security",
                     "critical",
                     fmt::format("QUARANTENA FALLIDA ({}) — regla {}, fitxer {}", err, rule, path));
    rec.RawData = std::make_shared<model::RawData>(
        model::RawData({{"error", err}, {"rule", rule}, {"path", path}}));
  } else {
    yaralog::Quarantine(path, rule, *dest, "");
    log_.Warn("fitxer posat en quarantena automàticament",
              {{"path", path}, {"dest", *dest}, {"rule", rule}});
    rec = model::New(
        clock_.Now(),
        "yara",
        "quarantine_action",
        "security",
        "critical",
        fmt::format("Fitxer posat en quarantena automàticament: {} (regla {})", path, rule));
    rec.RawData = std::make_shared<model::RawData>(
        model::RawData({{"dest", *dest}, {"rule", rule}, {"path", path}}));
  }
  rec.IOA = "malware_yara_quarantined";
  rec.IOASeverity = "critical";
  emit_(std::move(rec));
  // processRequest relies on this result to stop asking once the file is in.
  return dest.ok();
}

scanqueue::Stats Queue::Stats() const {
  // The type is written with its namespace because inside the class Stats names this method. The
  // two locks are taken one after the other, so Pending and the counters may belong to slightly
  // different moments.
  scanqueue::Stats s;
  {
    base::MutexLock lock(q_mu_);
    s.Pending = static_cast<int64_t>(q_.size());
  }
  base::MutexLock lock(mu_);
  s.Queued = queued_;
  s.Scanned = scanned_;
  s.Skipped = skipped_;
  s.Dropped = dropped_;
  s.Matched = matched_;
  s.Dedup = static_cast<int64_t>(dedup_.size());
  s.LastSkip = last_skip_;
  return s;
}

}  // namespace corvane::scanqueue
