/*
 * Chooses the codec and clamps frame rate and detail for a screen mirror, and reads and writes the
 * JSON records of the screen-sharing, extend, ring, wake and privacy messages. Every reader fills
 * a local body through a RecordReader, then hands it to finish_into, which moves it into the
 * output only when the reader finishes without error, so a failed read leaves the caller's value
 * as it was. Writers always write the plain fields and leave out optional ones that hold nothing.
 */
#include "core/protocol/screen.h"

#include <algorithm>

#include "core/json/json.h"

namespace marrowvane_core::protocol {

// The watcher's order decides: watcher {"hevc", "h264"} against source {"h264", "hevc"} gives
// "hevc". An empty watcher list, or no match, gives "h264" even when the source does not list it.
std::string choose_codec(std::span<const std::string> watcher_wants, std::span<const std::string> source_has) {
  for (const auto& want : watcher_wants)
    if (std::find(source_has.begin(), source_has.end(), want) != source_has.end()) return want;
  return std::string(kCodecH264);
}

// E.g. 0 gives 1, 90 gives 60 and 30 stays 30.
uint8_t mirror_fps(uint8_t max_fps) { return std::clamp<uint8_t>(max_fps, 1, 60); }

uint16_t mirror_detail(std::optional<uint16_t> detail) {
  // E.g. 20 gives 50, 500 gives 400, and an absent value gives 100.
  return detail ? std::clamp<uint16_t>(*detail, 50, 400) : uint16_t{100};
}

namespace body {

namespace {

// Expects the fields already to have been read into `b` through `r`; on failure it returns the
// reader's status and leaves `out` untouched.
template <class Body>
Status finish_into(json::RecordReader& r, Body& b, Body& out) {
  auto s = r.finish();
  if (!s) return s;
  out = std::move(b);
  return {};
}

}  // namespace

Status read_json(const json::Value& v, MirrorRequest& out) {
  MirrorRequest b;
  json::RecordReader r(v, "struct variant Message::MirrorRequest");
  // The fields are read into the local body; nothing reaches `out` until finish_into succeeds.
  r.field("monitor", b.monitor)
      .field("max_width", b.max_width)
      .field("max_height", b.max_height)
      .field("max_fps", b.max_fps)
      .field_or("codecs", b.codecs)
      .field("detail", b.detail);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const MirrorRequest& b) {
  w.begin_object();
  w.field("monitor", b.monitor);
  w.field("max_width", b.max_width);
  w.field("max_height", b.max_height);
  w.field("max_fps", b.max_fps);
  // The codec list is always written, even when empty.
  w.field("codecs", b.codecs);
  if (b.detail) w.field("detail", *b.detail);
  w.end_object();
}

Status read_json(const json::Value& v, MirrorStarted& out) {
  MirrorStarted b;
  json::RecordReader r(v, "struct variant Message::MirrorStarted");
  r.field("monitor", b.monitor)
      .field("width", b.width)
      .field("height", b.height)
      .field("fps", b.fps)
      .field("codec", b.codec)
      .field_or("relayed", b.relayed);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const MirrorStarted& b) {
  w.begin_object();
  w.field("monitor", b.monitor);
  w.field("width", b.width);
  w.field("height", b.height);
  w.field("fps", b.fps);
  w.field("codec", b.codec);
  // Written only when true, so an ordinary unrelayed start carries no "relayed" key.
  if (b.relayed) w.field("relayed", true);
  w.end_object();
}

Status read_json(const json::Value& v, MirrorPointer& out) {
  MirrorPointer b;
  json::RecordReader r(v, "struct variant Message::MirrorPointer");
  r.field("monitor", b.monitor).field("at", b.at).field_or("seq", b.seq);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const MirrorPointer& b) {
  w.begin_object();
  w.field("monitor", b.monitor);
  // A pointer that is off this screen leaves "at" out; "seq" is always written.
  if (b.at) w.field("at", *b.at);
  w.field("seq", b.seq);
  w.end_object();
}

Status read_json(const json::Value& v, MirrorStop& out) {
  MirrorStop b;
  json::RecordReader r(v, "struct variant Message::MirrorStop");
  r.field("monitor", b.monitor).field("reason", b.reason).field("from_source", b.from_source);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const MirrorStop& b) {
  w.begin_object();
  w.field("monitor", b.monitor);
  w.field("reason", b.reason);
  // Left out when it is not said which side stopped.
  if (b.from_source) w.field("from_source", *b.from_source);
  w.end_object();
}

Status read_json(const json::Value& v, MirrorKeyframe& out) {
  MirrorKeyframe b;
  json::RecordReader r(v, "struct variant Message::MirrorKeyframe");
  r.field("monitor", b.monitor);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const MirrorKeyframe& b) {
  w.begin_object();
  w.field("monitor", b.monitor);
  w.end_object();
}

Status read_json(const json::Value& v, MirrorTiming& out) {
  MirrorTiming b;
  json::RecordReader r(v, "struct variant Message::MirrorTiming");
  r.field("monitor", b.monitor)
      .field("capture_ms", b.capture_ms)
      .field("send_ms", b.send_ms)
      .field("bitrate_kbps", b.bitrate_kbps)
      .field("fps", b.fps);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const MirrorTiming& b) {
  w.begin_object();
  w.field("monitor", b.monitor);
  // Each time is left out when none was measured; bitrate and fps are always written.
  if (b.capture_ms) w.field("capture_ms", *b.capture_ms);
  if (b.send_ms) w.field("send_ms", *b.send_ms);
  w.field("bitrate_kbps", b.bitrate_kbps);
  w.field("fps", b.fps);
  w.end_object();
}

Status read_json(const json::Value& v, ExtendRequest& out) {
  ExtendRequest b;
  json::RecordReader r(v, "struct variant Message::ExtendRequest");
  r.field("width", b.width).field("height", b.height).field("dpi", b.dpi).field("scale", b.scale).field("zoom", b.zoom);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const ExtendRequest& b) {
  w.begin_object();
  w.field("width", b.width);
  w.field("height", b.height);
  w.field("dpi", b.dpi);
  // Scale and zoom are left out when none, which for zoom is the natural size.
  if (b.scale) w.field("scale", *b.scale);
  if (b.zoom) w.field("zoom", *b.zoom);
  w.end_object();
}

Status read_json(const json::Value& v, ExtendReady& out) {
  ExtendReady b;
  json::RecordReader r(v, "struct variant Message::ExtendReady");
  r.field("monitor", b.monitor);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const ExtendReady& b) {
  w.begin_object();
  w.field("monitor", b.monitor);
  w.end_object();
}

Status read_json(const json::Value& v, ExtendRefused& out) {
  ExtendRefused b;
  json::RecordReader r(v, "struct variant Message::ExtendRefused");
  r.field("reason", b.reason);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const ExtendRefused& b) {
  w.begin_object();
  w.field("reason", b.reason);
  w.end_object();
}

Status read_json(const json::Value& v, Ring& out) {
  Ring b;
  json::RecordReader r(v, "struct variant Message::Ring");
  // Reads the single "on" flag.
  r.field("on", b.on);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const Ring& b) {
  w.begin_object();
  w.field("on", b.on);
  w.end_object();
}

Status read_json(const json::Value& v, Wake& out) {
  Wake b;
  json::RecordReader r(v, "struct variant Message::Wake");
  r.field("target", b.target);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const Wake& b) {
  w.begin_object();
  w.field("target", b.target);
  w.end_object();
}

Status read_json(const json::Value& v, PrivacyRequest& out) {
  PrivacyRequest b;
  json::RecordReader r(v, "struct variant Message::PrivacyRequest");
  r.field("on", b.on);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const PrivacyRequest& b) {
  w.begin_object();
  w.field("on", b.on);
  w.end_object();
}

Status read_json(const json::Value& v, PrivacyState& out) {
  PrivacyState b;
  json::RecordReader r(v, "struct variant Message::PrivacyState");
  r.field("on", b.on).field("reason", b.reason);
  return finish_into(r, b, out);
}

void write_json(json::Writer& w, const PrivacyState& b) {
  w.begin_object();
  w.field("on", b.on);
  // The reason is left out when there is none.
  if (b.reason) w.field("reason", *b.reason);
  w.end_object();
}

}  // namespace body

}  // namespace marrowvane_core::protocol
