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

#include "core/annex_b.h"
#include "core/log.h"
#include "platform/video/av.h"
#include "platform/video/av_library.h"

namespace marrowvane_platform::video {

namespace {

constexpr std::string_view kLogTarget = "marrowvane_platform::video";

using marrowvane_core::Error;
using marrowvane_core::Result;
using picture::Picture;



// `count` rows of `bytes` bytes, `stride` apart from `plane`, appended to `out` packed.
void append_rows(std::vector<uint8_t>& out, const uint8_t* plane, int stride, uint64_t bytes, uint64_t count) {
  out.reserve(out.size() + bytes * count);
  if (uint64_t(stride) == bytes) {
    out.insert(out.end(), plane, plane + bytes * count);
    return;
  }
  for (uint64_t y = 0; y < count; ++y) {
    const uint8_t* row = plane + int64_t(y) * stride;
    out.insert(out.end(), row, row + bytes);
  }
}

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
    if (!packet_ || av_new_packet(packet_.get(), int(std::min<size_t>(frame.size(), INT32_MAX))) < 0)
      return fail("could not make room for a frame");
    std::memcpy(packet_->data, frame.data(), size_t(packet_->size));
    packet_->pts = int64_t(index_++);
    int sent = avcodec_send_packet(context_.get(), packet_.get());
    std::vector<std::shared_ptr<const Picture>> out;
    if (sent < 0 && sent != AVERROR(EAGAIN)) return fail(fmt::format("a frame did not decode ({})", av_text(sent)));
    for (;;) {
      const int got = avcodec_receive_frame(context_.get(), picture_.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
      if (got < 0) return fail(fmt::format("a frame did not decode ({})", av_text(got)));
      auto pic = to_nv12(*picture_);
      av_frame_unref(picture_.get());
      if (!pic) {
        marrowvane_core::log::warn(kLogTarget, "could not read a decoded picture: {}", pic.error().message());
        continue;
      }
      out.push_back(std::make_shared<const Picture>(std::move(*pic)));
    }
    return out;
  }

  void reset() override {
    if (context_) avcodec_flush_buffers(context_.get());
    started_ = false;
  }

 private:
  static Result<std::vector<std::shared_ptr<const Picture>>> fail(std::string text) {
    return tl::unexpected(Error(std::move(text)));
  }

  marrowvane_core::Status rebuild(const std::vector<std::vector<uint8_t>>& sets) {
    if (!has_every_set(sets, hevc_))
      return marrowvane_core::fail("a keyframe arrived without all of the parameter sets a decoder is built from");
    const AVCodec* codec = avcodec_find_decoder(hevc_ ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ContextPtr fresh(codec ? avcodec_alloc_context3(codec) : nullptr);
    const char* name = hevc_ ? "an HEVC" : "an H.264";
    if (!fresh) return marrowvane_core::fail(fmt::format("this computer would not open {} decoder", name));
    fresh->thread_type = FF_THREAD_SLICE;
    fresh->thread_count = limits_.threads;
    fresh->flags |= AV_CODEC_FLAG_LOW_DELAY;
    fresh->max_pixels = int64_t(std::min(limits_.max_pixels, kMaxPixels));
    if (const int opened = avcodec_open2(fresh.get(), codec, nullptr); opened < 0)
      return marrowvane_core::fail(fmt::format("this computer would not open {} decoder ({})", name, av_text(opened)));
    if (!picture_) picture_.reset(av_frame_alloc());
    if (!picture_) return marrowvane_core::fail("could not make room for a picture");
    context_ = std::move(fresh);
    parameter_sets_ = sets;
    return {};
  }

  Result<Picture> to_nv12(const AVFrame& f) {
    if (f.width <= 0 || f.height <= 0) return tl::unexpected(Error("a decoded picture is empty"));
    const uint32_t w = std::min<uint32_t>(width_, uint32_t(f.width));
    const uint32_t h = std::min<uint32_t>(height_, uint32_t(f.height));
    if (w == 0 || h == 0) return tl::unexpected(Error("a decoded picture is empty"));
    const uint64_t cw = (uint64_t(w) + 1) / 2, ch = (uint64_t(h) + 1) / 2;
    // Rows are appended rather than copied over zeroes: a picture is a few megabytes, every frame.
    std::vector<uint8_t> luma, chroma;
    const auto fmt = AVPixelFormat(f.format);
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
      append_rows(luma, f.data[0], f.linesize[0], w, h);
      chroma.resize(cw * 2 * ch);
      for (uint64_t y = 0; y < ch; ++y) {
        const uint8_t* u = f.data[1] + int64_t(y) * f.linesize[1];
        const uint8_t* v = f.data[2] + int64_t(y) * f.linesize[2];
        uint8_t* o = &chroma[y * cw * 2];
        for (uint64_t x = 0; x < cw; ++x) {
          o[2 * x] = u[x];
          o[2 * x + 1] = v[x];
        }
      }
    } else if (fmt == AV_PIX_FMT_NV12) {
      append_rows(luma, f.data[0], f.linesize[0], w, h);
      append_rows(chroma, f.data[1], f.linesize[1], cw * 2, ch);
    } else {
      // Anything else a stream may carry (4:4:4, 10 bits) is not a picture this computer shows.
      return tl::unexpected(
          Error(fmt::format("the decoder produced pixel format {:#x} rather than NV12", unsigned(f.format))));
    }
    return Picture::packed(w, h, std::move(luma), std::move(chroma));
  }

  const uint32_t width_, height_;
  const bool hevc_;
  const DecoderLimits limits_;
  ContextPtr context_;
  FramePtr picture_;
  PacketPtr packet_;
  std::vector<std::vector<uint8_t>> parameter_sets_;
  // Whether frames are taken: parameter sets came since opening or the last reset.
  bool started_ = false;
  uint64_t index_ = 0;
};

}  // namespace

void route_av_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_callback([](void* avcl, int level, const char* fmt, va_list args) {
      if (level > AV_LOG_VERBOSE) return;
      char line[512];
      int prefix = 1;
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
  if (codec != "h264" && codec != "hevc")
    return marrowvane_core::fail(fmt::format("this computer cannot show a screen sent as {}", codec));
  if (auto loaded = load_libraries(); !loaded)
    return marrowvane_core::fail(std::move(loaded.error()).context("could not show the screen"));
  route_av_logs();
  return std::unique_ptr<VideoDecoder>(std::make_unique<Decoder>(width, height, codec == "hevc", limits));
}

}  // namespace marrowvane_platform::video
