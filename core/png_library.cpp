// libpng is opened by the first picture read or written (a note's icon, a copied image, a
// window's screenshot): a run that meets none never loads it.
#include <png.h>

#include "core/shared_library.h"

namespace {

// One handle for the whole file: every forwarder below names g_png, so all of them reach the same
// library object. The first argument is the shared object's versioned file name; the second is a
// readable name for it.
marrowvane_core::SharedLibrary g_png("libpng16.so.16", "the PNG library libpng");

}  // namespace

// Each forward lists, in order, the return type, the libpng function's name, its typed parameters,
// and then the same parameters bare, as passed on. Both lists must agree with the declaration in
// the included png.h. png_set_longjmp_fn appears because libpng's png_jmpbuf macro, which the
// encoder uses, expands to a call of it. png_get_io_ptr and png_get_error_ptr serve the encoder's
// write and error callbacks. The write struct, IHDR, compression, filter and row calls are the
// encoder's path, and the png_image calls are the decoder's.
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
// The encoder's own interface, which alone sets the deflate level.
MARROWVANE_FORWARD(g_png, png_structp, png_create_write_struct,
                   (png_const_charp user_png_ver, png_voidp error_ptr, png_error_ptr error_fn, png_error_ptr warn_fn),
                   (user_png_ver, error_ptr, error_fn, warn_fn))
MARROWVANE_FORWARD(g_png, png_infop, png_create_info_struct, (png_const_structrp png_ptr), (png_ptr))
MARROWVANE_FORWARD(g_png, void, png_destroy_write_struct, (png_structpp png_ptr_ptr, png_infopp info_ptr_ptr),
                   (png_ptr_ptr, info_ptr_ptr))
MARROWVANE_FORWARD(g_png, jmp_buf*, png_set_longjmp_fn,
                   (png_structrp png_ptr, png_longjmp_ptr longjmp_fn, size_t jmp_buf_size),
                   (png_ptr, longjmp_fn, jmp_buf_size))
MARROWVANE_FORWARD(g_png, void, png_set_write_fn,
                   (png_structrp png_ptr, png_voidp io_ptr, png_rw_ptr write_data_fn, png_flush_ptr output_flush_fn),
                   (png_ptr, io_ptr, write_data_fn, output_flush_fn))
MARROWVANE_FORWARD(g_png, png_voidp, png_get_io_ptr, (png_const_structrp png_ptr), (png_ptr))
MARROWVANE_FORWARD(g_png, png_voidp, png_get_error_ptr, (png_const_structrp png_ptr), (png_ptr))
MARROWVANE_FORWARD(g_png, void, png_set_IHDR,
                   (png_const_structrp png_ptr, png_inforp info_ptr, png_uint_32 width, png_uint_32 height,
                    int bit_depth, int color_type, int interlace_method, int compression_method, int filter_method),
                   (png_ptr, info_ptr, width, height, bit_depth, color_type, interlace_method, compression_method,
                    filter_method))
MARROWVANE_FORWARD(g_png, void, png_set_compression_level, (png_structrp png_ptr, int level), (png_ptr, level))
MARROWVANE_FORWARD(g_png, void, png_set_filter, (png_structrp png_ptr, int method, int filters),
                   (png_ptr, method, filters))
MARROWVANE_FORWARD(g_png, void, png_write_info, (png_structrp png_ptr, png_const_inforp info_ptr), (png_ptr, info_ptr))
MARROWVANE_FORWARD(g_png, void, png_write_row, (png_structrp png_ptr, png_const_bytep row), (png_ptr, row))
MARROWVANE_FORWARD(g_png, void, png_write_end, (png_structrp png_ptr, png_inforp info_ptr), (png_ptr, info_ptr))
