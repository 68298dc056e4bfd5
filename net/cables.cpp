#include "net/cables.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "core/async/task.h"
#include "core/cable/transport.h"
#include "core/log.h"
#include "core/threads.h"
#include "transport/quic.h"

namespace marrowvane_net {

namespace {

constexpr std::string_view kCableExtraLog = "marrowvane_core::cable::transport";
// Receive buffers handed over per call: a frame never exceeds one.
constexpr size_t kBuffers = 16;
constexpr size_t kBufferBytes = marrowvane_core::cable::kMaxFrame;

using marrowvane_core::cable::CableEndpoint;
using marrowvane_core::cable::Received;
using marrowvane_transport::ExtraTransport;

class CableExtra final : public ExtraTransport {
 public:
  explicit CableExtra(cable::Cables cables) : cables_(std::move(cables)), sender_(cables_.sender()) {}
  ~CableExtra() override { stop(); }

  Status start(Deliver deliver) override {
    auto bound = cables_.bind();
    if (!bound) return fail(std::move(bound.error()));
    std::lock_guard lock(mu_);
    io_ = std::make_shared<asio::io_context>();
    work_.emplace(io_->get_executor());
    auto done = std::make_shared<std::promise<void>>();
    pumped_ = done->get_future();
    pump_ = async::spawn(io_->get_executor(), pump(std::move(*bound), std::move(deliver), stopped_, done));
    // The thread keeps the context alive: it may outlive this transport when the last owner goes
    // on the thread itself.
    thread_ = threads::spawn("marrowvane-cables", [io = io_] { io->run(); });
    return {};
  }

  void send(std::string_view to, std::span<const uint8_t> packets, std::optional<size_t> segment) override {
    if (auto sent = sender_.send(to, packets, segment); !sent)
      log::debug(kCableExtraLog, "sending to {} failed: {}", to, sent.error());
  }

  // The cable's outgoing queue drops what does not fit: the endpoint writes no more than fits.
  size_t room(std::string_view to) const override {
    auto queue = sender_.queue_of(to);
    if (!queue) return SIZE_MAX;
    const size_t queued = queue->queued();
    return queued >= cable::kOutgoingRoom ? 0 : cable::kOutgoingRoom - queued;
  }

  // Wakes the endpoint once the cable's writer has taken half of its queue, or the cable ended.
  void when_room(std::string_view to, std::function<void()> ready) override {
    auto queue = sender_.queue_of(to);
    std::unique_lock lock(mu_);
    if (!queue || !io_ || stopped_->load()) {
      lock.unlock();
      return ready();
    }
    std::erase_if(room_waits_, [](const async::TaskHandle& t) { return t.is_finished(); });
    room_waits_.push_back(async::spawn(io_->get_executor(), wait_for_room(std::move(*queue), std::move(ready))));
  }

  // Ends the pump and, from any other thread, waits for it, so that nothing is delivered once
  // this returns.
  void stop() override {
    std::unique_lock lock(mu_);
    if (!io_) return;
    stopped_->store(true);
    pump_.abort();
    for (auto& wait : room_waits_) wait.abort();
    room_waits_.clear();
    if (std::this_thread::get_id() == thread_.get_id()) {
      // Called from a delivery: the pump cannot be waited for from inside it.
      pump_ = {};
      work_.reset();
      thread_.detach();
      io_.reset();
      return;
    }
    pumped_.wait();
    work_.reset();
    if (thread_.joinable()) thread_.join();
    // The task's handle holds a strand of the context: it goes first.
    pump_ = {};
    io_.reset();
  }

 private:
  static async::Task<void> wait_for_room(async::Sender<cable::Frame> queue, std::function<void()> ready) {
    // A cable that ended wakes the endpoint too; a wait cancelled as the transport stops does not.
    const bool room = co_await queue.wait_for_room(cable::kOutgoingRoom / 2);
    if (room || queue.is_closed()) ready();
  }

  // Hands every datagram that arrives on a cable to the endpoint.
  static async::Task<void> pump(CableEndpoint endpoint, Deliver deliver, std::shared_ptr<std::atomic<bool>> stopped,
                                std::shared_ptr<std::promise<void>> done) {
    struct Ended {
      std::shared_ptr<std::promise<void>> done;
      ~Ended() { done->set_value(); }
    } ended{std::move(done)};
    std::vector<std::vector<uint8_t>> storage(kBuffers, std::vector<uint8_t>(kBufferBytes));
    std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<Received> sources(kBuffers);
    for (;;) {
      auto got = co_await endpoint.recv(buffers, sources);
      if (!got) {
        if (got.error().kind() != ErrorKind::Interrupted)
          log::debug(kCableExtraLog, "no more datagrams from the cables: {}", got.error());
        co_return;
      }
      for (size_t i = 0; i < *got && !stopped->load(); ++i)
        deliver(sources[i].from, std::span(storage[i]).first(sources[i].length));
    }
  }

  cable::Cables cables_;
  cable::CableSender sender_;
  std::mutex mu_;
  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  async::TaskHandle pump_;
  std::vector<async::TaskHandle> room_waits_;
  std::future<void> pumped_;
  std::thread thread_;
};

}  // namespace

CableTransport::CableTransport(cable::Cables cables)
    : cables_(std::move(cables)), extra_(std::make_shared<CableExtra>(cables_)) {}

}  // namespace marrowvane_net
