// The dial book's own bookkeeping: dials in flight, the wake-up of the endpoint task, the
// back-off that keeps a failing computer from being dialled over and over, and the addresses
// a dial uses.
#include <algorithm>

#include "net/net.h"

namespace marrowvane_net {

Dialing::~Dialing() {
  if (net_) net_->dials().dialing_.lock()->erase(id_);
}

void DialBook::wake() const {
  auto waker = waker_.lock();
  if (*waker) (*waker)->try_send(std::monostate{});
}

void DialBook::set_waker(async::Sender<std::monostate> waker) { *waker_.lock() = std::move(waker); }

void DialBook::retry(const std::string& id) {
  clear_backoff(id);
  net_.trust().clear_trust_lost(id);
  wake();
}

void DialBook::clear_backoff(const std::string& id) { backoff_.lock()->erase(id); }

void DialBook::came_back(const std::vector<std::string>& ids, std::optional<uint64_t> sessions_gone_before) {
  const clock::Instant now = clock::now();
  if (sessions_gone_before) {
    for (const auto& id : net_.peers().end_sessions_before(*sessions_gone_before)) {
      clear_backoff(id);
      (*dial_soon_.lock())[id] = now;
    }
  } else {
    net_.peers().probe_all();
  }
  for (const auto& id : ids) {
    if (net_.peers().is_connected(id)) continue;
    clear_backoff(id);
    // A computer not reached yet since the start has no session of ours that it may think
    // alive: the usual side dials, rather than both at once making two sessions.
    if (net_.peers().had_session(id)) (*dial_soon_.lock())[id] = now;
  }
  wake();
}

void DialBook::dial_soon(const std::string& id) {
  (*dial_soon_.lock())[id] = clock::now();
  wake();
}

void DialBook::relay_connected() {
  everyone_soon_ = true;
  wake();
}

bool DialBook::dials_soon(const std::string& id, clock::Instant now) {
  auto soon = dial_soon_.lock();
  auto it = soon->find(id);
  if (it == soon->end()) return false;
  if (now >= it->second && now - it->second >= kDialSoonKept) {
    soon->erase(it);
    return false;
  }
  return true;
}

std::optional<Backoff> DialBook::backoff(const std::string& id) const {
  auto b = backoff_.lock();
  if (auto it = b->find(id); it != b->end()) return it->second;
  return std::nullopt;
}

void DialBook::note_dial_failed(const std::string& id) {
  clock::Instant now = clock::now();
  auto b = backoff_.lock();
  auto it = b->find(id);
  clock::Duration delay = kBackoffFirst;
  if (it != b->end()) delay = std::min<clock::Duration>(it->second.delay * 2, kBackoffMost);
  (*b)[id] = Backoff{now + delay, delay};
}

std::vector<SocketAddr> DialBook::recent_addresses(const std::string& id, clock::Instant now) const {
  std::vector<std::pair<SocketAddr, clock::Instant>> heard;
  {
    auto s = sightings_.lock();
    auto it = s->find(id);
    if (it == s->end()) return {};
    for (const auto& [addr, at] : it->second)
      if (at > now || now - at < kSightingStale) heard.emplace_back(addr, at);
  }
  // The map is in address order; a stable sort keeps it among equal times.
  std::stable_sort(heard.begin(), heard.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<SocketAddr> out;
  out.reserve(heard.size());
  for (auto& [addr, _] : heard) out.push_back(addr);
  return out;
}

bool DialBook::expects(const NetConfig& config, const std::string& id) const {
  if (config.blocked->read()->contains(id)) return false;
  if (config.paired->read()->contains(id)) return true;
  if (net_.trust().is_pending(id)) return true;
  return net_.trust().is_on_account(id);
}

}  // namespace marrowvane_net
