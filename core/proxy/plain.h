// One plain http:// request through the proxy: its head checked and rewritten so that the
// server closes after answering, and how its body ends. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace marrowvane_core::proxy {

struct BodyFraming {
  enum class Kind { Length, Chunked };
  Kind kind = Kind::Length;
  // Length: the body's byte count (0 without Content-Length).
  uint64_t length = 0;
  bool operator==(const BodyFraming&) const = default;
};

struct PlainHead {
  // The request line as received, the kept headers, then "Connection: close".
  std::string head;
  BodyFraming framing;
};

// Checks and rewrites a request head (up to and including its blank line). A failure carries
// the text shown to the program; the first failure in header order wins.
Result<PlainHead> plain_request(std::string_view head);

// The size of a chunk-size line (extensions after ";" ignored); InvalidData when it is none.
Result<uint64_t> chunk_size(std::string_view line);

}  // namespace marrowvane_core::proxy
