#include "platform/video/still.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <fmt/core.h>

#include <cstring>

#include "platform/video/av.h"
#include "platform/video/av_library.h"

namespace marrowvane_platform::video {

namespace {

using marrowvane_core::Result;

// What the decoder is allowed to make, and what it was refused.
struct Bound {
  uint64_t max_pixels = 0;
  bool refused = false;
  int width = 0, height = 0;
};

// Every picture buffer the decoder asks for passes here first: an oversized picture is refused
// before its pixels take any memory.
int bounded_buffer(AVCodecContext* c, AVFrame* frame, int flags) {
  auto* bound = static_cast<Bound*>(c->opaque);
  if (uint64_t(std::max(frame->width, 0)) * uint64_t(std::max(frame->height, 0)) > bound->max_pixels) {
    bound->refused = true;
    bound->width = c->width;
    bound->height = c->height;
    return AVERROR(EINVAL);
  }
  return avcodec_default_get_buffer2(c, frame, flags);
}

AVCodecID codec_of(StillFormat format) {
  switch (format) {
    case StillFormat::Bmp: return AV_CODEC_ID_BMP;
    case StillFormat::Tiff: return AV_CODEC_ID_TIFF;
    case StillFormat::Jpeg: return AV_CODEC_ID_MJPEG;
  }
  return AV_CODEC_ID_NONE;
}

Result<Pixels> to_rgba(const AVFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0) return marrowvane_core::fail("the decoded picture is empty");
  const auto w = uint32_t(frame.width), h = uint32_t(frame.height);
  const auto source = AVPixelFormat(frame.format);
  // Same size, no filtering: a lossless picture keeps every pixel value.
  ScalerPtr scaler(sws_getContext(frame.width, frame.height, source, frame.width, frame.height, AV_PIX_FMT_RGBA,
                                  SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT, nullptr, nullptr,
                                  nullptr));
  if (!scaler) {
    const char* name = av_get_pix_fmt_name(source);
    return marrowvane_core::failf("pictures in the pixel format {} cannot be converted", name ? name : "unknown");
  }
  Pixels out{.width = w, .height = h, .rgba = std::vector<uint8_t>(size_t(w) * h * 4)};
  uint8_t* planes[4] = {out.rgba.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {int(w * 4), 0, 0, 0};
  if (sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) != frame.height)
    return marrowvane_core::fail("the decoded picture could not be converted to RGBA");
  // A picture without alpha (or with an unused padding byte in its place) is opaque.
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(source);
  if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_ALPHA))
    for (size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
  return out;
}

}  // namespace

std::string_view still_name(StillFormat format) {
  switch (format) {
    case StillFormat::Bmp: return "BMP";
    case StillFormat::Tiff: return "TIFF";
    case StillFormat::Jpeg: return "JPEG";
  }
  return "picture";
}

Result<Pixels> decode_still(StillFormat format, std::span<const uint8_t> bytes, uint64_t max_pixels) {
  if (auto loaded = load_libraries(); !loaded) return tl::unexpected(loaded.error());
  route_av_logs();
  const std::string_view name = still_name(format);
  const AVCodec* codec = avcodec_find_decoder(codec_of(format));
  ContextPtr context(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!context) return marrowvane_core::failf("this computer has no {} decoder", name);
  Bound bound{.max_pixels = max_pixels};
  context->opaque = &bound;
  context->get_buffer2 = bounded_buffer;
  // One picture: no threads to share it among.
  context->thread_count = 1;
  context->thread_type = FF_THREAD_SLICE;
  if (const int opened = avcodec_open2(context.get(), codec, nullptr); opened < 0)
    return marrowvane_core::failf("this computer would not open its {} decoder ({})", name, av_text(opened));
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame || bytes.size() > size_t(INT32_MAX) || av_new_packet(packet.get(), int(bytes.size())) < 0)
    return marrowvane_core::failf("could not make room for a {} picture of {} bytes", name, bytes.size());
  std::memcpy(packet->data, bytes.data(), bytes.size());
  int result = avcodec_send_packet(context.get(), packet.get());
  if (result >= 0) result = avcodec_send_packet(context.get(), nullptr);
  if (result >= 0 || result == AVERROR_EOF) result = avcodec_receive_frame(context.get(), frame.get());
  if (bound.refused)
    return marrowvane_core::failf("bitmap is {}x{}, past the {} pixel limit", bound.width, bound.height, max_pixels);
  if (result < 0) return marrowvane_core::failf("the {} picture did not decode ({})", name, av_text(result));
  return to_rgba(*frame);
}

}  // namespace marrowvane_platform::video
