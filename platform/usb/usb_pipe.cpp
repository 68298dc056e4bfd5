#include "platform/usb/usb_pipe.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "core/async/sync.h"

namespace marrowvane_platform::usb {
namespace {

namespace async = marrowvane_core::async;
using marrowvane_core::Error;

// One transfer: its buffer and, once it completed, what it moved or its error.
struct Slot {
  std::vector<uint8_t> buffer;
  size_t moved = 0;
  std::optional<Error> error;
  std::atomic<bool> done{false};
};
using SlotPtr = std::shared_ptr<Slot>;

// Completions come on the host's thread: each marks its slot and moves the side's counter, which
// the waiting side watches.
struct Side {
  std::shared_ptr<BulkEndpoint> endpoint;
  async::Watch<uint64_t> completions;
  std::atomic<uint64_t> count{0};
  std::deque<SlotPtr> in_flight;  // in the order submitted, which is the order they complete
};
using SidePtr = std::shared_ptr<Side>;

void submit(const SidePtr& side, const SlotPtr& slot, size_t length) {
  slot->done = false;
  slot->moved = 0;
  slot->error.reset();
  side->in_flight.push_back(slot);
  side->endpoint->submit(std::move(slot->buffer), length,
                         [weak = std::weak_ptr<Side>(side), slot](Result<size_t> r, std::vector<uint8_t> buf) {
                           slot->buffer = std::move(buf);
                           if (r) slot->moved = *r;
                           else slot->error = std::move(r.error());
                           slot->done = true;
                           if (auto s = weak.lock()) s->completions.set(++s->count);
                         });
}

// Waits until the oldest submitted transfer completed and takes it off the list; a cancelled
// wait takes nothing.
async::Task<Result<SlotPtr>> oldest(SidePtr side) {
  SlotPtr slot = side->in_flight.front();
  // Mostly it has: the phone runs ahead of the reader.
  if (slot->done.load()) {
    side->in_flight.pop_front();
    co_return slot;
  }
  auto wait = side->completions.wait_for([slot](const uint64_t&) { return slot->done.load(); });
  auto waited = co_await std::move(wait);
  if (!waited) co_return tl::unexpected<Error>(std::move(waited.error()));
  side->in_flight.pop_front();
  co_return slot;
}

class UsbPipe final : public marrowvane_core::cable::ByteStream {
 public:
  UsbPipe(std::shared_ptr<UsbDevice> device, std::shared_ptr<BulkEndpoint> in, std::shared_ptr<BulkEndpoint> out)
      : device_(std::move(device)),
        reads_(std::make_shared<Side>()),
        writes_(std::make_shared<Side>()),
        packet_in_(in->max_packet()),
        packet_out_(out->max_packet()) {
    reads_->endpoint = std::move(in);
    writes_->endpoint = std::move(out);
    write_size_ = (kWriteSize + packet_out_ - 1) / packet_out_ * packet_out_;
    top_up();
  }
  // Cancels the transfers still submitted; their completions find only the shared sides.
  ~UsbPipe() override {
    reads_->endpoint.reset();
    writes_->endpoint.reset();
  }

  async::Task<Result<size_t>> read_some(std::span<uint8_t> buffer) override {
    for (;;) {
      top_up();
      if (reading_) {
        if (read_off_ < reading_->moved) {
          size_t n = std::min(buffer.size(), reading_->moved - read_off_);
          std::copy_n(reading_->buffer.begin() + static_cast<ptrdiff_t>(read_off_), n, buffer.begin());
          read_off_ += n;
          co_return n;
        }
        if (reading_->error) co_return tl::unexpected<Error>(*reading_->error);
        submit(reads_, std::exchange(reading_, nullptr), packet_in_);
        continue;
      }
      if (reads_->in_flight.empty()) co_return tl::unexpected<Error>(Error("the pipe is closed"));
      auto next = co_await oldest(reads_);
      if (!next) co_return tl::unexpected<Error>(std::move(next.error()));
      auto slot = std::move(*next);
      read_off_ = 0;
      // A zero-length packet is no end of the stream: it goes back for more.
      if (slot->moved == 0 && !slot->error) {
        submit(reads_, slot, packet_in_);
        continue;
      }
      reading_ = std::move(slot);
    }
  }

  async::Task<Result<size_t>> write_some(std::span<const uint8_t> bytes) override {
    SlotPtr slot;
    while (!writes_->in_flight.empty()) {
      auto next = co_await oldest(writes_);
      if (!next) co_return tl::unexpected<Error>(std::move(next.error()));
      auto done = std::move(*next);
      if (done->error) co_return tl::unexpected<Error>(*done->error);
      if (done->buffer.size() >= write_size_) slot = std::move(done);
    }
    if (!slot) {
      slot = std::make_shared<Slot>();
      slot->buffer.resize(write_size_);
    }
    size_t n = std::min(bytes.size(), write_size_);
    std::copy_n(bytes.begin(), n, slot->buffer.begin());
    submit(writes_, slot, n);
    if (n > 0 && n % packet_out_ == 0) submit(writes_, std::make_shared<Slot>(), 0);
    co_return n;
  }

 private:
  void top_up() {
    while (!reading_ && reads_->endpoint && reads_->in_flight.size() < kReadsInFlight) {
      auto slot = std::make_shared<Slot>();
      slot->buffer.resize(packet_in_);
      submit(reads_, slot, packet_in_);
    }
  }

  std::shared_ptr<UsbDevice> device_;
  std::shared_ptr<Side> reads_, writes_;
  size_t packet_in_, packet_out_, write_size_ = kWriteSize;
  SlotPtr reading_;
  size_t read_off_ = 0;
};

}  // namespace

std::unique_ptr<marrowvane_core::cable::ByteStream> usb_pipe(std::shared_ptr<UsbDevice> device,
                                                            std::shared_ptr<BulkEndpoint> in,
                                                            std::shared_ptr<BulkEndpoint> out) {
  return std::make_unique<UsbPipe>(std::move(device), std::move(in), std::move(out));
}

}  // namespace marrowvane_platform::usb
