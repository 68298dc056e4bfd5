// Content hashes of offered items: one incremental SHA-256 and its text form, the 64 lower-case
// hexadecimal digits that offers carry and that both sides compare character for character.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace marrowvane_core::transfer {

using Digest = std::array<uint8_t, 32>;

// A running SHA-256. GnuTLS's, which uses the processor's SHA instructions where there are any
// (libsodium's does not); bench/transfer_hash.cpp times the candidates. Movable, not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  Sha256& operator=(Sha256&& o) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; the hash starts afresh afterwards.
  Digest finish();

 private:
  void* state_ = nullptr;
};

// The hash text of the bytes.
std::string hash_bytes(std::span<const uint8_t> bytes);
std::string hash_bytes(std::string_view bytes);

struct FileHash {
  // From the open file's metadata at the start, not the bytes hashed.
  uint64_t size = 0;
  std::string hash;
};
// Reads the file through a 256 KiB buffer, or for a large file 1 MiB pieces read on a helper
// thread while the ones before are hashed; a failed read is not retried.
Result<FileHash> hash_file(const std::filesystem::path& path);

}  // namespace marrowvane_core::transfer
