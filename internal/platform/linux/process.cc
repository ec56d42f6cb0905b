/*
 * Reads process information from /proc and ends processes by signal. List and PIDs scan the
 * numeric directories and Get opens a single one; List and Get both pass the stat text through
 * parseStat and then try to complete a name the kernel may have cut. Nothing here is a snapshot: a
 * process can end between two reads, which List passes over and Get reports as an error. The boot
 * time cached for Get is the one piece of state kept between calls. The base class versions of Get
 * and PIDs are built on List, and LinuxProcesses overrides both with more direct reads.
 */
#include "internal/platform/process.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>

#include "internal/base/file.h"

namespace corvane::platform {

namespace {

// The kernel keeps at most 15 bytes of a program's name.
constexpr size_t kCommLength = 15;

std::string procPath(int32_t pid, const char* what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

// Accepts a name only if the whole of it is a positive decimal number that fits an int32_t, which
// leaves out entries such as "self". For "12a" the parse stops early and the result is false, yet
// pid already holds 12, so callers must not use pid after a false result.
bool parsePID(const char* name, int32_t& pid) {
  std::string_view s(name);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  return ec == std::errc() && p == s.data() + s.size() && pid > 0;
}

// Returns the boot time in seconds since the epoch, or 0 when it cannot be found; callers treat 0
// as unknown.
int64_t bootTimeSeconds() {
  auto stat = base::ReadFile("/proc/stat");
  if (!stat.ok()) {
    return 0;
  }
  // The newline in the pattern ties the match to the start of a line, and the 7 added below is the
  // pattern's length.
  auto pos = stat->find("\nbtime ");
  if (pos == std::string::npos) {
    return 0;
  }
  int64_t v = 0;
  const char* b = stat->data() + pos + 7;
  std::from_chars(b, stat->data() + stat->size(), v);
  return v;
}

// Fills `info` from /proc/<pid>/stat: "pid (comm) state ppid ..." where comm may hold spaces and
// parentheses, so the fields after it are counted from the last ')'.
bool parseStat(std::string_view text, ProcessInfo& info, int64_t boot_s, long ticks, long page) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == text.npos || close == text.npos || close < open) {
    return false;
  }
  // For "42 (a) b) S 1" the first '(' and the last ')' give the name "a) b".
  info.Name = std::string(text.substr(open + 1, close - open - 1));
  std::vector<std::string_view> f;  // f[0] is field 3 (state)
  std::string_view rest = text.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') {
      i++;
    }
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') {
      j++;
    }
    if (j > i) {
      f.push_back(rest.substr(i, j - i));
    }
    // Steps over the separator at j. At the end of the text this leaves i one past the size, which
    // both loop conditions tolerate.
    i = j + 1;
  }
  // The highest field read below is 24, stored at f[21], so 22 entries are the least that keeps
  // num within bounds.
  if (f.size() < 22) {
    return false;
  }
  // Takes field numbers as the proc manual counts them, with pid as 1 and comm as 2; field 4 is
  // thus f[1]. Text that is not a number yields 0.
  auto num = [&](size_t field) {
    int64_t v = 0;
    std::string_view s = f[field - 3];
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  };
  info.ParentPID = static_cast<int32_t>(num(4));
  // Multiplying before dividing keeps the fraction of a second: 250 ticks at 100 per second become
  // 2,500,000,000 ns, or 2.5 s.
  auto ticksToNs = [&](int64_t t) { return std::chrono::nanoseconds(t * 1000000000LL / ticks); };
  info.UserTime = ticksToNs(num(14));
  info.SystemTime = ticksToNs(num(15));
  info.Threads = static_cast<uint32_t>(num(20));
  // Field 22 counts ticks from boot, not from the epoch, so without a boot time StartTime keeps
  // its default value.
  if (boot_s > 0) {
    info.StartTime = base::Time(std::chrono::seconds(boot_s)) + ticksToNs(num(22));
  }
  // The kernel gives the resident size in pages, hence the factor.
  info.ResidentBytes = static_cast<uint64_t>(num(24)) * static_cast<uint64_t>(page);
  return true;
}

