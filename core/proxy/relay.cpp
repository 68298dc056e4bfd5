#include "core/proxy/relay.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/async.h"
#include "core/proxy/negotiation.h"

namespace marrowvane_core::proxy {

using asio::ip::tcp;

namespace {

// Reads from the tunnel into the program take up to this much of what arrived at once, and one
// write to the program gathers up to as much. A reader asking for less is handed each such piece
// as it arrives, a wake-up of this thread apiece, where a large ask takes what a whole pass of the
// transport brought.
constexpr size_t kTunnelBuffer = 1'048'576;
// Reads from the program into the tunnel: a fast program's socket holds more than 64 KiB at a
// time, and each read is one buffer on the tunnel.
constexpr size_t kTunnelRead = 262'144;
constexpr size_t kPlainBuffer = 8'192;
// One write of a plain answer to the program gathers up to this many buffers' worth of what the
// tunnel holds.
constexpr size_t kGatherReads = 16;

// Bytes into the program's stream: what its socket takes at once goes without a wait (replies are
// small and the socket is fresh); only the rest waits for room.
Task<Status> write_all(TcpSocket s, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(s->native_handle(), bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(Error::from_errno(errno));
    break;
  }
  if (done == bytes.size()) co_return Status{};
  std::error_code ec;
  co_await asio::async_write(*s, asio::buffer(bytes.data() + done, bytes.size() - done),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error::from_code(ec));
  co_return Status{};
}

// The program's bytes as the negotiation asks for them. Whatever has arrived is taken in one
// read without waiting, and small asks are served from it; only an ask that finds too little
// waits on the stream. Bytes taken past the negotiation are handed on (`rest`), so none is lost.
class Inbound {
 public:
  static constexpr size_t kTake = 16'384;
  explicit Inbound(TcpSocket s) : s_(std::move(s)) {}

  // Up to n bytes (exact: all n); nothing at the end of the stream or on a failure.
  Task<std::optional<std::vector<uint8_t>>> read(size_t n, bool exact) {
    if (n == 0) co_return std::nullopt;
    size_t want = exact ? n : 1;
    while (held() < want) {
      if (!take_arrived()) {
        if (failed_) co_return std::nullopt;
        auto wait = wait_for_more();
        if (!co_await std::move(wait)) co_return std::nullopt;
      }
    }
    size_t give = std::min(n, held());
    std::vector<uint8_t> out(buffer_.begin() + static_cast<ptrdiff_t>(pos_),
                             buffer_.begin() + static_cast<ptrdiff_t>(pos_ + give));
    pos_ += give;
    co_return out;
  }
  // Whether `want` bytes are at hand without waiting.
  bool ready(size_t want) {
    while (held() < want)
      if (!take_arrived()) return false;
    return true;
  }
  // What was taken from the stream and not asked for.
  std::vector<uint8_t> rest() {
    std::vector<uint8_t> out(buffer_.begin() + static_cast<ptrdiff_t>(pos_), buffer_.end());
    buffer_.clear();
    pos_ = 0;
    return out;
  }

