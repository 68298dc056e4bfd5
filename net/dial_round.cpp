// Dial rounds: which paired computers to dial now, with which addresses, and the back-off
// that keeps a failing computer from being dialled over and over.
#include <algorithm>

#include "core/identity.h"
#include "core/log.h"
#include "net/net.h"

namespace marrowvane_core::net {
namespace {

using marrowvane_transport::PeerAddr;

// Carries the address family as the v6 flag, alongside the raw bytes, port and scope id.
marrowvane_transport::SocketAddr to_transport(const SocketAddr& a) {
  marrowvane_transport::SocketAddr out;
  out.v6 = a.ip.family == IpAddr::Family::V6;
  out.ip = a.ip.bytes;
  out.port = a.port;
  out.scope_id = a.scope_id;
  return out;
}

// from_request marks pending ids. These are dialled even from the higher id, and even when trust
// was lost.
struct Candidate {
  std::string id;
  bool from_request = false;
};

}  // namespace

// Frees the in-flight mark taken when the dial was started, so a later round can dial the id
// again. A Dialing without a net removes nothing.
Dialing::~Dialing() {
  if (net_) net_->dialing_.lock()->erase(id_);
}

// try_send never blocks: a wake that cannot be queued is dropped, and nothing happens before a
// waker is set.
void Net::wake() const {
  auto waker = waker_.lock();
  if (*waker) (*waker)->try_send(std::monostate{});
}

void Net::set_waker(async::Sender<std::monostate> waker) { *waker_.lock() = std::move(waker); }

// Clears both holds before waking, so the round that follows can dial the id at once.
void Net::retry(const std::string& id) {
  clear_backoff(id);
  clear_trust_lost(id);
  wake();
}

void Net::clear_backoff(const std::string& id) { backoff_.lock()->erase(id); }

std::optional<Backoff> Net::backoff(const std::string& id) const {
  auto b = backoff_.lock();
  if (auto it = b->find(id); it != b->end()) return it->second;
  return std::nullopt;
}

// Each failure doubles the previous delay: kBackoffFirst, then twice and four times that, up to
// kBackoffMost. Only clear_backoff starts it over.
void Net::note_dial_failed(const std::string& id) {
  clock::Instant now = clock::now();
  auto b = backoff_.lock();
  auto it = b->find(id);
  clock::Duration delay = kBackoffFirst;
  if (it != b->end()) delay = std::min<clock::Duration>(it->second.delay * 2, kBackoffMost);
  (*b)[id] = Backoff{now + delay, delay};
}

// Keeps sightings newer than kSightingStale, or stamped after now, newest first. An id never
// sighted gives an empty list.
std::vector<SocketAddr> Net::recent_addresses(const std::string& id, clock::Instant now) const {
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

// Blocked wins over paired, pending and the account.
bool Net::expects(const NetConfig& config, const std::string& id) const {
  if (config.blocked->read()->contains(id)) return false;
  if (config.paired->read()->contains(id)) return true;
  if (is_pending(id)) return true;
  return is_on_account(id);
}

// One round, with the access to `Net`'s fields it needs.
struct DialRound {
  // Pending ids come first, and paired ids are added unless already listed. Each then passes the
  // cable check, the direct-path upgrade or the plain dial, then back-off and the in-flight set
  // before it is started.
  static void run(const NetConfig& config, const std::shared_ptr<Net>& net, const DialStarter& start) {
    Net& n = *net;
    clock::Instant now = clock::now();
    std::vector<Candidate> candidates;
    {
      auto pending = n.pending_.lock();
      for (const auto& id : *pending) candidates.push_back({id, true});
    }
    {
      auto paired = config.paired->read();
      for (const auto& entry : *paired) {
        const auto& id = entry.first;
        if (std::none_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.id == id; }))
          candidates.push_back({id, false});
      }
    }
    for (const auto& c : candidates) {
      if (c.id == n.id_) continue;
      if (config.blocked->read()->contains(c.id)) continue;
      auto key = identity::decode_id(c.id);
      std::optional<std::string> cable;
      bool connected = n.is_connected(c.id);
      // Only the lower id dials on its own, so the two computers do not dial each other at once.
      bool we_dial = n.id_ < c.id;
      if (key && config.cables) cable = config.cables->addr_of(*key);
      // Cutting is left to the dialling side, which redials straight away over the cable.
      if (cable && connected && we_dial) {
        std::optional<Link> link;
        {
          auto peers = n.peers_.lock();
          if (auto it = peers->find(c.id); it != peers->end() && it->second.connection)
            link = link_of(*it->second.connection);
        }
        if (link) {
          bool cut = false;
          {
            auto redials = n.cable_redials_.lock();
            auto it = redials->find(c.id);
            if (link->cable) {
              if (it != redials->end()) redials->erase(it);
            } else {
              // A cut is skipped when the same cable address was already tried, or the last cut
              // was less than kRedialGap ago. A link already on the cable drops the record
              // instead.
              bool recent = it != redials->end() &&
                            (it->second.second == *cable ||
                             (now > it->second.first ? now - it->second.first : clock::Duration{}) < Net::kRedialGap);
              if (!recent) {
                (*redials)[c.id] = {now, *cable};
                cut = true;
              }
            }
          }
          if (cut) {
            log::info(kTarget, "a cable is up to {}; dialling it again over the cable", identity::short_(c.id));
            n.disconnect(c.id);
            continue;
          }
        }
      }
      std::vector<SocketAddr> upgrade;
      // A connected peer is redialled only for a direct path. The session must be kLanUpgradeAge
      // old and not direct, and this side must dial or the peer must have asked for it. There must
      // also be recent addresses and no try within kRedialGap.
      if (connected) {
        clock::Instant since{};
        Link link;
        bool direct_redial = false;
        {
          auto peers = n.peers_.lock();
          auto it = peers->find(c.id);
          if (it == peers->end()) continue;
          since = it->second.since;
          direct_redial = it->second.direct_redial;
          if (it->second.connection) link = link_of(*it->second.connection);
        }
        if (now < since || now - since < Net::kLanUpgradeAge) continue;
        if (link.direct == true) continue;
        if (!we_dial && !direct_redial) continue;
        upgrade = n.recent_addresses(c.id, now);
        if (upgrade.empty()) continue;
        {
          auto upgrades = n.lan_upgrades_.lock();
          auto it = upgrades->find(c.id);
          // The time is stored before the trust and back-off checks, so a skipped try also waits
          // the gap.
          if (it != upgrades->end() && (it->second > now || now - it->second < Net::kRedialGap)) continue;
          (*upgrades)[c.id] = now;
        }
        if (!c.from_request && n.trust_lost_.lock()->contains(c.id)) continue;
      } else if (!c.from_request) {
        // Unconnected paired peers are left to the lower id.
        if (!we_dial) continue;
        if (n.trust_lost_.lock()->contains(c.id)) continue;
      }
      {
        auto backoff = n.backoff_.lock();
        if (auto it = backoff->find(c.id); it != backoff->end() && now < it->second.next) continue;
      }
      if (!key) continue;
      PeerAddr target;
      target.key = *key;
      // An upgrade dial offers only the sighted addresses.
      if (connected) {
        for (const auto& a : upgrade) target.direct.push_back(to_transport(a));
      } else {
        for (const auto& a : n.recent_addresses(c.id, now)) target.direct.push_back(to_transport(a));
        {
          auto paired = config.paired->read();
          // The paired relay joins the extra paths; the cable, inserted next, goes in front of it.
          if (auto it = paired->find(c.id); it != paired->end() && it->second.relay && is_relay_url(*it->second.relay))
            target.extra.push_back(*it->second.relay);
        }
        if (cable) target.extra.insert(target.extra.begin(), *cable);
      }
      std::string id = identity::to_hex(*key);
      // An id already in flight is not dialled twice; the Dialing passed to start holds the slot.
      if (!n.dialing_.lock()->insert(id).second) continue;
      start(Dialing(id, net), id, std::move(target));
    }
  }
};

void dial_round(const NetConfig& config, const std::shared_ptr<Net>& net, const DialStarter& start) {
  DialRound::run(config, net, start);
}

}  // namespace marrowvane_core::net
