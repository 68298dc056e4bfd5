// The one-line summary of how long each stage of a watched picture's way took.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace marrowvane_core::timing {

struct Stage {
  std::string name;
  // Milliseconds; none when not known.
  std::optional<float> ms;
};

// "capture 12 ms · draw 4 ms · total 16 ms · 60 fps · 4.5 Mbit/s": the known stages, their
// total when two or more are known, the frame rate and the bit rate; empty when nothing is.
std::string line(std::span<const Stage> stages, std::optional<float> fps, std::optional<uint32_t> bitrate_kbps);

}  // namespace marrowvane_core::timing
