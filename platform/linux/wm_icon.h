// Application icons as X11 windows publish them (_NET_WM_ICON), turned into the 64 × 64 RGBA
// pictures that window lists carry. Pure computation, so that it can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace marrowvane_platform::linux_::wm_icon {

inline constexpr int kSide = 64;

// `cardinals` is the property's contents: images one after another, each its width, its
// height, then width × height pixels as 0xAARRGGBB (straight alpha) in the low 32 bits.
// Picks the smallest image at least 64 pixels on both sides (else the largest), scales it to
// 64 × 64 and returns 64 × 64 × 4 bytes of straight RGBA. None when no image reads whole or
// every pixel of the result is transparent.
std::optional<std::vector<uint8_t>> to_rgba64(std::span<const uint32_t> cardinals);

}  // namespace marrowvane_platform::linux_::wm_icon
