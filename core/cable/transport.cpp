#include "core/cable/transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "core/async/sync.h"
#include "core/async/time.h"
#include "core/clock.h"
#include "core/identity.h"
#include "core/log.h"

namespace marrowvane_core::cable {

namespace {

constexpr std::string_view kLinkLog = "marrowvane_core::cable::transport";
constexpr std::array<uint8_t, 4> kMagic = {'M', 'V', 'C', 'B'};
constexpr auto kHelloEvery = std::chrono::seconds(4);
constexpr auto kHelloPatience = std::chrono::seconds(60);
constexpr auto kRestartPause = std::chrono::seconds(2);
// How much the session reads from the stream at once; frames are cut out of it.
constexpr size_t kReadAhead = 64 * 1024;
// The writer gathers queued frames into one write until it holds this much.
constexpr size_t kWriteBatch = 64 * 1024;

Error unexpected_eof() { return Error("unexpected end of file", ErrorKind::UnexpectedEof); }

// What the stream reader hands the session: a frame, the clean end (nothing), or a failure.
using Read = Result<std::optional<Frame>>;
// Every whole frame one read of the stream completed, in order; an end or a failure is last.
using Reads = std::vector<Read>;

// Cuts frames out of large reads of the stream: a read of many frames costs one wake-up of the
// session, not one per frame. A frame cut across two reads waits here for its rest.
class FrameCutter {
 public:
  explicit FrameCutter(ByteStream& stream) : stream_(stream), buffer_(kReadAhead + kMaxFrame + 2) {}

  // The frames of the next read; empty only when the read brought no whole frame.
  async::Task<Reads> next() {
    Reads out;
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Never more than one read-ahead at once, and room for the longest frame's rest.
    const size_t room = std::min(kReadAhead, buffer_.size() - end_);
    auto got = co_await stream_.read_some(std::span(buffer_).subspan(end_, room));
    if (!got) {
      out.emplace_back(fail(std::move(got.error())));
      co_return out;
    }
    if (*got == 0) {
      // A clean end only between frames.
      if (end_ == begin_)
        out.emplace_back(std::optional<Frame>{});
      else
        out.emplace_back(fail(unexpected_eof()));
      co_return out;
    }
    end_ += *got;
    while (end_ - begin_ >= 2) {
      const size_t length = (size_t{buffer_[begin_]} << 8) | buffer_[begin_ + 1];
      if (end_ - begin_ < 2 + length) break;
      const auto* body = buffer_.data() + begin_ + 2;
      out.emplace_back(std::optional<Frame>(std::in_place, body, body + length));
      begin_ += 2 + length;
    }
    co_return out;
  }

 private:
  ByteStream& stream_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Fills `out` whole; false at an end of the stream before that.
async::Task<Result<bool>> fill(ByteStream& stream, std::span<uint8_t> out) {
  size_t at = 0;
  while (at < out.size()) {
    auto got = co_await stream.read_some(out.subspan(at));
    if (!got) co_return fail(std::move(got.error()));
    if (*got == 0) co_return false;
    at += *got;
  }
  co_return true;
}

// Reads frames into the session's queue, a read's worth at a time; after the end or a failure
// it waits to be cancelled.
async::Task<Status> read_frames(ByteStream& stream, async::Sender<Reads> frames) {
  FrameCutter cutter(stream);
  for (;;) {
    auto reads = co_await cutter.next();
    if (reads.empty()) continue;
    const auto& tail = reads.back();
    bool last = !tail || !*tail;
    auto passed = co_await frames.send(std::move(reads));
    if (!passed || last) break;
  }
  async::Notify never;
  auto parked = never.notified();
  co_return co_await std::move(parked);
}

// Appends one frame (length, then body) to `out`; a body over 65535 bytes fails.
Status put_frame(Frame& out, std::span<const uint8_t> body) {
  if (body.size() > kMaxFrame) return fail("a frame is at most 65535 bytes", ErrorKind::InvalidInput);
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.push_back(static_cast<uint8_t>(body.size() & 0xff));
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

async::Task<Status> write_all(ByteStream& stream, std::span<const uint8_t> bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    auto took = co_await stream.write_some(bytes.subspan(at));
    if (!took) co_return fail(std::move(took.error()));
    if (*took == 0) co_return fail("write zero", ErrorKind::WriteZero);
    at += *took;
  }
  co_return Status{};
}

// Takes the queue in order. The frames already queued behind the first go out in the same
// write, as the pipe beneath carries a write whole (one USB transfer for several frames); the
// bytes on the stream are the same as frame by frame.
async::Task<Status> write_frames(ByteStream& stream, async::Receiver<Frame>& outgoing) {
  Frame batch;
  for (;;) {
    auto next = co_await outgoing.recv();
    if (!next) co_return Status{};
    batch.clear();
    Status framed = put_frame(batch, *next);
    while (framed && batch.size() < kWriteBatch) {
      auto more = outgoing.try_recv();
      if (!more) break;
      framed = put_frame(batch, *more);
    }
    auto written = co_await write_all(stream, batch);
    if (!written) co_return written;
    if (!framed) co_return framed;
  }
}

std::string peer_text(const Key& id) { return identity::is_valid_public_key(id) ? identity::to_hex(id) : ""; }

// The reader half: the hello phase, registration, then datagrams to the endpoint.
class Session {
 public:
  Session(Cables cables, uint32_t number, async::Receiver<Reads>& frames, async::Sender<Frame>& outgoing)
      : cables_(std::move(cables)),
        number_(number),
        frames_(frames),
        outgoing_(outgoing),
        own_hello_(Hello{kLinkVersion, cables_.key()}.encode()) {}

