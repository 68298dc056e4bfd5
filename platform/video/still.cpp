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
  // A JPEG is one picture: each buffer the decoder asks for is a frame header it acted on.
  bool one_frame = false;
  int frames = 0;
  bool second_frame = false;
};

// Every picture buffer the decoder asks for passes here first: an oversized picture is refused
// before its pixels take any memory, and so is a second picture, which only a second frame
// header the scan before decoding did not see can ask for.
int bounded_buffer(AVCodecContext* c, AVFrame* frame, int flags) {
  auto* bound = static_cast<Bound*>(c->opaque);
  if (bound->one_frame && ++bound->frames > 1) {
    bound->second_frame = true;
    return AVERROR(EINVAL);
  }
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

constexpr std::string_view kSecondFrame = "the JPEG picture has more than one frame header, more than a real picture has";

// Refuses, before decoding, the shapes that cost far more than their bytes: a JPEG of thousands
// of scans, of many scans over a large picture or of several frame headers, a TIFF whose strips cannot hold its size or whose
// sub-pictures go on and on.
marrowvane_core::Status check_shape(StillFormat format, std::span<const uint8_t> bytes) {
  if (format == StillFormat::Jpeg) {
    const size_t scans = jpeg_scans(bytes);
    if (scans > kMaxJpegScans)
      return marrowvane_core::failf("the JPEG picture has more than {} scans, more than a real picture has",
                                    kMaxJpegScans);
    if (jpeg_frames(bytes) > 1) return marrowvane_core::fail(std::string(kSecondFrame));
    if (const auto size = jpeg_size(bytes);
        size && scans > 1 && scans * uint64_t{size->first} * size->second > kMaxJpegScanPixels)
      return marrowvane_core::failf("the JPEG picture has {} scans of {}x{} pixels, more than a real picture has", scans,
                                    size->first, size->second);
  } else if (format == StillFormat::Tiff) {
    const auto claims = tiff_claims(bytes);
    if (claims.size() > kMaxTiffDirectories)
      return marrowvane_core::failf("the TIFF picture has more than {} sub-pictures, more than a real picture has",
                                    kMaxTiffDirectories - 1);
    for (const auto& claim : claims)
      if (!tiff_can_hold(claim))
        return marrowvane_core::failf("the TIFF picture is truncated: {} bytes cannot hold {}x{} pixels", claim.held,
                                      claim.width, claim.height);
  }
  return {};
}

// Calls `frame(at)` for each frame header (SOFn marker) met walking the picture's segments, until
// it returns false. Each segment's contents (a table's values, a camera's thumbnail in APP1) are
// skipped by its length, unless that runs past the end, where a decoder reads on through it.
template <class F>
void each_jpeg_frame(std::span<const uint8_t> bytes, F&& frame) {
  bool framed = false;
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    const uint8_t marker = bytes[i + 1];
    // Coded data between markers, its stuffed FF 00, and fill bytes.
    if (bytes[i] != 0xFF || marker < 0xC0 || marker == 0xFF) {
      ++i;
      continue;
    }
    // Every SOFn: baseline, extended, progressive, lossless, arithmetic, hierarchical, JPEG-LS.
    if ((marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) || marker == 0xF7) {
      framed = true;
      if (!frame(i)) return;
    }
    // The picture ends at the first end-of-image after its frame header: what follows it (a
    // second picture some cameras append) is not decoded.
    if (marker == 0xD9 && framed) return;
    // Restart markers, the start and the end of an image carry no length.
    if (marker >= 0xD0 && marker <= 0xD9) {
      i += 2;
      continue;
    }
    const auto length = read_uint<uint16_t>(bytes, i + 2, true);
    i += length && *length >= 2 && i + 2 + *length <= bytes.size() ? 2 + *length : 2;
  }
}

// A directory's entry: its tag, and where its values are (inline when they fit in four bytes).
struct TiffEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint64_t at = 0;
  // SHORT, LONG and IFD values are read; others are skipped.
  uint64_t size() const { return type == 3 ? 2 : (type == 4 || type == 13) ? 4 : 0; }
};

struct TiffReader {
  std::span<const uint8_t> bytes;
  bool big = false;

  std::optional<TiffEntry> entry(uint64_t at) const {
    const auto tag = read_uint<uint16_t>(bytes, at, big);
    const auto type = read_uint<uint16_t>(bytes, at + 2, big);
    const auto count = read_uint<uint32_t>(bytes, at + 4, big);
    if (!tag || !type || !count) return std::nullopt;
    TiffEntry e{.tag = *tag, .type = *type, .count = *count, .at = at + 8};
    if (uint64_t{e.count} * e.size() > 4) {
      const auto offset = read_uint<uint32_t>(bytes, at + 8, big);
      if (!offset) return std::nullopt;
      e.at = *offset;
    }
    return e;
  }
  // The entry's value `i`, none past the file or for a type not read.
  std::optional<uint64_t> value(const TiffEntry& e, uint64_t i) const {
    if (i >= e.count) return std::nullopt;
    if (e.size() == 2) return read_uint<uint16_t>(bytes, e.at + i * 2, big);
    if (e.size() == 4) return read_uint<uint32_t>(bytes, e.at + i * 4, big);
    return std::nullopt;
  }

