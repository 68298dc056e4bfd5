// The dial book's own bookkeeping: dials in flight, the wake-up of the endpoint task, the
// back-off that keeps a failing computer from being dialled over and over, and the addresses
// a dial uses.
#include <algorithm>

#include "core/identity.h"
#include "core/log.h"
#include "net/net.h"

namespace marrowvane_net {

namespace {

// The book's entry for this dial, while it is still the one in flight: a dial that gave way
// leaves the entry to the dial that took its place.
auto entry_of(DialsInFlight& dialing, const std::string& id, uint64_t number) {
  auto it = dialing.by_id.find(id);
  return it != dialing.by_id.end() && it->second.number == number ? it : dialing.by_id.end();
}

}  // namespace

Dialing::~Dialing() {
  if (!net_ || number_ == 0) return;
  auto dialing = net_->dials().dialing_.lock();
  if (auto it = entry_of(*dialing, id_, number_); it != dialing->by_id.end()) dialing->by_id.erase(it);
}

void Dialing::answered() const {
  if (!net_ || number_ == 0) return;
  auto dialing = net_->dials().dialing_.lock();
  if (auto it = entry_of(*dialing, id_, number_); it != dialing->by_id.end()) it->second.answered = true;
}

std::optional<Dialing> DialBook::book_dial(const std::string& id,
                                           const std::vector<marrowvane_transport::SocketAddr>& direct,
                                           std::shared_ptr<Net> net) {
  std::optional<async::Flag> overtaken;
  std::optional<Dialing> guard;
  {
    auto dialing = dialing_.lock();
    if (auto it = dialing->by_id.find(id); it != dialing->by_id.end()) {
      const DialInFlight& flying = it->second;
      const bool moved = std::any_of(direct.begin(), direct.end(), [&](const auto& a) {
        return std::find(flying.direct.begin(), flying.direct.end(), a) == flying.direct.end();
      });
      if (flying.answered || !moved) return std::nullopt;
      overtaken = flying.gave_way;
    }
    DialInFlight entry{++dialing->last_number, direct, false, async::Flag()};
    guard.emplace(id, std::move(net), entry.number, entry.gave_way);
    dialing->by_id[id] = std::move(entry);
  }
  if (overtaken) {
    log::debug(kTarget, "{} was heard at a new address; its dial in flight gives way to one there",
               identity::short_(id));
    overtaken->raise();
  }
  return guard;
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
