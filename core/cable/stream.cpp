/*
 * Two ByteStream kinds. byte_pipe joins two PipeEnds through a pair of Lanes; each Lane is a
 * bounded byte ring with its own mutex, and each end reads one Lane and writes the other. A reader
 * or writer that cannot make progress parks its completion in the Lane's reader or writer slot.
 * The opposite operation, or the far end's destructor, wakes it. fd_stream wraps a descriptor in a
 * non-blocking asio stream descriptor: reads go through asio, and writes go through write_quietly,
 * so a vanished reader gives EPIPE instead of SIGPIPE.
 */
#include "core/cable/stream.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace marrowvane_core::cable {

namespace {

// One direction of an in-process pipe: a ring of bytes with at most one waiting reader and one
// waiting writer.
struct Lane {
  // A room of 0 becomes 1, so the modulo below never divides by zero.
  explicit Lane(size_t room) : ring(std::max<size_t>(room, 1)) {}
  std::mutex mutex;
  std::vector<uint8_t> ring;
  size_t head = 0;
  size_t size = 0;
  bool writer_gone = false;
  bool reader_gone = false;
  async::CompletionPtr<bool> reader;
  async::CompletionPtr<bool> writer;

  // Call under the lock.
  static void wake(async::CompletionPtr<bool>& w) {
    if (!w) return;
    w->complete(true);
    w = nullptr;
  }
  size_t take(std::span<uint8_t> out) {
    // Copies in at most two runs: up to the ring's end, then from index 0. Example: ring 8, head
    // 6, size 5, out 4 copies bytes 6..7 and then 0..1, leaving head 2 and size 1.
    size_t n = std::min(out.size(), size);
    size_t first = std::min(n, ring.size() - head);
    std::memcpy(out.data(), ring.data() + head, first);
    std::memcpy(out.data() + first, ring.data(), n - first);
    head = (head + n) % ring.size();
    size -= n;
    return n;
  }
  size_t put(std::span<const uint8_t> in) {
    // Writes after the last byte, at (head + size) mod ring size. It stores only as much as the
    // free room allows, so a fill gives a short count.
    size_t n = std::min(in.size(), ring.size() - size);
    size_t tail = (head + size) % ring.size();
    size_t first = std::min(n, ring.size() - tail);
    std::memcpy(ring.data() + tail, in.data(), first);
    std::memcpy(ring.data(), in.data() + first, n - first);
    size += n;
    return n;
  }
};

// Waits on one of the lane's two slots until woken; false when cancelled.
async::Task<bool> park(std::shared_ptr<Lane> lane, async::CompletionPtr<bool> Lane::*slot,
                       std::function<bool(const Lane&)> ready) {
  return async::suspend<bool>(
      [lane, slot, ready = std::move(ready)](async::CompletionPtr<bool> c) {
        std::unique_lock lock(lane->mutex);
        // The ready check runs under the lane lock. A wake that came after the caller's own check
        // is therefore not missed, and the wait completes at once.
        if (ready(*lane)) {
          lock.unlock();
          c->complete(true);
          return;
        }
        (*lane).*slot = std::move(c);
      },
      [lane, slot](const async::CompletionPtr<bool>& c) {
        std::lock_guard lock(lane->mutex);
        // The slot is cleared only if it still holds this completion, since a wake may already
        // have emptied it.
        if ((*lane).*slot == c) (*lane).*slot = nullptr;
      });
}

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<Lane> in, std::shared_ptr<Lane> out) : in_(std::move(in)), out_(std::move(out)) {}
  // Each direction is marked and its parked waiter woken. The writer into this end's in-lane sees
  // reader_gone, and the reader of its out-lane sees writer_gone.
  ~PipeEnd() override {
    {
      std::lock_guard lock(in_->mutex);
      in_->reader_gone = true;
      Lane::wake(in_->writer);
    }
    std::lock_guard lock(out_->mutex);
    out_->writer_gone = true;
    Lane::wake(out_->reader);
  }

  async::Task<Result<size_t>> read_some(std::span<uint8_t> buffer) override {
    if (buffer.empty()) co_return size_t{0};
    for (;;) {
      {
        std::lock_guard lock(in_->mutex);
        // Buffered bytes come before end-of-stream, so data written before the far end closed is
        // still read.
        if (in_->size > 0) {
          size_t n = in_->take(buffer);
          Lane::wake(in_->writer);
          co_return n;
        }
        if (in_->writer_gone) co_return size_t{0};
      }
      auto wait = park(in_, &Lane::reader, [](const Lane& l) { return l.size > 0 || l.writer_gone; });
      // park returns false only through a cancellation's interrupted value. Wakes return true, and
      // the loop then checks the lane again.
      if (!co_await std::move(wait)) co_return fail(async::interrupted_error());
    }
  }

  async::Task<Result<size_t>> write_some(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) co_return size_t{0};
    for (;;) {
      {
        std::lock_guard lock(out_->mutex);
        // reader_gone is checked before room, so writing toward a gone reader fails even when
        // space remains.
        if (out_->reader_gone) co_return fail("the far end of the pipe has closed", ErrorKind::Closed);
        if (out_->size < out_->ring.size()) {
          size_t n = out_->put(bytes);
          Lane::wake(out_->reader);
          co_return n;
        }
      }
      auto wait = park(out_, &Lane::writer, [](const Lane& l) { return l.size < l.ring.size() || l.reader_gone; });
      if (!co_await std::move(wait)) co_return fail(async::interrupted_error());
    }
  }

 private:
  std::shared_ptr<Lane> in_;
  std::shared_ptr<Lane> out_;
};

