// Screen sharing messages: asking for, describing, pacing and ending a screen's video stream,
// extra screens made for another device, ringing, waking and privacy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/protocol/input.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::protocol {

// Codec names on the wire.
inline constexpr std::string_view kCodecHevc = "hevc";
inline constexpr std::string_view kCodecH264 = "h264";

// The codec a source sends with: the first of the watcher's names (most wanted first) that
// the source has, compared exactly; "h264" when none matches.
std::string choose_codec(std::span<const std::string> watcher_wants, std::span<const std::string> source_has);

// How a source takes a watcher's limits: 0 frames a second gives 1, above 60 gives 60;
// detail is 50..400 percent, none standing for 100.
uint8_t mirror_fps(uint8_t max_fps);
uint16_t mirror_detail(std::optional<uint16_t> detail);

// Texts that travel in these messages and are shown to the user.
namespace screen_text {
inline constexpr std::string_view kCannotSendSize = "That screen cannot be sent at the size asked for.";
inline constexpr std::string_view kCodecNotUnderstood = "Codec not understood.";
inline constexpr std::string_view kNotWatching = "Not watching.";
inline constexpr std::string_view kSwitched = "Switched to another screen.";
inline constexpr std::string_view kScreenGone = "That screen is no longer there.";
inline constexpr std::string_view kNotShared =
    "That computer does not share its screen. Turn on screen sharing in its settings.";
inline constexpr std::string_view kCannotMakeSize = "That screen cannot be made at the size asked for.";
inline constexpr std::string_view kCouldNotMake = "This computer could not make a new screen.";
}  // namespace screen_text

namespace body {

struct MirrorRequest {
  uint32_t monitor = 0;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint8_t max_fps = 0;
  // Most wanted first.
  std::vector<std::string> codecs;
  // Percent of the source's ordinary detail.
  std::optional<uint16_t> detail;
  bool operator==(const MirrorRequest&) const = default;
};

struct MirrorStarted {
  uint32_t monitor = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t fps = 0;
  std::string codec;
  bool relayed = false;
  bool operator==(const MirrorStarted&) const = default;
};

struct MirrorPointer {
  uint32_t monitor = 0;
  // None while the pointer is not on that screen.
  std::optional<Point> at;
  uint64_t seq = 0;
  bool operator==(const MirrorPointer&) const = default;
};

struct MirrorStop {
  uint32_t monitor = 0;
  std::string reason;
  // true: the source stopped sending; false: the watcher stopped watching; none: not said.
  std::optional<bool> from_source;
  bool operator==(const MirrorStop&) const = default;
};

struct MirrorKeyframe {
  uint32_t monitor = 0;
  bool operator==(const MirrorKeyframe&) const = default;
};

struct MirrorTiming {
  uint32_t monitor = 0;
  std::optional<uint16_t> capture_ms;
  std::optional<uint16_t> send_ms;
  uint32_t bitrate_kbps = 0;
  uint8_t fps = 0;
  bool operator==(const MirrorTiming&) const = default;
};

struct ExtendRequest {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t dpi = 0;
  // Percent; 200 for a display that draws two pixels per point.
  std::optional<uint16_t> scale;
  // Percent; none or 100 is natural.
  std::optional<uint16_t> zoom;
  bool operator==(const ExtendRequest&) const = default;
};

struct ExtendReady {
  uint32_t monitor = 0;
  bool operator==(const ExtendReady&) const = default;
};

struct ExtendRefused {
  std::string reason;
  bool operator==(const ExtendRefused&) const = default;
};

struct Ring {
  bool on = false;
  bool operator==(const Ring&) const = default;
};

struct Wake {
  // The peer id of the computer to wake.
  std::string target;
  bool operator==(const Wake&) const = default;
};

struct PrivacyRequest {
  bool on = false;
  bool operator==(const PrivacyRequest&) const = default;
};

struct PrivacyState {
  bool on = false;
  std::optional<std::string> reason;
  bool operator==(const PrivacyState&) const = default;
};

Status read_json(const json::Value& v, MirrorRequest& out);
void write_json(json::Writer& w, const MirrorRequest& b);
Status read_json(const json::Value& v, MirrorStarted& out);
void write_json(json::Writer& w, const MirrorStarted& b);
Status read_json(const json::Value& v, MirrorPointer& out);
void write_json(json::Writer& w, const MirrorPointer& b);
Status read_json(const json::Value& v, MirrorStop& out);
void write_json(json::Writer& w, const MirrorStop& b);
Status read_json(const json::Value& v, MirrorKeyframe& out);
void write_json(json::Writer& w, const MirrorKeyframe& b);
Status read_json(const json::Value& v, MirrorTiming& out);
void write_json(json::Writer& w, const MirrorTiming& b);
Status read_json(const json::Value& v, ExtendRequest& out);
void write_json(json::Writer& w, const ExtendRequest& b);
Status read_json(const json::Value& v, ExtendReady& out);
void write_json(json::Writer& w, const ExtendReady& b);
Status read_json(const json::Value& v, ExtendRefused& out);
void write_json(json::Writer& w, const ExtendRefused& b);
Status read_json(const json::Value& v, Ring& out);
void write_json(json::Writer& w, const Ring& b);
Status read_json(const json::Value& v, Wake& out);
void write_json(json::Writer& w, const Wake& b);
Status read_json(const json::Value& v, PrivacyRequest& out);
void write_json(json::Writer& w, const PrivacyRequest& b);
Status read_json(const json::Value& v, PrivacyState& out);
void write_json(json::Writer& w, const PrivacyState& b);

}  // namespace body

}  // namespace marrowvane_core::protocol
