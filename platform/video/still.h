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

#include "core/error.h"
#include "platform/pasteboard.h"

namespace marrowvane_platform::video {

enum class StillFormat { Bmp, Tiff, Jpeg };

// The format's name as texts about it say it ("BMP").
std::string_view still_name(StillFormat format);

// The first picture in `bytes`, as straight-alpha RGBA rows from the top (opaque where the
// picture has no alpha). A picture of more than `max_pixels` pixels fails with "bitmap is
// {}x{}, past the {} pixel limit" before its pixels are made; so, before any decoding, do a
// JPEG of more than kMaxJpegScans scans and a TIFF whose bytes are too few for its size.
marrowvane_core::Result<Pixels> decode_still(StillFormat format, std::span<const uint8_t> bytes, uint64_t max_pixels);

// Real progressive JPEGs have about ten scans; each scan costs a pass over the whole picture,
// so a small file of thousands of them would hold a decoder for minutes.
inline constexpr size_t kMaxJpegScans = 256;

// An upper bound on the scans a decoder can find in `bytes`: every start-of-scan marker
// (FF DA) wherever it stands. Counting stops past `stop_after`.
size_t jpeg_scans(std::span<const uint8_t> bytes, size_t stop_after = kMaxJpegScans);

// What a TIFF's first picture claims: its size, the bytes its samples need unpacked, and the
// bytes its strips or tiles hold within the file. None when the header does not read.
struct TiffClaim {
  uint32_t width = 0, height = 0;
  uint64_t needed = 0;
  uint64_t held = 0;
  uint16_t compression = 1;
};
std::optional<TiffClaim> tiff_claim(std::span<const uint8_t> bytes);
// Whether `held` bytes can become `needed` under that compression at its best ratio.
bool tiff_can_hold(const TiffClaim& claim);

}  // namespace marrowvane_platform::video
