#include "platform/video/still.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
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
  uint64_t max_bytes = 0;
  bool refused = false;
  int width = 0, height = 0;
  // Set when the picture was refused for its bytes rather than its pixels.
  uint64_t bytes = 0;
  // A JPEG is one picture: each buffer the decoder asks for is a frame header it acted on.
  bool one_frame = false;
  int frames = 0;
  bool second_frame = false;
};

// Every picture buffer the decoder asks for passes here first: an oversized picture is refused
// before its pixels take any memory, whether by its pixels or by the bytes they take decoded (a
// picture of wide samples costs its decoder and converter in proportion), and so is a second
// picture, which only a second frame header the scan before decoding did not see can ask for.
int bounded_buffer(AVCodecContext* c, AVFrame* frame, int flags) {
  auto* bound = static_cast<Bound*>(c->opaque);
  if (bound->one_frame && ++bound->frames > 1) {
    bound->second_frame = true;
    return AVERROR(EINVAL);
  }
  bound->width = c->width;
  bound->height = c->height;
  if (uint64_t(std::max(frame->width, 0)) * uint64_t(std::max(frame->height, 0)) > bound->max_pixels) {
    bound->refused = true;
    return AVERROR(EINVAL);
  }
  const int bytes = av_image_get_buffer_size(AVPixelFormat(frame->format), frame->width, frame->height, 1);
  if (bytes < 0 || uint64_t(bytes) > bound->max_bytes) {
    bound->refused = true;
    bound->bytes = bytes < 0 ? UINT64_MAX : uint64_t(bytes);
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

// Every SOFn: baseline, extended, progressive, lossless, arithmetic, hierarchical, JPEG-LS.
bool is_frame_header(uint8_t marker) {
  return (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) || marker == 0xF7;
}

// Calls `visit(marker, at, next)` for each marker met walking the picture's segments, with where
// the walk goes on from (past the segment), until it returns false; returns where the walk ended.
// Each segment's contents (a table's values, a camera's thumbnail in APP1) are skipped by its
// length, unless that runs past the end, where a decoder reads on through it.
template <class F>
size_t each_jpeg_marker(std::span<const uint8_t> bytes, F&& visit) {
  bool framed = false;
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    const uint8_t marker = bytes[i + 1];
    // Coded data between markers, its stuffed FF 00, and fill bytes.
    if (bytes[i] != 0xFF || marker < 0xC0 || marker == 0xFF) {
      ++i;
      continue;
    }
    framed = framed || is_frame_header(marker);
    size_t next = i + 2;
    // Restart markers, the start and the end of an image carry no length.
    if (marker < 0xD0 || marker > 0xD9) {
      const auto length = read_uint<uint16_t>(bytes, i + 2, true);
      if (length && *length >= 2 && i + 2 + *length <= bytes.size()) next = i + 2 + *length;
    }
    if (!visit(marker, i, next)) return i;
    // The picture ends at the first end-of-image after its frame header: what follows it (a
    // second picture some cameras append) is not decoded.
    if (marker == 0xD9 && framed) return i;
    i = next;
  }
  return bytes.size();
}

// Calls `frame(at)` for each frame header met walking the picture's segments, until it returns false.
template <class F>
void each_jpeg_frame(std::span<const uint8_t> bytes, F&& frame) {
  each_jpeg_marker(bytes, [&](uint8_t marker, size_t at, size_t) { return !is_frame_header(marker) || frame(at); });
}

struct JpegFrame {
  uint8_t marker = 0;
  uint32_t width = 0, height = 0;
};
// The picture's first frame header: its kind and size.
std::optional<JpegFrame> first_frame(std::span<const uint8_t> bytes) {
  std::optional<JpegFrame> found;
  each_jpeg_frame(bytes, [&](size_t at) {
    // FF Cn, the length, the precision, then the height and the width.
    const auto height = read_uint<uint16_t>(bytes, at + 5, true);
    const auto width = read_uint<uint16_t>(bytes, at + 7, true);
    if (height && width) found = JpegFrame{.marker = bytes[at + 1], .width = *width, .height = *height};
    return false;
  });
  return found;
}

// The coded bytes of the scans after the frame header, up to the picture's end: what its pixels
// are made from.
uint64_t jpeg_coded_bytes(std::span<const uint8_t> bytes) {
  uint64_t coded = 0;
  bool framed = false;
  std::optional<size_t> scan;
  const size_t end = each_jpeg_marker(bytes, [&](uint8_t marker, size_t at, size_t next) {
    const bool restart = marker >= 0xD0 && marker <= 0xD7;
    if (scan && !restart) {
      coded += at > *scan ? at - *scan : 0;
      scan.reset();
    }
    framed = framed || is_frame_header(marker);
    if (marker == 0xDA && framed) scan = next;
    return true;
  });
  if (scan && end > *scan) coded += end - *scan;
  return coded;
}

// The fewest coded bytes from which the decoder makes a picture of that size. Every code is at
// least a bit: a transform coding spends one on each 8x8 block of its most subsampled component
// (at most 4x4), a lossless one on each pixel of that component, and JPEG-LS one on each row (the decoder
// asks that many before a scan) and on each longest run of 32768 pixels.
uint64_t jpeg_fewest_bytes(const JpegFrame& frame) {
  const uint64_t pixels = uint64_t{frame.width} * frame.height;
  uint64_t bits = (pixels + 1023) / 1024;
  if (frame.marker == 0xC3) bits = (pixels + 15) / 16;
  if (frame.marker == 0xF7) bits = std::max<uint64_t>(frame.height, (pixels + 32767) / 32768);
  return (bits + 7) / 8;
}

// A directory's entry as the decoder reads it: its tag, type and count, and where its values are.
struct TiffEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint64_t at = 0;
};

