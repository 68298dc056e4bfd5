/*
 * Works on the sends table: it picks the offers whose time is up, removes offers while handing
 * back their status lines, counts the sends running now, and counts arrivals from connected peers.
 * Each function takes the table or lists by reference and does no locking itself.
 */
#include "app/runtime/transfers/transfers.h"

namespace marrowvane::runtime::transfers {

using marrowvane_core::clock::Instant;

namespace {

bool passed(const std::optional<Instant>& since, Instant now, std::chrono::seconds limit) {
  // An absent time never passes; a time at or after `now` counts as none. For example, idle since
  // t is still waiting at t+120 s and passes at t+121 s.
  return since && now > *since && now - *since > limit;
}

}  // namespace

std::vector<uint64_t> expired_sends(const Sends& sends, Instant now) {
  std::vector<uint64_t> out;
  for (const auto& [seq, send] : sends)
    if (passed(send.gone_at, now, kAwayLimit) || passed(send.idle_since, now, kIdleLimit)) out.push_back(seq);
  return out;
}

std::vector<std::pair<uint64_t, std::string>> remove_sends(Sends& sends, const std::vector<uint64_t>& seqs) {
  std::vector<std::pair<uint64_t, std::string>> lines;
  for (uint64_t seq : seqs) {
    auto it = sends.find(seq);
    if (it == sends.end()) continue;
    // The line is moved out before the erase.
    if (it->second.line) lines.emplace_back(seq, std::move(*it->second.line));
    sends.erase(it);
  }
  return lines;
}

uint64_t running_sends(const Sends& sends) {
  uint64_t n = 0;
  for (const auto& [_, send] : sends)
    if (send.requested && !send.unfinished.empty() && !send.gone_at) ++n;
  return n;
}

uint64_t arriving_from_connected(const std::vector<std::string>& arriving,
                                 const std::map<std::string, marrowvane_core::rows::Link>& connected) {
  uint64_t n = 0;
  // Each entry counts, so two arrivals from one peer count twice.
  for (const auto& peer : arriving)
    if (connected.contains(peer)) ++n;
  return n;
}

}  // namespace marrowvane::runtime::transfers
