/*
 * Records commands and answers them from a script. Run and Start append to the command and
 * time-out lists under one lock, so equal indexes belong to the same call. Both then call a copy
 * of the script with the lock released, which lets the script use this object's own methods.
 */
#include "internal/platform/fake/fake_exec.h"

#include "internal/base/mutex.h"

namespace corvane::platform::fake {

void FakeCommandRunner::SetScript(Script script) {
  base::MutexLock lock(mu_);
  script_ = std::move(script);
}

std::vector<std::vector<std::string>> FakeCommandRunner::Commands() const {
  base::MutexLock lock(mu_);
  return commands_;
}

std::vector<std::chrono::milliseconds> FakeCommandRunner::Timeouts() const {
  base::MutexLock lock(mu_);
  return timeouts_;
}

void FakeCommandRunner::Clear() {
  base::MutexLock lock(mu_);
  // The script stays in place; only the records are dropped.
  commands_.clear();
  timeouts_.clear();
}

base::Result<CommandResult> FakeCommandRunner::Run(const base::Context& ctx,
                                                   const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds timeout) {
  Script script;
  {
    base::MutexLock lock(mu_);
    commands_.push_back(argv);
    timeouts_.push_back(timeout);
    script = script_;
  }
  // Checked after recording, so a cancelled command is still listed, but the script is not asked.
  if (ctx.Done()) {
    return ctx.Err();
  }
  if (script) {
    return script(argv);
  }
  return CommandResult{0, "", ""};
}

base::Result<int32_t> FakeCommandRunner::Start(const std::vector<std::string>& argv) {
  Script script;
  {
    base::MutexLock lock(mu_);
    commands_.push_back(argv);
    timeouts_.push_back(std::chrono::milliseconds(0));
    script = script_;
  }
  if (script) {
    auto r = script(argv);
    // Only an error fails the start; a result with a non-zero exit code still yields kStartedPID.
    if (!r.ok()) {
      return r.error();
    }
  }
  return kStartedPID;
}

}  // namespace corvane::platform::fake
