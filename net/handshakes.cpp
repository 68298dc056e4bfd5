/*
 * Limits handshakes in two stages. arrive puts each new connection in a queue, evicting the oldest
 * entry from the same origin, or the oldest stranger, when that count is full. Once the key is
 * proved, known swaps the queue place for an Admission, counted per key, per origin and by a
 * semaphore permit. Arriving and Admission hand back what they hold in their destructors through
 * leave and give_back. The queue and each count map have their own mutex, and GiveWay callbacks
 * run only after the lock is let go.
 */
#include "net/handshakes.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/cable/cables.h"
#include "core/identity.h"
#include "core/relay_url.h"
#include "core/log.h"
#include "net/locked.h"

namespace marrowvane_net {

Origin origin_of(const marrowvane_transport::RemoteAddr& source, const std::optional<PublicKey>& relayed) {
  if (source.kind == marrowvane_transport::RemoteAddr::Kind::Extra) {
    // A relay URL maps to the relay-stamped key when there is one, and to elsewhere without it.
    if (marrowvane_core::read_relay_url(source.extra)) return relayed ? Origin::relay(*relayed) : Origin::elsewhere();
    if (auto number = marrowvane_core::cable::number_of(source.extra)) {
      // A cable number is packed big-endian into four bytes: 0x0A000001 becomes {10, 0, 0, 1}.
      std::vector<uint8_t> address{static_cast<uint8_t>(*number >> 24), static_cast<uint8_t>(*number >> 16),
                                   static_cast<uint8_t>(*number >> 8), static_cast<uint8_t>(*number)};
      return Origin::cable(marrowvane_core::cable::kCableTransportId, std::move(address));
    }
    // Any other extra address becomes a cable origin with transport 0 and its raw bytes.
    return Origin::cable(0, std::vector<uint8_t>(source.extra.begin(), source.extra.end()));
  }
  const auto& a = source.addr;
  // An IPv4 address takes only the first four bytes of the ip array.
  IpAddr ip = a.v6 ? IpAddr::v6(a.ip) : IpAddr::v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
  return Origin::of_ip(ip);
}

std::string to_string(const Origin& origin) {
  switch (origin.kind) {
    case Origin::Kind::Ip:
      if (origin.ip.family == IpAddr::Family::V4) return origin.ip.to_string();
      // IPv6 origins are printed with a /64 suffix.
      return fmt::format("{}/64", origin.ip.to_string());
    case Origin::Kind::Relay:
      return fmt::format("{} through a relay", identity::short_(identity::to_hex(origin.key)));
    case Origin::Kind::Cable:
      return "the cable";
    case Origin::Kind::Elsewhere:
      break;
  }
  return "elsewhere";
}

bool GiveWay::displaced() const {
  std::lock_guard l(mutex_);
  return displaced_;
}

// Before displacement the callback replaces any earlier one. After it, the callback runs at once
// on this thread, outside the lock, so it may call back into this GiveWay.
void GiveWay::on_displaced(std::function<void()> callback) {
  std::unique_lock l(mutex_);
  if (!displaced_) {
    callback_ = std::move(callback);
    return;
  }
  l.unlock();
  if (callback) callback();
}

// Only the first call takes the callback and later calls return early, so a callback runs at most
// once.
void GiveWay::displace() {
  std::function<void()> callback;
  {
    std::lock_guard l(mutex_);
    if (displaced_) return;
    displaced_ = true;
    callback = std::move(callback_);
  }
  if (callback) callback();
}

Arriving::~Arriving() {
  // A moved-from Arriving has an empty owner_ and does nothing here.
  if (owner_) owner_->leave(number_);
}

Admission::~Admission() {
  // Expected and TurnedAway admissions hold no counts, so only Admitted gives back.
  if (owner_ && kind_ == Kind::Admitted) owner_->give_back(origin_, key_);
}

// Builds the hash from the first sizeof(size_t) key bytes, big-endian, which is 8 bytes on a
// 64-bit build; the key must have at least that many.
size_t Handshakes::KeyHash::operator()(const PublicKey& k) const {
  size_t h = 0;
  for (size_t i = 0; i < sizeof(size_t); ++i) h = (h << 8) | k[i];
  return h;
}

// Uses new because the constructor is private and make_shared cannot reach it.
std::shared_ptr<Handshakes> Handshakes::new_() { return std::shared_ptr<Handshakes>(new Handshakes()); }

Arriving Handshakes::arrive(const Origin& origin, bool expected) {
  std::vector<std::shared_ptr<GiveWay>> displaced;
  Arriving out(origin, shared_from_this(), 0, std::make_shared<GiveWay>());
  {
    std::lock_guard l(beginning_mutex_);
    // At most one entry is evicted per limit and call. Entries are pushed at the back, so the
    // first match is the oldest: a ninth connection from one origin evicts the first.
    size_t same = std::count_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.origin == origin; });
    if (same >= kPerOrigin) {
      log::warn(kTarget, "{} connections from {} are already in the handshake; the newest takes the place of the oldest",
                kPerOrigin, to_string(origin));
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.origin == origin; });
      displaced.push_back(std::move(it->give_way));
      queue_.erase(it);
    }
    // Expected arrivals are neither counted as strangers nor held to the strangers' limit.
    if (!expected) {
      size_t strangers = std::count_if(queue_.begin(), queue_.end(), [](const Entry& e) { return e.stranger; });
      if (strangers >= kStrangers) {
        auto it = std::find_if(queue_.begin(), queue_.end(), [](const Entry& e) { return e.stranger; });
        log::warn(kTarget,
                  "{} connections are already beginning the handshake; the newest takes the place of the oldest, "
                  "from {}",
                  kStrangers, to_string(it->origin));
        displaced.push_back(std::move(it->give_way));
        queue_.erase(it);
      }
    }
    out.number_ = next_++;
    queue_.push_back(Entry{origin, out.number_, out.give_way_, !expected});
  }
  // Told after the lock is let go: the callbacks wake other tasks.
  for (auto& g : displaced) g->displace();
  return out;
}

