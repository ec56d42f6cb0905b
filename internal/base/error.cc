/*
 * Builds errors as chains of immutable, shared nodes and maps errno values onto codes and texts.
 * An Error is one pointer to its node, and each node points to its cause, so wrapping and copying
 * share nodes instead of duplicating texts. A null pointer is success, which is why the accessors
 * test for it first. System failures enter through ErrnoError, which takes the code from
 * CodeForErrno and the reason from the C library.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace corvane::base {

namespace {
// Message() returns a reference, so success needs a string that outlives the call.
const std::string kNilText = "<nil>";
}  // namespace

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kOk:
      return "OK";
    case Code::kCancelled:
      return "CANCELLED";
    case Code::kUnknown:
      return "UNKNOWN";
    case Code::kInvalidArgument:
      return "INVALID_ARGUMENT";
    case Code::kDeadlineExceeded:
      return "DEADLINE_EXCEEDED";
    case Code::kNotFound:
      return "NOT_FOUND";
    case Code::kAlreadyExists:
      return "ALREADY_EXISTS";
    case Code::kPermissionDenied:
      return "PERMISSION_DENIED";
    case Code::kResourceExhausted:
      return "RESOURCE_EXHAUSTED";
    case Code::kFailedPrecondition:
      return "FAILED_PRECONDITION";
    case Code::kAborted:
      return "ABORTED";
    case Code::kOutOfRange:
      return "OUT_OF_RANGE";
    case Code::kUnimplemented:
      return "UNIMPLEMENTED";
    case Code::kInternal:
      return "INTERNAL";
    case Code::kUnavailable:
      return "UNAVAILABLE";
    case Code::kDataLoss:
      return "DATA_LOSS";
    case Code::kUnauthenticated:
      return "UNAUTHENTICATED";
  }
  // Reached only by a value outside the enumerators. Without a default case the compiler can warn
  // when a new code has no name here.
  return "UNKNOWN";
}

Error::Error(std::string message, Code code)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), code, nullptr})) {}

// Wrapping a success still makes an error: its kOk would contradict the new node, so kUnknown
// takes its place.
Error Error::Wrap(std::string message, const Error& cause) {
  return Wrap(std::move(message), cause.ok() ? Code::kUnknown : cause.code(), cause);
}

Error Error::Wrap(std::string message, Code code, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), code, cause.rep_}));
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kNilText; }

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(Code code) const {
  // Raw pointers are enough because rep_ keeps the whole chain alive during the walk. Success has
  // no nodes, so even Is(Code::kOk) is false for it.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->code == code) {
      return true;
    }
  }
  return false;
}

Error Error::Root() const {
  if (!rep_) {
    return Error();
  }
  std::shared_ptr<const Rep> r = rep_;
  while (r->cause) {
    r = r->cause;
  }
  return Error(r);
}

Code CodeForErrno(int errnum) {
  switch (errnum) {
    case 0:
      return Code::kOk;
    case ENOENT:
    case ENOTDIR:
      return Code::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return Code::kPermissionDenied;
    case EEXIST:
      return Code::kAlreadyExists;
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return Code::kResourceExhausted;
    case ETIMEDOUT:
      return Code::kDeadlineExceeded;
    case EINTR:
    case ECANCELED:
      return Code::kCancelled;
    case EINVAL:
    case ENAMETOOLONG:
    case EISDIR:
      return Code::kInvalidArgument;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EAGAIN:
      return Code::kUnavailable;
    case EIO:
      return Code::kDataLoss;
    default:
      return Code::kUnknown;
  }
}

Error ErrnoError(int errnum, std::string_view op, std::string_view path) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string reason = strerror_r(errnum, buf, sizeof buf);
  // The reason follows a colon, so "No such file or directory" becomes "no such file or
  // directory". Only an ASCII capital is changed.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string message;
  // The path is printed only together with an op; with an empty op it is dropped.
  if (!op.empty()) {
    message.append(op);
    if (!path.empty()) {
      message.push_back(' ');
      message.append(path);
    }
    message.append(": ");
  }
  message.append(reason);
  return Error(std::move(message), CodeForErrno(errnum));
}

}  // namespace corvane::base
