// Pictures that other programs offer on the clipboard only as BMP, TIFF or JPEG, decoded into
// RGBA through libavcodec and libswscale (opened when first needed, as for screen sharing), so
// they can travel as PNG like every other picture.
//
// Stateless; any thread may call, several at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/pasteboard.h"

namespace marrowvane_platform::video {

enum class StillFormat { Bmp, Tiff, Jpeg };

// The format's name as texts about it say it ("BMP").
std::string_view still_name(StillFormat format);

// The first picture in `bytes`, as straight-alpha RGBA rows from the top (opaque where the
// picture has no alpha). A picture of more than `max_pixels` pixels fails with "bitmap is
// {}x{}, past the {} pixel limit" before its pixels are made, and one whose pixels take more
// than max_decoded_bytes(`max_pixels`) bytes decoded with "bitmap is {}x{} in {} bytes, past the
// {} byte limit"; so, before any decoding, do a JPEG of more than kMaxJpegScans scans, of more
// scans than kMaxJpegScanPixels allows its size or of more than one frame header, a JPEG whose
// scans are too few bytes for its size, and a TIFF whose bytes are too few for the size of any
// directory the decoder may use.
marrowvane_core::Result<Pixels> decode_still(StillFormat format, std::span<const uint8_t> bytes, uint64_t max_pixels);

// The decoded pixels may take no more bytes than the RGBA picture made of them at the pixel
// limit: a picture of 16-bit samples costs its decoder and the conversion twice as much.
constexpr uint64_t max_decoded_bytes(uint64_t max_pixels) {
  return max_pixels > UINT64_MAX / 4 ? UINT64_MAX : max_pixels * 4;
}

// Real progressive JPEGs have about ten scans; each scan costs a pass over the whole picture,
// so a small file of thousands of them would hold a decoder for minutes.
inline constexpr size_t kMaxJpegScans = 256;

// An upper bound on the scans a decoder can find in `bytes`: every start-of-scan marker
// (FF DA) wherever it stands. Counting stops past `stop_after`.
size_t jpeg_scans(std::span<const uint8_t> bytes, size_t stop_after = kMaxJpegScans);

// Each scan is a pass over the whole picture: a JPEG whose scans, times its pixels, come to more
// than this many passes over a picture at the pixel limit is refused, however few its scans.
inline constexpr uint64_t kMaxJpegScanPixels = 32 * uint64_t{32'000'000};

// The width and height its first frame header gives; none without one.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_size(std::span<const uint8_t> bytes);

// The frame headers (SOFn markers) among the segments of `bytes` before the picture's end: a
// real picture has one, and each more makes the decoder start the picture over. Those inside
// other segments (a camera's thumbnail in APP1) are not counted; one the decoder still meets,
// behind a segment that claims more than it holds, is refused when the decoder asks room for a
// second picture. Counting stops past `stop_after`.
size_t jpeg_frames(std::span<const uint8_t> bytes, size_t stop_after = 1);

// What a TIFF directory claims: its picture's size, the bytes its samples need unpacked, and
// the bytes its strips or tiles hold within the file.
struct TiffClaim {
  uint32_t width = 0, height = 0;
  uint64_t needed = 0;
  uint64_t held = 0;
  uint16_t compression = 1;
};
// Directories the decoder may take its picture from: the first, then, while the one it reads is
// a thumbnail, that thumbnail's first sub-picture (a thumbnail's full picture, and so on), read
// with the decoder's own reading of types and counts, in whatever order they stand in the file.
// Real pictures have two or three.
inline constexpr size_t kMaxTiffDirectories = 8;
// The claims of those directories in order, up to one past kMaxTiffDirectories; empty when the
// header or the first directory does not read.
std::vector<TiffClaim> tiff_claims(std::span<const uint8_t> bytes);
// Whether `held` bytes can become `needed` under that compression at its best ratio.
bool tiff_can_hold(const TiffClaim& claim);

}  // namespace marrowvane_platform::video
