/*
 * Encodes and decodes the bytes of socket frames. Numbers are written big-endian at fixed widths,
 * video headers sit at fixed offsets, and icon bodies are split at their first newline. All of it
 * works on plain buffers, and the parsed views borrow the caller's body.
 */
#include "app/ipc/frame.h"

#include "core/utf8.h"

namespace marrowvane::ipc {

namespace mc = marrowvane_core;

namespace {

void put_be(uint8_t* out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    // The last byte gets the lowest eight bits: 0x0102 written at width 4 becomes 00 00 01 02.
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t get_be(const char* in, int width) {
  uint64_t v = 0;
  // The cast to uint8_t stops a negative char from sign-extending across the bits already
  // gathered.
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return v;
}

}  // namespace

mc::Result<std::array<uint8_t, 4>> frame_length_field(uint64_t total) {
  // Totals beyond 32 bits get a message of their own; anything that fits in 32 bits still has to
  // pass the smaller body limit.
  if (total > UINT32_MAX) return mc::fail("a message too long to frame");
  if (total > MAX_IPC_BODY) return mc::failf("a message of {} bytes is over the limit", total);
  std::array<uint8_t, 4> field{};
  put_be(field.data(), total, 4);
  return field;
}

mc::Result<uint32_t> parse_frame_length(std::span<const uint8_t, 4> field) {
  // For example, bytes 00 00 01 00 give 256.
  const uint32_t len = (uint32_t{field[0]} << 24) | (uint32_t{field[1]} << 16) | (uint32_t{field[2]} << 8) | field[3];
  if (len > MAX_IPC_BODY) return mc::failf("a message of {} bytes is over the limit", len);
  return len;
}

std::array<uint8_t, VIDEO_HEADER_LEN> video_header_bytes(const VideoHeader& h) {
  // Layout: the kind at 0, the stream at 1..8, the frame at 9..16, the extra value at 17..20, and
  // the key flag at 21, for 22 bytes in all.
  std::array<uint8_t, VIDEO_HEADER_LEN> out{};
  out[0] = static_cast<uint8_t>(FrameKind::Video);
  put_be(&out[1], h.stream, 8);
  put_be(&out[9], h.frame, 8);
  put_be(&out[17], h.extra, 4);
  out[21] = h.key ? 1 : 0;
  return out;
}

mc::Result<FrameBody> parse_frame_body(std::string_view body) {
  // An empty body has no kind byte, so it comes back as UnknownFrame with no kind.
  if (body.empty()) return FrameBody{UnknownFrame{}};
  const auto kind = static_cast<uint8_t>(body[0]);
  const auto rest = body.substr(1);
  switch (kind) {
    case static_cast<uint8_t>(FrameKind::Json):
      return FrameBody{JsonFrame{rest}};
    case static_cast<uint8_t>(FrameKind::Video): {
      // The size counts the kind byte, which matches VIDEO_HEADER_LEN; a body of exactly 22 bytes
      // gives an empty picture.
      if (body.size() < VIDEO_HEADER_LEN) return mc::fail("a frame of video too short for its header");
      VideoHeader h;
      h.stream = get_be(&body[1], 8);
      h.frame = get_be(&body[9], 8);
      h.extra = static_cast<uint32_t>(get_be(&body[17], 4));
      // Only a byte of exactly 1 marks a key frame; any other value, 2 for instance, reads as
      // false.
      h.key = body[21] == 1;
      return FrameBody{VideoFrameBody{h, body.substr(VIDEO_HEADER_LEN)}};
    }
    case static_cast<uint8_t>(FrameKind::Icon): {
      // The first newline ends the name, so the name holds no newline while the image may hold
      // many, or be empty.
      const auto nl = rest.find('\n');
      if (nl == std::string_view::npos || !mc::utf8::is_valid(rest.substr(0, nl)))
        return mc::fail("the core sent an icon with no name");
      return FrameBody{IconFrame{rest.substr(0, nl), rest.substr(nl + 1)}};
    }
    default:
      return FrameBody{UnknownFrame{kind}};
  }
}

std::string icon_body(std::string_view name, std::string_view image) {
  std::string out;
  // The extra 2 bytes are for the kind byte and the newline.
  out.reserve(2 + name.size() + image.size());
  out += static_cast<char>(FrameKind::Icon);
  out += name;
  out += '\n';
  out += image;
  return out;
}

}  // namespace marrowvane::ipc
