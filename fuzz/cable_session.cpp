// Runs a cable link on outside bytes that arrive in outside-sized pieces. No crash; nothing
// registered unless a valid hello came first; what waits for the endpoint stays within the
// receive queue's room.
// A run is costly, a few dozen inputs a second in the instrumented -O0 build: each input starts
// a cable link on an event loop of its own and carries up to 64 pieces through it, so that a
// hello, frames split across pieces and the queue's bound are all reached in one input; slicing
// into fewer pieces searched faster but no longer found a planted version fault from its seed.
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/co_spawn.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "core/cable/transport.h"
#include "core/log.h"

namespace {

namespace cable = marrowvane_core::cable;
using marrowvane_core::Result;

// The far end: the input's first byte sets the size of each piece read, the rest is the stream.
class Pieces final : public cable::ByteStream {
 public:
  Pieces(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
  marrowvane_core::async::Task<Result<size_t>> read_some(std::span<uint8_t> buffer) override {
    size_t n = std::min({buffer.size(), size_ - at_, piece_});
    std::memcpy(buffer.data(), data_ + at_, n);
    at_ += n;
    return now(n);
  }
  marrowvane_core::async::Task<Result<size_t>> write_some(std::span<const uint8_t> bytes) override {
    return now(bytes.size());
  }

 private:
  static marrowvane_core::async::Task<Result<size_t>> now(size_t n) {
    return marrowvane_core::async::suspend<Result<size_t>>(
        [n](marrowvane_core::async::CompletionPtr<Result<size_t>> c) { c->complete(n); },
        [](const marrowvane_core::async::CompletionPtr<Result<size_t>>&) {});
  }
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t at_ = 0;
};

// Whether the link may register: the first frame that reads as a hello has version 4 and a key
// other than ours (zeros).
bool may_register(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = (size_t{data[at]} << 8) | data[at + 1];
    if (at + 2 + n > size) return false;
    if (auto hello = cable::Hello::decode(std::span(data + at + 2, n)))
      return hello->version == cable::kLinkVersion && hello->id != cable::Key{};
    at += 2 + n;
  }
  return false;
}

// A receive queue this small fills after a few dozen datagrams, so inputs stay short and the
// fuzzer searches many of them; the bytes past this many are not read.
constexpr size_t kRoom = 16;
constexpr size_t kMostBytes = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The link logs as it comes up and ends: lines of every input, not findings.
  static const bool quiet = (marrowvane_core::log::set_filter("off"), true);
  (void)quiet;
  if (size == 0) return 0;
  ++data;
  size = std::min(size - 1, kMostBytes);
  // A long input comes in larger pieces: at most about 64 reads, each a trip through the link's
  // coroutines, so that the fuzzer searches many inputs rather than slicing a few finely.
  const size_t piece = std::max<size_t>(1 + data[-1] % 64, size / 64);
  asio::io_context ctx;
  cable::Cables cables(cable::Key{}, kRoom);
  auto endpoint = cables.bind();
  auto stream = std::make_unique<Pieces>(data, size, piece);
  bool registered = false;
  asio::co_spawn(ctx, cable::pump_cable(cables, std::move(stream), cables.take_number()), asio::detached);
  auto sender = cables.sender();
  const auto first_cable = cable::address_of(1);
  // Every step is ready at once: the link runs until the bytes end or the receive queue is full.
  while (ctx.poll_one() > 0) {
    if (sender.send(first_cable, {})) registered = true;
    // Nothing reaches the endpoint before the cable is up.
    if (!registered && cables.receive_queue().queued() > 0) std::abort();
  }
  if (registered && !may_register(data, size)) std::abort();
  // A link that waits for the endpoint holds at most the receive queue's room.
  if (cables.receive_queue().queued() > kRoom) std::abort();
  // The endpoint goes: a link waiting for room ends, and nothing of it is left.
  { auto gone = std::move(*endpoint); }
  while (ctx.poll_one() > 0) {
  }
  return 0;
}
