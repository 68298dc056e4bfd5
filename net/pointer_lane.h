// The pointer messages of one session: merged per key, numbered per key, and sent at most once
// per flush window. The session and the peer table share it, so that the first move of a burst leaves as
// a datagram from the sender's own thread (the capture thread, for local input) instead of
// waiting for the session's loop to wake; everything else goes through the session in order.
// One lock guards it, taken after the peer table's map and never held while waiting. The
// bookkeeping of what is in the session's hands is carried by tickets.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/async/sync.h"
#include "core/clock.h"
#include "core/protocol/message.h"
#include "net/rules.h"
#include "transport/transport.h"

#include "net/namespace.h"

namespace marrowvane_net {

inline constexpr auto kFlushWindow = std::chrono::milliseconds(4);

class PointerLane : public std::enable_shared_from_this<PointerLane> {
 public:
  // Held for each message in the session's hands: from before it is queued until the session
  // is done with it, and for a flush the session took. While one is held, nothing leaves from
  // outside the session, so nothing overtakes what it holds; its end (dropped, or the queue
  // refusing the message it came with) is the only way the count goes down.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : lane_(std::exchange(o.lane_, nullptr)) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        end();
        lane_ = std::exchange(o.lane_, nullptr);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { end(); }

   private:
    friend class PointerLane;
    explicit Ticket(PointerLane* lane) : lane_(lane) {}
    // A ticket of no lane (the usual case: a session without datagrams) costs a test.
    void end() {
      if (lane_) std::exchange(lane_, nullptr)->release();
    }
    // A plain pointer, so that moving a ticket through queues stays cheap: the lane keeps
    // itself alive while any of its tickets is out.
    PointerLane* lane_ = nullptr;
  };

  // The waiting pointer messages a session took, numbered, with the ticket that keeps outside
  // sends back until it is done with them.
  struct Taken {
    std::vector<protocol::Message> messages;
    Ticket ticket;
  };

  // Always held by a shared pointer: tickets keep it. Without datagrams (`DatagramMode::None`)
  // nothing leaves outside the session.
  PointerLane(std::shared_ptr<marrowvane_transport::Connection> connection, DatagramMode mode,
              async::Watch<bool> replaced);
  PointerLane(const PointerLane&) = delete;
  PointerLane& operator=(const PointerLane&) = delete;

  // ---- Senders, from any thread ----

  // Sends a pointer message as a datagram now and opens the flush window, when nothing could
  // be overtaken by it: no message is in the session's hands, no pointer message waits, the
  // window is closed and the session goes on. False leaves the message to the session.
  bool send_first(const protocol::Message& message);
  // The ticket of a message about to be handed to the session's queue.
  Ticket queue_ticket();

  // ---- The session ----

  // Merges a pointer message into those waiting; true when the window is closed, so that the
  // session flushes at once.
  bool merge(protocol::Message message);
  // When the waiting pointer messages are due; none while none waits.
  std::optional<clock::Instant> due() const;
  // Takes the waiting messages in key order, each numbered in turn for its key.
  Taken take_waiting();
  // Starts a flush window now: pointer messages leave at most once per window.
  void open_window();
  // The session ended: nothing more leaves from outside it.
  void close();

 private:
  // Counts a ticket out; the first keeps the lane alive until the last comes back.
  Ticket hand_out_locked();
  void release();

  std::shared_ptr<marrowvane_transport::Connection> connection_;
  const DatagramMode mode_;
  async::Watch<bool> replaced_;
  mutable std::mutex mu_;
  std::map<PointerKey, protocol::Message> pending_;
  std::map<PointerKey, uint64_t> seqs_;
  // Tickets held: messages queued for the session and not yet done with, plus the session's
  // flush in hand.
  size_t in_hand_ = 0;
  // Set while `in_hand_` is above zero.
  std::shared_ptr<PointerLane> keep_;
  clock::Instant window_end_{};
  bool closed_ = false;
};

// A message queued for a session, with the ticket of the session's pointer lane (none when the
// session has no lane).
struct Outgoing {
  protocol::Message message;
  PointerLane::Ticket ticket;
};

// Numbers a pointer message.
void stamp(protocol::Message& message, uint64_t seq);
// The message as one datagram in the session's datagram form; none when it is larger than the
// connection takes now (or the peer takes none).
std::optional<marrowvane_transport::Bytes> datagram_of(const marrowvane_transport::Connection& connection,
                                                        const protocol::Message& message, DatagramMode mode);

}  // namespace marrowvane_net
