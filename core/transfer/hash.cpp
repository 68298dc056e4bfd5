#include "core/transfer/hash.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/hex.h"
#include "core/transfer/chunks.h"

namespace marrowvane_core::transfer {

namespace {

gnutls_hash_hd_t handle(void* p) { return static_cast<gnutls_hash_hd_t>(p); }

void* fresh_state() {
  gnutls_hash_hd_t h = nullptr;
  // Fails only when memory runs out or SHA-256 is missing from the library: neither is a state
  // the program can go on from.
  if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) != 0) std::abort();
  return h;
}

}  // namespace

Sha256::Sha256() : state_(fresh_state()) {}

Sha256::~Sha256() {
  if (state_) gnutls_hash_deinit(handle(state_), nullptr);
}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    if (state_) gnutls_hash_deinit(handle(state_), nullptr);
    state_ = std::exchange(o.state_, nullptr);
  }
  return *this;
}

void Sha256::update(std::span<const uint8_t> bytes) {
  if (!state_) state_ = fresh_state();
  if (!bytes.empty()) gnutls_hash(handle(state_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Digest Sha256::finish() {
  if (!state_) state_ = fresh_state();
  Digest out{};
  // Output without deinit leaves the handle reset for a new hash.
  gnutls_hash_output(handle(state_), out.data());
  return out;
}

std::string hash_bytes(std::span<const uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return hex::lower(h.finish());
}

std::string hash_bytes(std::string_view bytes) {
  return hash_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<FileHash> hash_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  // Reads of a quarter mebibyte: a tenth of the system calls of chunk-sized ones, and still
  // within the processor's cache when hashed.
  Sha256 h;
  std::vector<uint8_t> buffer(4 * kChunkSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    if (n == 0) break;
    h.update(std::span(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return FileHash{static_cast<uint64_t>(st.st_size), hex::lower(h.finish())};
}

}  // namespace marrowvane_core::transfer
