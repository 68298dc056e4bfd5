// One plain http:// request through the proxy: its head checked and rewritten so that the
// server closes after answering, and how its body ends. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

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
  // The request line with an absolute http:// target in origin form and the Host header naming
  // its authority, the kept headers, then "Connection: close".
  std::string head;
  BodyFraming framing;
};

// Checks and rewrites a request head (up to and including its blank line). A failure carries
// the text shown to the program; the first failure in header order wins.
Result<PlainHead> plain_request(std::string_view head);

// The size of a chunk-size line (extensions after ";" ignored); InvalidData when it is none.
Result<uint64_t> chunk_size(std::string_view line);

// A chunked request body read as it arrives. Every byte goes on unchanged; this only finds where
// the body ends and where its framing breaks. Lines (chunk sizes, trailers) are held until whole,
// at most 8,192 bytes each.
class ChunkedBody {
 public:
  // Takes bytes from the front of `in` and appends what goes on to `out`, stopping at the body's
  // end. A bad chunk-size line is appended before the failure is returned, as it came.
  Status take(std::span<const uint8_t>& in, std::vector<uint8_t>& out);
  bool done() const { return state_ == State::Done; }
  // The failure when the program's stream ends now.
  Error cut_short() const;

 private:
  enum class State { Size, Data, Trailer, Done };
  State state_ = State::Size;
  std::string line_;
  // Bytes of the current chunk still to come, its closing line break included.
  uint64_t left_ = 0;
};

}  // namespace marrowvane_core::proxy
