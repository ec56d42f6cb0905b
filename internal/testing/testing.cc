/*
 * Gives tests controlled surroundings: directories and environment variables put back by
 * destructors, text fixtures on disk, captured log lines and a clock moved by hand. The table
 * helpers chain: rows give trimmed cells, a cell gives its items, and an item splits into name and
 * value. The log capture and the clock each keep their state behind one mutex for use across
 * threads. The clock's sleepers and the tests waiting for them share one condition variable, so
 * wake-ups go to all of them.
 */
#include "internal/testing/testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"

namespace corvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // Done before increment descends into the directory, so that the walk can list what is inside.
    if (it->is_directory(ec)) {
      std::filesystem::permissions(
          it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(
      path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str())) {  // NOLINT(concurrency-mt-unsafe): test setup
    // Copied at once, as the calls below may invalidate getenv's pointer. A variable that was set
    // but empty comes back as empty, not unset.
    old_ = old;
  }
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    ::unsetenv(name_.c_str());  // NOLINT(concurrency-mt-unsafe)
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    ::unsetenv(name_.c_str());  // NOLINT(concurrency-mt-unsafe)
  }
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // One last look, in case the condition came true after the check above; cond can thus run
      // twice even with a zero timeout.
      return cond();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void WriteFile(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << "writing " << path;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the variable's presence counts, not its value. An item containing a newline would come back
// from ReadGolden as two lines.
bool WriteGoldenIfAsked(const std::filesystem::path& golden, const std::vector<std::string>& got) {
  if (std::getenv("CORVANE_UPDATE_GOLDEN") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
    return false;
  }
  std::ofstream out(golden, std::ios::binary);
  for (const std::string& line : got) {
    out << line << '\n';
  }
  EXPECT_TRUE(out.good()) << "cannot write " << golden;
  return true;
}

std::vector<std::string> ReadGolden(const std::filesystem::path& golden) {
  std::ifstream in(golden, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << golden;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::vector<std::string>> ReadTableRows(const std::filesystem::path& table) {
  std::ifstream in(table, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << table;
  std::vector<std::vector<std::string>> rows;
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    std::string_view l = base::TrimSpace(line);
    if (!l.starts_with('|')) {
      continue;
    }
    // Counts table lines over the whole file, so a second table's header would come out as a row.
    if (++seen <= 2) {
      continue;  // the header and the separator
    }
    // Without its outer bars "| a | b |" splits into "a" and "b"; left in place, they would add an
    // empty cell at each end.
    l.remove_prefix(1);
    if (l.ends_with('|')) {
      l.remove_suffix(1);
    }
    std::vector<std::string> cells;
    for (size_t start = 0;;) {
      size_t bar = l.find('|', start);
      cells.emplace_back(base::TrimSpace(l.substr(start, bar - start)));
      if (bar == std::string_view::npos) {
        break;
      }
      start = bar + 1;
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::vector<std::string> TableItems(std::string_view cell) {
  std::vector<std::string> items;
  if (cell.empty() || cell == "(none)") {
    return items;
  }
  static constexpr std::string_view kSep = " ; ";
  for (size_t start = 0;;) {
    size_t sep = cell.find(kSep, start);
    std::string_view item = base::TrimSpace(cell.substr(start, sep - start));
    std::string expanded;
    for (size_t i = 0; i < item.size(); i++) {
      // "{c*N}": N times c.
      size_t close = item.find('}', i);
      // In "a{b*3}c" the brace is at 1 and close at 5, so the digits are "3" and the result is
      // "abbbc". Text that does not fit the form, such as "{b*}", is copied as it stands.
      if (item[i] == '{' && i + 3 < item.size() && item[i + 2] == '*' && close != item.npos &&
          close > i + 3 &&
          item.substr(i + 3, close - i - 3).find_first_not_of("0123456789") == item.npos) {
        expanded.append(std::stoul(std::string(item.substr(i + 3, close - i - 3))), item[i + 1]);
        i = close;
        continue;
      }
      expanded.push_back(item[i]);
    }
    items.push_back(std::move(expanded));
    if (sep == std::string_view::npos) {
      break;
    }
    start = sep + kSep.size();
  }
  return items;
}

std::pair<std::string, std::string> TableItemPair(std::string_view item) {
  // "a=b=c" gives "a" and "b=c".
  size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    return {std::string(item), std::string()};
  }
  return {std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))};
}

class LogCapture::Sink final : public base::Sink {
 public:
  void Write(std::string_view line) override {
    base::MutexLock lock(mu);
    lines.emplace_back(line);
  }
  mutable base::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
};

LogCapture::LogCapture(base::Level min_level)
    : sink_(std::make_shared<Sink>()), logger_({sink_}, min_level) {}

void LogCapture::Clear() {
  base::MutexLock lock(sink_->mu);
  sink_->lines.clear();
}

std::vector<std::string> LogCapture::Lines() const {
  base::MutexLock lock(sink_->mu);
  return sink_->lines;
}

// Searches the copy that Lines() returns, so the mutex is not held meanwhile. With no parts, every
// line matches.
std::vector<std::string> LogCapture::Find(std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    bool all = true;
    for (std::string_view p : parts) {
      all = all && line.find(p) != std::string::npos;
    }
    if (all) {
      out.push_back(line);
    }
  }
  return out;
}

std::string LogCapture::All() const {
  std::string out;
  for (const std::string& line : Lines()) {
    out += line;
  }
  return out;
}

FakeClock::FakeClock(base::Time start) : now_(start) {}

base::Time FakeClock::Now() const {
  base::MutexLock lock(mu_);
  return now_;
}

bool FakeClock::Sleep(const base::Context& ctx, base::Duration d) const {
  auto cancelled = std::make_shared<bool>(false);
  // Registered before taking mu_: an already cancelled context runs the callback right here.
  auto reg = ctx.OnCancel([this, cancelled] {
    {
      base::MutexLock l(mu_);
      *cancelled = true;
    }
    cv_.SignalAll();
  });
  base::MutexLock lock(mu_);
  // With the clock at 100 s, a 5 s sleep has its target at 105 s: advancing by 3 s leaves it
  // waiting, 2 s more ends it. A zero or negative d does not wait but still counts as a call.
  base::Time target = now_ + d;
  sleepers_++;
  sleep_calls_++;
  cv_.SignalAll();
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return now_ >= target || *cancelled; });
  sleepers_--;
  // Cancellation wins even when the target was reached too. The lock is declared after reg and so
  // released first, which lets a callback waiting for mu_ finish.
  return now_ >= target && !*cancelled;
}

void FakeClock::Advance(base::Duration d) {
  base::MutexLock lock(mu_);
  now_ += d;
  cv_.SignalAll();
}

void FakeClock::Set(base::Time t) {
  base::MutexLock lock(mu_);
  // The time may move backwards; sleepers keep the target computed when they began.
  now_ = t;
  cv_.SignalAll();
}

// A woken sleeper stays counted until it gets mu_ back, so right after Advance the count may still
// include it. The count of sleep calls only grows and has no such lag.
bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return sleepers_ >= n; });
}

size_t FakeClock::SleepCalls() const {
  base::MutexLock lock(mu_);
  return sleep_calls_;
}

bool FakeClock::WaitForSleepCalls(size_t n, std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return sleep_calls_ >= n; });
}

}  // namespace corvane::testing