base::Error notRunning(int32_t pid) {
  return base::Error("el procés " + std::to_string(pid) + " no existeix", base::Code::kNotFound);
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == path.npos ? path : path.substr(slash + 1));
}

class LinuxProcesses final : public Processes {
 public:
  // One process that vanishes or cannot be parsed is left out and does not fail the list; an error
  // is returned only when /proc itself cannot be opened.
  base::Result<std::vector<ProcessInfo>> List() override {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) {
      return base::ErrnoError(errno, "opendir", "/proc");
    }
    const int64_t boot = bootTimeSeconds();
    const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
    const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    std::vector<ProcessInfo> out;
    while (dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe): own DIR stream
      int32_t pid = 0;
      if (!parsePID(e->d_name, pid)) {
        continue;
      }
      auto stat = base::ReadFile(procPath(pid, "stat"));
      if (!stat.ok()) {
        continue;  // ended meanwhile
      }
      ProcessInfo info;
      info.PID = pid;
      if (!parseStat(*stat, info, boot, ticks, page)) {
        continue;
      }
      // A name of exactly 15 bytes may have been cut, so it is worth the extra reads. If it was
      // whole all along, fullName keeps it unless it finds a longer name that starts the same way.
      if (info.Name.size() == kCommLength) {
        fullName(info);
      }
      out.push_back(std::move(info));
    }
    ::closedir(d);
    return out;
  }

  // Reads directory names only, so it also includes processes whose stat file List could not read
  // or parse.
  base::Result<std::vector<int32_t>> PIDs() override {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) {
      return base::ErrnoError(errno, "opendir", "/proc");
    }
    std::vector<int32_t> out;
    while (dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe): own DIR stream
      int32_t pid = 0;
      if (parsePID(e->d_name, pid)) {
        out.push_back(pid);
      }
    }
    ::closedir(d);
    return out;
  }

  base::Result<ProcessInfo> Get(int32_t pid) override {
    auto stat = base::ReadFile(procPath(pid, "stat"));
    if (!stat.ok()) {
      if (stat.error().Is(base::Code::kNotFound)) {
        return notRunning(pid);
      }
      return stat.error();
    }
    const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
    const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    ProcessInfo info;
    info.PID = pid;
    // The cached boot time spares repeated calls a read of /proc/stat; List reads it afresh once
    // per scan.
    if (!parseStat(*stat, info, bootTime(), ticks, page)) {
      return base::Error("/proc/" + std::to_string(pid) + "/stat il·legible",
                         base::Code::kDataLoss);
    }
    if (info.Name.size() == kCommLength) {
      fullName(info);
    }
    return info;
  }

  base::Result<std::string> ExePath(int32_t pid) override {
    std::string link = procPath(pid, "exe");
    // The kernel appends " (deleted)" to the target once the executable has been removed, and the
    // 32 bytes beyond PATH_MAX leave room for that. The suffix is part of the returned string.
    std::string buf(PATH_MAX + 32, '\0');
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
      return base::ErrnoError(errno, "readlink", link);
    }
    // readlink writes no terminator and returns the byte count, so the buffer is trimmed to it.
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  base::Result<std::string> UserName(int32_t pid) override {
    auto status = base::ReadFile(procPath(pid, "status"));
    if (!status.ok()) {
      return status.error();
    }
    auto pos = status->find("\nUid:");
    if (pos == std::string::npos) {
      return base::Error("sense Uid a /proc/" + std::to_string(pid) + "/status",
                         base::Code::kDataLoss);
    }
    // The line lists the real, effective, saved and filesystem user IDs in that order; parsing
    // stops after the first, the real one. The 5 is the length of the pattern including its
    // newline.
    const char* p = status->data() + pos + 5;
    const char* end = status->data() + status->size();
    while (p < end && (*p == ' ' || *p == '\t')) {
      p++;
    }
    uid_t uid = 0;
    auto [q, ec] = std::from_chars(p, end, uid);
    if (ec != std::errc()) {
      return base::Error("Uid il·legible a /proc/" + std::to_string(pid) + "/status",
                         base::Code::kDataLoss);
    }
    struct passwd pw = {};
    struct passwd* found = nullptr;
    std::string buf(16384, '\0');
    // For an unknown user getpwuid_r returns 0 and leaves found null, so both are tested. An
    // account that cannot be looked up is not an error: the number is returned as text.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      return std::string(found->pw_name);
    }
    return std::to_string(uid);
  }

  base::Result<std::vector<std::string>> CommandLine(int32_t pid) override {
    auto data = base::ReadFile(procPath(pid, "cmdline"));
    if (!data.ok()) {
      return data.error();
    }
    std::vector<std::string> args;
    std::string_view s(*data);
    // Arguments are separated by NUL bytes. "a\0\0b\0" gives "a", "" and "b", a last argument
    // without its NUL is still taken, and empty data, as kernel threads have, gives an empty
    // vector.
    while (!s.empty()) {
      auto nul = s.find('\0');
      args.emplace_back(s.substr(0, nul));
      if (nul == s.npos) {
        break;
      }
      s.remove_prefix(nul + 1);
    }
    return args;
  }

  base::Error Terminate(int32_t pid) override {
    // kill gives 0 and negative numbers a meaning of their own, addressing process groups or every
    // process, so these never reach it and are reported as ESRCH. Success means that SIGKILL was
    // sent, not that the process is already gone.
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) {
      return base::Ok();
    }
    // errno is saved before the error text is built, since those calls may change it.
    const int errnum = pid > 0 ? errno : ESRCH;
    base::Error err = base::ErrnoError(errnum, "kill", std::to_string(pid));
    return errnum == ESRCH ? base::Error(err.Message(), base::Code::kNotFound) : err;
  }

 private:
  // The boot time never changes while the system runs: read it once.
  int64_t bootTime() {
    // Relaxed order is enough: threads racing here read the same boot time and store the same
    // value. A failed read leaves 0, so the next call tries again.
    int64_t b = boot_s_.load(std::memory_order_relaxed);
    if (b == 0) {
      b = bootTimeSeconds();
      boot_s_.store(b, std::memory_order_relaxed);
    }
    return b;
  }

  // The kernel cut the name; the executable's file name (or the first argument's) starts with
  // the cut name and is the full one.
  void fullName(ProcessInfo& info) {
    std::string candidate;
    if (auto exe = ExePath(info.PID); exe.ok()) {
      std::string_view p(*exe);
      if (p.ends_with(" (deleted)")) {
        p.remove_suffix(10);
      }
      candidate = baseName(p);
    }
    // The exe link may be unreadable, or may name an interpreter while the process bears its
    // script's name; the first argument is then the second source.
    if (!candidate.starts_with(info.Name)) {
      if (auto args = CommandLine(info.PID); args.ok() && !args->empty()) {
        candidate = baseName(args->front());
      }
    }
    // A candidate that does not extend the cut name belongs to something else, and the cut name is
    // kept.
    if (candidate.size() > info.Name.size() && candidate.starts_with(info.Name)) {
      info.Name = std::move(candidate);
    }
  }

  std::atomic<int64_t> boot_s_{0};
};

}  // namespace

base::Result<ProcessInfo> Processes::Get(int32_t pid) {
  auto list = List();
  if (!list.ok()) {
    return list.error();
  }
  for (ProcessInfo& p : *list) {
    if (p.PID == pid) {
      return std::move(p);
    }
  }
  return notRunning(pid);
}

// Returns just the processes that List managed to describe, in List's order.
base::Result<std::vector<int32_t>> Processes::PIDs() {
  auto list = List();
  if (!list.ok()) {
    return list.error();
  }
  std::vector<int32_t> out;
  out.reserve(list->size());
  for (const ProcessInfo& p : *list) {
    out.push_back(p.PID);
  }
  return out;
}

int32_t Processes::SelfPID() { return static_cast<int32_t>(::getpid()); }

std::unique_ptr<Processes> NewProcesses() { return std::make_unique<LinuxProcesses>(); }

}  // namespace corvane::platform
