// A logger whose lines a test can read back, for components whose log texts are behaviour.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/logger.h"

namespace corvane::testing {

// Records what its logger writes at min_level and above, and searches the lines by substring. The
// logger and the capture share one Sink whose mutex guards the lines, so writing and reading may
// happen on different threads. Find and Count work on a copy from Lines.
class LogCapture {
 public:
  explicit LogCapture(base::Level min_level = base::Level::kDebug)
      : sink_(std::make_shared<Sink>()), logger_({sink_}, min_level) {}

  const base::Logger& logger() const { return logger_; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  // Lines containing every one of `parts`.
  std::vector<std::string> Find(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      // Stays true for an empty `parts`, so Find({}) returns all lines.
      bool all = true;
      for (std::string_view p : parts) {
        all = all && l.find(p) != std::string::npos;
      }
      if (all) {
        out.push_back(l);
      }
    }
    return out;
  }
  size_t Count(std::initializer_list<std::string_view> parts) const { return Find(parts).size(); }
  void Clear() {
    std::lock_guard lock(sink_->mu);
    sink_->lines.clear();
  }

 private:
  struct Sink final : base::Sink {
    void Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  // Declared before logger_ because the constructor builds the logger from it.
  std::shared_ptr<Sink> sink_;
  base::Logger logger_;
};

}  // namespace corvane::testing