// An entry already displaced has left the queue, and the lookup then finds nothing.
void Handshakes::leave(uint64_t number) {
  std::lock_guard l(beginning_mutex_);
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.number == number; });
  if (it != queue_.end()) queue_.erase(it);
}

size_t Handshakes::beginning() const {
  std::lock_guard l(beginning_mutex_);
  return queue_.size();
}

Admission Handshakes::known(Arriving arriving, const PublicKey& key, bool expected) {
  Origin origin = arriving.origin();
  { Arriving gone = std::move(arriving); }
  // An expected computer passes with no counts and no permit.
  if (expected) return Admission(Admission::Kind::Expected);
  {
    std::lock_guard l(by_key_mutex_);
    size_t& n = by_key_[key];
    // A key already at kPerKey (2) is turned away, and its count is left as it was.
    if (n >= kPerKey) {
      log::warn(kTarget, "{} connections from {} are already in the handshake; turning the next one away", kPerKey,
                identity::short_(identity::to_hex(key)));
      return Admission(Admission::Kind::TurnedAway);
    }
    ++n;
  }
  bool origin_full = false;
  {
    std::lock_guard l(by_origin_mutex_);
    size_t& n = by_origin_[origin];
    if (n >= kPerOrigin) origin_full = true;
    else ++n;
  }
  // Only the key count was raised, so it is undone by hand: give_back would also lower the origin
  // count that was not raised.
  if (origin_full) {
    {
      std::lock_guard l(by_key_mutex_);
      auto it = by_key_.find(key);
      // The post-decrement erases an entry whose count was 1 or less, so the map keeps only
      // positive counts.
      if (it != by_key_.end() && it->second-- <= 1) by_key_.erase(it);
    }
    log::warn(kTarget, "{} strangers from {} are already in the handshake; turning the next one away", kPerOrigin,
              to_string(origin));
    return Admission(Admission::Kind::TurnedAway);
  }
  auto permit = permits_.try_acquire();
  // When all kStrangers permits are out, give_back undoes both counts taken above.
  if (!permit) {
    give_back(origin, key);
    log::warn(kTarget, "{} strangers are already in the handshake; turning the next one away", kStrangers);
    return Admission(Admission::Kind::TurnedAway);
  }
  return Admission(Admission::Kind::Admitted, shared_from_this(), origin, key, std::move(*permit));
}

void Handshakes::give_back(const Origin& origin, const PublicKey& key) {
  {
    std::lock_guard l(by_origin_mutex_);
    auto it = by_origin_.find(origin);
    if (it != by_origin_.end() && it->second-- <= 1) by_origin_.erase(it);
  }
  {
    std::lock_guard l(by_key_mutex_);
    auto it = by_key_.find(key);
    if (it != by_key_.end() && it->second-- <= 1) by_key_.erase(it);
  }
}

}  // namespace marrowvane_net
