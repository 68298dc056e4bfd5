// Computers that speak another protocol version.
#include <algorithm>

#include "net/net.h"

namespace marrowvane_net {

// Only other computers are recorded. Every call refreshes the entry's time, but listeners hear of
// it only when the id is new or its mismatch differs from the one already noted.
void DialBook::note_mismatch(const Shared<PairedMap>& paired, const std::string& id, Mismatch mismatch) {
  if (net_.is_own(id)) return;
  bool changed = false;
  {
    auto map = paired.read();
    auto m = mismatches_.lock();
    auto it = m->find(id);
    // Only a new, unpaired id makes room. Paired ids are neither counted nor evicted. With
    // kUnpairedMismatches strangers already noted, the stranger with the earliest time goes.
    if (it == m->end() && !map->contains(id)) {
      size_t strangers = 0;
      auto oldest = m->end();
      for (auto i = m->begin(); i != m->end(); ++i) {
        if (map->contains(i->first)) continue;
        ++strangers;
        if (oldest == m->end() || i->second.at < oldest->second.at) oldest = i;
      }
      if (strangers >= kUnpairedMismatches) m->erase(oldest);
    }
    it = m->find(id);
    changed = it == m->end() || it->second.mismatch != mismatch;
    (*m)[id] = NotedMismatch{std::move(mismatch), clock::now()};
  }
  // Emitted once the locks above are released.
  if (changed) net_.emit(NetEvent::MismatchChanged{id});
}

// An id with nothing noted returns false and emits no event.
bool DialBook::clear_mismatch(const std::string& id) {
  if (mismatches_.lock()->erase(id) == 0) return false;
  net_.emit(NetEvent::MismatchChanged{id});
  return true;
}

// A copy taken under the lock, without the times.
std::map<std::string, Mismatch> DialBook::mismatched() const {
  std::map<std::string, Mismatch> out;
  auto m = mismatches_.lock();
  for (const auto& [id, noted] : *m) out.emplace(id, noted.mismatch);
  return out;
}

}  // namespace marrowvane_net
