/*
 * Lets the program use libzip without linking it at build time. A single file-scope SharedLibrary
 * names the library's file and a readable description of it. load_zip opens that library on
 * request. Each MARROWVANE_FORWARD line then ties one libzip function, by its return type, name,
 * parameters and the arguments it passes on, to that same g_zip object, so that program code calls
 * these names with the prototypes declared in <zip.h>. Per the header, the library is opened only
 * when a report or update archive is first made or read.
 */
#include "core/zip_library.h"

#include <zip.h>

#include "core/shared_library.h"

namespace {

// Constructed during static initialisation with the file name "libzip.so.4" and the description
// "the archive library libzip". Per the header, the library is not opened at start but only when
// load_zip is called, and a failure to open it names the library.
marrowvane_core::SharedLibrary g_zip("libzip.so.4", "the archive library libzip");

}  // namespace

namespace marrowvane_core {

// Hands back whatever g_zip.load() reports. Per the header, a call made after the library is
// already open leaves it open and opens nothing again.
Status load_zip() { return g_zip.load(); }

}  // namespace marrowvane_core

// In each line, the first parenthesised list is the parameter list and the second is the same
// names in the same order. When adding a function, both lists and the return type must match its
// prototype in <zip.h>, and the function must exist in libzip.so.4.
MARROWVANE_FORWARD(g_zip, int, zip_close, (zip_t* archive), (archive))
MARROWVANE_FORWARD(g_zip, void, zip_discard, (zip_t* archive), (archive))
MARROWVANE_FORWARD(g_zip, void, zip_error_fini, (zip_error_t* error), (error))
MARROWVANE_FORWARD(g_zip, void, zip_error_init, (zip_error_t* error), (error))
MARROWVANE_FORWARD(g_zip, const char*, zip_error_strerror, (zip_error_t* error), (error))
MARROWVANE_FORWARD(g_zip, int, zip_fclose, (zip_file_t* file), (file))
MARROWVANE_FORWARD(g_zip, zip_int64_t, zip_file_add, (zip_t* archive, const char* name, zip_source_t* source, zip_flags_t flags), (archive, name, source, flags))
MARROWVANE_FORWARD(g_zip, int, zip_file_get_external_attributes, (zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* system, zip_uint32_t* attributes), (archive, index, flags, system, attributes))
MARROWVANE_FORWARD(g_zip, int, zip_file_set_external_attributes, (zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_uint8_t system, zip_uint32_t attributes), (archive, index, flags, system, attributes))
MARROWVANE_FORWARD(g_zip, int, zip_file_set_dostime, (zip_t* archive, zip_uint64_t index, zip_uint16_t time, zip_uint16_t date, zip_flags_t flags), (archive, index, time, date, flags))
MARROWVANE_FORWARD(g_zip, const char*, zip_file_strerror, (zip_file_t* file), (file))
MARROWVANE_FORWARD(g_zip, zip_file_t*, zip_fopen_index, (zip_t* archive, zip_uint64_t index, zip_flags_t flags), (archive, index, flags))
MARROWVANE_FORWARD(g_zip, zip_int64_t, zip_fread, (zip_file_t* file, void* buffer, zip_uint64_t length), (file, buffer, length))
MARROWVANE_FORWARD(g_zip, zip_error_t*, zip_get_error, (zip_t* archive), (archive))
MARROWVANE_FORWARD(g_zip, const char*, zip_get_name, (zip_t* archive, zip_uint64_t index, zip_flags_t flags), (archive, index, flags))
MARROWVANE_FORWARD(g_zip, zip_int64_t, zip_get_num_entries, (zip_t* archive, zip_flags_t flags), (archive, flags))
MARROWVANE_FORWARD(g_zip, zip_t*, zip_open_from_source, (zip_source_t* source, int flags, zip_error_t* error), (source, flags, error))
MARROWVANE_FORWARD(g_zip, int, zip_set_file_compression, (zip_t* archive, zip_uint64_t index, zip_int32_t method, zip_uint32_t level), (archive, index, method, level))
MARROWVANE_FORWARD(g_zip, zip_source_t*, zip_source_buffer, (zip_t* archive, const void* data, zip_uint64_t length, int free_when_done), (archive, data, length, free_when_done))
MARROWVANE_FORWARD(g_zip, zip_source_t*, zip_source_buffer_create, (const void* data, zip_uint64_t length, int free_when_done, zip_error_t* error), (data, length, free_when_done, error))
MARROWVANE_FORWARD(g_zip, int, zip_source_close, (zip_source_t* source), (source))
MARROWVANE_FORWARD(g_zip, void, zip_source_free, (zip_source_t* source), (source))
MARROWVANE_FORWARD(g_zip, void, zip_source_keep, (zip_source_t* source), (source))
MARROWVANE_FORWARD(g_zip, int, zip_source_open, (zip_source_t* source), (source))
MARROWVANE_FORWARD(g_zip, zip_int64_t, zip_source_read, (zip_source_t* source, void* buffer, zip_uint64_t length), (source, buffer, length))
MARROWVANE_FORWARD(g_zip, int, zip_source_seek, (zip_source_t* source, zip_int64_t offset, int whence), (source, offset, whence))
MARROWVANE_FORWARD(g_zip, zip_int64_t, zip_source_tell, (zip_source_t* source), (source))
MARROWVANE_FORWARD(g_zip, int, zip_stat_index, (zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat), (archive, index, flags, stat))
MARROWVANE_FORWARD(g_zip, void, zip_stat_init, (zip_stat_t* stat), (stat))
MARROWVANE_FORWARD(g_zip, const char*, zip_strerror, (zip_t* archive), (archive))
