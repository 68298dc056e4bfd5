/*
 * Lets the first pointer move of a burst leave at once as a datagram from the sender's thread, and
 * holds the moves that follow, merged one per key, until the window ends and the session takes
 * them. Sequence numbers are kept per key and shared by both routes, so datagrams and queued moves
 * carry one rising count. Each message in the session's queue holds a ticket, and while any ticket
 * is out `send_first` declines, so a datagram cannot overtake what was queued before it. Closing
 * the lane or marking it replaced turns the datagram route off.
 */
#include "net/pointer_lane.h"

namespace marrowvane_net {

using protocol::Message;
using Kind = protocol::Message::Kind;

// Only these three kinds carry a sequence number; any other message is left unchanged.
void stamp(Message& m, uint64_t seq) {
  if (auto p = m.get_if<Kind::MouseMove>()) p->seq = seq;
  if (auto p = m.get_if<Kind::MouseRelMove>()) p->seq = seq;
  if (auto p = m.get_if<Kind::MirrorPointer>()) p->seq = seq;
}

std::optional<marrowvane_transport::Bytes> datagram_of(const marrowvane_transport::Connection& connection,
                                                        const Message& m, DatagramMode mode) {
  std::optional<std::string> encoded;
  if (mode == DatagramMode::Compact) encoded = m.encode_compact();
  if (!encoded) encoded = m.encode();
  auto room = connection.max_datagram_size();
  if (!room || encoded->size() > *room) return std::nullopt;
  return marrowvane_transport::Bytes(encoded->begin(), encoded->end());
}

PointerLane::PointerLane(std::shared_ptr<marrowvane_transport::Connection> connection, DatagramMode mode,
                         async::Watch<bool> replaced)
    : connection_(std::move(connection)), mode_(mode), replaced_(std::move(replaced)) {}

bool PointerLane::send_first(const Message& message) {
  auto key = PointerKey::of(message);
  if (!key || !connection_ || mode_ == DatagramMode::None) return false;
  std::lock_guard lock(mu_);
  // Moves already waiting or queued must go first, so the datagram route is refused.
  if (closed_ || in_hand_ > 0 || !pending_.empty() || replaced_.get()) return false;
  const auto now = clock::now();
  // Within the window after a datagram, later moves are merged and flushed by the session instead.
  if (now < window_end_) return false;
  auto seq = seqs_.find(*key);
  // A key's first move is numbered 1; the count after a taken batch continues from where that
  // batch ended.
  const uint64_t next = (seq == seqs_.end() ? 0 : seq->second) + 1;
  Message numbered = message;
  stamp(numbered, next);
  auto datagram = datagram_of(*connection_, numbered, mode_);
  // Sent under the lock: a flush of the session's cannot slip in between and go out first.
  if (!datagram || !connection_->send_datagram(std::move(*datagram))) return false;
  // The number is kept only once the datagram has gone out, so a failed send leaves no gap.
  seqs_[*key] = next;
  window_end_ = now + kFlushWindow;
  return true;
}

PointerLane::Ticket PointerLane::queue_ticket() {
  std::lock_guard lock(mu_);
  return hand_out_locked();
}

PointerLane::Ticket PointerLane::hand_out_locked() {
  // The first ticket out pins the lane with `shared_from_this`, which needs the lane to be owned
  // by a shared_ptr. The last release lets it go.
  if (in_hand_++ == 0) keep_ = shared_from_this();
  return Ticket(this);
}

void PointerLane::release() {
  std::shared_ptr<PointerLane> last;
  {
    std::lock_guard lock(mu_);
    // The guard keeps a release with no ticket out from wrapping the count.
    if (in_hand_ > 0 && --in_hand_ == 0) last = std::move(keep_);
  }
  // `last` may be the lane's final owner: it goes here, after its lock was let go.
}

bool PointerLane::merge(Message message) {
  auto key = PointerKey::of(message);
  if (!key) return false;
  std::lock_guard lock(mu_);
  auto it = pending_.find(*key);
  if (it == pending_.end())
    pending_.emplace(*key, std::move(message));
  else
    it->second = Message::absorb(std::move(it->second), std::move(message));
  // True tells the caller that the window has already ended and the pending moves can be flushed
  // now.
  return clock::now() >= window_end_;
}

std::optional<clock::Instant> PointerLane::due() const {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return std::nullopt;
  return window_end_;
}

PointerLane::Taken PointerLane::take_waiting() {
  std::lock_guard lock(mu_);
  // The batch carries a ticket, so `send_first` stays off until the session has sent it.
  Taken out{{}, hand_out_locked()};
  out.messages.reserve(pending_.size());
  for (auto& [key, message] : pending_) {
    // Each key's counter moves up by one per flush, whatever number of moves were merged into it.
    stamp(message, ++seqs_[key]);
    out.messages.push_back(std::move(message));
  }
  pending_.clear();
  return out;
}

void PointerLane::open_window() {
  std::lock_guard lock(mu_);
  window_end_ = clock::now() + kFlushWindow;
}

void PointerLane::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace marrowvane_net
