// The input route's queue: what peers' input goes through on its way to the injector. Events
// are handled one at a time, in the order they were delivered, by one task on the runtime's
// thread, except a pointer move that finds nothing queued and nothing being handled: that move
// is handled at once on the thread that delivered it (the transport's), so that no thread hand-off
// and no resume of the runtime's task lies on the pointer's path after a quiet spell.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "core/async/channel.h"
#include "core/async/wait.h"
#include "net/events.h"

#include "net/namespace.h"

namespace marrowvane_net {

// Where peers' input goes once something takes it (PeerTable::route_input).
class InputRoute {
 public:
  virtual ~InputRoute() = default;
  // Called on whatever thread the input arrived on; one peer's input comes in order.
  virtual void deliver(NetEvent event) = 0;
};

class InputQueue : public InputRoute {
 public:
  // Handles one event, in turn.
  using Handle = std::function<void(NetEvent)>;
  // Handles a move at once; gives back what is left of its handling, to run in turn on the
  // runtime's thread (empty when nothing is).
  using HandleNow = std::function<std::function<void()>(NetEvent&)>;
  // Moves that wait beyond this many queued items are dropped; key and button events never are.
  static constexpr size_t kQueuedMax = 256;

  explicit InputQueue(HandleNow now);
  void deliver(NetEvent event) override;
  // Handles what is queued, in turn, until closed (or the task is stopped).
  static async::Task<void> serve(std::shared_ptr<InputQueue> self, Handle handle);
  // From now on nothing more is handled: deliveries are dropped and serve() ends.
  void close();
  // Items delivered and not yet handled.
  size_t queued() const { return queued_.load(); }

 private:
  using Item = std::variant<NetEvent, std::function<void()>>;
  void enqueue(Item item);

  HandleNow now_;
  // Held while an item is handled, by the task or by a move handled at once.
  std::mutex turn_;
  // Counted up before an item is queued and down after it was handled, under turn_: zero seen
  // under turn_ means nothing delivered earlier is still waiting.
  std::atomic<size_t> queued_{0};
  std::atomic<bool> closed_{false};
  async::Sender<Item> tx_;
  async::Receiver<Item> rx_;
};

}  // namespace marrowvane_net