 private:
  size_t held() const { return buffer_.size() - pos_; }
  void compact() {
    if (pos_ == 0) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  // Bytes already there, without waiting; false when there were none (or the stream ended or
  // failed: failed_).
  bool take_arrived() {
    compact();
    uint8_t chunk[kTake];
    ssize_t n;
    do n = ::recv(s_->native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      buffer_.insert(buffer_.end(), chunk, chunk + n);
      return true;
    }
    failed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return false;
  }
  // Waits until the stream can be read; false at its end, on a failure or when cancelled.
  Task<bool> wait_for_more() {
    std::error_code ec;
    co_await s_->async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  TcpSocket s_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Replies to the program held back to go out together with a later one.
class HeldReplies {
 public:
  bool empty() const { return bytes_.empty(); }
  // Whether a held reply had to arrive for the negotiation to go on.
  bool needed() const { return needed_; }
  void hold(const std::string& bytes, bool needed) {
    bytes_ += bytes;
    needed_ = needed_ || needed;
  }
  // What is held, then `more`, in one write; whether it went out.
  Task<bool> send(TcpSocket s, std::string more) {
    std::string bytes = std::move(bytes_);
    bytes_.clear();
    needed_ = false;
    bytes += more;
    if (bytes.empty()) co_return true;
    auto write = write_all(std::move(s), std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    auto written = co_await std::move(write);
    co_return written.has_value();
  }

 private:
  std::string bytes_;
  bool needed_ = false;
};

}  // namespace

namespace {
// Whether this task was cancelled: a cancelled wait gives what looks like an ordinary end, which
// must not be taken for the program's.
Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}
}  // namespace

Task<std::optional<Negotiated>> serve_proxy_connection(uint8_t first_byte, TcpSocket stream,
                                                       std::shared_ptr<Opener> opener, uint16_t proxy_port) {
  Negotiation talk(first_byte, proxy_port);
  Inbound inbound(stream);
  std::unique_ptr<Pipe> pipe;
  // A reply the program cannot be waiting for yet, since it already sent what comes after it
  // (a SOCKS5 request right behind its greeting), is held back and goes out with the next one,
  // or before the program is waited for: one write, and the program woken once.
  HeldReplies held;
  for (;;) {
    auto stopped = cancelled();
    if (co_await std::move(stopped)) co_return std::nullopt;
    const auto& step = talk.next();
    if (auto* r = std::get_if<Negotiation::Read>(&step)) {
      if (!held.empty() && !inbound.ready(r->exact ? r->n : 1)) {
        bool needed = held.needed();
        auto flush = held.send(stream, {});
        if (!co_await std::move(flush) && needed) co_return Negotiated{};
      }
      auto read = inbound.read(r->n, r->exact);
      auto got = co_await std::move(read);
      if (!got) {
        auto stopped = cancelled();
        if (co_await std::move(stopped)) co_return std::nullopt;
        co_return Negotiated{};
      }
      talk.read(*got);
    } else if (auto* w = std::get_if<Negotiation::Write>(&step)) {
      if (inbound.ready(1)) {
        held.hold(w->bytes, w->needed);
        talk.wrote(true);
        continue;
      }
      bool earlier_needed = held.needed();
      auto write = held.send(stream, w->bytes);
      auto written = co_await std::move(write);
      if (!written && earlier_needed) co_return Negotiated{};
      talk.wrote(written);
    } else if (auto* o = std::get_if<Negotiation::Open>(&step)) {
      auto open = opener->open(o->host, o->port);
      auto opened = co_await std::move(open);
      if (auto* p = std::get_if<std::unique_ptr<Pipe>>(&opened)) {
        pipe = std::move(*p);
        talk.opened(nullptr);
      } else {
        talk.opened(&std::get<Refusal>(opened));
      }
    } else {
      auto& done = std::get<Negotiation::Done>(step);
      if (!held.empty()) {
        bool needed = held.needed();
        auto flush = held.send(stream, {});
        if (!co_await std::move(flush) && needed) co_return Negotiated{};
      }
      Negotiated out;
      out.message = done.message;
      if (done.kind == Negotiation::Done::Kind::Ended || !pipe) co_return out;
      out.kind = done.kind == Negotiation::Done::Kind::Tunnel ? Negotiated::Kind::Tunnel : Negotiated::Kind::Plain;
      out.pipe = std::move(pipe);
      out.first = done.first;
      // Bytes the program sent on past what the negotiation asked for come next, in order.
      auto rest = inbound.rest();
      out.first.insert(out.first.end(), rest.begin(), rest.end());
      out.head = done.head;
      out.framing = done.framing;
      co_return out;
    }
  }
}

// ---- Raw bytes both ways ----

namespace {

Task<Status> program_to_tunnel(TcpSocket s, std::shared_ptr<Pipe> tunnel) {
  std::vector<uint8_t> buffer;
  for (;;) {
    buffer.resize(kTunnelRead);
    std::error_code ec;
    size_t n = co_await s->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return tunnel->shutdown();
    if (ec) co_return fail(Error::from_code(ec));
    // A full read goes into the tunnel as it is and the next read takes a new buffer; a short one
    // is copied out, so the large buffer is not held for a few bytes.
    if (n >= kTunnelRead / 4) {
      buffer.resize(n);
      auto write = tunnel->write_owned(std::exchange(buffer, {}));
      auto written = co_await std::move(write);
      if (!written) co_return written;
    } else {
      auto write = tunnel->write(std::span<const uint8_t>(buffer.data(), n));
      auto written = co_await std::move(write);
      if (!written) co_return written;
    }
  }
}

// Several buffers into the program's stream in as few writes as its socket allows.
Task<Status> write_gathered(TcpSocket s, const std::vector<PipeBytes>& chunks) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(chunks.size());
  for (auto& c : chunks) buffers.push_back(asio::buffer(c));
  std::error_code ec;
  co_await asio::async_write(*s, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error::from_code(ec));
  co_return Status{};
}

// Reads of up to `buffer` bytes, written to the program gathered up to `gather` bytes at a time.
Task<Status> tunnel_to_program(std::shared_ptr<Pipe> tunnel, TcpSocket s, size_t buffer, size_t gather) {
  std::vector<PipeBytes> held;
  for (;;) {
    auto read = tunnel->read(buffer);
    auto chunk = co_await std::move(read);
    if (!chunk) co_return fail(std::move(chunk.error()));
    bool ended = !*chunk;
    size_t gathered = 0;
    if (!ended) {
      gathered = (*chunk)->size();
      held.push_back(std::move(**chunk));
      // What else has arrived goes in the same write: one system call for many of the tunnel's
      // buffers while it runs fast.
      auto more = take_ready(*tunnel, held, gathered, gather);
      if (!more) co_return fail(std::move(more.error()));
      ended = *more;
    }
    if (held.size() == 1) {
      auto write = write_all(s, held.front());
      auto written = co_await std::move(write);
      if (!written) co_return written;
    } else if (!held.empty()) {
      auto write = write_gathered(s, held);
      auto written = co_await std::move(write);
      if (!written) co_return written;
    }
    held.clear();
    if (ended) {
      std::error_code ignored;
      s->shutdown(tcp::socket::shutdown_send, ignored);
      co_return Status{};
    }
  }
}

}  // namespace

Task<Status> copy_both_ways(TcpSocket stream, std::shared_ptr<Pipe> tunnel) {
  async::JoinSet<Status> both(co_await asio::this_coro::executor);
  both.spawn(program_to_tunnel(stream, tunnel));
  both.spawn(tunnel_to_program(tunnel, stream, kTunnelBuffer, kTunnelBuffer));
  for (int i = 0; i < 2; ++i) {
    auto next = both.join_next();
    auto one = co_await std::move(next);
    if (!one) co_return fail(async::interrupted_error());
    if (!*one) co_return *one;
  }
  co_return Status{};
}

// ---- One plain request ----

namespace {

// Writes into the tunnel gathered up to 8,192 bytes, so that a body of many small chunks does not
// become as many tunnel writes; what is gathered goes out before the program is waited for.
class Gathered {
 public:
  explicit Gathered(Pipe& tunnel) : tunnel_(tunnel) {}
  Task<Status> put(std::span<const uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (pending_.size() < kPlainBuffer) co_return Status{};
    auto drain = this->drain();
    co_return co_await std::move(drain);
  }
  Task<Status> drain() {
    if (pending_.empty()) co_return Status{};
    auto write = tunnel_.write(pending_);
    auto written = co_await std::move(write);
    pending_.clear();
    co_return written;
  }
  Task<Status> flush() {
    auto drain = this->drain();
    auto drained = co_await std::move(drain);
    if (!drained) co_return drained;
    auto flush = tunnel_.flush();
    co_return co_await std::move(flush);
  }

