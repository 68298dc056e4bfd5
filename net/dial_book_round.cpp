// The dial book's rounds: which paired computers to dial now, and with which addresses.
#include <algorithm>

#include "core/cable/tethers.h"
#include "core/identity.h"
#include "core/log.h"
#include "net/net.h"

namespace marrowvane_net {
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

// from_request marks ids taken from pending trust requests. These skip the we_dial and lost-trust
// checks.
struct Candidate {
  std::string id;
  bool from_request = false;
};

}  // namespace

// One round, with the access to the dial book's fields it needs.
struct DialRound {
  // Pending requests are listed first, so a paired id that also has a request keeps from_request
  // set. Each candidate then goes through the cable check, the direct-path upgrade or the plain
  // dial, then back-off, and is started only once the book has booked it.
  static void run(const NetConfig& config, const std::shared_ptr<Net>& net, const DialStarter& start) {
    Net& net_ = *net;
    DialBook& n = net->dials();
    clock::Instant now = clock::now();
    std::vector<Candidate> candidates;
    {
      for (const auto& id : net_.trust().pending_requests()) candidates.push_back({id, true});
    }
    {
      auto paired = config.paired->read();
      for (const auto& entry : *paired) {
        const auto& id = entry.first;
        if (std::none_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.id == id; }))
          candidates.push_back({id, false});
      }
    }
    // The exchange clears the flag, so a single round uses it. Unconnected paired ids are marked
    // to dial soon, which lets the higher id dial too.
    if (n.everyone_soon_.exchange(false))
      for (const auto& c : candidates)
        if (!c.from_request && !net_.peers().is_connected(c.id)) (*n.dial_soon_.lock())[c.id] = now;
    for (const auto& c : candidates) {
      if (c.id == net_.id()) continue;
      if (config.blocked->read()->contains(c.id)) continue;
      auto key = identity::decode_id(c.id);
      std::optional<std::string> cable;
      bool connected = net_.peers().is_connected(c.id);
      // Of two computers, only the one whose id sorts lower dials unprompted, so they do not dial
      // each other at once.
      bool we_dial = net_.id() < c.id;
      if (key && config.cables) cable = config.cables->addr_of(*key);
      // A path the cable-first choice ranks above the connection's own: the cable transport,
      // else a recent address of the peer that a phone's tether reaches.
      std::optional<std::string> better = cable;
      // Only looked for when the result is used: a connection this side dialled.
      if (!better && connected && we_dial)
        for (const auto& a : n.recent_addresses(c.id, now))
          if (cable::Tethers::carries_now(std::nullopt, a)) {
            better = a.to_string();
            break;
          }
      // A link not on the better path is cut so that a later round, now unconnected, dials it.
      // cable_redials_ keeps the time and path of the last cut. A cut is skipped if that path was
      // already tried or the cut was less than kRedialGap ago. A link already on the cable drops
      // the record, so a later fallback can be cut again.
      if (better && connected && we_dial) {
        std::optional<Link> link;
        if (auto standing = net_.peers().standing(c.id)) link = standing->link;
        if (link) {
          bool cut = false;
          {
            auto redials = n.cable_redials_.lock();
            auto it = redials->find(c.id);
            if (link->cable) {
              if (it != redials->end()) redials->erase(it);
            } else {
              bool recent = it != redials->end() &&
                            (it->second.second == *better ||
                             (now > it->second.first ? now - it->second.first : clock::Duration{}) < DialBook::kRedialGap);
              if (!recent) {
                (*redials)[c.id] = {now, *better};
                cut = true;
              }
            }
          }
          if (cut) {
            log::info(kTarget, "a cable is up to {}; dialling it again over the cable", identity::short_(c.id));
            net_.peers().disconnect(c.id);
            continue;
          }
        }
      }
      std::vector<SocketAddr> upgrade;
      // A connected peer is dialled only for a direct path. The session must be at least
      // kLanUpgradeAge old and not direct, and this side must dial or the peer must have asked for
      // a direct redial. There must also be a recent address, and no upgrade tried within
      // kRedialGap.
      if (connected) {
        clock::Instant since{};
        Link link;
        bool direct_redial = false;
        {
          auto standing = net_.peers().standing(c.id);
          if (!standing) continue;
          since = standing->since;
          direct_redial = standing->direct_redial;
          if (standing->link) link = *standing->link;
        }
        if (now < since || now - since < DialBook::kLanUpgradeAge) continue;
        if (link.direct == true) continue;
        if (!we_dial && !direct_redial) continue;
        upgrade = n.recent_addresses(c.id, now);
        if (upgrade.empty()) continue;
        {
          auto upgrades = n.lan_upgrades_.lock();
          auto it = upgrades->find(c.id);
          // The try is stamped before the trust and back-off checks, so a skipped one still waits
          // out the gap.
          if (it != upgrades->end() && (it->second > now || now - it->second < DialBook::kRedialGap)) continue;
          (*upgrades)[c.id] = now;
        }
        if (!c.from_request && net_.trust().lost_trust_of(c.id)) continue;
      } else if (!c.from_request) {
        // An unconnected paired computer is dialled by the higher id only when marked to dial
        // soon.
        if (!we_dial && !n.dials_soon(c.id, now)) continue;
        if (net_.trust().lost_trust_of(c.id)) continue;
      }
      {
        auto backoff = n.backoff_.lock();
        if (auto it = backoff->find(c.id); it != backoff->end() && now < it->second.next) continue;
      }
      if (!key) continue;
      PeerAddr target;
      target.key = *key;
      bool through_home = false;
      // A connected peer gets only the upgrade addresses: no relay and no cable.
      if (connected) {
        for (const auto& a : upgrade) target.direct.push_back(to_transport(a));
      } else {
        for (const auto& a : n.recent_addresses(c.id, now)) target.direct.push_back(to_transport(a));
        {
          auto paired = config.paired->read();
          if (auto it = paired->find(c.id); it != paired->end() && it->second.relay && is_relay_url(*it->second.relay))
            target.relay = *it->second.relay;
        }
        // A computer learns its peer's relay only from a session; until then the peer is looked
        // for at this computer's own relay, where computers that name the same relay meet.
        if (!target.relay)
          if (auto home = net_.relay(); home && is_relay_url(*home)) {
            target.relay = std::move(home);
            through_home = true;
          }
        // The cable goes first among the extra paths.
        if (cable) target.extra.insert(target.extra.begin(), *cable);
      }
      std::string id = identity::to_hex(*key);
      auto guard = n.book_dial(id, target.direct, net);
      // No guard means the book turned this dial down, and the candidate is skipped.
      if (!guard) continue;
      // A target with no path at all keeps its dial-soon mark for a later round.
      if (!target.direct.empty() || target.relay || !target.extra.empty()) n.dial_soon_.lock()->erase(c.id);
      std::string relay_part;
      if (target.relay)
        relay_part = fmt::format(", {} {}", through_home ? "this computer's relay" : "its relay", *target.relay);
      log::debug(kTarget, "dialling {}{}: {} direct address(es){}{}", identity::short_(id),
                 connected ? " for a direct path" : "", target.direct.size(), relay_part,
                 target.extra.empty() ? "" : ", the cable");
      start(std::move(*guard), id, std::move(target));
    }
  }
};

// Runs a single round at once, on the caller's thread.
void dial_round(const NetConfig& config, const std::shared_ptr<Net>& net, const DialStarter& start) {
  DialRound::run(config, net, start);
}

}  // namespace marrowvane_net
