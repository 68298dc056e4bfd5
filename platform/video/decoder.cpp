/*
 * Turns the Annex B frames of an H.264 or HEVC screen stream into pictures through libavcodec.
 * decode splits each frame, builds or rebuilds the libavcodec context from its parameter sets,
 * copies the whole frame into a reused packet, sends it and drains every picture ready. picture_of
 * then wraps each picture's planes through lend_plane and HeldPlanes, so a Picture keeps the
 * decoder's buffers alive instead of copying them. open_decoder checks the codec name, opens the
 * libraries and routes libavcodec's logging before any Decoder exists, and reset flushes a built
 * context without discarding it.
 */
#include "platform/video/decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include <fmt/core.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <span>

#include "core/annex_b.h"
#include "core/log.h"
#include "platform/video/av.h"
#include "platform/video/av_library.h"

namespace marrowvane_platform::video {

namespace {

// Shared by the warning about unreadable pictures and by every libavcodec message route_av_logs
// passes on.
constexpr std::string_view kLogTarget = "marrowvane_platform::video";

using marrowvane_core::Error;
using marrowvane_core::Result;
using picture::Picture;

// What a decoded picture holds: buffers of the decoder's, lent rather than copied (a decoder
// never writes to a picture it has given out). Each goes back when the last copy of the
// picture goes.
struct HeldPlanes {
  // One reference per plane; cr stays null for NV12, whose chroma buffer holds Cb and Cr
  // interleaved.
  AVBufferRef* luma = nullptr;
  AVBufferRef* chroma = nullptr;
  AVBufferRef* cr = nullptr;
  HeldPlanes() = default;
  // Not copyable, since a copy would release the same references twice; picture_of shares one
  // instance through a shared_ptr instead.
  HeldPlanes(const HeldPlanes&) = delete;
  HeldPlanes& operator=(const HeldPlanes&) = delete;
  ~HeldPlanes() {
    av_buffer_unref(&luma);
    av_buffer_unref(&chroma);
    av_buffer_unref(&cr);
  }
};

// `rows` rows of `row_bytes` bytes, `stride` apart from `plane`: a reference to the frame's
// buffer they lie in, or, when none holds them all, a packed copy. None when out of memory.
struct LentPlane {
  AVBufferRef* buffer = nullptr;
  std::span<const uint8_t> bytes;
  uint32_t stride = 0;
};
// The rows fit one buffer only with a positive stride at least a row long. span runs from the
// first row's start to the last row's end: 540 rows of 960 bytes at stride 1024 give 539 × 1024 +
// 960 = 552,896 bytes. The first of the frame's buffers that starts at or before plane and still
// holds span bytes from it is referenced, not copied. Every caller passes at least one row.
LentPlane lend_plane(const AVFrame& f, const uint8_t* plane, int stride, uint64_t row_bytes, uint64_t rows) {
  if (stride > 0 && uint64_t(stride) >= row_bytes) {
    const uint64_t span = (rows - 1) * uint64_t(stride) + row_bytes;
    for (AVBufferRef* b : f.buf) {
      if (!b || plane < b->data || plane > b->data + b->size) continue;
      if (uint64_t(b->data + b->size - plane) < span) continue;
      AVBufferRef* ref = av_buffer_ref(b);
      // A failed reference returns an empty LentPlane, which picture_of reports as out of memory,
      // rather than falling back to a copy.
      if (!ref) return {};
      return {ref, {plane, span}, uint32_t(stride)};
    }
  }
  // A negative or too short stride, or rows that no single buffer holds, fall through to a packed
  // copy whose stride is row_bytes; with a negative stride the source rows are read walking back
  // from plane.
  AVBufferRef* copy = av_buffer_alloc(row_bytes * rows);
  if (!copy) return {};
  for (uint64_t y = 0; y < rows; ++y) std::memcpy(copy->data + y * row_bytes, plane + int64_t(y) * stride, row_bytes);
  return {copy, {copy->data, row_bytes * rows}, uint32_t(row_bytes)};
}

// The types sought are those of the video, sequence and picture parameter sets in HEVC, and of the
// sequence and picture sets in H.264. Each must appear at least once; extra copies and other units
// are ignored, and empty entries are skipped before unit_type reads them.
bool has_every_set(const std::vector<std::vector<uint8_t>>& sets, bool hevc) {
  const std::vector<uint8_t> need = hevc ? std::vector<uint8_t>{32, 33, 34} : std::vector<uint8_t>{7, 8};
  return std::all_of(need.begin(), need.end(), [&](uint8_t type) {
    return std::any_of(sets.begin(), sets.end(), [&](const std::vector<uint8_t>& s) {
      return !s.empty() && marrowvane_core::annex_b::unit_type(s, hevc) == type;
    });
  });
}

class Decoder final : public VideoDecoder {
 public:
  Decoder(uint32_t width, uint32_t height, bool hevc, DecoderLimits limits)
      : width_(width), height_(height), hevc_(hevc), limits_(limits) {}

