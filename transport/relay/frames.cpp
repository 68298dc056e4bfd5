/*
 * Encodes and decodes the frames of a relay connection, each a type byte, a four-byte big-endian
 * payload length and the payload. encode writes the header with a zero length, lets Encoder append
 * the payload of the variant alternative it holds, then fills the length in; encode_send and
 * encode_recv do the same straight from a span. On the reading side FrameReader buffers stream
 * bytes, and next() cuts whole frames off the front and hands each payload to decode_payload. That
 * function checks the payload's exact layout through a bounds-checked Cursor.
 */
#include "transport/relay/frames.h"

#include "core/relay_url.h"

#include <cstring>

namespace marrowvane_transport::relay {

using marrowvane_core::fail;
using marrowvane_core::failf;
using marrowvane_core::Result;

namespace {

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
template <size_t N>
void put(std::vector<uint8_t>& out, const std::array<uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void put(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Writes the header with a placeholder length, to be set by `finish` once the payload is in.
size_t begin(std::vector<uint8_t>& out, FrameType type) {
  out.push_back(static_cast<uint8_t>(type));
  out.insert(out.end(), 4, 0);
  return out.size();
}
void finish(std::vector<uint8_t>& out, size_t payload_start) {
  // The length is measured from the payload start, so frames can be appended to a buffer already
  // holding others; a 7-byte payload gives the length bytes 00 00 00 07.
  auto length = static_cast<uint32_t>(out.size() - payload_start);
  for (int i = 0; i < 4; ++i) out[payload_start - 4 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
}

// A cursor over a payload; every read checks what is left.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // A short read fails without consuming anything, so callers only check the result.
  bool take(std::span<uint8_t> out) {
    if (bytes_.size() < out.size()) return false;
    std::memcpy(out.data(), bytes_.data(), out.size());
    bytes_ = bytes_.subspan(out.size());
    return true;
  }
  template <size_t N>
  bool take(std::array<uint8_t, N>& out) {
    return take(std::span<uint8_t>(out));
  }
  bool u8(uint8_t& v) { return take(std::span<uint8_t>(&v, 1)); }
  bool u16(uint16_t& v) {
    std::array<uint8_t, 2> b;
    if (!take(b)) return false;
    v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
  }
  bool u64(uint64_t& v) {
    std::array<uint8_t, 8> b;
    if (!take(b)) return false;
    v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return true;
  }
  // Hands over everything left and empties the cursor, so done() is true afterwards.
  std::span<const uint8_t> rest() {
    auto r = bytes_;
    bytes_ = {};
    return r;
  }
  bool done() const { return bytes_.empty(); }

 private:
  std::span<const uint8_t> bytes_;
};

// Appends payloads only; the type byte and length come from encode.
struct Encoder {
  std::vector<uint8_t>& out;
  void operator()(const ChallengeFrame& f) { put(out, f.challenge); }
  void operator()(const ProofFrame& f) {
    put(out, f.key);
    put(out, f.signature);
  }
  void operator()(const WelcomeFrame& f) {
    put_u16(out, f.dns_port);
    // The observed address carries no length of its own: it runs to the end of the payload.
    out.insert(out.end(), f.observed.begin(), f.observed.end());
  }
  void operator()(const SendPacketFrame& f) {
    put(out, f.to);
    put(out, f.packet);
  }
  void operator()(const RecvPacketFrame& f) {
    put(out, f.from);
    put(out, f.packet);
  }
  void operator()(const PeerGoneFrame& f) { put(out, f.key); }
  void operator()(const CandidatesFrame& f) {
    put(out, f.key);
    for (const auto& c : f.candidates) {
      // Each candidate is a family byte, 4 or 16 address bytes and a big-endian port, so one IPv4
      // candidate takes 7 bytes.
      out.push_back(c.v6 ? 6 : 4);
      out.insert(out.end(), c.ip.begin(), c.ip.begin() + (c.v6 ? 16 : 4));
      put_u16(out, c.port);
    }
  }
  void operator()(const PublishFrame& f) { put(out, f.record); }
  void operator()(const PingFrame& f) { put_u64(out, f.data); }
  void operator()(const PongFrame& f) { put_u64(out, f.data); }
  void operator()(const ThrottleFrame& f) { put_u64(out, f.rate); }
};

Result<Frame> malformed(FrameType type) {
  return failf("malformed relay frame of type {}", static_cast<int>(type));
}

}  // namespace

FrameType type_of(const Frame& frame) {
  // The variant's alternatives follow the wire types in order, from 1.
  return static_cast<FrameType>(frame.index() + 1);
}

// Appends rather than replacing, so several frames can share one buffer.
void encode(const Frame& frame, std::vector<uint8_t>& out) {
  size_t start = begin(out, type_of(frame));
  std::visit(Encoder{out}, frame);
  finish(out, start);
}

std::vector<uint8_t> encode(const Frame& frame) {
  std::vector<uint8_t> out;
  encode(frame, out);
  return out;
}

// Writes the same layout Encoder gives a SendPacketFrame, but straight from the span, without
// building a frame first.
void encode_send(const Key& to, std::span<const uint8_t> packet, std::vector<uint8_t>& out) {
  size_t start = begin(out, FrameType::SendPacket);
  put(out, to);
  put(out, packet);
  finish(out, start);
}

void encode_recv(const Key& from, std::span<const uint8_t> packet, std::vector<uint8_t>& out) {
  size_t start = begin(out, FrameType::RecvPacket);
  put(out, from);
  put(out, packet);
  finish(out, start);
}

Result<Frame> decode_payload(uint8_t type, std::span<const uint8_t> payload) {
  // Checked here too, for callers that do not go through FrameReader.
  if (payload.size() > kMaxPayload) return failf("relay frame of {} bytes is too long", payload.size());
  Cursor in(payload);
  auto kind = static_cast<FrameType>(type);
  switch (kind) {
    case FrameType::Challenge: {
      ChallengeFrame f;
      // Fixed-size payloads must be consumed exactly; trailing bytes make the frame malformed.
      if (!in.take(f.challenge) || !in.done()) return malformed(kind);
      return f;
    }
    case FrameType::Proof: {
      ProofFrame f;
      if (!in.take(f.key) || !in.take(f.signature) || !in.done()) return malformed(kind);
      return f;
    }
    case FrameType::Welcome: {
      WelcomeFrame f;
      if (!in.u16(f.dns_port)) return malformed(kind);
      auto text = in.rest();
      // An address text: printable ASCII only, and short.
      if (text.size() > 64) return malformed(kind);
      for (uint8_t c : text)
        if (c < 0x21 || c > 0x7e) return malformed(kind);
      f.observed.assign(text.begin(), text.end());
      return f;
    }
    case FrameType::SendPacket: {
      SendPacketFrame f;
      if (!in.take(f.to)) return malformed(kind);
      auto rest = in.rest();
      // A packet frame needs at least one packet byte after the key.
      if (rest.empty()) return malformed(kind);
      f.packet.assign(rest.begin(), rest.end());
      return f;
    }
    case FrameType::RecvPacket: {
      RecvPacketFrame f;
      if (!in.take(f.from)) return malformed(kind);
      auto rest = in.rest();
      if (rest.empty()) return malformed(kind);
      f.packet.assign(rest.begin(), rest.end());
      return f;
    }
    case FrameType::PeerGone: {
      PeerGoneFrame f;
      if (!in.take(f.key) || !in.done()) return malformed(kind);
      return f;
    }
    case FrameType::Candidates: {
      CandidatesFrame f;
      if (!in.take(f.key)) return malformed(kind);
      while (!in.done()) {
        // Checked before each entry, so a list longer than kMaxCandidates fails instead of being
        // cut short.
        if (f.candidates.size() == kMaxCandidates) return malformed(kind);
        Candidate c;
        uint8_t family = 0;
        // The family byte decides how many address bytes follow; any value but 4 or 6 fails, and
        // so does a zero port.
        if (!in.u8(family) || (family != 4 && family != 6)) return malformed(kind);
        c.v6 = family == 6;
        if (!in.take(std::span<uint8_t>(c.ip.data(), c.v6 ? 16 : 4)) || !in.u16(c.port) || c.port == 0)
          return malformed(kind);
        f.candidates.push_back(c);
      }
      return f;
    }
    case FrameType::Publish: {
      PublishFrame f;
      // The record is the whole payload, and an empty payload is accepted.
      auto rest = in.rest();
      f.record.assign(rest.begin(), rest.end());
      return f;
    }
    case FrameType::Ping: {
      PingFrame f;
      if (!in.u64(f.data) || !in.done()) return malformed(kind);
      return f;
    }
    case FrameType::Pong: {
      PongFrame f;
      if (!in.u64(f.data) || !in.done()) return malformed(kind);
      return f;
    }
    case FrameType::Throttle: {
      ThrottleFrame f;
      if (!in.u64(f.rate) || !in.done()) return malformed(kind);
      return f;
    }
  }
  // Reached for a type value outside the enum's cases.
  return failf("unknown relay frame type {}", type);
}

void FrameReader::feed(std::span<const uint8_t> bytes) {
  // Drop what was taken before growing, so the buffer holds at most one frame and a bit.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

bool FrameReader::ready() const {
  std::span<const uint8_t> have(buffer_.data() + start_, buffer_.size() - start_);
  if (have.size() < kHeaderBytes) return false;
  uint32_t length = static_cast<uint32_t>(have[1]) << 24 | static_cast<uint32_t>(have[2]) << 16 |
                    static_cast<uint32_t>(have[3]) << 8 | have[4];
  // An oversize length counts as ready, so the caller calls next() and gets its error instead of
  // waiting for bytes that would be refused.
  return length > kMaxPayload || have.size() >= kHeaderBytes + length;
}

Result<std::optional<Frame>> FrameReader::next() {
  std::span<const uint8_t> have(buffer_.data() + start_, buffer_.size() - start_);
  if (have.size() < kHeaderBytes) return std::nullopt;
  uint8_t type = have[0];
  // The type is checked before the length, so an unknown type fails even before its payload has
  // arrived.
  if (type < static_cast<uint8_t>(FrameType::Challenge) || type > static_cast<uint8_t>(FrameType::Throttle))
    return failf("unknown relay frame type {}", type);
  uint32_t length = static_cast<uint32_t>(have[1]) << 24 | static_cast<uint32_t>(have[2]) << 16 |
                    static_cast<uint32_t>(have[3]) << 8 | have[4];
  // Refused before it arrives: an oversize length would otherwise make us buffer it.
  if (length > kMaxPayload) return failf("relay frame of {} bytes is too long", length);
  if (have.size() < kHeaderBytes + length) return std::nullopt;
  auto frame = decode_payload(type, have.subspan(kHeaderBytes, length));
  // On failure start_ is left where it was, so the frame that failed stays at the front.
  if (!frame) return tl::unexpected(frame.error());
  start_ += kHeaderBytes + length;
  // Once every byte is used the buffer is emptied, so the next feed starts at offset zero with
  // nothing to erase.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<Frame>(std::move(*frame));
}

// The signed message is the context bytes, the challenge and the exporter bytes joined with no
// lengths between them, so any builder of it must use the same order.
std::vector<uint8_t> proof_message(const Challenge& challenge, std::span<const uint8_t> exporter) {
  std::vector<uint8_t> out(kProofContext.begin(), kProofContext.end());
  put(out, challenge);
  put(out, exporter);
  return out;
}

std::string upgrade_path(std::string_view url) { return marrowvane_core::relay_url_path(url); }

}  // namespace marrowvane_transport::relay
