/*
 * Builds Error values from operating-system failures and manages their cause chains. from_errno
 * and from_code map system numbers onto ErrorKind so that callers can branch on the kind. context
 * pushes the current message to the front of the causes, and chain later joins them
 * outermost-first.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace marrowvane_core {

namespace {
// Numbers not listed fall to Io rather than Other, so any unmapped system failure still reads as
// an I/O error; ENOSPC, for example, gives Io.
ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case EINTR:
      return ErrorKind::Interrupted;
    case ENOTSUP:
      return ErrorKind::Unsupported;
    default:
      return ErrorKind::Io;
  }
}
}  // namespace

Error Error::from_errno(int err) {
  // ENOENT gives the system's text, kind NotFound, and os_error() == ENOENT.
  Error e(std::strerror(err), kind_of_errno(err));
  e.os_error_ = err;
  return e;
}

Error Error::from_code(std::error_code code) {
  // Asio's system errors come in a category of its own, with the same numbers.
  if (code.category() == std::generic_category() || code.category() == std::system_category() ||
      std::string_view(code.category().name()) == "asio.system")
    return from_errno(code.value());
  // Numbers in other categories mean something else, so only the message is kept and os_error
  // stays 0.
  return Error(code.message(), ErrorKind::Io);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
  // Example: "No such file" with context "could not read a" gives message "could not read a",
  // causes ["No such file"], chain "could not read a: No such file". The kind and os_error_ are
  // untouched.
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

std::string Error::chain() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace marrowvane_core
