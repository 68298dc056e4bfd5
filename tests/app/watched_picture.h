// Looking at a picture a test window decoded from a watched stream: its colour at a place, and
// a copy saved as PNG for a person to look at.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/core_handle.h"
#include "app/ui/watch/frame_slot.h"
#include "core/png.h"
#include "tests/platform/xvfb.h"

namespace marrowvane_test {

// The picture's colour at a fraction of its width and height: (r, g, b).
inline std::array<int, 3> colour_at(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, double fx, double fy) {
  const size_t x = static_cast<size_t>(fx * w), y = static_cast<size_t>(fy * h);
  const size_t at = (y * w + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2]};
}

// The colour of a decoded picture at a fraction of its width and height, converting only that
// row: timed checks look at one place many times a second, and a whole picture takes long in
// the sanitizer build. None when the picture's planes are short.
inline std::optional<std::array<int, 3>> colour_of(const marrowvane_platform::picture::Picture& p, double fx,
                                                   double fy) {
  if (p.width == 0 || p.height == 0) return std::nullopt;
  if (p.is_rgba()) {
    if (p.colour.size() < size_t(p.width) * p.height * 4) return std::nullopt;
    return colour_at(p.colour, p.width, p.height, fx, fy);
  }
  const marrowvane_platform::picture::Planes planes = p.planes();
  if (!planes.whole()) return std::nullopt;
  const auto row = static_cast<uint32_t>(fy * p.height);
  std::vector<uint8_t> band(size_t(p.width) * 4);
  marrowvane_platform::picture::convert_rows(planes, row, band);
  return colour_at(band, p.width, 1, fx, 0);
}

inline bool dark(const std::array<int, 3>& c) { return c[0] < 40 && c[1] < 40 && c[2] < 40; }
inline bool light(const std::array<int, 3>& c) { return c[0] > 215 && c[1] > 215 && c[2] > 215; }

// Saves the picture in the temporary folder under `name` and says where.
inline void save_picture(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, const std::string& name) {
  if (rgba.empty()) return;
  auto png = marrowvane_core::png::encode_rgba(rgba, w, h);
  if (!png) return;
  // Beside the test programs, with the window tests' pictures: the temporary folder keeps nothing.
  const char* bin = std::getenv("MARROWVANE_TEST_BIN_DIR");
  const auto dir = std::filesystem::path(bin ? bin : ".") / "screenshots";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto shot = dir / name;
  std::ofstream(shot, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
  std::cout << "the watched picture: " << shot << "\n";
}

// The last picture a window decoded, read as RGBA.
struct Seen {
  std::shared_ptr<const marrowvane::screen_gl::Picture> picture;
  std::vector<uint8_t> rgba;
};

// Waits until the window's latest picture is dark at `inside` and light at `outside` (fractions
// of its width and height), then saves the last picture looked at under `name`. No picture in
// the result when none came; `shown` says whether the square showed.
inline Seen look_for_square(marrowvane::CoreHandle& window, std::pair<double, double> inside,
                            std::pair<double, double> outside, std::chrono::milliseconds within,
                            const std::string& name, bool& shown) {
  Seen seen;
  shown = eventually(
      [&] {
        seen.picture = window.frame_slot()->latest().picture;
        if (!seen.picture) return false;
        auto converted = seen.picture->rgba();
        if (!converted) return false;
        seen.rgba = std::move(*converted);
        const auto w = seen.picture->width, h = seen.picture->height;
        return dark(colour_at(seen.rgba, w, h, inside.first, inside.second)) &&
               light(colour_at(seen.rgba, w, h, outside.first, outside.second));
      },
      within);
  if (seen.picture) save_picture(seen.rgba, seen.picture->width, seen.picture->height, name);
  return seen;
}

}  // namespace marrowvane_test
