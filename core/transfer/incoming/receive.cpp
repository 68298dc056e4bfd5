// Taking offers: the limits on what one peer may have on its way, the file sets and the
// requests. Part of the receiving side.
#include <limits>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/transfer/incoming/shared.h"

namespace marrowvane_core::transfer::incoming {

namespace {

// Returns a + b, or the largest uint64_t when the sum would wrap; for example max - 10 plus 20
// gives max, so a byte total can never wrap round to a small number and slip under a limit.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Subtraction that stops at zero instead of wrapping: 5 minus 8 gives 0.
uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The reasons file items are turned down for, by item number.
std::map<uint16_t, std::string> judge_files(const State& state, const std::string& peer, uint64_t seq,
                                            const std::vector<std::pair<uint16_t, const protocol::ClipItem::File*>>& files,
                                            std::optional<uint64_t> free, const std::string& local_name) {
  std::map<uint16_t, std::string> refused;
  // Counts the peer's other sends that hold a file set; the current seq is left out so a set
  // re-registered under the same key does not count against itself.
  size_t other_sends = 0;
  for (const auto& [key, set] : state.sets)
    if (key.first == peer && key.second != seq) ++other_sends;
  if (other_sends >= kMaxSendsPerPeer) {
    for (const auto& [index, file] : files)
      refused[index] = fmt::format("too many sends are already on their way to {}", local_name);
    return refused;
  }
  // count and pending cover only this peer's expected file items; everyone sums the bytes still to
  // come from all peers, since they share the same free space.
  uint64_t count = 0;
  uint64_t pending = 0;
  uint64_t everyone = 0;
  for (const auto& [key, partial] : state.reassembler.partials()) {
    // Memory items are left out of all three totals.
    if (!std::holds_alternative<Partial::File>(partial.sink)) continue;
    const uint64_t left = sub_floor(partial.item.len(), partial.received);
    everyone = add_saturating(everyone, left);
    if (std::get<0>(key) != peer) continue;
    ++count;
    pending = add_saturating(pending, left);
  }
  // Space left after what is already promised and the reserve, floored at zero: free 100, everyone
  // 30, reserve 20 gives 50, so a 60-byte file is refused and a 40-byte one leaves 10. With free
  // space unknown the budget is 0, but the check below is skipped.
  uint64_t budget = free ? sub_floor(sub_floor(*free, everyone), kFreeSpaceReserve) : 0;
  // Items are judged in order and each accepted one adds to count and pending and uses budget, so
  // later items of the same offer see the earlier ones; a small file after a refused large one can
  // still pass.
  for (const auto& [index, file] : files) {
    if (count >= kMaxFilesPerPeer) {
      refused[index] = fmt::format("too many files are already on their way to {}", local_name);
    } else if (add_saturating(pending, file->len) > kMaxBytesPerPeer) {
      refused[index] = fmt::format("more is already on its way to {} than one send may carry", local_name);
    } else if (free && budget < file->len) {
      refused[index] = fmt::format("there is not enough free space on {}", local_name);
    } else {
      ++count;
      pending = add_saturating(pending, file->len);
      // Cannot wrap: with free set, the branch above made sure budget is at least file->len.
      budget -= free ? file->len : 0;
    }
  }
  return refused;
}

}  // namespace

// Judges and records the file set under the lock, then for each item either turns it down (cancel
// to the peer, failure to the host, settled in the set) or registers it with the reassembler and
// asks the peer for it.
void Incoming::receive(const std::string& peer, uint64_t seq, bool files,
                       const std::vector<std::pair<uint16_t, protocol::ClipItem>>& items,
                       const std::optional<fs::path>& folder, const std::map<uint16_t, Held>& held) {
  Shared& s = *shared_;
  Host& host = s.host();
  std::vector<std::pair<uint16_t, const protocol::ClipItem::File*>> file_items;
  for (const auto& [index, item] : items)
    if (auto* file = std::get_if<protocol::ClipItem::File>(&item.kind)) file_items.emplace_back(index, file);
  std::optional<uint64_t> free;
  // Free space is asked once per call and only when there are file items, before the lock is
  // taken.
  if (!file_items.empty()) free = host.free_space(s.partial_files.folder());

  std::map<uint16_t, std::string> refused;
  {
    // Judging and recording the set happen in one hold of the lock, so the next offer's send count
    // already includes this one.
    std::lock_guard lock(s.mutex);
    refused = judge_files(s.state, peer, seq, file_items, free, s.local_name);
    if (!file_items.empty()) {
      FileSet set;
      std::vector<std::pair<uint16_t, std::string>> offered;
      for (const auto& [index, file] : file_items) offered.emplace_back(index, file->name);
      // names covers only the arriving file items without folders; folder_names below adds the
      // held items and uses the folders.
      set.names = files::names_in_folders(offered, {});
      for (const auto& [index, file] : file_items)
        if (!file->folder.empty()) set.folders[index] = files::safe_folder(file->folder);
      // Assigned after the file items' folders, so a held item's folder wins at the same index.
      for (const auto& [index, h] : held)
        if (!h.folder.empty()) set.folders[index] = files::safe_folder(h.folder);
      for (const auto& [index, h] : held) offered.emplace_back(index, h.name);
      set.folder_names = files::names_in_folders(offered, set.folders);
      for (const auto& [index, h] : held) set.saved[index] = {h.path, h.hash};
      // Every offered file item starts pending, refused ones included; those are booked as failed
      // through settle_incoming in the loop below.
      for (const auto& [index, file] : file_items) set.pending.insert(index);
      set.folder = folder;
      set.files = files;
      // Replaces any set already under this (peer, seq).
      s.state.sets.insert_or_assign(SendKey{peer, seq}, std::move(set));
    }
    if (files) s.state.file_sends.insert(SendKey{peer, seq});
  }

  // Host calls here run outside the state lock; it is taken only around the reassembler.
  for (const auto& [index, item] : items) {
    const std::string label = item.label();
    if (auto reason = refused.find(index); reason != refused.end()) {
      log::info(kTarget, "turning down {} from {}: {}", label, host.name(peer), reason->second);
      host.send(peer, cancel_message(files, seq, index, reason->second));
      host.failed(peer, seq, index, reason->second);
      settle_incoming(s, peer, seq, index, std::nullopt, reason->second);
      continue;
    }
    Status registered;
    if (std::holds_alternative<protocol::ClipItem::File>(item.kind)) {
      // A fresh partial-file name, fetched outside the lock.
      auto path = s.partial_files.next();
      if (path) {
        std::lock_guard lock(s.mutex);
        // Fails rather than overwrite when the path already exists.
        registered = s.state.reassembler.expect_file(peer, seq, index, item, *path);
      } else {
        registered = fail(std::move(path.error()));
      }
    } else {
      std::lock_guard lock(s.mutex);
      // Memory registration cannot fail, so registered keeps its default success.
      s.state.reassembler.expect(peer, seq, index, item);
    }
    if (!registered) {
      log::warn(kTarget, "cannot receive {} from {}: {}", label, host.name(peer), registered.error());
      // Only file sends get a cancel here; a clipboard item that fails is only reported and
      // settled.
      if (files)
        host.send(peer, protocol::body::FileCancel{seq, index,
                                                   fmt::format("it could not be saved here: {}", registered.error()),
                                                   false});
      std::string text = fmt::format("there was nowhere on {} to write it", s.local_name);
      host.failed(peer, seq, index, text);
      settle_incoming(s, peer, seq, index, std::nullopt, std::move(text));
      continue;
    }
    // Asked for only after registration, so its first chunk finds the partial waiting.
    if (files)
      host.send(peer, protocol::body::FileRequest{seq, index});
    else
      host.send(peer, protocol::body::ClipboardRequest{seq, index});
  }
}

// Returns how many file items were taken, 0 when none passed or no staging folder could be had.
// Only the first kMaxFileOfferEntries items are looked at, and non-file items are passed over
// without reply.
uint64_t Incoming::file_offer(const std::string& peer, uint64_t seq, const std::vector<protocol::ClipItem>& items) {
  Shared& s = *shared_;
  Host& host = s.host();
  const std::string name = host.name(peer);
  std::vector<std::pair<uint16_t, protocol::ClipItem>> accepted;
  // Running total over the offer: with a limit of 100 and files of 60, 50 and 30, the 60 is taken
  // (40 left), the 50 declined, the 30 taken (10 left).
  uint64_t budget = kMaxFileOfferBytes;
  for (size_t i = 0; i < items.size() && i < kMaxFileOfferEntries; ++i) {
    const auto* file = std::get_if<protocol::ClipItem::File>(&items[i].kind);
    if (!file) continue;
    const auto index = static_cast<uint16_t>(i);
    if (file->len > budget) {
      log::info(kTarget, "declining {} from {}: over the limit", items[i].label(), name);
      host.send(peer, protocol::body::FileCancel{
                          seq, index, fmt::format("it is larger than {} takes in one send", s.local_name), false});
      continue;
    }
    budget -= file->len;
    accepted.emplace_back(index, items[i]);
  }
  // No staging folder is made when nothing was taken.
  if (accepted.empty()) return 0;
  auto staging = host.new_staging();
  if (!staging) {
    log::warn(kTarget, "cannot receive files from {}: {}", name, staging.error());
    for (const auto& [index, item] : accepted)
      host.send(peer, protocol::body::FileCancel{
                          seq, index, fmt::format("it could not be saved here: {}", staging.error()), false});
    return 0;
  }
  // The staging folder becomes the set's folder; there are no held items.
  receive(peer, seq, true, accepted, *staging, {});
  return accepted.size();
}

}  // namespace marrowvane_core::transfer::incoming
