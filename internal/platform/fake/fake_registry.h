// An in-memory Registry for tests, with failure injection.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/platform/registry.h"

namespace corvane::platform::fake {

// Keeps values in one flat map whose keys path() builds, so every access must go through path() to
// find what another stored. Injected errors are separate from the data: values set earlier can be
// read again once the error is cleared.
class FakeRegistry final : public Registry {
 public:
  // Reads (or writes) fail with `err` until cleared with a success.
  void FailGet(base::Error err) {
    base::MutexLock lock(mu_);
    get_error_ = std::move(err);
  }
  void FailSet(base::Error err) {
    base::MutexLock lock(mu_);
    set_error_ = std::move(err);
  }
  // Removes a value.
  void Delete(std::string_view key, std::string_view name) {
    base::MutexLock lock(mu_);
    // Deleting an absent value does nothing, and an armed write error does not apply here.
    values_.erase(path(key, name));
  }
  int SetCalls() const {
    base::MutexLock lock(mu_);
    return set_calls_;
  }

  base::Result<std::string> GetString(std::string_view key, std::string_view name) override {
    base::MutexLock lock(mu_);
    // Comes before the lookup, so an armed error hides present and missing values alike.
    if (get_error_) {
      return get_error_;
    }
    auto it = values_.find(path(key, name));
    if (it == values_.end()) {
      // The message keeps the caller's spelling, not the lower-cased form used for the lookup.
      return base::Error(std::string(key) + "\\" + std::string(name) + ": el valor no existeix",
                         base::Code::kNotFound);
    }
    return it->second;
  }
  base::Error SetString(std::string_view key,
                        std::string_view name,
                        std::string_view value) override {
    base::MutexLock lock(mu_);
    // Counted before the error check, so SetCalls includes failed writes.
    set_calls_++;
    if (set_error_) {
      return set_error_;
    }
    values_[path(key, name)] = std::string(value);
    return base::Error();
  }

 private:
  // Lower-casing both parts makes lookups ignore ASCII case: key Software\App with name Mode
  // becomes software\app\mode.
  static std::string path(std::string_view key, std::string_view name) {
    return base::ToLowerASCII(key) + "\\" + base::ToLowerASCII(name);
  }

  mutable base::Mutex mu_;
  std::map<std::string, std::string> values_ GUARDED_BY(mu_);
  base::Error get_error_ GUARDED_BY(mu_);
  base::Error set_error_ GUARDED_BY(mu_);
  int set_calls_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::platform::fake
