// A signature checker whose verdicts the test sets per path, counting the files it was asked
// about.
#pragma once

#include <map>
#include <string>

#include "internal/base/mutex.h"
#include "internal/platform/authenticode.h"

namespace corvane::platform {

class FakeCodeTrust final : public CodeTrust {
 public:
  // The verdict for `path`; a path without one is unsigned.
  void Set(const std::string& path, TrustReport report) {
    base::MutexLock l(mu_);
    reports_[path] = std::move(report);
  }

  TrustReport VerifyFile(const std::string& path, const TrustOptions& opts) const override {
    base::MutexLock l(mu_);
    calls_++;
    last_options_ = opts;
    auto it = reports_.find(path);
    if (it == reports_.end()) {
      TrustReport r;
      r.status = trust::kNoSignature;
      return r;
    }
    return it->second;
  }

  int calls() const {
    base::MutexLock l(mu_);
    return calls_;
  }
  TrustOptions last_options() const {
    base::MutexLock l(mu_);
    return last_options_;
  }

 private:
  mutable base::Mutex mu_;
  std::map<std::string, TrustReport> reports_ GUARDED_BY(mu_);
  mutable int calls_ GUARDED_BY(mu_) = 0;
  mutable TrustOptions last_options_ GUARDED_BY(mu_);
};

}  // namespace corvane::platform
