// The pointer messages of one session: merged per key, numbered per key, and sent at most once
// per flush window. The session and `Net` share it, so that the first move of a burst leaves as
// a datagram from the sender's own thread (the capture thread, for local input) instead of
// waiting for the session's loop to wake; everything else goes through the session in order.
// One lock guards it, taken after `Net`'s peer map and never held while waiting.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/async/sync.h"
#include "core/clock.h"
#include "core/protocol/message.h"
#include "net/rules.h"
#include "transport/transport.h"

namespace marrowvane_core::net {

inline constexpr auto kFlushWindow = std::chrono::milliseconds(4);

class PointerLane {
 public:
  // Without datagrams (`DatagramMode::None`) nothing leaves outside the session.
  PointerLane(std::shared_ptr<marrowvane_transport::Connection> connection, DatagramMode mode,
              async::Watch<bool> replaced);
  PointerLane(const PointerLane&) = delete;
  PointerLane& operator=(const PointerLane&) = delete;

  // ---- Senders, from any thread ----

  // Sends a pointer message as a datagram now and opens the flush window, when nothing could
  // be overtaken by it: no message is in the session's hands, no pointer message waits, the
  // window is closed and the session goes on. False leaves the message to the session.
  bool send_now(const protocol::Message& message);
  // A message was handed to the session's queue, or taken back because the queue refused it.
  void queued();
  void unqueued();

  // ---- The session ----

  // The session is done with one queued message.
  void done();
  // Merges a pointer message into those waiting; true when the window is closed, so that the
  // session flushes at once.
  bool hold(protocol::Message message);
  // When the waiting pointer messages are due; none while none waits.
  std::optional<clock::Instant> due() const;
  // Takes the waiting messages in key order, each numbered in turn for its key. Until
  // `flushed`, nothing is sent from outside the session.
  std::vector<protocol::Message> take();
  // The session sent what it took (or gave up); `open_window` starts a flush window now.
  void flushed(bool open_window);
  // The session ended: nothing more leaves from outside it.
  void close();

 private:
  std::shared_ptr<marrowvane_transport::Connection> connection_;
  const DatagramMode mode_;
  async::Watch<bool> replaced_;
  mutable std::mutex mu_;
  std::map<PointerKey, protocol::Message> pending_;
  std::map<PointerKey, uint64_t> seqs_;
  // Messages queued for the session and not yet done with, plus the session's flush in hand.
  size_t in_hand_ = 0;
  clock::Instant window_end_{};
  bool closed_ = false;
};

// Numbers a pointer message.
void stamp(protocol::Message& message, uint64_t seq);
// The message as one datagram in the session's datagram form; none when it is larger than the
// connection takes now (or the peer takes none).
std::optional<marrowvane_transport::Bytes> datagram_of(const marrowvane_transport::Connection& connection,
                                                        const protocol::Message& message, DatagramMode mode);

}  // namespace marrowvane_core::net
