#include <algorithm>
#include <atomic>
#include <deque>

#include <asio/this_coro.hpp>

#include "core/async/async.h"
#include "core/log.h"
#include "net/framing.h"
#include "net/streams.h"

namespace marrowvane_net {

namespace {

constexpr auto kHoldBackFloor = std::chrono::milliseconds(250);
constexpr auto kRecheck = std::chrono::milliseconds(50);
constexpr auto kDrainWait = std::chrono::seconds(30);

// A video stream not yet done.
struct Unacked {
  std::shared_ptr<std::atomic<bool>> done;
  async::TaskHandle watcher;
  std::shared_ptr<marrowvane_transport::SendStream> send;
  clock::Instant sent{};
};

asio::awaitable<void> watch_stopped(std::shared_ptr<marrowvane_transport::SendStream> send,
                                    std::shared_ptr<std::atomic<bool>> done, async::Notify wake) {
  auto stopped = send->stopped();
  (void)co_await std::move(stopped);
  done->store(true);
  wake.notify_one();
}

}  // namespace

asio::awaitable<void> video_stream_writer(std::shared_ptr<marrowvane_transport::Connection> connection,
                                          async::Receiver<VideoFrame> frames) {
  auto ex = co_await asio::this_coro::executor;
  std::deque<Unacked> unacked;
  async::Notify wake;
  int32_t priority = 0;
  for (;;) {
    auto next = frames.recv();
    auto frame = co_await std::move(next);
    if (!frame) co_return;
    size_t data_size = frame->data ? frame->data->size() : 0;
    if (kVideoHead + data_size > MAX_FRAME) {
      log::warn(kTarget, "dropping a {}-byte video frame", kVideoHead + data_size);
      continue;
    }
    if (frame->key) {
      for (auto& u : unacked) {
        (void)u.send->reset(1);
        u.watcher.abort();
      }
      unacked.clear();
    } else {
      for (;;) {
        std::erase_if(unacked, [](const Unacked& u) { return u.done->load(); });
        auto rtt = link_of(*connection).rtt_ms.value_or(0);
        auto bound = std::max<clock::Duration>(std::chrono::milliseconds(uint64_t{rtt} * 4), kHoldBackFloor);
        if (unacked.empty()) break;
        auto now = clock::now();
        auto age = now > unacked.front().sent ? now - unacked.front().sent : clock::Duration(0);
        if (age <= bound) break;
        auto wait = async::timeout(kRecheck, wake.notified());
        (void)co_await std::move(wait);
      }
    }
    auto open = connection->open_uni();
    auto opened = co_await std::move(open);
    if (!opened) {
      log::debug(kTarget, "no video stream: {}", opened.error().message());
      co_return;
    }
    std::shared_ptr<marrowvane_transport::SendStream> send = std::move(*opened);
    priority = priority == INT32_MIN ? INT32_MIN : priority - 1;
    (void)send->set_priority(priority);
    auto lead = std::make_shared<Bytes>();
    lead->reserve(34);
    auto header = stream_header(protocol::StreamKind::Video);
    lead->insert(lead->end(), header.begin(), header.end());
    uint32_t length = static_cast<uint32_t>(kVideoHead + data_size);
    for (int i = 3; i >= 0; --i) lead->push_back(static_cast<uint8_t>(length >> (8 * i)));
    auto head = video_head(*frame);
    lead->insert(lead->end(), head.begin(), head.end());
    std::vector<marrowvane_transport::SharedBytes> chunks{std::move(lead)};
    if (data_size) chunks.push_back(frame->data);
    auto write = send->write_chunks(std::move(chunks));
    auto written = co_await std::move(write);
    if (!written) {
      log::debug(kTarget, "video write failed: {}", written.error().message());
      co_return;
    }
    (void)send->finish();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto watcher = async::spawn(ex, watch_stopped(send, done, wake));
    unacked.push_back(Unacked{done, watcher, send, clock::now()});
  }
}

asio::awaitable<void> video_stream_reader(std::unique_ptr<marrowvane_transport::RecvStream> recv, std::string peer,
                                          std::shared_ptr<Net> net, async::Semaphore budget) {
  for (;;) {
    auto read = read_headed_frame(*recv, MAX_FRAME, kVideoHead);
    auto headed = co_await std::move(read);
    if (!headed) {
      log::trace(kTarget, "video stream from {} ended: {}", identity::short_(peer), headed.error().message());
      co_return;
    }
    if (!*headed) co_return;
    auto frame = video_frame_of(std::span<const uint8_t, kVideoHead>((*headed)->head.data(), kVideoHead));
    size_t rest = (*headed)->remaining;
    auto permit = budget.try_acquire(rest);
    if (!permit) {
      log::debug(kTarget, "dropping a {}-byte video frame from {}: too many arriving at once", rest,
                 identity::short_(peer));
      for (;;) {
        auto chunk = async::timeout(kDrainWait, recv->read_chunk(65'536));
        auto got = co_await std::move(chunk);
        if (!got || !*got || !**got) co_return;
      }
    }
    auto body = read_frame_body(*recv, rest);
    auto data = co_await std::move(body);
    if (!data) {
      log::trace(kTarget, "video stream from {} ended: {}", identity::short_(peer), data.error().message());
      co_return;
    }
    frame.data = std::make_shared<const Bytes>(std::move(*data));
    net->emit(NetEvent::VideoFrame{peer, std::move(frame), shared_permit(std::move(*permit))});
  }
}

}  // namespace marrowvane_net
