// Frames of the local core-window socket: a 4-byte big-endian body length, then the body. The
// first frame each way is a bare greeting; every later body starts with a kind byte. The
// readers here are plain functions over bytes, so the socket code and the fuzzer share them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace marrowvane::ipc {

// 4 MiB plus 1 KiB: room for one picture and its header.
inline constexpr uint32_t MAX_IPC_BODY = 4'195'328;
inline constexpr size_t VIDEO_HEADER_LEN = 22;

enum class FrameKind : uint8_t { Json = 0, Video = 1, Icon = 2 };

// The length field for a body made of pieces that add up to `total`, or the refusal (nothing
// may be written then).
marrowvane_core::Result<std::array<uint8_t, 4>> frame_length_field(uint64_t total);
// The announced body length, refused above the limit before any body byte is read.
marrowvane_core::Result<uint32_t> parse_frame_length(std::span<const uint8_t, 4> field);

struct VideoHeader {
  uint64_t stream = 0;
  uint64_t frame = 0;
  // Passed on from the peer's video header unchanged.
  uint32_t extra = 0;
  bool key = false;
};
// The 22 bytes that open a video frame body, kind byte included.
std::array<uint8_t, VIDEO_HEADER_LEN> video_header_bytes(const VideoHeader& h);

struct JsonFrame {
  std::string_view text;
};
struct VideoFrameBody {
  VideoHeader header;
  std::string_view picture;
};
struct IconFrame {
  std::string_view name;
  std::string_view image;
};
// A body after the greeting whose kind byte is not known (or an empty body).
struct UnknownFrame {
  std::optional<uint8_t> kind;
};
using FrameBody = std::variant<JsonFrame, VideoFrameBody, IconFrame, UnknownFrame>;

// Splits a body after the greeting by its kind byte. The views point into `body`. Fails "a
// frame of video too short for its header" or "the core sent an icon with no name".
marrowvane_core::Result<FrameBody> parse_frame_body(std::string_view body);

// An icon body: kind byte, name, newline, image.
std::string icon_body(std::string_view name, std::string_view image);

}  // namespace marrowvane::ipc