// The bytes of one value of each type (BYTE, ASCII, SHORT, LONG, RATIONAL, …, IFD); ASCII's
// size is the decoder's own, so that four or fewer characters stay in the entry.
constexpr uint8_t kTiffTypeSizes[14] = {0, 1, 100, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
constexpr uint16_t kTiffByte = 1, kTiffAscii = 2, kTiffShort = 3, kTiffLong = 4, kTiffRational = 5;

// Reads a TIFF as libavcodec's decoder does, so that what is checked is what gets decoded: a
// value past the end reads as 0, an offset past the end points at the end and one past 2^31 at
// the start, and a single value is read by its entry's type.
struct TiffReader {
  std::span<const uint8_t> bytes;
  bool big = false;

  uint32_t u16(uint64_t at) const { return read_uint<uint16_t>(bytes, at, big).value_or(0); }
  uint32_t u32(uint64_t at) const { return read_uint<uint32_t>(bytes, at, big).value_or(0); }
  uint64_t seek(uint32_t offset) const {
    return offset > uint32_t(INT32_MAX) ? 0 : std::min<uint64_t>(offset, bytes.size());
  }
  // One value of a byte, short or long type; any other type reads as the largest value.
  uint32_t get(uint64_t at, uint16_t type) const {
    switch (type) {
      case kTiffByte: return at < bytes.size() ? bytes[at] : 0;
      case kTiffShort: return u16(at);
      case kTiffLong: return u32(at);
      default: return UINT32_MAX;
    }
  }

  // None for a type the decoder does not know: it skips that entry.
  std::optional<TiffEntry> entry(uint64_t at) const {
    TiffEntry e{.tag = uint16_t(u16(at)), .type = uint16_t(u16(at + 2)), .count = u32(at + 4), .at = at + 8};
    if (e.type == 0 || e.type >= std::size(kTiffTypeSizes)) return std::nullopt;
    // Values that do not fit in the entry's four bytes stand where those bytes point.
    if (e.count > 4 || (uint64_t{kTiffTypeSizes[e.type]} * e.count > 4 && e.type != kTiffAscii))
      e.at = seek(u32(at + 8));
    return e;
  }
  // The entry's value as the decoder takes a single one: by its type when the count is 1
  // (a rational's numerator, the largest value for the other types), 0 for any other count.
  uint32_t single(const TiffEntry& e) const {
    if (e.count != 1) return 0;
    if (e.type == kTiffRational) return u32(e.at);
    if (e.type == kTiffAscii) return 0;
    return get(e.at, e.type);
  }

  struct Directory {
    TiffClaim claim;
    // A thumbnail with a sub-picture is passed over for that sub-picture's directory.
    bool thumbnail = false;
    uint32_t sub = 0;
  };
  // What the directory at `ifd` claims; none where the decoder refuses the directory.
  std::optional<Directory> directory(uint64_t ifd) const {
    const uint32_t entries = u16(ifd);
    if (ifd + 2 > bytes.size() || bytes.size() - (ifd + 2) < uint64_t{entries} * 12) return std::nullopt;
    Directory d;
    uint32_t bits = 1, samples = 1, last_tag = 0;
    std::optional<TiffEntry> offsets, counts;
    for (uint32_t n = 0; n < entries; ++n) {
      const auto e = entry(ifd + 2 + uint64_t{n} * 12);
      if (!e) continue;
      // Tags come in ascending order, strip byte counts excepted.
      if (e->tag <= last_tag) return std::nullopt;
      if (e->tag != 279) last_tag = e->tag;
      const uint32_t value = single(*e);
      switch (e->tag) {
        case 254: d.thumbnail = value != 0; break;
        case 256:
        case 257:
          if (value > uint32_t(INT32_MAX)) return std::nullopt;
          (e->tag == 256 ? d.claim.width : d.claim.height) = value;
          break;
        case 258:
          // Bits per sample, once or once per sample; their sum is the pixel's.
          if (e->count == 0 || e->count > 5) return std::nullopt;
          samples = e->count;
          if (e->count == 1) {
            bits = value;
          } else if (e->type == kTiffByte || e->type == kTiffShort || e->type == kTiffLong) {
            if (bytes.size() - e->at < uint64_t{kTiffTypeSizes[e->type]} * e->count) return std::nullopt;
            bits = 0;
            for (uint32_t i = 0; i < e->count; ++i) bits += get(e->at + uint64_t{i} * kTiffTypeSizes[e->type], e->type);
          } else {
            bits = UINT32_MAX;
          }
          break;
        case 259: d.claim.compression = uint16_t(value); break;
        case 277:
          // Samples per pixel, after bits per sample: one size given once is each sample's.
          if (e->count != 1 || value == 0 || value > 5) return std::nullopt;
          if (samples == 1) bits *= value;
          samples = value;
          break;
        case 273:
        case 324: offsets = e; break;
        case 279:
        case 325: counts = e; break;
        // Of several sub-pictures the first, read as a long wherever the values stand.
        case 330:
          if (e->count == 1) d.sub = value;
          else if (e->count > 1) d.sub = u32(e->at);
          break;
        default: break;
      }
      if (bits > 64) return std::nullopt;
    }
    const uint64_t row = (uint64_t{d.claim.width} * bits + 7) / 8;
    d.claim.needed = row * d.claim.height;
    d.claim.held = held(offsets, counts);
    return d;
  }

  // The bytes the strips or tiles hold within the file: each from its offset, no further than the
  // end, and all together no more than the file. Without counts, or one strip of no stated
  // size, what follows its offset.
  uint64_t held(const std::optional<TiffEntry>& offsets, const std::optional<TiffEntry>& counts) const {
    auto offset = [&](uint64_t i) -> uint64_t {
      if (!offsets) return 0;
      if (offsets->count == 1) return single(*offsets);
      return get(offsets->at + i * kTiffTypeSizes[offsets->type], offsets->type);
    };
    if (!counts) return bytes.size();
    if (counts->count == 1) {
      const uint64_t start = offset(0), size = single(*counts);
      if (start > bytes.size()) return 0;
      return size == 0 ? bytes.size() - start : std::min<uint64_t>(size, bytes.size() - start);
    }
    uint64_t total = 0;
    const uint64_t step = kTiffTypeSizes[counts->type];
    for (uint64_t i = 0; i < counts->count && total < bytes.size() && counts->at + i * step < bytes.size(); ++i) {
      const uint64_t size = get(counts->at + i * step, counts->type), start = offset(i);
      if (start < bytes.size()) total += std::min<uint64_t>(size, bytes.size() - start);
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
  const auto frame = first_frame(bytes);
  if (!frame) return std::nullopt;
  return std::pair{frame->width, frame->height};
}

std::vector<TiffClaim> tiff_claims(std::span<const uint8_t> bytes) {
  std::vector<TiffClaim> claims;
  if (bytes.size() < 8) return claims;
  TiffReader reader{.bytes = bytes};
  if (bytes[0] == 'I' && bytes[1] == 'I') reader.big = false;
  else if (bytes[0] == 'M' && bytes[1] == 'M') reader.big = true;
  else return claims;
  if (reader.u16(2) != 42) return claims;
  // The decoder takes a directory only with room for one entry after it.
  auto within = [&](uint64_t ifd) { return ifd + 14 <= bytes.size(); };
  uint64_t ifd = reader.u32(4);
  if (!within(ifd)) return claims;
  // From the first directory the decoder passes from each thumbnail to its sub-picture, wherever
  // in the file that stands, as long as each is further on than the sub-picture before it.
  uint64_t last_sub = 0;
  while (claims.size() <= kMaxTiffDirectories) {
    const auto directory = reader.directory(ifd);
    if (!directory) break;
    claims.push_back(directory->claim);
    if (!directory->thumbnail || directory->sub == 0) break;
    if (directory->sub <= last_sub || !within(directory->sub)) break;
    ifd = last_sub = directory->sub;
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

namespace {

// Refuses, before decoding, the shapes that cost far more than their bytes: a JPEG of thousands
// of scans, of many scans over a large picture or of several frame headers, a JPEG or a TIFF
// whose coded bytes cannot hold its size, and a TIFF whose sub-pictures go on and on.
marrowvane_core::Status check_shape(StillFormat format, std::span<const uint8_t> bytes) {
  auto truncated = [&](uint64_t held, uint32_t width, uint32_t height) {
    return marrowvane_core::failf("the {} picture is truncated: {} bytes cannot hold {}x{} pixels", still_name(format),
                                  held, width, height);
  };
  if (format == StillFormat::Jpeg) {
    const size_t scans = jpeg_scans(bytes);
    if (scans > kMaxJpegScans)
      return marrowvane_core::failf("the JPEG picture has more than {} scans, more than a real picture has",
                                    kMaxJpegScans);
    if (jpeg_frames(bytes) > 1) return marrowvane_core::fail(std::string(kSecondFrame));
    const auto frame = first_frame(bytes);
    if (frame && scans > 1 && scans * uint64_t{frame->width} * frame->height > kMaxJpegScanPixels)
      return marrowvane_core::failf("the JPEG picture has {} scans of {}x{} pixels, more than a real picture has",
                                    scans, frame->width, frame->height);
    // The decoder puts out a picture of the frame's size whatever its scans hold, none included.
    if (const uint64_t coded = frame ? jpeg_coded_bytes(bytes) : 0; frame && coded < jpeg_fewest_bytes(*frame))
      return truncated(coded, frame->width, frame->height);
  } else if (format == StillFormat::Tiff) {
    const auto claims = tiff_claims(bytes);
    if (claims.size() > kMaxTiffDirectories)
      return marrowvane_core::failf("the TIFF picture has more than {} sub-pictures, more than a real picture has",
                                    kMaxTiffDirectories - 1);
    for (const auto& claim : claims)
      if (!tiff_can_hold(claim)) return truncated(claim.held, claim.width, claim.height);
  }
  return {};
}

}  // namespace

Result<Pixels> decode_still(StillFormat format, std::span<const uint8_t> bytes, uint64_t max_pixels) {
  if (auto loaded = load_libraries(); !loaded) return tl::unexpected(loaded.error());
  route_av_logs();
  const std::string_view name = still_name(format);
  if (auto shaped = check_shape(format, bytes); !shaped) return tl::unexpected(shaped.error());
  const AVCodec* codec = avcodec_find_decoder(codec_of(format));
  ContextPtr context(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!context) return marrowvane_core::failf("this computer has no {} decoder", name);
  Bound bound{.max_pixels = max_pixels,
              .max_bytes = max_decoded_bytes(max_pixels),
              .one_frame = format == StillFormat::Jpeg};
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
  if (bound.refused && bound.bytes > 0)
    return marrowvane_core::failf("bitmap is {}x{} in {} bytes, past the {} byte limit", bound.width, bound.height,
                                  bound.bytes, bound.max_bytes);
  if (bound.refused)
    return marrowvane_core::failf("bitmap is {}x{}, past the {} pixel limit", bound.width, bound.height, max_pixels);
  if (result < 0) return marrowvane_core::failf("the {} picture did not decode ({})", name, av_text(result));
  return to_rgba(*frame);
}

}  // namespace marrowvane_platform::video
