/*
 * Keeps log lines in memory and picks them out by their msg attribute. Loggers made here share one
 * sink with the capture, and a mutex in the sink guards the lines because writers may be on other
 * threads. Readers get copies, so WithMessage parses without holding the lock.
 */
#include "internal/testing/log_capture.h"

#include <mutex>

namespace corvane::testing {

class LogCapture::Sink final : public base::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {}

base::Logger LogCapture::logger() const { return base::Logger({sink_}, base::Level::kDebug); }

std::vector<std::string> LogCapture::Lines() const { return sink_->lines(); }

std::vector<std::string> LogCapture::WithMessage(std::string_view msg) const {
  std::vector<std::string> out;
  // The lines come from a private copy, so moving them out leaves the sink untouched.
  for (auto& line : sink_->lines()) {
    if (LogField(line, "msg") == msg) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

void LogCapture::Clear() { sink_->clear(); }

// For `level=INFO msg="a b" n=3` and key n, it reads level, then the quoted msg, then returns "3".
// The first match wins.
std::string LogField(std::string_view line, std::string_view key) {
  // Attributes are separated by single spaces; quoted values may contain spaces, so walk the
  // line value by value rather than searching for the key.
  size_t i = 0;
  while (i < line.size()) {
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) {
      return {};
    }
    std::string_view k = line.substr(i, eq - i);
    size_t j = eq + 1;
    std::string value;
    if (j < line.size() && line[j] == '"') {
      for (j++; j < line.size() && line[j] != '"'; j++) {
        // A backslash takes the next character with it, so an escaped quote doesn't end the value.
        if (line[j] == '\\' && j + 1 < line.size()) {
          j++;
          switch (line[j]) {
            case 'n':
              value.push_back('\n');
              break;
            case 't':
              value.push_back('\t');
              break;
            case 'r':
              value.push_back('\r');
              break;
            default:
              value.push_back(line[j]);
          }
          continue;
        }
        value.push_back(line[j]);
      }
      j++;  // closing quote
    } else {
      size_t end = line.find_first_of(" \n", j);
      if (end == std::string_view::npos) {
        end = line.size();
      }
      value = std::string(line.substr(j, end - j));
      j = end;
    }
    if (k == key) {
      return value;
    }
    // Steps over the separator after the value, so the next key starts at i.
    i = j + 1;
  }
  return {};
}

}  // namespace corvane::testing
