// User sessions that tests set up: a console session or none, and a record of the programs
// started in it.
#pragma once

#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/session.h"

namespace corvane::platform::fake {

class FakeUserSessions final : public UserSessions {
 public:
  static constexpr int32_t kStartedPID = 4343;

  void SetSession(std::optional<UserSession> s) {
    base::MutexLock lock(mu_);
    session_ = std::move(s);
  }
  // Makes StartAs fail with `err` (no error: it succeeds again).
  void SetStartError(base::Error err) {
    base::MutexLock lock(mu_);
    start_error_ = std::move(err);
  }
  // (session ID, program) of every start, in order.
  std::vector<std::pair<std::string, std::string>> Started() const {
    base::MutexLock lock(mu_);
    return started_;
  }

  base::Result<std::optional<UserSession>> ActiveConsoleSession() override {
    base::MutexLock lock(mu_);
    return session_;
  }
  base::Result<int32_t> StartAs(const UserSession& s, const std::string& program) override {
    base::MutexLock lock(mu_);
    if (start_error_) {
      return start_error_;
    }
    started_.emplace_back(s.ID, program);
    return kStartedPID;
  }

 private:
  mutable base::Mutex mu_;
  std::optional<UserSession> session_ GUARDED_BY(mu_);
  base::Error start_error_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> started_ GUARDED_BY(mu_);
};

}  // namespace corvane::platform::fake
