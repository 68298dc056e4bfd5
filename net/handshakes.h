// Limits on connections still in their handshake: any computer on the internet can open one,
// and each costs work until it has shown who is at the other end.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/async/sync.h"
#include "core/net.h"
#include "transport/transport.h"

#include "net/namespace.h"

namespace marrowvane_net {

using marrowvane_transport::PublicKey;

// Where an arriving connection comes from, as the endpoint reports it: a direct address by its
// IP (IPv6 by its /64); a relay's URL by the key the relay stamped (`relayed`), or elsewhere
// without one; any other extra-transport address as the cable.
Origin origin_of(const marrowvane_transport::RemoteAddr& source, const std::optional<PublicKey>& relayed = std::nullopt);
// "192.0.2.1", "2001:db8::/64", "{short id} through a relay", "the cable" or "elsewhere".
std::string to_string(const Origin& origin);

class Handshakes;

// The signal that tells a connection beginning its handshake to give up its place.
class GiveWay {
 public:
  bool displaced() const;
  // Runs the callback once the connection is displaced (at once when it already is).
  void on_displaced(std::function<void()> callback);
  void displace();

 private:
  mutable std::mutex mutex_;
  bool displaced_ = false;
  std::function<void()> callback_;
};

// A connection in the queue of those beginning their handshake. Dropping it takes its entry
// out of the queue, unless a newer arrival displaced it already.
class Arriving {
 public:
  Arriving(Arriving&&) noexcept = default;
  Arriving& operator=(Arriving&&) noexcept = default;
  ~Arriving();

  const Origin& origin() const { return origin_; }
  uint64_t number() const { return number_; }
  // Completes when a newer arrival took this one's place.
  const std::shared_ptr<GiveWay>& displaced() const { return give_way_; }

 private:
  friend class Handshakes;
  Arriving(Origin origin, std::shared_ptr<Handshakes> owner, uint64_t number, std::shared_ptr<GiveWay> give_way)
      : origin_(std::move(origin)), owner_(std::move(owner)), number_(number), give_way_(std::move(give_way)) {}

  Origin origin_;
  std::shared_ptr<Handshakes> owner_;
  uint64_t number_ = 0;
  std::shared_ptr<GiveWay> give_way_;
};

// How a connection with a known key was let on with its handshake.
class Admission {
 public:
  enum class Kind { Expected, Admitted, TurnedAway };

  Admission(Admission&&) noexcept = default;
  Admission& operator=(Admission&&) noexcept = default;
  // Dropping an admitted stranger gives back its counts and its permit.
  ~Admission();

  Kind kind() const { return kind_; }
  bool turned_away() const { return kind_ == Kind::TurnedAway; }

 private:
  friend class Handshakes;
  Admission(Kind kind, std::shared_ptr<Handshakes> owner = {}, Origin origin = {}, PublicKey key = {},
            async::Permit permit = {})
      : kind_(kind), owner_(std::move(owner)), origin_(std::move(origin)), key_(key), permit_(std::move(permit)) {}

  Kind kind_;
  std::shared_ptr<Handshakes> owner_;
  Origin origin_;
  PublicKey key_{};
  async::Permit permit_;
};

class Handshakes : public std::enable_shared_from_this<Handshakes> {
 public:
  static constexpr size_t kPerOrigin = 8;
  static constexpr size_t kStrangers = 32;
  static constexpr size_t kPerKey = 2;

  static std::shared_ptr<Handshakes> new_();

  // Joins the queue; never refuses. Too many from one origin, or too many strangers, and the
  // oldest of them is told to give way.
  Arriving arrive(const Origin& origin, bool expected);
  // The key is known: an expected computer passes; a stranger only within the limits per key,
  // per origin and in all.
  Admission known(Arriving arriving, const PublicKey& key, bool expected);

  size_t beginning() const;
  size_t permits_left() const { return permits_.available(); }

 private:
  friend class Arriving;
  friend class Admission;
  struct Entry {
    Origin origin;
    uint64_t number = 0;
    std::shared_ptr<GiveWay> give_way;
    bool stranger = false;
  };
  struct KeyHash {
    size_t operator()(const PublicKey& k) const;
  };

  Handshakes() = default;
  void leave(uint64_t number);
  void give_back(const Origin& origin, const PublicKey& key);

  mutable std::mutex beginning_mutex_;
  std::deque<Entry> queue_;
  uint64_t next_ = 0;
  async::Semaphore permits_{kStrangers};
  std::mutex by_origin_mutex_;
  std::unordered_map<Origin, size_t, OriginHash> by_origin_;
  std::mutex by_key_mutex_;
  std::unordered_map<PublicKey, size_t, KeyHash> by_key_;
};

}  // namespace marrowvane_net
