// Where computers were heard on the local network, bounded so that strangers cannot make this
// computer remember much.
#include <algorithm>

#include "net/net.h"

namespace marrowvane_net {

bool DialBook::note_sighting(const Shared<PairedMap>& paired, const discovery::Discovered& d) {
  clock::Instant now = clock::now();
  bool is_paired = paired.read()->contains(d.id);
  bool is_new = false;
  bool new_address = false;
  {
    auto s = sightings_.lock();
    for (auto it = s->begin(); it != s->end();) {
      std::erase_if(it->second, [&](const auto& kv) { return kv.second <= now - kSightingStale; });
      if (it->second.empty()) it = s->erase(it);
      else ++it;
    }
    auto it = s->find(d.id);
    if (it != s->end()) {
      if (!it->second.contains(d.addr)) {
        auto counts = new_addresses_.lock();
        std::erase_if(*counts, [&](const auto& kv) { return kv.second.since <= now - kSightingStale; });
        auto [c, _] = counts->try_emplace(d.id, AddressCount{0, now});
        if (++c->second.count > kNewAddresses) return false;
        new_address = true;
      }
    } else {
      is_new = true;
      if (!is_paired) {
        auto map = paired.read();
        size_t strangers = std::count_if(s->begin(), s->end(), [&](const auto& kv) { return !map->contains(kv.first); });
        if (strangers >= kUnpairedSighted) return false;
      }
    }
    auto& addresses = (*s)[d.id];
    addresses[d.addr] = now;
    while (addresses.size() > kAddressesKept) {
      auto oldest = std::min_element(addresses.begin(), addresses.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      if (now - oldest->second < kSightingTrim) {
        addresses.erase(d.addr);
        break;
      }
      addresses.erase(oldest);
    }
  }
  if (d.protocol == kProtocol) {
    bool cleared = clear_mismatch(d.id);
    if (!(is_paired && (is_new || new_address || cleared))) return true;
  } else {
    if (!is_paired) return true;
    Mismatch m;
    m.protocol = d.protocol;
    if (!d.app_version.empty()) m.app_version = d.app_version;
    note_mismatch(paired, d.id, std::move(m));
    if (!is_new && !new_address) return true;
  }
  if (net_.peers().is_connected(d.id)) {
    // A connected computer heard where it never was may have started again on a new port after
    // ending without a word (a crash, a power cut): the session proves its link, and one that
    // cannot ends and is dialled again at once rather than at its idle time-out.
    if (new_address) net_.peers().probe(d.id);
    return true;
  }
  clear_backoff(d.id);
  return true;
}

bool DialBook::heard_there(const std::string& id, const SocketAddr& addr) const {
  clock::Instant now = clock::now();
  auto s = sightings_.lock();
  auto it = s->find(id);
  if (it == s->end()) return false;
  auto a = it->second.find(addr);
  if (a == it->second.end()) return false;
  return a->second > now || now - a->second < kSightingStale;
}

std::vector<std::string> DialBook::sighted() const {
  std::vector<std::string> out;
  {
    auto s = sightings_.lock();
    for (const auto& [id, _] : *s) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace marrowvane_net
