// Collecting the lines a base::Logger writes, for tests whose behaviour is a log entry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/logger.h"

namespace corvane::testing {

class LogCapture {
 public:
  LogCapture();

  // A logger writing into this capture (DEBUG and above); the capture outlives its loggers.
  base::Logger logger() const;

  std::vector<std::string> Lines() const;
  // Lines whose message is exactly `msg`.
  std::vector<std::string> WithMessage(std::string_view msg) const;
  size_t Count(std::string_view msg) const { return WithMessage(msg).size(); }
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// The value of attribute `key` in one line of the logger's format, unquoted; empty when absent.
std::string LogField(std::string_view line, std::string_view key);

}  // namespace corvane::testing
