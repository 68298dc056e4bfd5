// An extra transport with a small queue that drops what does not fit, drained slowly by a
// thread of its own, as a cable's outgoing queue is drained by its writer: the endpoint writes no
// more than the transport takes, so a whole stream crosses it without a single drop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/transport/helpers.h"
#include "transport/quic.h"

namespace marrowvane_transport::testing {
namespace {

// A pair of pipes joined by raw pointers: send queues packets up to kQueue, the worker thread
// started by start() hands per_wake_ of them per wake-up to the peer's arrive, which passes them
// to the peer's Deliver, and when_room callbacks wait until the queue has drained to half.
class NarrowPipe final : public ExtraTransport {
 public:
  static constexpr size_t kQueue = 32;
  NarrowPipe(std::string name, size_t per_wake) : name_(std::move(name)), per_wake_(per_wake) {}
  ~NarrowPipe() override { stop(); }
  static void join(NarrowPipe& a, NarrowPipe& b) {
    a.peer_ = &b;
    b.peer_ = &a;
  }
  Status start(Deliver deliver) override {
    std::lock_guard lk(mu_);
    deliver_ = std::move(deliver);
    worker_ = std::thread([this] { drain(); });
    return {};
  }
  void send(std::string_view, std::span<const uint8_t> packets, std::optional<size_t> segment) override {
    // With a segment size the buffer is cut into packets of that size, e.g. 3,000 bytes with
    // segment 1,200 become 1,200, 1,200 and 600; without one the whole buffer is one packet, and
    // the max with 1 keeps a zero step from looping forever.
    const size_t step = segment ? std::max<size_t>(*segment, 1) : std::max<size_t>(packets.size(), 1);
    std::lock_guard lk(mu_);
    for (size_t off = 0; off < packets.size(); off += step) {
      // A full queue drops the packet and counts it instead of blocking the caller; the test
      // expects this count to stay zero.
      if (queue_.size() >= kQueue) {
        ++dropped_;
        continue;
      }
      auto p = packets.subspan(off, std::min(step, packets.size() - off));
      queue_.emplace_back(p.begin(), p.end());
    }
    cv_.notify_all();
  }
  size_t room(std::string_view) const override {
    std::lock_guard lk(mu_);
    // send never lets the queue grow past kQueue, so this subtraction cannot wrap.
    return kQueue - queue_.size();
  }
  void when_room(std::string_view, std::function<void()> ready) override {
    std::lock_guard lk(mu_);
    ++waits_;
    // Kept until drain finds the queue at or below half (16 of 32), then all run together.
    ready_.push_back(std::move(ready));
  }
  void stop() override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      // Once cleared, drain stops handing packets on, and the peer's arrive into this pipe drops
      // them.
      deliver_ = nullptr;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  size_t dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
  }
  size_t waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  // Hands a few packets on per wake-up, slower than the endpoint writes them.
  void drain() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      // The predicate checks only stopping_, so a notify from send does not end the wait early:
      // the pace stays at about per_wake_ packets each 200 µs.
      cv_.wait_for(lk, std::chrono::microseconds(200), [&] { return stopping_; });
      for (size_t i = 0; i < per_wake_ && !queue_.empty(); ++i) {
        auto packet = std::move(queue_.front());
        queue_.pop_front();
        if (deliver_ && peer_) {
          auto to = peer_;
          // Released so this pipe's lock is never held while the peer's is taken, and send is not
          // blocked while a packet is delivered.
          lk.unlock();
          to->arrive(name_, packet);
          lk.lock();
        }
      }
      if (queue_.size() <= kQueue / 2 && !ready_.empty()) {
        // Moved out and run unlocked, so a callback may call room or when_room on this pipe
        // without deadlocking on mu_.
        auto wake = std::move(ready_);
        ready_.clear();
        lk.unlock();
        for (auto& r : wake) r();
        lk.lock();
      }
    }
  }
  void arrive(const std::string& from, const Bytes& packet) {
    Deliver deliver;
    {
      std::lock_guard lk(mu_);
      // Copied under the lock, so stop can clear deliver_ while a delivery runs on the copy.
      deliver = deliver_;
    }
    if (deliver) deliver(from, packet);
  }

  std::string name_;
  size_t per_wake_;
  NarrowPipe* peer_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Deliver deliver_;
  std::deque<Bytes> queue_;
  std::vector<std::function<void()>> ready_;
  size_t dropped_ = 0, waits_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

TEST(ExtraTransportRoom, AStreamCrossesANarrowQueueWithoutADrop) {
  // Four packets per wake against a queue of 32 lets the queue fill long before 4 MiB is through,
  // so the endpoint must wait on room.
  auto ta = std::make_shared<NarrowPipe>("narrow-a", 4), tb = std::make_shared<NarrowPipe>("narrow-b", 4);
  NarrowPipe::join(*ta, *tb);
  auto make = [](std::shared_ptr<ExtraTransport> extra) {
    QuicConfig c;
    c.secret_key = new_seed();
    c.alpns = {"marrowvane/4"};
    // No UDP socket: the pipe is the only path, and b is reached by its extra name alone.
    c.bind.reset();
    c.extra = std::move(extra);
    return bind_quic(c).value();
  };
  Pair p;
  p.kind = Kind::Quic;
  p.a = make(ta);
  p.b = make(tb);
  p.b_addr.key = p.b->own_key();
  p.b_addr.extra.push_back("narrow-b");
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto out = co_await c->a->open_bi();
    CO_ASSERT_OK(out);
    const auto data = pattern(4 << 20, 7);
    auto writer = [&]() -> asio::awaitable<Status> {
      auto wrote = co_await out->send->write_all(data);
      if (!wrote) co_return wrote;
      co_return out->send->finish();
    };
    auto reader = [&]() -> asio::awaitable<Result<Bytes>> {
      auto in = co_await c->b->accept_bi();
      if (!in) co_return tl::unexpected<Error>(in.error());
      co_return co_await in->recv->read_exact(data.size());
    };
    auto [wrote, got] = co_await (writer() && reader());
    CO_ASSERT_OK(wrote);
    CO_ASSERT_OK(got);
    EXPECT_TRUE(*got == data);
  }(), 120s);
  // Without a wait the zero drop counts below would prove nothing about pacing.
  EXPECT_GT(ta->waits(), 0u) << "the queue never filled: the test would not show a drop";
  EXPECT_EQ(ta->dropped(), 0u);
  EXPECT_EQ(tb->dropped(), 0u);
  // Each pipe hands packets to the other by address: both stay until both endpoints, whose
  // threads drain their closes after the endpoints go, have let go of them.
  p.a.reset();
  p.b.reset();
  // A use count of 1 means only the test's own handle remains; the loop gives up after 60 s and
  // the check below reports it.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       (ta.use_count() > 1 || tb.use_count() > 1) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ta.use_count() + tb.use_count(), 2) << "an endpoint's thread never ended";
}

}  // namespace
}  // namespace marrowvane_transport::testing
