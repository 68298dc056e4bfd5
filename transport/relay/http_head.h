// The head of an HTTP/1.1 message as the relay and its client read it: the start line and the
// header fields up to the blank line. Only what the relay needs: no bodies, no folded lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace marrowvane_transport::relay {

// The longest head either side reads; a longer one is refused, not buffered.
inline constexpr size_t kMaxHeadBytes = 8 * 1024;
inline constexpr size_t kMaxHeaderFields = 64;

struct HttpHead {
  // Request: method, target, version. Response: version, status code, reason.
  std::string first, second, third;
  // Names in lower case, values trimmed, in the order sent.
  std::vector<std::pair<std::string, std::string>> fields;
  // Bytes of the head, blank line included; what follows belongs to the next layer.
  size_t size = 0;

  // The value of the first field of this (lower-case) name.
  std::optional<std::string_view> field(std::string_view name) const;
  // Whether a comma-separated field lists this token, compared without case.
  bool lists(std::string_view name, std::string_view token) const;
};

// Reads a head from the start of `bytes`. None while the blank line has not arrived (and the
// bytes are still under the limit); a failure for a head that is malformed or too long.
marrowvane_core::Result<std::optional<HttpHead>> read_request_head(std::string_view bytes);
marrowvane_core::Result<std::optional<HttpHead>> read_response_head(std::string_view bytes);

}  // namespace marrowvane_transport::relay
