// Failure values: a message with a chain of causes. Functions that can fail return
// Result<T>; callers add context on the way up, which pushes the old failure down the chain.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <tl/expected.hpp>

namespace marrowvane_core {

// Kinds that callers branch on; most failures are Other.
enum class ErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidData,
  Io,
  TimedOut,
  Interrupted,
  Unsupported,
  Closed,
  // The kinds of the byte-stream links (cables): a caller's bad argument, a stream that ended
  // inside a record, a stream that takes no more bytes, and a link that is not up.
  InvalidInput,
  UnexpectedEof,
  WriteZero,
  NotConnected,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // An operating-system failure; the message is the system's description.
  static Error from_errno(int err);
  static Error from_code(std::error_code code);

  const std::string& message() const { return message_; }
  // The causes below the message, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }
  ErrorKind kind() const { return kind_; }
  // The operating-system error number, or 0.
  int os_error() const { return os_error_; }

  // Wraps this failure: the new message comes first and the old one becomes the first cause.
  // The kind stays, so a caller can still tell "not found" after context was added.
  Error context(std::string message) const&;
  Error context(std::string message) &&;

  // The message, then each cause, joined by ": ".
  std::string chain() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_ = ErrorKind::Other;
  int os_error_ = 0;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

template <class... Args>
tl::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds context to a failed result and passes a good one through.
template <class T>
Result<T> with_context(Result<T> r, std::string_view message) {
  if (!r) return tl::unexpected<Error>(std::move(r.error()).context(std::string(message)));
  return r;
}

}  // namespace marrowvane_core

// "{}" prints the message alone, "{:#}" the whole chain.
template <>
struct fmt::formatter<marrowvane_core::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const marrowvane_core::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.message());
  }
};
