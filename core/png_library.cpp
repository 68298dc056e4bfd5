// libpng is opened by the first picture read or written (a note's icon, a copied image, a
// window's screenshot): a run that meets none never loads it.
#include <png.h>

#include "core/shared_library.h"

namespace {

marrowvane_core::SharedLibrary g_png("libpng16.so.16", "the PNG library libpng");

}  // namespace

MARROWVANE_FORWARD(g_png, int, png_image_begin_read_from_memory,
                   (png_imagep image, png_const_voidp memory, size_t size), (image, memory, size))
MARROWVANE_FORWARD(g_png, int, png_image_finish_read,
                   (png_imagep image, png_const_colorp background, void* buffer, png_int_32 row_stride,
                    void* colormap),
                   (image, background, buffer, row_stride, colormap))
MARROWVANE_FORWARD(g_png, void, png_image_free, (png_imagep image), (image))
MARROWVANE_FORWARD(g_png, int, png_image_write_to_file,
                   (png_imagep image, const char* file, int convert_to_8bit, const void* buffer,
                    png_int_32 row_stride, const void* colormap),
                   (image, file, convert_to_8bit, buffer, row_stride, colormap))
MARROWVANE_FORWARD(g_png, int, png_image_write_to_memory,
                   (png_imagep image, void* memory, png_alloc_size_t* PNG_RESTRICT memory_bytes,
                    int convert_to_8bit, const void* buffer, png_int_32 row_stride, const void* colormap),
                   (image, memory, memory_bytes, convert_to_8bit, buffer, row_stride, colormap))
