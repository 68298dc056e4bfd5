// Chunks, cancels and the queries of sends under way: part of the receiving side.
#include <fmt/format.h>

#include "core/log.h"
#include "core/transfer/incoming/shared.h"

namespace marrowvane_core::transfer::incoming {

// The reassembler decides the outcome under the lock, and finish_incoming runs only after it is
// released, because it calls the host, which may call back in.
void Incoming::on_chunk(const std::string& peer, protocol::Blob blob, async::Permit permit) {
  Shared& s = *shared_;
  // Seq and item are copied out first, since the blob is moved into the reassembler below.
  const uint64_t seq = blob.seq;
  const uint16_t item = blob.item;
  Outcome outcome;
  {
    std::lock_guard lock(s.mutex);
    outcome = s.state.reassembler.on_chunk(peer, std::move(blob), std::move(permit));
  }
  finish_incoming(s, peer, seq, item, std::move(outcome));
}

// The chunk's data is dropped at once. Only an item the reassembler still knew fails, as a local
// failure, so the reason reaches the user unchanged and finish_incoming sends the peer a cancel.
void Incoming::refuse_chunk(const std::string& peer, protocol::Blob blob, const std::string& reason) {
  Shared& s = *shared_;
  const uint64_t seq = blob.seq;
  const uint16_t item = blob.item;
  blob.data = {};
  bool known = false;
  {
    std::lock_guard lock(s.mutex);
    known = s.state.reassembler.cancel(peer, seq, item);
  }
  if (known) finish_incoming(s, peer, seq, item, Outcome{Outcome::Failed{reason, true}});
}

void Incoming::sender_done(const std::string& peer, uint64_t seq, uint16_t item) {
  std::lock_guard lock(shared_->mutex);
  shared_->state.reassembler.sender_done(peer, seq, item);
}

// A cancel marked as not from the sender is about one of this computer's sends. An unknown item
// gives Nothing when the sender sent it, and OurSend when the direction is unknown. A known item
// is logged, reported to the host and settled as missing.
CancelFor Incoming::cancelled(const std::string& peer, uint64_t seq, uint16_t item, const std::string& reason,
                              std::optional<bool> from_sender) {
  if (from_sender == false) return CancelFor::OurSend;
  Shared& s = *shared_;
  bool known = false;
  {
    std::lock_guard lock(s.mutex);
    known = s.state.reassembler.cancel(peer, seq, item);
  }
  if (!known) return from_sender ? CancelFor::Nothing : CancelFor::OurSend;
  Host& host = s.host();
  const std::string name = host.name(peer);
  log::info(kTarget, "{} cancelled a transfer: {}", name, reason);
  std::string text = fmt::format("{} stopped sending it: {}", name, reason);
  host.failed(peer, seq, item, text);
  settle_incoming(s, peer, seq, item, std::nullopt, std::move(text));
  return CancelFor::Incoming;
}

// File sends of the peer survive: their seqs are kept in both the reassembler and the sets. Every
// other item of the peer is dropped, and each gets a ClipboardCancel once the lock is released.
std::vector<std::pair<uint64_t, uint16_t>> Incoming::clipboard_replaced(const std::string& peer) {
  Shared& s = *shared_;
  std::vector<std::pair<uint64_t, uint16_t>> dropped;
  {
    std::lock_guard lock(s.mutex);
    std::set<uint64_t> keep;
    for (const auto& [p, seq] : s.state.file_sends)
      if (p == peer) keep.insert(seq);
    dropped = s.state.reassembler.forget_peer_except(peer, keep);
    std::erase_if(s.state.sets, [&](const auto& entry) {
      return entry.first.first == peer && !keep.contains(entry.first.second);
    });
  }
  for (const auto& [seq, item] : dropped)
    s.host().send(peer, protocol::body::ClipboardCancel{seq, item, "a newer copy took its place", false});
  return dropped;
}

// Sets without a staging folder add nothing.
std::vector<fs::path> Incoming::gathering() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<fs::path> out;
  for (const auto& [key, set] : shared_->state.sets)
    if (set.folder) out.push_back(*set.folder);
  return out;
}

// One entry per (peer, seq) send, so a peer with two sends appears twice.
std::vector<std::string> Incoming::sends_arriving() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> out;
  for (const auto& [peer, seq] : shared_->state.file_sends) out.push_back(peer);
  return out;
}

}  // namespace marrowvane_core::transfer::incoming
