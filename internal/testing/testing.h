// Helpers shared by the tests of several components: temporary directories, environment
// overrides, waiting for a condition with a deadline, and a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"

namespace corvane::testing {

// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls `cond` until it holds or `timeout` passes; returns its last answer. For state that
// another thread or process changes where no notification exists (files, sockets).
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Writes a whole file, creating its directory; fails the test on error.
void WriteFile(const std::filesystem::path& path, std::string_view data);
// Reads a whole file; empty when missing.
std::string ReadFile(const std::filesystem::path& path);

// Golden files: one expected line per item. With CORVANE_UPDATE_GOLDEN=1 in the environment,
// WriteGoldenIfAsked rewrites the file from `got` (after a deliberate change) and answers true,
// and the test should skip; otherwise it answers false and ReadGolden gives the file's lines.
bool WriteGoldenIfAsked(const std::filesystem::path& golden, const std::vector<std::string>& got);
std::vector<std::string> ReadGolden(const std::filesystem::path& golden);

// Hand-checked rule tables kept beside golden files, as Markdown tables a reviewer reads: the
// cells of every row after the header and its separator line, trimmed. Text outside the table
// is ignored.
std::vector<std::vector<std::string>> ReadTableRows(const std::filesystem::path& table);
// The items of a cell, separated by " ; " ("(none)" and an empty cell have none), each with
// "{c*N}" expanded to N times the character c.
std::vector<std::string> TableItems(std::string_view cell);
// "name=value" split at the first "="; the value empty when there is none.
std::pair<std::string, std::string> TableItemPair(std::string_view item);

// A small seeded generator (splitmix64) for test corpora that must be the same on every machine
// and every run.
class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  // A number in [0, n).
  size_t Below(size_t n) {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return static_cast<size_t>((z ^ (z >> 31)) % n);
  }
  // One element of a list or array.
  template <typename List>
  auto Pick(const List& list) {
    return list[Below(std::size(list))];
  }

 private:
  uint64_t state_;
};

// A logger whose lines the test can read back.
class LogCapture {
 public:
  explicit LogCapture(base::Level min_level = base::Level::kDebug);
  const base::Logger& logger() const { return logger_; }
  std::vector<std::string> Lines() const;
  // Lines containing every one of `parts`.
  std::vector<std::string> Find(std::initializer_list<std::string_view> parts) const;
  size_t Count(std::initializer_list<std::string_view> parts) const { return Find(parts).size(); }
  std::string All() const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  base::Logger logger_;
};

// A clock that moves only when told to. Sleepers wake when Advance passes their target time or
// their context ends.
class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::Time start);

  base::Time Now() const override;
  bool Sleep(const base::Context& ctx, base::Duration d) const override;

  void Advance(base::Duration d);
  void Set(base::Time t);
  // Blocks until at least `n` callers are sleeping (or `timeout` passes); true when they are.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sleep calls so far. A task that sleeps in a loop has finished the work after a wake-up once
  // its next Sleep has begun: take SleepCalls, Advance, then WaitForSleepCalls(that + 1).
  size_t SleepCalls() const;
  // Blocks until `n` Sleep calls have begun (each is then waiting on the time it was given), or
  // `timeout` passes; true when they have.
  bool WaitForSleepCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  base::Time now_ GUARDED_BY(mu_);
  mutable size_t sleepers_ GUARDED_BY(mu_) = 0;
  mutable size_t sleep_calls_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::testing
