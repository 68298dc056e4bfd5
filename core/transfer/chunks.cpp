/*
 * Cuts an offered clipboard item into numbered chunks for sending. `OutgoingClipboard` keeps the
 * items of one offer under its `seq`, and `opening` turns a request for one of them into an
 * `Opening`. From that, `ChunkReader::open` makes a reader over the item's file or its bytes, and
 * `chunk` reads it one piece at a time.
 */
#include "core/transfer/chunks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

namespace marrowvane_core::transfer {

uint32_t chunk_count(uint64_t len) {
  // An empty item is still one chunk, sent with no data; otherwise the count rounds up, 2 ×
  // kChunkSize + 1 bytes giving 3, and is held at the largest uint32_t.
  if (len == 0) return 1;
  const uint64_t n = len / kChunkSize + (len % kChunkSize != 0 ? 1 : 0);
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}

std::vector<protocol::ClipItem> OutgoingClipboard::manifest() const {
  std::vector<protocol::ClipItem> out;
  out.reserve(items.size());
  for (const auto& [source, item] : items) out.push_back(item);
  return out;
}

std::optional<Opening> OutgoingClipboard::opening(uint64_t want_seq, uint16_t item) const {
  // A request for an earlier offer, or an index past the items, gets nothing.
  if (want_seq != seq || item >= items.size()) return std::nullopt;
  return Opening{items[item].first, items[item].second, seq, item};
}

Result<ChunkReader> ChunkReader::open(Opening opening) {
  ChunkReader r;
  if (auto* path = std::get_if<fs::path>(&opening.source)) {
    // A path the system cannot take (a NUL inside) fails as an open does.
    const int fd = path->native().find('\0') != std::string::npos
                       ? (errno = EINVAL, -1)
                       : ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno).context(fmt::format("opening {}", path->string())));
    r.fd_ = fd;
  } else {
    r.bytes_ = std::get<Bytes>(opening.source);
  }
  r.seq_ = opening.seq;
  r.index_ = opening.index;
  // The length is the offered one, not the file's: a file that shrank since the offer fails when
  // its chunks are read.
  r.len_ = opening.item.len();
  r.chunks_ = chunk_count(r.len_);
  return r;
}

ChunkReader::ChunkReader(ChunkReader&& o) noexcept
    : position_(o.position_),
      bytes_(std::move(o.bytes_)),
      fd_(std::exchange(o.fd_, -1)),
      seq_(o.seq_),
      len_(o.len_),
      chunks_(o.chunks_),
      index_(o.index_) {}

ChunkReader::~ChunkReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<protocol::Blob>> ChunkReader::chunk(uint32_t n) {
  // A number past the last chunk is not an error: the empty result says there is nothing there.
  if (n >= chunks_) return std::optional<protocol::Blob>();
  const uint64_t start = static_cast<uint64_t>(n) * kChunkSize;
  const uint64_t end = std::min(len_, start + kChunkSize);
  const size_t size = end > start ? static_cast<size_t>(end - start) : 0;
  protocol::Blob blob;
  blob.seq = seq_;
  blob.item = index_;
  blob.chunk = n;
  if (fd_ < 0) {
    if (!bytes_ || bytes_->size() < end) return failf("item is shorter than the {} bytes offered", len_);
    blob.data.assign(bytes_->begin() + static_cast<ptrdiff_t>(start), bytes_->begin() + static_cast<ptrdiff_t>(end));
    return std::optional(std::move(blob));
  }
  // `position_` holds the file offset after the last full read, so reading chunks in order skips
  // the seek; it is cleared before reading, so a failed or short read forces a seek next time.
  if (position_ != start && ::lseek(fd_, static_cast<off_t>(start), SEEK_SET) < 0) {
    position_.reset();
    return fail(Error::from_errno(errno));
  }
  position_.reset();
  blob.data.resize(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t r = ::read(fd_, blob.data.data() + got, size - got);
    if (r < 0) {
      // A read cut short by a signal is retried; end of file stops the loop and is reported below
      // as too short.
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < size) return failf("file is shorter than the {} bytes offered", len_);
  position_ = end;
  return std::optional(std::move(blob));
}

}  // namespace marrowvane_core::transfer
