// Departures, returns and stalls of the peers sending here: part of the receiving side.
#include <fmt/format.h>

#include "core/log.h"
#include "core/transfer/incoming/shared.h"

namespace marrowvane_core::transfer::incoming {

// Resumable file sends of the peer stay parked and their pending items are counted; otherwise
// nothing of the peer is kept. For example, one file send with 3 pending gives 3 when resumable;
// when not, that set gets missing += 3, is handed to the host as settled, and 0 is returned.
// Clipboard sets of the peer are simply erased.
uint64_t Incoming::interrupted(const std::string& peer, bool resumable) {
  Shared& s = *shared_;
  std::vector<std::pair<uint64_t, FileSet>> handed;
  uint64_t count = 0;
  {
    std::lock_guard lock(s.mutex);
    std::set<uint64_t> file_seqs;
    for (const auto& [p, seq] : s.state.file_sends)
      if (p == peer) file_seqs.insert(seq);
    const std::set<uint64_t> keep = resumable ? file_seqs : std::set<uint64_t>{};
    s.state.reassembler.park_peer(peer, keep);
    for (auto it = s.state.sets.begin(); it != s.state.sets.end();) {
      const auto& [p, seq] = it->first;
      if (p != peer || keep.contains(seq)) {
        if (p == peer) count += it->second.pending.size();
        ++it;
        continue;
      }
      if (file_seqs.contains(seq)) {
        FileSet set = std::move(it->second);
        set.missing += set.pending.size();
        set.pending.clear();
        handed.emplace_back(seq, std::move(set));
      }
      it = s.state.sets.erase(it);
    }
    // Dropped sends leave file_sends too, so sends_arriving no longer lists them.
    std::erase_if(s.state.file_sends, [&](const SendKey& k) { return k.first == peer && !keep.contains(k.second); });
  }
  for (auto& [seq, set] : handed) s.host().files_settled(peer, seq, std::move(set));
  return count;
}

// Without resumability nothing is sent and 0 is returned; otherwise each parked item is asked for
// again from the reassembler's offset, with its hash.
size_t Incoming::resume(const std::string& peer, bool resumable) {
  if (!resumable) return 0;
  std::vector<Resume> resumes;
  {
    std::lock_guard lock(shared_->mutex);
    resumes = shared_->state.reassembler.resume_peer(peer);
  }
  for (auto& r : resumes)
    shared_->host().send(peer, protocol::body::FileResume{r.seq, r.item, r.from, std::move(r.hash)});
  return resumes.size();
}

// Expired items are taken under the lock. For each one the lock is taken again only to look up its
// name (default "an item") and whether it belongs to a file send, and it is released before any
// host call.
void Incoming::expire(clock::Instant now) {
  Shared& s = *shared_;
  std::vector<Expired> expired;
  {
    std::lock_guard lock(s.mutex);
    expired = s.state.reassembler.expire(now);
  }
  Host& host = s.host();
  for (auto& e : expired) {
    std::string label = "an item";
    bool file_send = false;
    {
      std::lock_guard lock(s.mutex);
      const SendKey key{e.peer, e.seq};
      if (auto set = s.state.sets.find(key); set != s.state.sets.end())
        if (auto name = set->second.names.find(e.item); name != set->second.names.end()) label = name->second;
      file_send = s.state.file_sends.contains(key);
    }
    log::warn(kTarget, "gave up on {} from {}: {}", label, host.name(e.peer), e.reason);
    host.send(e.peer, cancel_message(file_send, e.seq, e.item, e.reason));
    std::string text = fmt::format("gave up waiting for it: {}", e.reason);
    host.failed(e.peer, e.seq, e.item, text);
    settle_incoming(s, e.peer, e.seq, e.item, std::nullopt, std::move(text));
  }
}

}  // namespace marrowvane_core::transfer::incoming