  async::Task<Status> run() {
    auto hello = co_await await_hello();
    if (!hello) co_return fail(std::move(hello.error()));
    if (hello->version != kLinkVersion) co_return failf("the far end speaks version {}", hello->version);
    if (hello->id == cables_.key()) co_return fail("the far end is this computer");
    offer_hello();
    hello_at_ = clock::now();
    cables_.register_cable(number_, outgoing_, hello->id);
    cables_.advance();
    log::info(kLinkLog, "cable {} is up, to {}", number_, identity::short_(peer_text(hello->id)));
    co_return co_await carry();
  }

 private:
  void offer_hello() { outgoing_.try_send(own_hello_); }

  async::Task<Result<Hello>> await_hello() {
    offer_hello();
    auto deadline = clock::now() + kHelloPatience;
    auto tick = clock::now() + kHelloEvery;
    bool saw_other = false;
    bool told_waiting = false;
    for (;;) {
      auto events = co_await async::select(frames_.recv(), async::sleep_until(tick), async::sleep_until(deadline));
      // More than one may be ready; the select served them from a random start.
      std::optional<Hello> found;
      for (auto& event : events) {
        if (event.index() == 0) {
          auto& reads = std::get<0>(event);
          if (!reads) continue;
          for (size_t i = 0; i < reads->size(); ++i) {
            auto& read = (*reads)[i];
            if (!read) co_return fail(std::move(read.error()));
            if (!*read) co_return fail("closed before its hello", ErrorKind::UnexpectedEof);
            if (auto hello = Hello::decode(**read)) {
              found = *hello;
              // What came behind the hello belongs to the running phase.
              for (auto rest = reads->begin() + static_cast<ptrdiff_t>(i) + 1; rest != reads->end(); ++rest)
                ahead_.push_back(std::move(*rest));
              break;
            }
            saw_other = true;
          }
        } else if (event.index() == 1) {
          if (!std::get<1>(event)) continue;
          // Only into an empty queue, so a stalled pipe never fills up with hellos.
          if (outgoing_.queued() == 0) offer_hello();
          while (tick <= clock::now()) tick += kHelloEvery;
        } else {
          if (!std::get<2>(event) || found) continue;
          if (saw_other) co_return fail("no hello, and something else on it", ErrorKind::TimedOut);
          if (!told_waiting) {
            log::info(kLinkLog, "cable {}: nothing at the far end has said hello yet; still waiting", number_);
            told_waiting = true;
          }
          deadline = clock::now() + kHelloPatience;
        }
      }
      if (found) co_return *found;
    }
  }

