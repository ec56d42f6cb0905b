/*
 * Reduces image paths to bare lower-case names and takes kill requests through a chain of checks
 * that ends at the first refusal. Contain tests settings, PID and name, has the killer confirm the
 * process, reserves a place in recent_ under mu_, and calls Kill with the lock released. recent_
 * and tripped_ are the state that concurrent calls share, and nothing here clears tripped_ once it
 * is set. Refusals and failed kills leave through abort, which reports them and builds the
 * Outcome.
 */
#include "internal/containment/containment.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"

namespace corvane::containment {

namespace {

// Linux appends this to the target of /proc/<pid>/exe once the executable has been unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

}  // namespace

// Accepts both separators on every system: "C:\Windows\LSASS.EXE " gives "lsass.exe". A path that
// ends in a separator gives "", which callers treat as unknown.
std::string baseImage(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return base::ToLowerASCII(base::TrimSpace(base));
}

base::Error ProcessKiller::Kill(int32_t pid) { return processes_.Terminate(pid); }

bool ProcessKiller::Verify(int32_t pid, std::string_view image, std::string_view /*guid*/) {
  auto exe = processes_.ExePath(pid);
  if (!exe.ok()) {
    return false;
  }
  // A view into exe, which therefore has to stay alive until the comparison. The suffix must go
  // first, or "/opt/a (deleted)" would yield "a (deleted)" and never match "a".
  std::string_view path = *exe;
  if (path.ends_with(kDeletedSuffix)) {
    path.remove_suffix(kDeletedSuffix.size());
  }
  std::string want = baseImage(image);
  // Without the emptiness check an unknown image would match a path that has no base name.
  return !want.empty() && baseImage(path) == want;
}

const std::vector<std::string>& BuiltinUntouchable() {
  // Built once on first use and kept for the whole run, so the returned reference stays valid.
  static const std::vector<std::string> names = {"lsass.exe",
                                                 "csrss.exe",
                                                 "wininit.exe",
                                                 "winlogon.exe",
                                                 "services.exe",
                                                 "smss.exe",
                                                 "svchost.exe",
                                                 "system",
                                                 "registry",
                                                 "corvane.exe",
                                                 "corvane-tray.exe"};
  return names;
}

std::vector<std::string> PlatformUntouchable(platform::Processes& processes) {
  std::vector<std::string> names = {"corvane", "corvane-tray"};
  std::string init;
  // Reading the executable of process 1 usually takes root rights, so the process list serves as a
  // fallback. "/usr/lib/systemd/systemd" adds "systemd"; if both sources fail, only the two fixed
  // names remain.
  if (auto exe = processes.ExePath(1); exe.ok()) {
    init = baseImage(*exe);
  } else if (auto list = processes.List(); list.ok()) {
    for (const platform::ProcessInfo& p : *list) {
      if (p.PID == 1) {
        init = baseImage(p.Name);
      }
    }
  }
  if (!init.empty()) {
    names.push_back(init);
  }
  return names;
}

Engine::Engine(Killer& killer, Options options, const base::Clock& clock, EventSink on_event)
    : killer_(killer),
      options_(std::move(options)),
      clock_(clock),
      on_event_(std::move(on_event)) {}

// A snapshot: another thread may stop the engine right after it, which is why Contain looks at
// tripped_ again under the lock.
bool Engine::Tripped() const {
  base::MutexLock l(mu_);
  return tripped_;
}

// Call it without mu_ held, as the sink may call Tripped(), which takes it. Calling an empty
// std::function would throw, hence the test.
void Engine::report(bool killed, const std::string& message) {
  if (on_event_) {
    on_event_(killed, message);
  }
}

Outcome Engine::abort(std::string refusal, int32_t pid, std::string_view base) {
  report(false, fmt::format("NO s'ha matat PID {} ({}): {}", pid, base, refusal));
  return Outcome{.Killed = false, .Refused = true, .Message = std::move(refusal)};
}

// A kill exactly RateWindow old no longer counts: at second 100 with a 60-second window, 40 is
// dropped and 41 stays.
void Engine::pruneLocked(base::Time now) {
  const base::Time horizon = now - options_.RateWindow;
  std::erase_if(recent_, [horizon](base::Time t) { return t <= horizon; });
}

// The parameter does not hide the namespace: a name before :: is looked up only among namespaces
// and types. options_ is const, so no lock is needed.
bool Engine::untouchable(int32_t pid, std::string_view base) const {
  auto named = [base](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [base](const std::string& n) {
      return base::EqualFoldASCII(n, base);
    });
  };
  return named(BuiltinUntouchable()) || named(options_.Untouchable) ||
         std::find(options_.UntouchablePIDs.begin(), options_.UntouchablePIDs.end(), pid) !=
             options_.UntouchablePIDs.end();
}

