#include "core/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <new>

namespace marrowvane_core::png {

namespace {

// Where libpng's writes go, and what stopped them.
struct Sink {
  std::vector<uint8_t> bytes;
  char why[200] = {};
};

// Back to the encoder's setjmp, as libpng's own error path goes.
[[noreturn]] void stop(png_structp png, Sink& sink, const char* why) {
  std::snprintf(sink.why, sizeof sink.why, "%s", why ? why : "libpng failed");
  std::longjmp(png_jmpbuf(png), 1);
}

void append(png_structp png, png_bytep data, size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    sink->bytes.insert(sink->bytes.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    stored = false;
  }
  if (!stored) stop(png, *sink, "out of memory");
}

void keep_error(png_structp png, png_const_charp message) { stop(png, *static_cast<Sink*>(png_get_error_ptr(png)), message); }

void ignore_warning(png_structp, png_const_charp) {}

}  // namespace

// Through libpng's own interface, the only one that sets the deflate level: the fastest, which
// costs a little size and saves most of the time a large picture took at the default level.
Result<std::vector<uint8_t>> encode_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != size_t(width) * height * 4)
    return fail("the picture's size does not match its pixels");
  Sink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, keep_error, ignore_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("could not start a PNG encoder");
  }
  // libpng leaves by longjmp on a failure: nothing between here and the end needs destroying but
  // the encoder itself, and `stage` says where it was.
  const char* volatile stage = "writing PNG header";
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(Error(std::string(sink.why)).context(stage));
  }
  png_set_write_fn(png, &sink, append, nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  stage = "encoding PNG";
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, rgba.data() + size_t(y) * width * 4);
  stage = "finishing PNG";
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.bytes);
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
