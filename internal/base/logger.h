// Structured logger writing the main log's key=value line format.
//
// A line is: time=<local RFC 3339 with milliseconds> level=<LEVEL> msg=<message> followed by the
// logger's own attributes (added with With) and the entry's attributes, each as key=value.
// Texts are written bare unless they need quoting (empty, a space, "=", a double quote, a
// control or non-printable character, invalid UTF-8); quoted texts use backslash escapes.
// The log-history reader parses these lines back, so the format is a contract.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace corvane::base {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level level);

// An absent value, written "<nil>".
struct Nil {};

// One attribute value. Built implicitly from the usual types so calls read
//   log.Info("batch acceptat", {{"logs", n}, {"endpoint", addr}});
class Value {
 public:
  using Variant = std::variant<Nil,
                               std::string,
                               int64_t,
                               uint64_t,
                               double,
                               bool,
                               Duration,
                               Time,
                               Error,
                               std::vector<std::string>>;

  Value() = default;
  // NOLINTBEGIN(google-explicit-constructor)
  Value(Nil) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v == nullptr ? "" : v)) {}
  Value(bool v) : v_(v) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, char>) Value(T v)
      : v_(static_cast<int64_t>(v)) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(Time t) : v_(t) {}
  Value(Error e) : v_(std::move(e)) {}
  Value(std::vector<std::string> v) : v_(std::move(v)) {}
  template <typename T>
  Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value(Nil{})) {}
  // NOLINTEND(google-explicit-constructor)

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct Attr {
  std::string key;
  Value value;
};

// Appends one attribute value in the line format.
void AppendLogValue(std::string& out, const Value& value);
// Appends a text, quoted when the format requires it.
void AppendLogText(std::string& out, std::string_view s);
// True when a text must be quoted in the line format.
bool LogTextNeedsQuoting(std::string_view s);
// Shortest text that reads back as exactly `v` (1.5, 45.25, 1e+06, NaN, +Inf).
void AppendFloat(std::string& out, double v);

// Builds one complete line (with the trailing newline). `context` is the already formatted
// attributes of the logger (" component=sender ...").
void AppendLogLine(std::string& out,
                   Time t,
                   Level level,
                   std::string_view msg,
                   std::string_view context,
                   std::span<const Attr> attrs);

// Where lines go. Write receives one whole line, newline included, and must not throw.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor it does not own (standard error by default).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd = 2) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

class Logger {
 public:
  // Writes to standard error at INFO and above: the process-wide default for components given
  // no logger.
  Logger();
  Logger(std::vector<std::shared_ptr<Sink>> sinks, Level min_level = Level::kInfo);
  // Drops everything.
  static Logger Discard();

  // A logger whose lines carry `attrs` before each entry's own attributes.
  Logger With(std::initializer_list<Attr> attrs) const;

  bool Enabled(Level level) const { return level >= handler_->min_level; }
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }

 private:
  struct Handler {
    std::vector<std::shared_ptr<Sink>> sinks;
    Level min_level = Level::kInfo;
    Mutex mu;  // one line at a time, in the same order on every sink
  };
  std::shared_ptr<Handler> handler_;
  std::string context_;  // formatted attributes added by With
};

}  // namespace corvane::base
