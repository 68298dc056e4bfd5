// PNG encoding of RGBA pictures (libpng).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace marrowvane_platform::linux_ {

// 8 bits per channel, straight alpha; `rgba` holds width × height × 4 bytes.
marrowvane_core::Result<std::vector<uint8_t>> encode_png_rgba(std::span<const uint8_t> rgba, uint32_t width,
                                                               uint32_t height);

}  // namespace marrowvane_platform::linux_
