// Reading back the PNG files window tests saved, and keeping Mesa's driver loaded so that
// what it keeps for its lifetime is named in the leak suppressions rather than lost.
#pragma once

#include <dlfcn.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <filesystem>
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

inline void keep_gl_loaded() {
  for (const char* lib : {"libGL.so.1", "libGLX_mesa.so.0", "libglapi.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
    ::dlopen(lib, RTLD_NOW | RTLD_NODELETE);
}

}  // namespace marrowvane_test
