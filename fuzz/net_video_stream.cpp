// Random bytes as a whole video stream from a peer, arriving in chunks of random sizes: lengths
// that are too short for the head, too long, cut inside the head or the body. Each frame read has
// the full head, a body of the length its frame announced, and never more bytes than arrived.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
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

// The stream's bytes, handed out in chunks whose sizes come from the input's first byte.
class Replay final : public marrowvane_transport::RecvStream {
 public:
  Replay(std::span<const uint8_t> bytes, size_t step) : bytes_(bytes), step_(step) {}
  int64_t id() const override { return 0; }
  asio::awaitable<Result<std::optional<Bytes>>> read_chunk(size_t max_bytes) override {
    if (at_ == bytes_.size()) co_return std::optional<Bytes>{};
    const size_t n = std::min({max_bytes, step_, bytes_.size() - at_});
    Bytes out(bytes_.begin() + at_, bytes_.begin() + at_ + n);
    at_ += n;
    co_return std::optional<Bytes>(std::move(out));
  }
  Status stop(uint64_t) override { return {}; }
  size_t at() const { return at_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t step_;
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
  const size_t step = size_t{data[0]} % 64 + 1;
  Replay recv(std::span<const uint8_t>(data + 1, size - 1), step);
  asio::io_context ctx;
  asio::co_spawn(ctx, read_all(recv, size - 1), asio::detached);
  ctx.run();
  return 0;
}
