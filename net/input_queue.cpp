// The input route's queue: moves handled at once while idle, the rest in turn (input_queue.h).
#include "net/input_queue.h"

#include "core/protocol/message.h"

namespace marrowvane_net {

namespace {

// The queue whose turn this thread holds: an event delivered while it is handled is queued
// behind it, never handled inside it.
thread_local const InputQueue* in_turn = nullptr;

class Turn {
 public:
  explicit Turn(const InputQueue* q) : prev_(std::exchange(in_turn, q)) {}
  ~Turn() { in_turn = prev_; }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  const InputQueue* prev_;
};

bool is_move(const NetEvent& event) {
  auto* m = std::get_if<NetEvent::Message>(&event.value);
  return m && protocol::lane_of(m->message.kind()) == protocol::Lane::Pointer;
}

}  // namespace

InputQueue::InputQueue(HandleNow now) : now_(std::move(now)) {
  auto [tx, rx] = async::channel<Item>(SIZE_MAX);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

void InputQueue::deliver(NetEvent event) {
  if (closed_.load()) return;
  if (is_move(event)) {
    if (in_turn != this && queued_.load() == 0) {
      std::unique_lock turn(turn_, std::try_to_lock);
      // Seen under the turn: nothing delivered before this move still waits or runs.
      if (turn.owns_lock() && queued_.load() == 0 && !closed_.load()) {
        Turn mark(this);
        auto rest = now_(event);
        // Queued while the turn is still held, so that what comes next waits for it.
        if (rest) enqueue(std::move(rest));
        return;
      }
    }
    // Only the newest position matters: a queue this long sheds moves, never keys or buttons.
    if (queued_.load() >= kQueuedMax) return;
  }
  enqueue(std::move(event));
}

void InputQueue::enqueue(Item item) {
  queued_.fetch_add(1);
  if (tx_.try_send(std::move(item))) queued_.fetch_sub(1);
}

async::Task<void> InputQueue::serve(std::shared_ptr<InputQueue> self, Handle handle) {
  for (;;) {
    auto item = co_await self->rx_.recv();
    if (!item || self->closed_.load()) co_return;
    std::lock_guard turn(self->turn_);
    Turn mark(self.get());
    // Counted down even when the handling fails, or later moves would never run at once again.
    struct Handled {
      std::atomic<size_t>& queued;
      ~Handled() { queued.fetch_sub(1); }
    } handled{self->queued_};
    if (auto* event = std::get_if<NetEvent>(&*item)) {
      handle(std::move(*event));
    } else if (auto& rest = std::get<std::function<void()>>(*item)) {
      rest();
    }
  }
}

void InputQueue::close() {
  closed_.store(true);
  // A move being handled at once finishes before close returns.
  if (in_turn != this) std::lock_guard wait(turn_);
  // Wakes serve() to see it.
  enqueue(std::function<void()>());
}

}  // namespace marrowvane_net
