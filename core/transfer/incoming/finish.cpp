// Finishing one arrived item and settling the file sets: part of the receiving side.
#include <fmt/format.h>

#include "core/log.h"
#include "core/transfer/incoming/shared.h"

namespace marrowvane_core::transfer::incoming {

// For a file, received == total means its last chunk went to the writer; the writer's own report
// settles it later, so nothing is shown. Other progress is limited to one report per
// progress_every for all peers together, with an empty label when the set or name is gone.
void finish_incoming(Shared& s, const std::string& peer, uint64_t seq, uint16_t item, Outcome outcome) {
  Host& host = s.host();
  if (auto* progress = std::get_if<Outcome::Progress>(&outcome.value)) {
    if (progress->received == progress->total) return;
    std::string label;
    {
      std::lock_guard lock(s.mutex);
      const clock::Instant now = clock::now();
      if (s.state.last_progress && now - *s.state.last_progress < s.progress_every) return;
      s.state.last_progress = now;
      if (auto set = s.state.sets.find(SendKey{peer, seq}); set != s.state.sets.end())
        if (auto name = set->second.names.find(item); name != set->second.names.end()) label = name->second;
    }
    host.progress(peer, label, progress->received, progress->total);
    return;
  }
  // An in-memory item goes straight to the host and settles no set.
  if (auto* arrived = std::get_if<Outcome::Arrived>(&outcome.value)) {
    host.arrived(peer, seq, item, std::move(arrived->item), std::move(arrived->bytes));
    return;
  }
  // A saved file counts only while its set exists, the item is still pending and it has a name;
  // otherwise the file is deleted, since nothing will claim it.
  if (auto* saved = std::get_if<Outcome::Saved>(&outcome.value)) {
    std::optional<fs::path> folder;
    std::optional<std::string> name;
    {
      std::lock_guard lock(s.mutex);
      if (auto set = s.state.sets.find(SendKey{peer, seq}); set != s.state.sets.end() && set->second.pending.contains(item)) {
        if (auto n = set->second.names.find(item); n != set->second.names.end()) {
          folder = set->second.folder;
          name = n->second;
        }
      }
    }
    if (!name) {
      delete_file(saved->path);
      return;
    }
    // Keeps the written path so it can be deleted if keep_file fails.
    const fs::path written = saved->path;
    auto kept = host.keep_file(folder, *name, saved->path);
    if (!kept) {
      log::warn(kTarget, "could not save {} from {}: {}", *name, host.name(peer), kept.error());
      delete_file(written);
      std::string text = fmt::format("it arrived, but could not be saved on {}", s.local_name);
      host.failed(peer, seq, item, text);
      settle_incoming(s, peer, seq, item, std::nullopt, std::move(text));
      return;
    }
    // Settled with where the file now lies and the offered hash text.
    settle_incoming(s, peer, seq, item, std::pair{std::move(*kept), saved->item.hash()}, std::nullopt);
    return;
  }
  // A local failure shows its reason unchanged, and a wrong arrival is prefixed. Either way the
  // peer gets the raw reason in a cancel whose kind follows whether the seq is a file send.
  if (auto* failed = std::get_if<Outcome::Failed>(&outcome.value)) {
    if (log::enabled(kTarget, log::Level::Warn))
      log::warn(kTarget, "transfer from {} failed: {}", host.name(peer), failed->reason);
    std::string text =
        failed->local ? failed->reason : fmt::format("what arrived was not what was offered: {}", failed->reason);
    host.failed(peer, seq, item, text);
    bool file_send = false;
    {
      std::lock_guard lock(s.mutex);
      file_send = s.state.file_sends.contains(SendKey{peer, seq});
    }
    host.send(peer, cancel_message(file_send, seq, item, failed->reason));
    settle_incoming(s, peer, seq, item, std::nullopt, std::move(text));
  }
}

// With the set gone, a saved file is deleted after unlocking. An item no longer pending changes
// nothing. A failure adds to missing, keeping only the first text. When the last pending item
// settles, the set and its file_sends entry go, and the set reaches the host outside the lock. For
// example, with pending {0, 1}, item 0 saved and then item 1 failed, the host gets a set with one
// saved item, missing 1 and item 1's text.
void settle_incoming(Shared& s, const std::string& peer, uint64_t seq, uint16_t item,
                     std::optional<std::pair<fs::path, std::string>> saved, std::optional<std::string> failure) {
  std::optional<FileSet> settled;
  {
    std::unique_lock lock(s.mutex);
    auto it = s.state.sets.find(SendKey{peer, seq});
    if (it == s.state.sets.end()) {
      lock.unlock();
      if (saved) delete_file(saved->first);
      return;
    }
    FileSet& set = it->second;
    if (!set.pending.erase(item)) return;
    if (!saved) {
      ++set.missing;
      if (failure && !set.failure) set.failure = std::move(failure);
    } else {
      set.saved[item] = std::move(*saved);
    }
    if (!set.pending.empty()) return;
    s.state.file_sends.erase(SendKey{peer, seq});
    settled = std::move(set);
    s.state.sets.erase(it);
  }
  s.host().files_settled(peer, seq, std::move(*settled));
}

}  // namespace marrowvane_core::transfer::incoming
