#include "core/transfer/hash.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "core/threads.h"
#include "core/unique_fd.h"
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

namespace {

// Reads of a quarter mebibyte: a tenth of the system calls of chunk-sized ones, and still within
// the processor's cache when hashed.
constexpr size_t kReadInline = 4 * kChunkSize;

// Hashes what `fd` gives until it gives 0 bytes, reading on this thread; 0 or the read's errno.
int hash_inline(int fd, Sha256& h) {
  std::vector<uint8_t> buffer(kReadInline);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (n == 0) return 0;
    h.update(std::span(buffer.data(), static_cast<size_t>(n)));
  }
}

// From this size on, a helper thread reads the next pieces while this one hashes: copying a
// file out of the page cache costs about a fifth of hashing it, and a file that is about to be
// offered waits for its hash. Smaller files are not worth a thread.
constexpr uint64_t kReadAheadFrom = 16 << 20;
constexpr size_t kReadAheadPiece = 1 << 20;
constexpr size_t kReadAheadPieces = 3;

// Pieces read by the helper thread, handed to the hashing thread in order.
class PiecesAhead {
 public:
  explicit PiecesAhead(int fd) : fd_(fd) {
    for (auto& piece : pieces_) piece.bytes.resize(kReadAheadPiece);
  }

  // The helper thread's loop: read into each free piece in turn until end of file or a failure.
  void read_all() {
    for (size_t at = 0;; ++at) {
      Piece& piece = pieces_[at % kReadAheadPieces];
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return read_ - hashed_ < kReadAheadPieces || stopped_; });
        if (stopped_) return;
      }
      const ssize_t n = ::read(fd_, piece.bytes.data(), piece.bytes.size());
      const int failure = n < 0 ? errno : 0;
      {
        std::lock_guard lock(mutex_);
        piece.filled = n < 0 ? 0 : static_cast<size_t>(n);
        piece.failure = failure;
        ++read_;
      }
      ready_.notify_one();
      if (n <= 0) return;
    }
  }

  // Hashes the pieces as they come; 0 at end of file or the read's errno.
  int hash_all(Sha256& h) {
    for (size_t at = 0;; ++at) {
      const Piece& piece = pieces_[at % kReadAheadPieces];
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return read_ > hashed_; });
      }
      if (piece.filled == 0) return piece.failure;
      h.update(std::span(piece.bytes.data(), piece.filled));
      {
        std::lock_guard lock(mutex_);
        ++hashed_;
      }
      room_.notify_one();
    }
  }

  // Ends the helper thread's loop at its next wait.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    room_.notify_one();
  }

 private:
  struct Piece {
    std::vector<uint8_t> bytes;
    size_t filled = 0;
    int failure = 0;
  };
  const int fd_;
  std::array<Piece, kReadAheadPieces> pieces_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  // Pieces read and pieces hashed so far; the helper stays at most kReadAheadPieces ahead.
  size_t read_ = 0, hashed_ = 0;
  bool stopped_ = false;
};

int hash_reading_ahead(int fd, Sha256& h) {
  PiecesAhead ahead(fd);
  std::thread reader;
  try {
    reader = threads::spawn("marrowvane-read", [&ahead] { ahead.read_all(); });
  } catch (const std::system_error&) {
    return hash_inline(fd, h);
  }
  const int failure = ahead.hash_all(h);
  ahead.stop();
  reader.join();
  return failure;
}

}  // namespace

Result<FileHash> hash_file(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(Error::from_errno(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Error::from_errno(errno));
  Sha256 h;
  const auto size = static_cast<uint64_t>(st.st_size);
  const int failure = S_ISREG(st.st_mode) && size >= kReadAheadFrom ? hash_reading_ahead(file.get(), h) : hash_inline(file.get(), h);
  if (failure != 0) return fail(Error::from_errno(failure));
  return FileHash{size, hex::lower(h.finish())};
}

}  // namespace marrowvane_core::transfer
