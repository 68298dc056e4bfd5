// Pictures that other programs offer on the clipboard only as BMP, TIFF or JPEG, decoded into
// RGBA through libavcodec and libswscale (opened when first needed, as for screen sharing), so
// they can travel as PNG like every other picture.
//
// Stateless; any thread may call, several at once.
#pragma once

#include <cstdint>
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
// {}x{}, past the {} pixel limit" before its pixels are made.
marrowvane_core::Result<Pixels> decode_still(StillFormat format, std::span<const uint8_t> bytes, uint64_t max_pixels);

}  // namespace marrowvane_platform::video
