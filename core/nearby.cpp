/*
 * Makes this computer's Bluetooth LE beacon, writes it as compact JSON, and reads beacons heard
 * from other computers into discovery sightings. Addresses are kept only when private, link-local
 * or carrier-grade NAT with a port, sorted and capped at eight. deliver hands decoded sightings to
 * an Offer one at a time. Offering starts the radio once and sends it a new beacon only when the
 * beacon changed, and RecordingNearby records every radio call under a mutex for tests.
 */
#include "core/nearby.h"

#include <algorithm>
#include <tuple>

#include "core/device.h"
#include "core/identity.h"
#include "core/json/json.h"
#include "core/log.h"

namespace marrowvane_core::nearby {

namespace {

constexpr std::string_view kNetTarget = "marrowvane_core::net";

// The fields as read from the JSON, before the id and the addresses are checked.
struct Wire {
  uint16_t marrowvane = 0;
  std::string id;
  std::string name;
  std::vector<std::string> addrs;
};

// The IPv4 ranges are 10/8, 100.64/10, 169.254/16, 172.16/12 and 192.168/16; only the first bytes
// are looked at.
bool acceptable_v4(const std::array<uint8_t, 16>& b) {
  return b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The IPv6 ranges are unique local fc00::/7 and link-local fe80::/10.
bool acceptable_v6(const std::array<uint8_t, 16>& b) {
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

// A tie of references with the family first, so every IPv4 address sorts before any IPv6 one.
auto order_key(const net::SocketAddr& a) {
  return std::tie(a.ip.family, a.ip.bytes, a.port, a.scope_id);
}

// Sorting first puts equal addresses side by side, which unique needs.
void sort_unique(std::vector<net::SocketAddr>& addrs) {
  std::stable_sort(addrs.begin(), addrs.end(), addr_less);
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
}

}  // namespace

bool acceptable(const net::SocketAddr& a) {
  // A zero port refuses the address before its range is looked at.
  if (a.port == 0) return false;
  return a.ip.family == net::IpAddr::Family::V4 ? acceptable_v4(a.ip.bytes) : acceptable_v6(a.ip.bytes);
}

bool addr_less(const net::SocketAddr& a, const net::SocketAddr& b) {
  // Family V4 sorts before V6 as declared.
  return order_key(a) < order_key(b);
}

// Sorting happens before the cut, so the beacon keeps the eight smallest acceptable addresses.
Beacon beacon_of(std::string id, std::string_view name, const std::vector<net::SocketAddr>& addrs) {
  Beacon b;
  b.id = std::move(id);
  b.name = device::clip_name(name);
  for (const auto& a : addrs)
    if (acceptable(a)) b.addrs.push_back(a);
  sort_unique(b.addrs);
  if (b.addrs.size() > kMaxAddrs) b.addrs.resize(kMaxAddrs);
  return b;
}

// The fields are always written in the same order, and each address as its socket address text.
std::string encode(const Beacon& beacon) {
  json::Writer w(false, 128);
  w.begin_object();
  w.field("marrowvane", discovery::kProtocol);
  w.key("id");
  w.string(beacon.id);
  w.key("name");
  w.string(beacon.name);
  w.key("addrs");
  w.begin_array();
  for (const auto& a : beacon.addrs) w.string(a.to_string());
  w.end_array();
  w.end_object();
  return w.take();
}

std::vector<discovery::Discovered> decode(std::string_view bytes) {
  // An oversized value is refused before any parsing.
  if (bytes.size() > kMaxValueBytes) return {};
  auto v = json::parse(bytes);
  if (!v) return {};
  Wire wire;
  auto s = json::RecordReader(*v, "struct Wire")
               .field("marrowvane", wire.marrowvane)
               .field("id", wire.id)
               .field("name", wire.name)
               .field("addrs", wire.addrs)
               .finish();
  // A missing or ill-typed field, or another protocol number, refuses the whole value.
  if (!s || wire.marrowvane != discovery::kProtocol) return {};
  std::vector<net::SocketAddr> addrs;
  addrs.reserve(wire.addrs.size());
  for (const auto& text : wire.addrs) {
    auto a = net::SocketAddr::parse(text);
    // One address that cannot be parsed refuses the whole value, while an unacceptable one is only
    // skipped below.
    if (!a) return {};
    addrs.push_back(*a);
  }
  if (!identity::decode_id(wire.id)) return {};
  const std::string name = device::clip_name(wire.name);
  std::vector<net::SocketAddr> kept;
  // The first eight acceptable addresses in the order sent are kept, and only then sorted.
  for (const auto& a : addrs) {
    if (!acceptable(a)) continue;
    kept.push_back(a);
    if (kept.size() == kMaxAddrs) break;
  }
  sort_unique(kept);
  std::vector<discovery::Discovered> out;
  out.reserve(kept.size());
  // Each kept address becomes one sighting with the same id and clipped name.
  for (const auto& a : kept) out.push_back({wire.id, name, a, discovery::kProtocol, {}});
  return out;
}

// A missing offer counts as a refusal, and the first refusal drops the sightings still to come.
void deliver(std::string_view value, const Offer& offer) {
  auto sightings = decode(value);
  if (sightings.empty()) {
    log::debug(kNetTarget, "a beacon was read but said nothing worth dialling");
    return;
  }
  for (auto& d : sightings) {
    if (!offer || !offer(std::move(d))) {
      log::debug(kNetTarget, "a sighting was dropped: the dial loop is behind");
      return;
    }
  }
}

// The radio is started before anything is logged, and a failure gives no Offering. The addresses
// are joined with ", " for the log line.
std::optional<Offering> Offering::start(std::shared_ptr<Nearby> radio, Beacon beacon, Offer offer) {
  if (auto s = radio->start(beacon, std::move(offer)); !s) {
    log::warn(kNetTarget, "Bluetooth discovery could not start: {:#}", s.error());
    return std::nullopt;
  }
  std::string at;
  for (const auto& a : beacon.addrs) {
    if (!at.empty()) at += ", ";
    at += a.to_string();
  }
  log::info(kNetTarget, "offering {} over Bluetooth at {}", identity::short_(beacon.id), at);
  return Offering(std::move(radio), std::move(beacon));
}

// A closed event stream is checked first, so the radio stops even when the beacon changed.
// Equality compares the id, the name and the addresses.
bool Offering::tick(Beacon fresh, bool events_closed) {
  if (events_closed) {
    radio_->stop();
    return false;
  }
  if (fresh == beacon_) return true;
  beacon_ = std::move(fresh);
  radio_->update(beacon_);
  return true;
}

// Every call is recorded, the support query included.
Support RecordingNearby::support() {
  std::lock_guard g(lock_);
  calls_.push_back({Call::Kind::Support, {}});
  return supported_ ? Support::ready() : Support::unavailable("This computer has no Bluetooth Low Energy radio.");
}

Status RecordingNearby::start(const Beacon& beacon, Offer offer) {
  std::lock_guard g(lock_);
  calls_.push_back({Call::Kind::Start, beacon});
  // A failing start keeps no offer, so a later hear does nothing.
  if (start_fails_) return fail("the Bluetooth managers could not be made");
  offer_ = std::move(offer);
  return {};
}

void RecordingNearby::update(const Beacon& beacon) {
  std::lock_guard g(lock_);
  calls_.push_back({Call::Kind::Update, beacon});
}

void RecordingNearby::stop() {
  std::lock_guard g(lock_);
  calls_.push_back({Call::Kind::Stop, {}});
  // Clearing the offer makes every hear after a stop do nothing.
  offer_ = nullptr;
}

// The offer is copied under the lock and called after it is released. The std::mutex is not
// recursive, so a callback that calls back into the recorder cannot deadlock.
void RecordingNearby::hear(std::string_view value) {
  Offer offer;
  {
    std::lock_guard g(lock_);
    offer = offer_;
  }
  if (offer) deliver(value, offer);
}

// A copy is returned under the lock, so callers never see the list while another thread changes
// it.
std::vector<RecordingNearby::Call> RecordingNearby::calls() const {
  std::lock_guard g(lock_);
  return calls_;
}

}  // namespace marrowvane_core::nearby
