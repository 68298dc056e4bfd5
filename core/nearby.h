// What a computer offers nearby computers over Bluetooth LE: the beacon, its wire form, the
// reading of a beacon heard from another computer, and the interface the platform's radio
// code implements.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery.h"
#include "core/error.h"
#include "core/net.h"

namespace marrowvane_core::nearby {

// A longer value is not read.
inline constexpr size_t kMaxValueBytes = 512;
// A beacon holds, and a value yields, at most this many addresses.
inline constexpr size_t kMaxAddrs = 8;

struct Beacon {
  std::string id;
  std::string name;
  // Acceptable direct addresses, in address order, without repeats, at most eight.
  std::vector<net::SocketAddr> addrs;
  bool operator==(const Beacon&) const = default;
};

// A private, link-local or carrier-grade NAT address with a port; never public, loopback,
// unspecified, multicast or IPv4-mapped.
bool acceptable(const net::SocketAddr& a);
// IPv4 before IPv6; then by address bytes, port and scope id.
bool addr_less(const net::SocketAddr& a, const net::SocketAddr& b);

// The beacon of this computer from its id, its own name and the endpoint's addresses in their
// stored order: the name clipped, the addresses kept when acceptable, sorted, without repeats,
// the first eight.
Beacon beacon_of(std::string id, std::string_view name, const std::vector<net::SocketAddr>& addrs);

// Compact JSON: "marrowvane" 4, "id", "name", "addrs" as socket address texts.
std::string encode(const Beacon& beacon);
// The sightings a beacon value names: empty when the value is refused or names no acceptable
// address; at most eight, sorted by address without repeats.
std::vector<discovery::Discovered> decode(std::string_view bytes);

// Hands a sighting on without waiting; false when the receiver is full or gone.
using Offer = std::function<bool(discovery::Discovered)>;

// Passes on what a beacon value read from another computer says, as the radio code must: each
// sighting offered in turn, the rest dropped once one is refused.
void deliver(std::string_view value, const Offer& offer);

// What the Bluetooth radio allows.
struct Support {
  enum class Kind : uint8_t { Ready, Off, Permission, Unavailable };
  Kind kind = Kind::Off;
  // Permission: always "Bluetooth".
  std::string title;
  // Off: "Switched off in settings."; Permission and Unavailable: the reason.
  std::string text;
  bool operator==(const Support&) const = default;

  static Support ready() { return {Kind::Ready, {}, {}}; }
  static Support off() { return {Kind::Off, {}, "Switched off in settings."}; }
  static Support permission(std::string text) { return {Kind::Permission, "Bluetooth", std::move(text)}; }
  static Support unavailable(std::string text) { return {Kind::Unavailable, {}, std::move(text)}; }
};

// The Bluetooth LE advertiser and scanner the platform provides.
class Nearby {
 public:
  virtual ~Nearby() = default;
  // What the radio allows, as it was last seen; Off before the first start and after a stop.
  virtual Support support() = 0;
  // Starts advertising the beacon and passing on sightings of other computers' beacons;
  // fails with "the Bluetooth managers could not be made".
  virtual Status start(const Beacon& beacon, Offer offer) = 0;
  virtual void update(const Beacon& beacon) = 0;
  virtual void stop() = 0;
};

// This computer's beacon on the air: started once, then looked at every 5 seconds by the task
// that owns it, and told to the radio only when it changed.
class Offering {
 public:
  static constexpr std::chrono::seconds kEvery{5};

  // Starts the radio with the beacon and logs where it is offered; none (after a warning)
  // when the radio will not start.
  static std::optional<Offering> start(std::shared_ptr<Nearby> radio, Beacon beacon, Offer offer);
  // One look: when the runtime takes no more events, stops the radio and gives false;
  // otherwise updates the radio if the fresh beacon differs from the one on the air.
  bool tick(Beacon fresh, bool events_closed);
  const Beacon& beacon() const { return beacon_; }

 private:
  Offering(std::shared_ptr<Nearby> radio, Beacon beacon) : radio_(std::move(radio)), beacon_(std::move(beacon)) {}
  std::shared_ptr<Nearby> radio_;
  Beacon beacon_;
};

// Records every call, for tests of what drives the radio; `hear` plays a value read from
// another computer.
class RecordingNearby final : public Nearby {
 public:
  struct Call {
    enum class Kind : uint8_t { Support, Start, Update, Stop };
    Kind kind;
    Beacon beacon;
    bool operator==(const Call&) const = default;
  };

  explicit RecordingNearby(bool supported = true, bool start_fails = false)
      : supported_(supported), start_fails_(start_fails) {}

  Support support() override;
  Status start(const Beacon& beacon, Offer offer) override;
  void update(const Beacon& beacon) override;
  void stop() override;

  // Reads a value as if another computer's beacon held it; nothing when not started.
  void hear(std::string_view value);
  std::vector<Call> calls() const;

 private:
  mutable std::mutex lock_;
  bool supported_;
  bool start_fails_;
  Offer offer_;
  std::vector<Call> calls_;
};

}  // namespace marrowvane_core::nearby
