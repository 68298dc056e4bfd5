// Signs release manifests with the test release key, whose secret half lies in the fixtures
// (the test build's program trusts its public half), and builds update archives.
#pragma once

#include <sodium.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/protocol/base64.h"
#include "core/transfer/hash.h"

namespace marrowvane_test {

inline std::string release_seed_hex() {
  std::ifstream in(std::string(MARROWVANE_FIXTURES) + "/update-release-key.seed");
  std::string hex;
  in >> hex;
  return hex;
}

struct ReleaseKey {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];

  ReleaseKey() : ReleaseKey(release_seed_hex()) {}
  explicit ReleaseKey(const std::string& seed_hex) {
    if (sodium_init() < 0 || seed_hex.size() != 64) throw std::runtime_error("no release key");
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(std::stoi(seed_hex.substr(i * 2, 2), nullptr, 16));
    crypto_sign_seed_keypair(public_key, secret_key, seed);
  }
  std::string public_hex() const {
    std::string out;
    for (unsigned char b : public_key) out += fmt::format("{:02x}", b);
    return out;
  }
  // The signature file's text: Base64 with a final line end.
  std::string sign(std::string_view manifest) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                         secret_key);
    return marrowvane_core::protocol::base64_encode(std::span<const uint8_t>(sig, sizeof sig)) + "\n";
  }
};

// A zip archive of the named entries, stored without compression, or deflated at
// `deflate_level` (1 to 9) as a release's archive would be. An entry whose name ends in "/" is a
// folder; `unix_modes` gives an entry's Unix mode (a link's S_IFLNK, for instance).
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries,
                          const std::vector<std::pair<std::string, uint32_t>>& unix_modes = {},
                          int deflate_level = 0) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("zip");
  for (const auto& [name, bytes] : entries) {
    zip_int64_t index;
    if (name.ends_with("/")) {
      index = zip_dir_add(z, name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      auto* data = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
      index = zip_file_add(z, name.c_str(), data, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (index >= 0)
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), deflate_level > 0 ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                 static_cast<zip_uint32_t>(deflate_level));
    }
    if (index < 0) throw std::runtime_error(zip_strerror(z));
    for (const auto& [n, mode] : unix_modes)
      if (n == name) zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip close");
  zip_source_open(out);
  zip_stat_t st;
  zip_source_stat(out, &st);
  std::string bytes(st.size, '\0');
  zip_source_read(out, bytes.data(), st.size);
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

inline std::string manifest_for(const std::string& version, const std::string& published, const std::string& url,
                                const std::string& archive, const std::string& channel = "linux-x86_64") {
  return fmt::format(R"({{"version":"{}","published":"{}","artifacts":{{"{}":{{"url":"{}","sha256":"{}","size":{}}}}}}})",
                     version, published, channel, url, marrowvane_core::transfer::hash_bytes(archive), archive.size());
}

}  // namespace marrowvane_test
