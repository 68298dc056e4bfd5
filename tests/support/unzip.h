// Reads a zip archive held in memory, for tests of the archives the program writes.
#pragma once

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace marrowvane_test {

struct Unzipped {
  std::vector<std::string> names;
  std::map<std::string, std::string> text;
  std::map<std::string, uint16_t> method;
  std::map<std::string, time_t> mtime;
  // The Unix file type and mode an unzip gives each entry; absent for entries made elsewhere.
  std::map<std::string, uint32_t> unix_mode;
};

inline Unzipped unzip(const std::string& bytes) {
  Unzipped out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) {
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string name = st.name;
    std::string body(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, body.data(), st.size);
      zip_fclose(f);
    }
    out.names.push_back(name);
    out.text[name] = std::move(body);
    out.method[name] = st.comp_method;
    out.mtime[name] = st.mtime;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX)
      out.unix_mode[name] = attributes >> 16;
  }
  zip_close(za);
  return out;
}

}  // namespace marrowvane_test