 private:
  Pipe& tunnel_;
  std::vector<uint8_t> pending_;
};

// The body as the program sends it: what came with the head first, then the stream, through a
// buffer of 8,192 bytes.
class BodyReader {
 public:
  BodyReader(TcpSocket s, std::vector<uint8_t> start, Gathered& out)
      : s_(std::move(s)), buffer_(std::move(start)), out_(out) {}

  // Bytes at hand, reading more when none are; 0 at the end of the stream.
  Task<Result<size_t>> fill() {
    if (pos_ < buffer_.size()) co_return buffer_.size() - pos_;
    auto drain = out_.drain();
    if (auto drained = co_await std::move(drain); !drained) co_return fail(std::move(drained.error()));
    buffer_.resize(kPlainBuffer);
    pos_ = 0;
    std::error_code ec;
    size_t n = co_await s_->async_read_some(asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) n = 0;
    else if (ec) {
      buffer_.clear();
      co_return fail(Error::from_code(ec));
    }
    buffer_.resize(n);
    co_return n;
  }
  std::span<const uint8_t> take(size_t n) {
    std::span<const uint8_t> out(buffer_.data() + pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const uint8_t> at_hand() const { return {buffer_.data() + pos_, buffer_.size() - pos_}; }

 private:
  TcpSocket s_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  Gathered& out_;
};

// Exactly n body bytes into the tunnel; the program's stream ending first is a failure.
Task<Status> copy_exact(BodyReader& body, Gathered& tunnel, uint64_t n) {
  while (n > 0) {
    auto fill = body.fill();
    auto have = co_await std::move(fill);
    if (!have) co_return fail(std::move(have.error()));
    if (*have == 0) co_return fail("the request body ended early", ErrorKind::Closed);
    auto part = body.take(static_cast<size_t>(std::min<uint64_t>({*have, n, kPlainBuffer})));
    auto write = tunnel.put(part);
    auto written = co_await std::move(write);
    if (!written) co_return written;
    n -= part.size();
  }
  co_return Status{};
}

Task<Status> upload_chunked(BodyReader& body, Gathered& tunnel) {
  ChunkedBody chunked;
  std::vector<uint8_t> out;
  while (!chunked.done()) {
    auto fill = body.fill();
    auto have = co_await std::move(fill);
    if (!have) co_return fail(std::move(have.error()));
    if (*have == 0) co_return fail(chunked.cut_short());
    auto at_hand = body.at_hand();
    auto before = at_hand.size();
    out.clear();
    auto taken = chunked.take(at_hand, out);
    body.take(before - at_hand.size());
    auto write = tunnel.put(out);
    auto written = co_await std::move(write);
    if (!written) co_return written;
    if (!taken) {
      // What came before the broken line already went out, as it came.
      auto drain = tunnel.drain();
      (void)co_await std::move(drain);
      co_return taken;
    }
  }
  auto flush = tunnel.flush();
  co_return co_await std::move(flush);
}

// Which activity ended, and how.
struct Ended {
  enum class Which { Interrupted, Upload, Download };
  Which which = Which::Interrupted;
  Status status;
};

Task<Ended> upload(TcpSocket s, std::shared_ptr<Pipe> tunnel, std::vector<uint8_t> start, BodyFraming framing) {
  Gathered out(*tunnel);
  BodyReader body(std::move(s), std::move(start), out);
  Status done;
  if (framing.kind == BodyFraming::Kind::Length) {
    auto copy = copy_exact(body, out, framing.length);
    done = co_await std::move(copy);
    if (done) {
      auto flush = out.flush();
      done = co_await std::move(flush);
    }
  } else {
    auto chunks = upload_chunked(body, out);
    done = co_await std::move(chunks);
  }
  co_return Ended{Ended::Which::Upload, std::move(done)};
}

Task<Ended> download(std::shared_ptr<Pipe> tunnel, TcpSocket s) {
  auto copy = tunnel_to_program(std::move(tunnel), std::move(s), kPlainBuffer, kPlainBuffer * kGatherReads);
  auto done = co_await std::move(copy);
  co_return Ended{Ended::Which::Download, std::move(done)};
}

}  // namespace

Task<void> forward_plain(TcpSocket stream, std::shared_ptr<Pipe> tunnel, std::vector<uint8_t> body_start,
                         BodyFraming framing) {
  async::JoinSet<Ended> both(co_await asio::this_coro::executor);
  both.spawn(upload(stream, tunnel, std::move(body_start), framing));
  both.spawn(download(tunnel, stream));
  for (;;) {
    auto next = both.join_next();
    auto one = co_await std::move(next);
    if (!one || one->which != Ended::Which::Upload || !one->status) co_return;
  }
}

}  // namespace marrowvane_core::proxy
