// The containment engine: kills a process on the agent's own authority, with guard rails. It
// refuses when autonomous containment is switched off, never kills a process whose loss would
// bring the machine (or the agent) down, checks that the process ID still runs the image that was
// detected, and stops itself for good when it kills too often in a short time. The autonomous
// rule of the main cycle and the manual kill of the local API share one engine, so both count
// against the same limit.
//
// Every decision is reported through the event sink, which the agent turns into log entries,
// detection-log lines and, for a kill, an alert. The sink is always called without the engine's
// lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/platform/process.h"

namespace corvane::containment {

// Ends processes and tells whether a process ID still runs a given image.
class Killer {
 public:
  virtual ~Killer() = default;
  virtual base::Error Kill(int32_t pid) = 0;
  // True when `pid` runs an executable whose base name is `image`'s. The process GUID is carried
  // for killers that can use it.
  virtual bool Verify(int32_t pid, std::string_view image, std::string_view guid) = 0;
};

// The killer over the process facility: Kill ends the process at once; Verify reads the
// process's executable path and compares base names (trimmed, lower case). A process that cannot
// be inspected does not verify; a deleted executable still counts under its own name.
class ProcessKiller final : public Killer {
 public:
  // `processes` must outlive the killer.
  explicit ProcessKiller(platform::Processes& processes) : processes_(processes) {}
  base::Error Kill(int32_t pid) override;
  bool Verify(int32_t pid, std::string_view image, std::string_view guid) override;

 private:
  platform::Processes& processes_;
};

// The text after the last "\" or "/", trimmed and in lower case.
std::string baseImage(std::string_view path);

// The images whose loss brings a Windows machine down, and the agent's and tray's own.
const std::vector<std::string>& BuiltinUntouchable();
// This system's counterparts: the agent's and tray's Linux names ("corvane", "corvane-tray") and
// the name of the process with ID 1 (when it can be read).
std::vector<std::string> PlatformUntouchable(platform::Processes& processes);

// Receives every decision: `killed` is true only for the report of a process that was killed.
using EventSink = std::function<void(bool killed, const std::string& message)>;

inline constexpr int kMaxKills = 3;
inline constexpr base::Duration kRateWindow = std::chrono::seconds(60);

struct Options {
  // The configuration's autonomous_containment, fixed for the agent's run.
  bool Enabled = false;
  int MaxKills = kMaxKills;
  base::Duration RateWindow = kRateWindow;
  // Base names never killed besides BuiltinUntouchable (compared in lower case).
  std::vector<std::string> Untouchable;
  // Process IDs never killed whatever they run (the agent's own).
  std::vector<int32_t> UntouchablePIDs;
};

// The result of one request.
struct Outcome {
  bool Killed = false;
  bool Refused = false;
  std::string Message;  // "procés mort" after a kill, otherwise the refusal's reason

  bool operator==(const Outcome&) const = default;
};

class Engine {
 public:
  // `killer` and `clock` must outlive the engine. An empty sink discards the reports.
  Engine(Killer& killer, Options options, const base::Clock& clock, EventSink on_event);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Kills `pid` unless one of the guard rails refuses, in this order: switched off, stopped by
  // the rate limit, an invalid PID, an unknown image, an untouchable process, a PID that no
  // longer runs `image`. At most MaxKills processes die in any RateWindow; one more attempt
  // inside the window stops the engine until the agent restarts. A failed kill is not counted.
  // Safe to call from several threads.
  Outcome Contain(int32_t pid,
                  std::string_view image,
                  std::string_view guid,
                  std::string_view reason,
                  std::string_view rule);

  bool Enabled() const { return options_.Enabled; }
  bool Tripped() const;

 private:
  Outcome abort(std::string refusal, int32_t pid, std::string_view base);
  void report(bool killed, const std::string& message);
  void pruneLocked(base::Time now) REQUIRES(mu_);
  bool untouchable(int32_t pid, std::string_view base) const;

  Killer& killer_;
  const Options options_;
  const base::Clock& clock_;
  const EventSink on_event_;

  mutable base::Mutex mu_;
  // Times of the kills inside the window, including those under way.
  std::deque<base::Time> recent_ GUARDED_BY(mu_);
  bool tripped_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::containment
