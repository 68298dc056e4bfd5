// The dial book of `Net`: what decides when and where this computer dials its peers. Dial
// rounds and the dials in flight, the back-off of a failing computer, where computers were
// heard on the local network, version mismatches, the cable and local-network redials, and
// the relay throttling hold. Its locks are its own and none is held while another part of
// `Net` is called; where the settings' paired map is locked together with one of them, the
// paired map is taken first. The book is split over files named after their part:
// dial_book.cpp, dial_book_round.cpp, dial_book_sightings.cpp, dial_book_mismatches.cpp,
// dial_book_relay.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/channel.h"
#include "core/async/sync.h"
#include "core/clock.h"
#include "core/discovery.h"
#include "core/net.h"
#include "net/locked.h"
#include "net/net_config.h"

#include "net/namespace.h"

namespace marrowvane_net {

struct Backoff {
  clock::Instant next{};
  clock::Duration delay{};
};

struct RelayLimits {
  uint64_t seen = 0;
  std::optional<clock::Instant> until;
};

// Marks a dial in flight; dropping it lets the next round dial that computer again. A guard made
// by hand (not by a round) stands for no entry of the book and removes none.
class Dialing {
 public:
  Dialing(std::string id, std::shared_ptr<Net> net) : id_(std::move(id)), net_(std::move(net)) {}
  Dialing(std::string id, std::shared_ptr<Net> net, uint64_t number, async::Flag gave_way)
      : id_(std::move(id)), net_(std::move(net)), number_(number), gave_way_(std::move(gave_way)) {}
  Dialing(Dialing&&) noexcept = default;
  Dialing& operator=(Dialing&&) noexcept = delete;
  ~Dialing();
  const std::string& id() const { return id_; }
  // Raised when a round heard the computer at an address this dial does not try, while it had
  // not reached the computer yet, and started a dial there in its place.
  const async::Flag& gave_way() const { return gave_way_; }
  // The computer answered: a sighting elsewhere no longer takes this dial's place.
  void answered() const;

 private:
  std::string id_;
  std::shared_ptr<Net> net_;
  uint64_t number_ = 0;
  async::Flag gave_way_;
};

// A dial in flight as the book keeps it: the direct addresses it tries and whether the computer
// answered it yet.
struct DialInFlight {
  uint64_t number = 0;
  std::vector<marrowvane_transport::SocketAddr> direct;
  bool answered = false;
  async::Flag gave_way;
};

struct DialsInFlight {
  std::unordered_map<std::string, DialInFlight> by_id;
  uint64_t last_number = 0;
};

// Socket addresses in a fixed order: family, address bytes, port.
struct SocketAddrLess {
  bool operator()(const SocketAddr& a, const SocketAddr& b) const {
    return std::tie(a.ip.family, a.ip.bytes, a.port, a.scope_id) < std::tie(b.ip.family, b.ip.bytes, b.port, b.scope_id);
  }
};
using AddressTimes = std::map<SocketAddr, clock::Instant, SocketAddrLess>;

// A version mismatch as noted, with when.
struct NotedMismatch {
  Mismatch mismatch;
  clock::Instant at{};
};

// New local addresses counted for one computer.
struct AddressCount {
  uint32_t count = 0;
  clock::Instant since{};
};

class DialBook {
 public:
  static constexpr size_t kUnpairedMismatches = 32;
  static constexpr size_t kAddressesKept = 4;
  static constexpr size_t kUnpairedSighted = 32;
  static constexpr uint32_t kNewAddresses = 5;
  static constexpr auto kSightingStale = std::chrono::seconds(10);
  static constexpr auto kSightingTrim = std::chrono::milliseconds(4500);
  static constexpr auto kBackoffFirst = std::chrono::seconds(3);
  static constexpr auto kBackoffMost = std::chrono::seconds(300);
  static constexpr auto kLanUpgradeAge = std::chrono::seconds(8);
  static constexpr auto kRedialGap = std::chrono::seconds(60);
  static constexpr auto kRelayHold = std::chrono::seconds(60);
  static constexpr auto kDialSoonKept = std::chrono::seconds(30);

  explicit DialBook(Net& net) : net_(net) {}
  DialBook(const DialBook&) = delete;
  DialBook& operator=(const DialBook&) = delete;

  // ---- Dialling ----