  // The second argument is ignored. Parameter sets equal to those the context was built from keep
  // that context, so only a change costs a rebuild, but any frame bringing them marks the stream
  // started, including after reset. A frame with no units after splitting yields no pictures and
  // is never sent.
  Result<std::vector<std::shared_ptr<const Picture>>> decode(std::span<const uint8_t> frame, bool) override {
    auto split = marrowvane_core::annex_b::split(frame, hevc_);
    if (!split.parameter_sets.empty()) {
      if (!(context_ && split.parameter_sets == parameter_sets_))
        if (auto built = rebuild(split.parameter_sets); !built) return tl::unexpected(built.error());
      started_ = true;
    }
    if (!started_) return fail("the stream began without the parameter sets a decoder is built from");
    if (split.units.empty()) return std::vector<std::shared_ptr<const Picture>>{};

    // libavcodec reads the start-code form itself; it wants zeroed padding past the end. The
    // packet is kept from frame to frame; the decoder holds its own reference to each buffer.
    if (!packet_) packet_.reset(av_packet_alloc());
    else av_packet_unref(packet_.get());
    // The whole frame goes into the packet, parameter sets included, not only split.units;
    // av_new_packet allocates the zeroed padding after it, and the size is limited to what its int
    // argument holds.
    if (!packet_ || av_new_packet(packet_.get(), int(std::min<size_t>(frame.size(), INT32_MAX))) < 0)
      return fail("could not make room for a frame");
    std::memcpy(packet_->data, frame.data(), size_t(packet_->size));
    // Grows by one with every frame sent; nothing here reads it back.
    packet_->pts = int64_t(index_++);
    int sent = avcodec_send_packet(context_.get(), packet_.get());
    std::vector<std::shared_ptr<const Picture>> out;
    // EAGAIN means the decoder holds output it wants taken first; it is not a failure, and the
    // loop below drains whatever is ready either way.
    if (sent < 0 && sent != AVERROR(EAGAIN)) return fail(fmt::format("a frame did not decode ({})", av_text(sent)));
    for (;;) {
      const int got = avcodec_receive_frame(context_.get(), picture_.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
      if (got < 0) return fail(fmt::format("a frame did not decode ({})", av_text(got)));
      // picture_of takes its own references to the frame's buffers, which is why the frame can be
      // unreferenced straight after, ready for the next receive.
      auto pic = picture_of(*picture_);
      av_frame_unref(picture_.get());
      if (!pic) {
        // One unreadable picture is logged and skipped; the pictures after it from the same frame
        // are still returned.
        marrowvane_core::log::warn(kLogTarget, "could not read a decoded picture: {}", pic.error().message());
        continue;
      }
      out.push_back(std::make_shared<const Picture>(std::move(*pic)));
    }
    return out;
  }

  void reset() override {
    // Keeps context_ and parameter_sets_, so a frame with the same sets after a reset only sets
    // started_ again.
    if (context_) avcodec_flush_buffers(context_.get());
    started_ = false;
  }

 private:
  static Result<std::vector<std::shared_ptr<const Picture>>> fail(std::string text) {
    return tl::unexpected(Error(std::move(text)));
  }

  marrowvane_core::Status rebuild(const std::vector<std::vector<uint8_t>>& sets) {
    // Checked before anything is allocated. On any failure below, context_, parameter_sets_ and
    // picture_ keep what they held, since they change only at the end.
    if (!has_every_set(sets, hevc_))
      return marrowvane_core::fail("a keyframe arrived without all of the parameter sets a decoder is built from");
    const AVCodec* codec = avcodec_find_decoder(hevc_ ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ContextPtr fresh(codec ? avcodec_alloc_context3(codec) : nullptr);
    const char* name = hevc_ ? "an HEVC" : "an H.264";
    if (!fresh) return marrowvane_core::fail(fmt::format("this computer would not open {} decoder", name));
    // Slice threading keeps one frame in and one picture out; frame threading would hold pictures
    // back by a frame per thread.
    fresh->thread_type = FF_THREAD_SLICE;
    fresh->thread_count = limits_.threads;
    fresh->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // The smaller of the caller's limit and kMaxPixels, so a larger limit cannot lift the ceiling.
    fresh->max_pixels = int64_t(std::min(limits_.max_pixels, kMaxPixels));
    if (const int opened = avcodec_open2(fresh.get(), codec, nullptr); opened < 0)
      return marrowvane_core::fail(fmt::format("this computer would not open {} decoder ({})", name, av_text(opened)));
    if (!picture_) picture_.reset(av_frame_alloc());
    if (!picture_) return marrowvane_core::fail("could not make room for a picture");
    context_ = std::move(fresh);
    parameter_sets_ = sets;
    return {};
  }

  Result<Picture> picture_of(const AVFrame& f) {
    if (f.width <= 0 || f.height <= 0) return tl::unexpected(Error("a decoded picture is empty"));
    // Pictures larger than the announced size are cut to it, never scaled; cw and ch round half
    // sizes up, so a width of 1081 has 541 chroma columns.
    const uint32_t w = std::min<uint32_t>(width_, uint32_t(f.width));
    const uint32_t h = std::min<uint32_t>(height_, uint32_t(f.height));
    if (w == 0 || h == 0) return tl::unexpected(Error("a decoded picture is empty"));
    const uint64_t cw = (uint64_t(w) + 1) / 2, ch = (uint64_t(h) + 1) / 2;
    const auto fmt = AVPixelFormat(f.format);
    // YUVJ420P is the full-range form of YUV420P and has the same plane layout.
    const bool planar = fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P;
    if (!planar && fmt != AV_PIX_FMT_NV12) {
      // Anything else a stream may carry (4:4:4, 10 bits) is not a picture this computer shows.
      return tl::unexpected(
          Error(fmt::format("the decoder produced pixel format {:#x} rather than NV12", unsigned(f.format))));
    }
    // Each plane's reference is stored as soon as it is taken, so an early return below lets
    // HeldPlanes release the ones already held.
    auto held = std::make_shared<HeldPlanes>();
    const auto luma = lend_plane(f, f.data[0], f.linesize[0], w, h);
    held->luma = luma.buffer;
    if (!held->luma) return tl::unexpected(Error("could not make room for a picture"));
    // NV12's chroma rows hold Cb and Cr pairs, twice cw bytes; planar Cb rows are cw bytes.
    const auto chroma = lend_plane(f, f.data[1], f.linesize[1], planar ? cw : cw * 2, ch);
    held->chroma = chroma.buffer;
    if (!held->chroma) return tl::unexpected(Error("could not make room for a picture"));
    if (!planar)
      return Picture::lent(w, h, luma.bytes, luma.stride, chroma.bytes, chroma.stride, std::move(held));
    // Cb and Cr stay in the planes the decoder left them in; the window's shader pairs them.
    const auto cr = lend_plane(f, f.data[2], f.linesize[2], cw, ch);
    held->cr = cr.buffer;
    if (!held->cr) return tl::unexpected(Error("could not make room for a picture"));
    return Picture::lent_split(w, h, luma.bytes, luma.stride, chroma.bytes, chroma.stride, cr.bytes, cr.stride,
                               std::move(held));
  }

  // The announced size every picture is cut to.
  const uint32_t width_, height_;
  const bool hevc_;
  const DecoderLimits limits_;
  ContextPtr context_;
  FramePtr picture_;
  PacketPtr packet_;
  // The sets context_ was built from, compared whole against each frame's.
  std::vector<std::vector<uint8_t>> parameter_sets_;
  // Whether frames are taken: parameter sets came since opening or the last reset.
  bool started_ = false;
  uint64_t index_ = 0;
};

}  // namespace

void route_av_logs() {
  // call_once because both open_decoder and Encoder::open call this, possibly from more than one
  // thread.
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_callback([](void* avcl, int level, const char* fmt, va_list args) {
      // Levels above VERBOSE are debug and trace output and are dropped.
      if (level > AV_LOG_VERBOSE) return;
      char line[512];
      int prefix = 1;
      // Lines longer than the 512-byte buffer are cut; prefix set to 1 asks for the context name
      // in front, and trailing newlines are trimmed before logging.
      av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
      std::string_view text(line);
      while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      marrowvane_core::log::debug(kLogTarget, "libavcodec: {}", text);
    });
  });
}

std::vector<std::string> decode_codecs() { return {"hevc", "h264"}; }

Result<std::unique_ptr<VideoDecoder>> open_decoder(uint32_t width, uint32_t height, const std::string& codec,
                                                     DecoderLimits limits) {
  // The name is checked before the libraries are opened, so an unknown codec fails without loading
  // them.
  if (codec != "h264" && codec != "hevc")
    return marrowvane_core::fail(fmt::format("this computer cannot show a screen sent as {}", codec));
  if (auto loaded = load_libraries(); !loaded)
    return marrowvane_core::fail(std::move(loaded.error()).context("could not show the screen"));
  // Comes after load_libraries, because av_log_set_callback is itself looked up in libavutil.
  route_av_logs();
  return std::unique_ptr<VideoDecoder>(std::make_unique<Decoder>(width, height, codec == "hevc", limits));
}

}  // namespace marrowvane_platform::video
