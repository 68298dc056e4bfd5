// Reading back the PNG files window tests saved, the program's own screenshot files saved again
// as PNG, and keeping Mesa's driver loaded so that what it keeps for its lifetime is named in
// the leak suppressions rather than lost.
#pragma once

#include <dlfcn.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace marrowvane_test {

struct Png {
  png_image image{};
  std::vector<uint8_t> rgba;
  explicit Png(const std::filesystem::path& path) {
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return;
    image.format = PNG_FORMAT_RGBA;
    rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) rgba.clear();
  }
  std::array<uint8_t, 3> at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * image.width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

// The program's screenshot file ("{w} {h}\n" and the pixels), saved again as a PNG for review.
struct RawShot {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  static RawShot read(const std::filesystem::path& raw) {
    RawShot s;
    std::ifstream in(raw, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    const auto nl = bytes.find('\n');
    if (nl == std::string::npos || std::sscanf(bytes.c_str(), "%u %u", &s.width, &s.height) != 2) return s;
    s.rgba.assign(bytes.begin() + static_cast<ptrdiff_t>(nl) + 1, bytes.end());
    if (s.rgba.size() != size_t{s.width} * s.height * 4) s = {};
    return s;
  }
  std::array<uint8_t, 3> at(uint32_t x, uint32_t y) const {
    const size_t i = (size_t{y} * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
  }
  bool save_png(const std::filesystem::path& path) const {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
  }
};

// Where window tests keep their pictures for review: beside the test programs.
inline std::filesystem::path screenshot_dir() {
  const char* bin = std::getenv("MARROWVANE_TEST_BIN_DIR");
  std::filesystem::path dir = std::filesystem::path(bin ? bin : ".") / "screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

inline void keep_gl_loaded() {
  for (const char* lib : {"libGL.so.1", "libGLX_mesa.so.0", "libglapi.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
    ::dlopen(lib, RTLD_NOW | RTLD_NODELETE);
}

}  // namespace marrowvane_test