  // What the directory at `ifd` claims, and where its first sub-picture's directory is (0 for none).
  std::optional<std::pair<TiffClaim, uint64_t>> directory(uint64_t ifd) const {
    const auto entries = read_uint<uint16_t>(bytes, ifd, big);
    if (!entries) return std::nullopt;
    TiffClaim claim;
    uint64_t samples = 1, bits = 0, sub = 0;
    std::optional<TiffEntry> offsets, counts;
    for (uint32_t n = 0; n < *entries; ++n) {
      const auto e = entry(ifd + 2 + uint64_t{n} * 12);
      if (!e) return std::nullopt;
      const auto first = value(*e, 0);
      switch (e->tag) {
        case 256: if (first) claim.width = uint32_t(std::min<uint64_t>(*first, UINT32_MAX)); break;
        case 257: if (first) claim.height = uint32_t(std::min<uint64_t>(*first, UINT32_MAX)); break;
        case 258:
          // Bits per sample, given once or once per sample.
          bits = 0;
          for (uint64_t i = 0; i < std::min<uint64_t>(e->count, 64); ++i)
            if (const auto v = value(*e, i)) bits += std::min<uint64_t>(*v, 64);
          break;
        case 259: if (first) claim.compression = uint16_t(*first); break;
        case 277: if (first) samples = std::min<uint64_t>(*first, 64); break;
        case 273:
        case 324: offsets = e; break;
        case 279:
        case 325: counts = e; break;
        case 330: if (first) sub = *first; break;
        default: break;
      }
    }
    // Bits per sample defaults to one per sample.
    if (bits == 0) bits = samples;
    const uint64_t row = (uint64_t{claim.width} * bits + 7) / 8;
    claim.needed = row * claim.height;
    claim.held = held(offsets, counts);
    return std::pair{claim, sub};
  }

  // The bytes the strips or tiles hold within the file: each from its offset, no further than the
  // end, and all together no more than the file. Without counts, the whole file.
  uint64_t held(const std::optional<TiffEntry>& offsets, const std::optional<TiffEntry>& counts) const {
    if (!counts) return bytes.size();
    uint64_t total = 0;
    for (uint64_t i = 0; i < counts->count && total < bytes.size(); ++i) {
      const auto count = value(*counts, i);
      if (!count) break;
      uint64_t within = *count;
      if (offsets) {
        const auto offset = value(*offsets, i);
        within = offset && *offset < bytes.size() ? std::min<uint64_t>(within, bytes.size() - *offset) : 0;
      }
      total += within;
    }
    return std::min<uint64_t>(total, bytes.size());
  }
};

}  // namespace

size_t jpeg_scans(std::span<const uint8_t> bytes, size_t stop_after) {
  size_t scans = 0;
  for (size_t i = 0; i + 1 < bytes.size() && scans <= stop_after; ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) ++scans;
  return scans;
}

size_t jpeg_frames(std::span<const uint8_t> bytes, size_t stop_after) {
  size_t frames = 0;
  each_jpeg_frame(bytes, [&](size_t) { return ++frames <= stop_after; });
  return frames;
}

std::optional<std::pair<uint32_t, uint32_t>> jpeg_size(std::span<const uint8_t> bytes) {
  std::optional<std::pair<uint32_t, uint32_t>> size;
  each_jpeg_frame(bytes, [&](size_t at) {
    // FF Cn, the length, the precision, then the height and the width.
    const auto height = read_uint<uint16_t>(bytes, at + 5, true);
    const auto width = read_uint<uint16_t>(bytes, at + 7, true);
    if (height && width) size = std::pair<uint32_t, uint32_t>{*width, *height};
    return false;
  });
  return size;
}

std::vector<TiffClaim> tiff_claims(std::span<const uint8_t> bytes) {
  std::vector<TiffClaim> claims;
  if (bytes.size() < 8) return claims;
  TiffReader reader{.bytes = bytes};
  if (bytes[0] == 'I' && bytes[1] == 'I') reader.big = false;
  else if (bytes[0] == 'M' && bytes[1] == 'M') reader.big = true;
  else return claims;
  if (read_uint<uint16_t>(bytes, 2, reader.big) != 42) return claims;
  const auto first = read_uint<uint32_t>(bytes, 4, reader.big);
  if (!first) return claims;
  // The first directory, then each first sub-picture's, as a decoder passes from a thumbnail to
  // the picture it stands for; each further on in the file than the one before.
  uint64_t ifd = *first;
  while (claims.size() <= kMaxTiffDirectories) {
    const auto directory = reader.directory(ifd);
    if (!directory) break;
    claims.push_back(directory->first);
    if (directory->second <= ifd) break;
    ifd = directory->second;
  }
  return claims;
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
  Bound bound{.max_pixels = max_pixels, .one_frame = format == StillFormat::Jpeg};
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
  if (bound.second_frame) return marrowvane_core::fail(std::string(kSecondFrame));
  if (bound.refused)
    return marrowvane_core::failf("bitmap is {}x{}, past the {} pixel limit", bound.width, bound.height, max_pixels);
  if (result < 0) return marrowvane_core::failf("the {} picture did not decode ({})", name, av_text(result));
  return to_rgba(*frame);
}

}  // namespace marrowvane_platform::video
