#include "core/png.h"

#include <png.h>

namespace marrowvane_core::png {

Result<std::vector<uint8_t>> encode_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != size_t(width) * height * 4)
    return fail("the picture's size does not match its pixels");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) || size == 0)
    return failf("could not encode the picture as PNG: {}", image.message);
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
    return failf("could not encode the picture as PNG: {}", image.message);
  out.resize(size);
  return out;
}

namespace {

// Reads the signature and the header chunk only; fails with libpng's text.
Status read_header(std::span<const uint8_t> png, png_image& image) {
  image = png_image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return fail(why.empty() ? "not a PNG" : why);
  }
  return {};
}

}  // namespace

Result<std::pair<uint32_t, uint32_t>> size(std::span<const uint8_t> png) {
  png_image image;
  if (auto read = read_header(png, image); !read) return tl::unexpected(std::move(read.error()));
  std::pair<uint32_t, uint32_t> size{image.width, image.height};
  png_image_free(&image);
  return size;
}

Result<Rgba> decode_rgba(std::span<const uint8_t> png, uint32_t max_side) {
  png_image image;
  if (auto read = read_header(png, image); !read) return tl::unexpected(std::move(read.error()));
  if (image.width == 0 || image.height == 0 || image.width > max_side || image.height > max_side) {
    const auto w = image.width, h = image.height;
    png_image_free(&image);
    return failf("a picture of {}x{} pixels is not between 1 and {} a side", w, h, max_side);
  }
  image.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(size_t(out.width) * out.height * 4);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return fail(why.empty() ? "the picture is cut short" : why);
  }
  return out;
}

}  // namespace marrowvane_core::png
