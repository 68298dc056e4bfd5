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

template <class T>
std::optional<T> read_uint(std::span<const uint8_t> bytes, uint64_t at, bool big_endian) {
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return std::nullopt;
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    const T byte = bytes[at + (big_endian ? i : sizeof(T) - 1 - i)];
    value = T(value << 8) | byte;
  }
  return value;
}

// Refuses, before decoding, the shapes that cost far more than their bytes: a JPEG of thousands
// of scans, a TIFF whose strips cannot hold its size.
marrowvane_core::Status check_shape(StillFormat format, std::span<const uint8_t> bytes) {
  if (format == StillFormat::Jpeg) {
    if (const size_t scans = jpeg_scans(bytes); scans > kMaxJpegScans)
      return marrowvane_core::failf("the JPEG picture has more than {} scans, more than a real picture has",
                                    kMaxJpegScans);
  } else if (format == StillFormat::Tiff) {
    if (const auto claim = tiff_claim(bytes); claim && !tiff_can_hold(*claim))
      return marrowvane_core::failf("the TIFF picture is truncated: {} bytes cannot hold {}x{} pixels", claim->held,
                                    claim->width, claim->height);
  }
  return {};
}

}  // namespace

size_t jpeg_scans(std::span<const uint8_t> bytes, size_t stop_after) {
  size_t scans = 0;
  for (size_t i = 0; i + 1 < bytes.size() && scans <= stop_after; ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) ++scans;
  return scans;
}

std::optional<TiffClaim> tiff_claim(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  bool big;
  if (bytes[0] == 'I' && bytes[1] == 'I') big = false;
  else if (bytes[0] == 'M' && bytes[1] == 'M') big = true;
  else return std::nullopt;
  if (read_uint<uint16_t>(bytes, 2, big) != 42) return std::nullopt;
  const auto ifd = read_uint<uint32_t>(bytes, 4, big);
  const auto entries = ifd ? read_uint<uint16_t>(bytes, *ifd, big) : std::nullopt;
  if (!entries) return std::nullopt;
  TiffClaim claim;
  uint32_t samples = 1;
  uint64_t bits = 0;
  bool counted = false;
  uint64_t held = 0;
  // Each value of an entry: SHORT or LONG, inline when they fit in four bytes.
  auto each_value = [&](uint64_t entry, auto&& take) {
    const auto type = read_uint<uint16_t>(bytes, entry + 2, big);
    const auto count = read_uint<uint32_t>(bytes, entry + 4, big);
    if (!type || !count || (*type != 3 && *type != 4)) return;
    const uint64_t size = *type == 3 ? 2 : 4;
    uint64_t at = entry + 8;
    if (*count * size > 4) {
      const auto offset = read_uint<uint32_t>(bytes, entry + 8, big);
      if (!offset) return;
      at = *offset;
    }
    for (uint64_t i = 0; i < *count; ++i) {
      const auto value = size == 2 ? std::optional<uint64_t>(read_uint<uint16_t>(bytes, at + i * 2, big))
                                   : std::optional<uint64_t>(read_uint<uint32_t>(bytes, at + i * 4, big));
      if (!value) return;
      take(*value);
    }
  };
  for (uint32_t e = 0; e < *entries; ++e) {
    const uint64_t entry = uint64_t{*ifd} + 2 + uint64_t{e} * 12;
    const auto tag = read_uint<uint16_t>(bytes, entry, big);
    if (!tag) return std::nullopt;
    switch (*tag) {
      case 256: each_value(entry, [&](uint64_t v) { claim.width = uint32_t(std::min<uint64_t>(v, UINT32_MAX)); }); break;
      case 257: each_value(entry, [&](uint64_t v) { claim.height = uint32_t(std::min<uint64_t>(v, UINT32_MAX)); }); break;
      case 258: each_value(entry, [&](uint64_t v) { bits += std::min<uint64_t>(v, 64); }); break;
      case 259: each_value(entry, [&](uint64_t v) { claim.compression = uint16_t(v); }); break;
      case 277: each_value(entry, [&](uint64_t v) { samples = uint32_t(std::min<uint64_t>(v, 64)); }); break;
      case 279:
      case 325:
        counted = true;
        each_value(entry, [&](uint64_t v) { held += v; });
        break;
      default: break;
    }
  }
  // Bits per sample defaults to one, given once or once per sample.
  if (bits == 0) bits = samples;
  const uint64_t row = (uint64_t{claim.width} * bits + 7) / 8;
  claim.needed = row * claim.height;
  // Counts may claim more than the file has; the strips cannot hold more than the file.
  claim.held = counted ? std::min<uint64_t>(held, bytes.size()) : bytes.size();
  return claim;
}

bool tiff_can_hold(const TiffClaim& claim) {
  // The best each compression can do: none, PackBits (two bytes for 128), deflate (about 1032
  // to 1), LZW (long strings of one byte, about 1400 to 1); fax and the rest get a wide margin.
  uint64_t ratio = 20000;
  switch (claim.compression) {
    case 1: ratio = 1; break;
    case 32773: ratio = 64; break;
    case 8:
    case 32946: ratio = 1100; break;
    case 5: ratio = 1500; break;
    default: break;
  }
  return claim.held > 0 && claim.needed / ratio <= claim.held;
}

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
  if (auto shaped = check_shape(format, bytes); !shaped) return tl::unexpected(shaped.error());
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
