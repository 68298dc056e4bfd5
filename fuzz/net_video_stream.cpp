// Random bytes as a whole video stream from a peer, arriving in chunks of random sizes: lengths
// that are too short for the head, too long, cut inside the head or the body. Each frame read has
// the full head, a body of the length its frame announced, and never more bytes than arrived.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/framing.h"
#include "net/streams.h"

using namespace marrowvane_core;
using marrowvane_transport::Bytes;

namespace {

// The stream's bytes, handed out in chunks whose sizes come from the input's first byte. Most
// inputs hand them over as already arrived, as a busy stream does; the rest make each body
// chunk a timed wait, in few enough pieces that one input stays quick.
class Replay final : public marrowvane_transport::RecvStream {
 public:
  Replay(std::span<const uint8_t> bytes, size_t step, bool waits) : bytes_(bytes), step_(step), waits_(waits) {}
  int64_t id() const override { return 0; }
  asio::awaitable<Result<std::optional<Bytes>>> read_chunk(size_t max_bytes) override { co_return next(max_bytes); }
  std::optional<Result<std::optional<Bytes>>> read_ready(size_t max_bytes) override {
    if (waits_) return std::nullopt;
    return next(max_bytes);
  }
  Status stop(uint64_t) override { return {}; }
  size_t at() const { return at_; }

 private:
  Result<std::optional<Bytes>> next(size_t max_bytes) {
    if (at_ == bytes_.size()) return std::optional<Bytes>{};
    const size_t n = std::min({max_bytes, step_, bytes_.size() - at_});
    Bytes out(bytes_.begin() + at_, bytes_.begin() + at_ + n);
    at_ += n;
    return std::optional<Bytes>(std::move(out));
  }
  std::span<const uint8_t> bytes_;
  size_t step_;
  bool waits_;
  size_t at_ = 0;
};

asio::awaitable<void> read_all(Replay& recv, size_t size) {
  for (;;) {
    auto headed = co_await marrowvane_net::read_headed_frame(recv, marrowvane_net::MAX_FRAME, marrowvane_net::kVideoHead);
    if (!headed || !*headed) co_return;
    const auto& head = (*headed)->head;
    if (head.size() != marrowvane_net::kVideoHead) __builtin_trap();
    if ((*headed)->remaining + marrowvane_net::kVideoHead > marrowvane_net::MAX_FRAME) __builtin_trap();
    auto frame = marrowvane_net::video_frame_of(std::span<const uint8_t, marrowvane_net::kVideoHead>(head.data(), head.size()));
    // The head written again reads the same, the key byte as 0 or 1.
    auto again = marrowvane_net::video_head(frame);
    if (!std::equal(again.begin(), again.begin() + 16, head.begin()) || again[16] != (head[16] != 0)) __builtin_trap();
    auto body = co_await marrowvane_net::read_frame_body(recv, (*headed)->remaining);
    if (!body) co_return;
    if (body->size() != (*headed)->remaining) __builtin_trap();
    if (recv.at() > size) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The low six bits choose the chunk size; both high bits set, the timed waits, in at most
  // about 64 pieces.
  const bool waits = (data[0] & 0xC0) == 0xC0;
  const size_t step = std::max<size_t>(size_t{data[0]} % 64 + 1, waits ? size / 64 : 0);
  Replay recv(std::span<const uint8_t>(data + 1, size - 1), step, waits);
  // One runtime for every input. Its strands lock through a fixed table of locks, each made when
  // a strand first lands on it and kept: made all at once here, before the first input, rather
  // than a few by each input, which would end holding more than it began with and so make
  // libFuzzer look for a leak after it.
  static asio::io_context ctx;
  [[maybe_unused]] static const bool locks_made = [] {
    for (int i = 0; i < 4096; ++i) (void)asio::make_strand(ctx.get_executor());
    return true;
  }();
  ctx.restart();
  asio::co_spawn(ctx, read_all(recv, size - 1), asio::detached);
  ctx.run();
  return 0;
}
