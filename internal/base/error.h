// Errors as values: a message, a code and an optional cause.
//
// An Error that holds nothing means success. Wrapping keeps the cause attached so callers can
// ask Is(code) of the whole chain, the way the agent's callers test for "not found" or
// "cancelled" without parsing texts. Codes map one to one onto gRPC status codes.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvane::base {

enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// Upper-case name of a code ("NOT_FOUND"), as gRPC spells it.
std::string_view CodeName(Code code);

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A new error with its own message and no cause.
  explicit Error(std::string message, Code code = Code::kUnknown);

  // An error whose message is `message` and whose cause is `cause`; the code is the cause's
  // unless one is given.
  static Error Wrap(std::string message, const Error& cause);
  static Error Wrap(std::string message, Code code, const Error& cause);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The full message (a wrapper's message already contains its cause's text). "<nil>" for
  // success, the way such values appear in the main log.
  const std::string& Message() const;
  // The code of this error; kOk for success.
  Code code() const { return rep_ ? rep_->code : Code::kOk; }
  // The wrapped error, or success when there is none.
  Error Cause() const;
  // True when this error or any error it wraps carries `code`.
  bool Is(Code code) const;
  // The innermost error of the chain (itself when nothing is wrapped).
  Error Root() const;

 private:
  struct Rep {
    std::string message;
    Code code = Code::kUnknown;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline Error Ok() { return Error(); }

// An error from an errno value, in the form "<op> <path>: <reason>" ("open /x: no such file or
// directory"); an empty op gives "<reason>" alone. The code follows the errno value.
Error ErrnoError(int errnum, std::string_view op = {}, std::string_view path = {});
// Code for an errno value (ENOENT is kNotFound, EACCES kPermissionDenied ...).
Code CodeForErrno(int errnum);

namespace internal {
template <typename T>
inline constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <typename... Args>
const Error* FirstError(const Args&... args) {
  const Error* found = nullptr;
  [[maybe_unused]] auto check = [&](const auto& a) {
    if constexpr (kIsError<decltype(a)>) {
      if (found == nullptr && a) {
        found = &a;
      }
    }
  };
  (check(args), ...);
  return found;
}
}  // namespace internal

// Formats a message with {fmt}; the first non-empty Error among the arguments becomes the cause
// (printed as its message), the way "%w" wraps in the messages of this program:
//   return base::Errorf("llegint {}: {}", path, err);
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (const Error* cause = internal::FirstError(args...)) {
    return Error::Wrap(std::move(message), *cause);
  }
  return Error(std::move(message));
}

// The same with an explicit code for the new error.
template <typename... Args>
Error Errorf(Code code, fmt::format_string<Args...> format, Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (const Error* cause = internal::FirstError(args...)) {
    return Error::Wrap(std::move(message), code, *cause);
  }
  return Error(std::move(message), code);
}

}  // namespace corvane::base

template <>
struct fmt::formatter<corvane::base::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const corvane::base::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