  async::Task<Status> carry() {
    auto deliveries = cables_.receive_queue();
    for (;;) {
      if (ahead_.empty()) {
        auto reads = co_await frames_.recv();
        if (!reads) co_return fail(async::interrupted_error());
        ahead_ = std::move(*reads);
        at_ = 0;
      }
      while (at_ < ahead_.size()) {
        auto& read = ahead_[at_++];
        if (!read) co_return fail(std::move(read.error()));
        if (!*read) co_return Status{};
        Frame frame = std::move(**read);
        if (auto hello = Hello::decode(frame); hello && hello->version == kLinkVersion && hello->id != cables_.key()) {
          cables_.point_at(number_, hello->id);
          if (clock::now() - hello_at_ >= kRestartPause) {
            offer_hello();
            hello_at_ = clock::now();
            log::info(kLinkLog, "cable {}: the far end started again", number_);
          }
          cables_.advance();
          continue;
        }
        // Offered without a wait first: the frames of one read wake the endpoint's side once.
        auto refused = deliveries.try_send({number_, std::move(frame)});
        if (!refused) continue;
        if (refused->why == async::SendFailure::Closed) co_return Status{};
        // Waits for room: a slow endpoint holds the pipe back instead of losing datagrams.
        auto delivered = co_await deliveries.send(std::move(refused->value));
        if (!delivered) co_return Status{};
      }
      ahead_.clear();
      at_ = 0;
    }
  }

  Cables cables_;
  uint32_t number_;
  async::Receiver<Reads>& frames_;
  async::Sender<Frame>& outgoing_;
  Frame own_hello_;
  clock::Instant hello_at_{};
  // Frames read but not yet handled, from `at_` on.
  Reads ahead_;
  size_t at_ = 0;
};

// Unregisters a cable however its task ends.
struct Unregister {
  Cables cables;
  uint32_t number;
  ~Unregister() {
    cables.unregister(number);
    cables.advance();
  }
};

}  // namespace

Result<Hello> Hello::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() != kHelloBytes) return fail("a hello is 38 bytes", ErrorKind::InvalidData);
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin()))
    return fail("not a Marrowvane cable", ErrorKind::InvalidData);
  Hello h;
  h.version = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  std::copy(bytes.begin() + 6, bytes.end(), h.id.begin());
  return h;
}

Frame Hello::encode() const {
  Frame out(kMagic.begin(), kMagic.end());
  out.push_back(static_cast<uint8_t>(version >> 8));
  out.push_back(static_cast<uint8_t>(version & 0xff));
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

async::Task<Result<std::optional<Frame>>> read_frame(ByteStream& stream) {
  std::array<uint8_t, 2> length{};
  auto high = co_await fill(stream, std::span(length).first(1));
  if (!high) co_return fail(std::move(high.error()));
  if (!*high) co_return std::optional<Frame>{};
  auto low = co_await fill(stream, std::span(length).last(1));
  if (!low) co_return fail(std::move(low.error()));
  if (!*low) co_return fail(unexpected_eof());
  Frame body((size_t{length[0]} << 8) | length[1]);
  auto whole = co_await fill(stream, body);
  if (!whole) co_return fail(std::move(whole.error()));
  if (!*whole) co_return fail(unexpected_eof());
  co_return std::optional<Frame>(std::move(body));
}

async::Task<Status> write_frame(ByteStream& stream, std::span<const uint8_t> body) {
  Frame out;
  out.reserve(body.size() + 2);
  if (auto framed = put_frame(out, body); !framed) co_return framed;
  co_return co_await write_all(stream, out);
}

async::Task<Status> run_cable_session(Cables cables, ByteStream& stream, uint32_t number,
                                      async::Receiver<Frame> outgoing_rx, async::Sender<Frame> outgoing_tx) {
  auto [frames_tx, frames_rx] = async::channel<Reads>(1);
  Session session(std::move(cables), number, frames_rx, outgoing_tx);
  std::vector<async::Task<Status>> halves;
  halves.push_back(write_frames(stream, outgoing_rx));
  halves.push_back(read_frames(stream, std::move(frames_tx)));
  halves.push_back(session.run());
  // The first half to end ends the session; the others are cancelled and waited for.
  auto ended = co_await async::select_each(std::move(halves));
  if (ended.empty()) co_return fail(async::interrupted_error());
  co_return std::move(ended.front().second);
}

async::Task<void> pump_cable(Cables cables, std::unique_ptr<ByteStream> stream, uint32_t number) {
  Unregister unregister{cables, number};
  Status result;
  {
    auto [tx, rx] = async::channel<Frame>(kOutgoingRoom);
    auto session = run_cable_session(cables, *stream, number, std::move(rx), std::move(tx));
    result = co_await std::move(session);
  }
  if (result)
    log::info(kLinkLog, "cable {} closed", number);
  else
    log::info(kLinkLog, "cable {}: {}", number, result.error());
}

}  // namespace marrowvane_core::cable
