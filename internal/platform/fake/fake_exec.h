// A command runner that records every command and answers from a script, for code whose real
// commands must not run in tests (service managers, firewalls).
#pragma once

#include <functional>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/exec.h"

namespace corvane::platform::fake {

class FakeCommandRunner final : public CommandRunner {
 public:
  // Decides the answer to one command; the default answers exit code 0 with no output.
  using Script = std::function<base::Result<CommandResult>(const std::vector<std::string>& argv)>;

  void SetScript(Script script);
  std::vector<std::vector<std::string>> Commands() const;
  // The time limit each command was given, in order.
  std::vector<std::chrono::milliseconds> Timeouts() const;
  void Clear();

  base::Result<CommandResult> Run(const base::Context& ctx,
                                  const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) override;
  // Recorded beside Run's commands (with a time limit of 0). The script decides: an error is the
  // start's error, an answer a started program with ID kStartedPID.
  base::Result<int32_t> Start(const std::vector<std::string>& argv) override;

  static constexpr int32_t kStartedPID = 4242;

 private:
  mutable base::Mutex mu_;
  Script script_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> commands_ GUARDED_BY(mu_);
  std::vector<std::chrono::milliseconds> timeouts_ GUARDED_BY(mu_);
};

}  // namespace corvane::platform::fake