// Writes to a descriptor whose reader has gone fail with EPIPE instead of raising SIGPIPE,
// which would end the whole program for one pulled cable.
ssize_t write_quietly(int fd, bool socket, std::span<const uint8_t> bytes) {
  // On a socket, MSG_NOSIGNAL alone suppresses SIGPIPE.
  if (socket) return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // A pipe has no such flag: hold the signal back on this thread for the write, and take the
  // one it raised (if any) before letting it through again.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  bool was_pending = false;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  // A SIGPIPE that was already pending is left alone; only one raised by this write is taken.
  if (sigpending(&pending) == 0) was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec now{};
    // The zero timeout polls: sigtimedwait returns at once when no SIGPIPE is pending, and only
    // EINTR repeats it.
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The mask and sigtimedwait calls may change errno, and write_some reads it after this returns.
  errno = err;
  return n;
}

class FdStream final : public ByteStream {
 public:
  FdStream(int fd, const async::Executor& ex) : fd_(ex, fd) {
    struct stat st{};
    // Only sockets use send with MSG_NOSIGNAL; every other kind of descriptor takes the
    // signal-mask path.
    socket_ = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    std::error_code ec;
    fd_.native_non_blocking(true, ec);
    if (ec) throw std::system_error(ec);
  }

  async::Task<Result<size_t>> read_some(std::span<uint8_t> buffer) override {
    std::error_code ec;
    size_t n = co_await fd_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                            asio::redirect_error(asio::use_awaitable, ec));
    // End of file becomes a 0-byte read, the same way PipeEnd reports end-of-stream.
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return fail(Error::from_code(ec));
    co_return n;
  }

  async::Task<Result<size_t>> write_some(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) co_return size_t{0};
    for (;;) {
      ssize_t n = write_quietly(fd_.native_handle(), socket_, bytes);
      if (n >= 0) co_return static_cast<size_t>(n);
      const int err = errno;
      // EINTR retries at once. EAGAIN waits for the descriptor to be writable, then loops to write
      // again.
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return fail(Error::from_errno(err));
      std::error_code ec;
      co_await fd_.async_wait(asio::posix::stream_descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(Error::from_code(ec));
    }
  }

 private:
  asio::posix::stream_descriptor fd_;
  bool socket_ = false;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> byte_pipe(size_t room) {
  auto there = std::make_shared<Lane>(room);
  auto back = std::make_shared<Lane>(room);
  // The first end reads back and writes there; the second reads there and writes back, so each
  // end's output is the other's input.
  return {std::make_unique<PipeEnd>(back, there), std::make_unique<PipeEnd>(there, back)};
}

Result<std::unique_ptr<ByteStream>> fd_stream(int fd, const async::Executor& ex) {
  if (fd < 0) return fail("not an open descriptor", ErrorKind::InvalidInput);
  // On success the stream owns the descriptor. If setting it up throws, the descriptor is closed
  // here before the error is returned.
  try {
    return std::unique_ptr<ByteStream>(std::make_unique<FdStream>(fd, ex));
  } catch (const std::system_error& e) {
    ::close(fd);
    return fail(Error::from_code(e.code()).context("could not watch the descriptor"));
  }
}

}  // namespace marrowvane_core::cable
