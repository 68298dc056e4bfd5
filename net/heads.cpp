// The readers and writers of frame lengths and stream heads: plain functions, apart from the
// coroutines that use them, so that they can be fuzzed.
#include <algorithm>
#include <cstring>

#include "net/framing.h"
#include "net/streams.h"

namespace marrowvane_net {

using protocol::StreamKind;

// The top byte goes first: 300 becomes 00 00 01 2C.
void put_frame_length(uint8_t* out, uint32_t n) {
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
}

Result<Bytes> encode_frame(std::span<const uint8_t> body) {
  // Checked before the cast, so the length always fits the 4-byte prefix.
  if (body.size() > MAX_FRAME) return fail("frame too large", ErrorKind::InvalidData);
  Bytes out(body.size() + 4);
  put_frame_length(out.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

Result<uint32_t> decode_frame_length(std::span<const uint8_t, 4> b, size_t limit) {
  uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  // The length is checked before any body buffer exists. Bytes 00 02 00 00 announce 131072, which
  // passes HANDSHAKE_FRAME_LIMIT but not SMALL_FRAME_LIMIT.
  if (n > limit) return fail(fmt::format("frame of {} bytes exceeds limit", n), ErrorKind::InvalidData);
  return n;
}

namespace {
constexpr std::string_view kMagic = "MVSTREAM";

void put_be(uint8_t* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}
uint64_t get_be(const uint8_t* in, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | in[i];
  return v;
}
}  // namespace

std::array<uint8_t, 13> stream_header(StreamKind kind) {
  // Bytes 0 to 3 are a frame length of 9, covering the 8 magic bytes and the kind byte, so the
  // header is itself a frame. read_stream_header checks it after the frame is read.
  std::array<uint8_t, 13> out{0, 0, 0, 9};
  std::memcpy(out.data() + 4, kMagic.data(), 8);
  out[12] = static_cast<uint8_t>(kind);
  return out;
}

bool is_header_shaped(std::span<const uint8_t> body) {
  // The body must be exactly 9 bytes and start with the magic; the kind byte is checked by
  // read_stream_header.
  return body.size() == 9 && std::equal(kMagic.begin(), kMagic.end(), body.begin());
}

std::optional<StreamKind> read_stream_header(std::span<const uint8_t> body) {
  if (!is_header_shaped(body)) return std::nullopt;
  return protocol::stream_kind_of(body[8]);
}

std::array<uint8_t, kBulkHead> bulk_head(const Blob& blob) {
  std::array<uint8_t, kBulkHead> h{};
  // seq takes 8 bytes, item 2 and chunk 4, all big-endian; blob_of reads back the same offsets.
  put_be(h.data(), blob.seq, 8);
  put_be(h.data() + 8, blob.item, 2);
  put_be(h.data() + 10, blob.chunk, 4);
  return h;
}

Blob blob_of(std::span<const uint8_t, kBulkHead> head, Bytes data) {
  Blob b;
  b.seq = get_be(head.data(), 8);
  b.item = static_cast<uint16_t>(get_be(head.data() + 8, 2));
  b.chunk = static_cast<uint32_t>(get_be(head.data() + 10, 4));
  b.data = std::move(data);
  return b;
}

std::array<uint8_t, kVideoHead> video_head(const VideoFrame& f) {
  std::array<uint8_t, kVideoHead> h{};
  put_be(h.data(), f.monitor, 4);
  put_be(h.data() + 4, f.number, 8);
  put_be(h.data() + 12, f.at_ms, 4);
  h[16] = f.key ? 1 : 0;
  return h;
}

VideoFrame video_frame_of(std::span<const uint8_t, kVideoHead> head) {
  VideoFrame f;
  f.monitor = static_cast<uint32_t>(get_be(head.data(), 4));
  f.number = get_be(head.data() + 4, 8);
  f.at_ms = static_cast<uint32_t>(get_be(head.data() + 12, 4));
  // Any nonzero byte at offset 16 reads as a key frame.
  f.key = head[16] != 0;
  return f;
}

}  // namespace marrowvane_net