  void wake() const;
  void retry(const std::string& id);
  // Where the computer was heard on the local network in the last 10 s, newest first.
  std::vector<SocketAddr> recent_addresses(const std::string& id, clock::Instant now) const;
  // The endpoint task's wake-up channel for dial rounds (replacing an earlier one).
  void set_waker(async::Sender<std::monostate> waker);
  // A failed dial or session: the back-off doubles from 3 s up to 300 s.
  void note_dial_failed(const std::string& id);
  void clear_backoff(const std::string& id);
  // This computer woke or its network changed: back-offs earned before say nothing about now,
  // and the sessions that lived through it may be dead on the other side. Every session is
  // asked to prove its link, and each of `ids` that is not connected but had a session since
  // the start is dialled again at once, whichever side dials. With `sessions_gone_before` (a sleep
  // longer than a session lives unheard) the peers have already given up the sessions numbered
  // below it, those that began before the sleep: they end here at once and are dialled again,
  // rather than waiting out a proof that cannot succeed. A session a peer made since then is new.
  void came_back(const std::vector<std::string>& ids, std::optional<uint64_t> sessions_gone_before = std::nullopt);
  // Dials the computer at the next rounds whichever of the two ids sorts lower, until a dial
  // with an address to try starts (or for kDialSoonKept): after a sleep, a network change or a
  // link that failed its proof, the other side may not know that it should dial.
  void dial_soon(const std::string& id);
  // The home relay connected: paths through it exist now, so the next round dials every paired
  // computer that is not connected, as `dial_soon` does.
  void relay_connected();
  std::optional<Backoff> backoff(const std::string& id) const;
  bool expects(const NetConfig& config, const std::string& id) const;

  // ---- Version mismatches ----

  void note_mismatch(const Shared<PairedMap>& paired, const std::string& id, Mismatch mismatch);
  bool clear_mismatch(const std::string& id);
  std::map<std::string, Mismatch> mismatched() const;

  // ---- Sightings ----

  // Notes where a computer was heard; false when the sighting is dropped (too many strangers, or
  // too many new addresses for one computer). A connected computer heard at a new address has
  // its session asked to prove its link.
  bool note_sighting(const Shared<PairedMap>& paired, const discovery::Discovered& d);
  bool heard_there(const std::string& id, const SocketAddr& addr) const;
  // The computers heard on the local network, in id order.
  std::vector<std::string> sighted() const;

  // ---- Relay throttling ----

  // Feeds the endpoint's count of relay throttle notices; true when a new hold began.
  bool note_relay_limits(uint64_t throttle_count);
  bool relay_holds(bool relayed) const;

 private:
  friend class Dialing;
  friend struct DialRound;

  // Whether the computer is to be dialled whichever id sorts lower; forgets a lapsed request.
  bool dials_soon(const std::string& id, clock::Instant now);
  // Books a dial of the computer at these direct addresses. None while a dial of it is in
  // flight, unless that dial has not reached it and misses one of these addresses: the computer
  // moved (a restart binds a new port), so that dial gives way to this one.
  std::optional<Dialing> book_dial(const std::string& id, const std::vector<marrowvane_transport::SocketAddr>& direct,
                                   std::shared_ptr<Net> net);

  Net& net_;
  Locked<DialsInFlight> dialing_;
  mutable Locked<std::unordered_map<std::string, Backoff>> backoff_;
  mutable Locked<std::optional<async::Sender<std::monostate>>> waker_;
  mutable Locked<std::unordered_map<std::string, AddressTimes>> sightings_;
  Locked<std::unordered_map<std::string, AddressCount>> new_addresses_;
  mutable Locked<std::unordered_map<std::string, NotedMismatch>> mismatches_;
  mutable Locked<RelayLimits> relay_limits_;
  Locked<std::unordered_map<std::string, std::pair<clock::Instant, std::string>>> cable_redials_;
  Locked<std::unordered_map<std::string, clock::Instant>> lan_upgrades_;
  // Computers to dial whichever id sorts lower, with when they were asked for.
  Locked<std::unordered_map<std::string, clock::Instant>> dial_soon_;
  // Set when the home relay connected, until the next round has asked for those dials.
  std::atomic<bool> everyone_soon_{false};
};

// Whether a relay text is a relay URL a dial can use.
bool is_relay_url(std::string_view text);

// One dial round: starts one dial per computer this one should reach now. `start` runs the dial
// task, detached, with the guard, the peer id and the dial target.
using DialStarter = std::function<void(Dialing guard, std::string id, marrowvane_transport::PeerAddr target)>;
void dial_round(const NetConfig& config, const std::shared_ptr<Net>& net, const DialStarter& start);

}  // namespace marrowvane_net