Outcome Engine::Contain(int32_t pid,
                        std::string_view image,
                        std::string_view guid,
                        std::string_view reason,
                        std::string_view rule) {
  const std::string base = baseImage(image);
  if (!options_.Enabled) {
    return abort("contenció autònoma desactivada (autonomous_containment=false)", pid, base);
  }
  if (Tripped()) {
    return abort(
        "motor de contenció ATURAT per excés de morts; requereix reinici manual", pid, base);
  }
  if (pid <= 0) {
    return abort("PID invàlid", pid, base);
  }
  if (base.empty()) {
    return abort("imatge desconeguda; no es mata a cegues", pid, base);
  }
  if (untouchable(pid, base)) {
    return abort(
        fmt::format("procés intocable ({}): matar-lo tombaria la màquina", base), pid, base);
  }
  // The PID may have passed to another process since the detection. Checking before a slot is
  // taken keeps refused requests from using up the limit.
  if (!killer_.Verify(pid, image, guid)) {
    return abort(
        fmt::format("la identitat del PID {} ja no coincideix amb {} (PID reciclat?); no es mata",
                    pid,
                    base),
        pid,
        base);
  }

  // The slot is taken before the kill, so calls at the same time cannot kill more than the
  // limit between them; a kill that fails gives its slot back.
  enum class Slot { kTaken, kStopped, kTrips };
  Slot got = Slot::kTaken;
  // Also the key for giving the slot back. Two calls with the same time have equal entries, so
  // removing either one is right.
  const base::Time slot = clock_.Now();
  {
    // With a limit of 3 in 60 seconds and slots at 0, 10 and 20, a request at 30 finds three and
    // stops the engine. At 61 the slot from 0 has been pruned, so the request would get a place.
    base::MutexLock l(mu_);
    pruneLocked(slot);
    if (tripped_) {
      got = Slot::kStopped;  // another call stopped the engine since the check above
    } else if (static_cast<int>(recent_.size()) < options_.MaxKills) {
      recent_.push_back(slot);
    } else {
      tripped_ = true;
      got = Slot::kTrips;
    }
  }
  if (got == Slot::kStopped) {
    return abort(
        "motor de contenció ATURAT per excés de morts; requereix reinici manual", pid, base);
  }
  // Only the call that set tripped_ gets here, so the stop is announced once; later calls are
  // refused as already stopped.
  if (got == Slot::kTrips) {
    report(false,
           fmt::format(
               "ATURAT: superat el límit de {} morts en {}; autonomia desactivada fins a reinici "
               "manual",
               options_.MaxKills,
               base::FormatDuration(options_.RateWindow)));
    return abort("límit de ritme superat; motor aturat", pid, base);
  }

  // Reported before the attempt, with killed still false, so the reason and rule are on record
  // whatever the outcome.
  report(false, fmt::format("matant PID {} ({}) — motiu: {} [regla: {}]", pid, base, reason, rule));
  if (base::Error err = killer_.Kill(pid)) {
    {
      base::MutexLock l(mu_);
      auto it = std::find(recent_.begin(), recent_.end(), slot);
      // The slot may be gone already: if the kill took longer than the window, another call can
      // have pruned it.
      if (it != recent_.end()) {
        recent_.erase(it);
      }
    }
    return abort(fmt::format("TerminateProcess ha fallat: {}", err), pid, base);
  }
  report(true, fmt::format("PID {} ({}) mort correctament", pid, base));
  return Outcome{.Killed = true, .Refused = false, .Message = "procés mort"};
}

}  // namespace corvane::containment
