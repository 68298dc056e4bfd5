// The file offers this computer made to peers, as the runtime keeps them in the table `sends`:
// which have run out of time, and how many are sending now.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/rows.h"

namespace marrowvane::runtime::transfers {

// One file offer made to one peer, keyed in `sends` by the offer's sequence number.
struct FileSend {
  std::string peer;
  // The status line shown while the send runs, if it shows one.
  std::optional<std::string> line;
  // When the peer went away with this send unfinished (peers that resume only).
  std::optional<marrowvane_core::clock::Instant> gone_at;
  // Since when the send has waited for the peer to ask for something.
  std::optional<marrowvane_core::clock::Instant> idle_since;
  // Item numbers not yet sent, failed or cancelled.
  std::set<uint16_t> unfinished;
  std::set<uint16_t> cancelled;
  bool resumes = false;
  // The peer has asked for at least one item.
  bool requested = false;
};
using Sends = std::map<uint64_t, FileSend>;

// A peer that went away may come back for its send within a day; an offer nobody asks for
// goes after two minutes.
inline constexpr auto kAwayLimit = std::chrono::seconds(86'400);
inline constexpr auto kIdleLimit = std::chrono::seconds(120);

// The sends whose time is up at `now`, ascending. A limit is passed only when strictly more
// time has gone by; a time later than `now` counts as no time.
std::vector<uint64_t> expired_sends(const Sends& sends, marrowvane_core::clock::Instant now);
// Removes those sends (numbers no longer there are skipped); gives the status lines of the
// removed ones that had one, for the caller to clear.
std::vector<std::pair<uint64_t, std::string>> remove_sends(Sends& sends, const std::vector<uint64_t>& seqs);
// Sends going on now: asked for, with items left, and the peer not away.
uint64_t running_sends(const Sends& sends);
// The sends arriving (one entry each) from computers still connected: one whose sender has
// just gone stops counting before the transfer itself is cleaned up.
uint64_t arriving_from_connected(const std::vector<std::string>& arriving,
                                 const std::map<std::string, marrowvane_core::rows::Link>& connected);

}  // namespace marrowvane::runtime::transfers
