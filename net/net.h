// The one object through which the program sees the peer network: the computers connected
// now with the channels that feed them, and every piece of peer state more than one task needs
// (pairing requests, questions, introductions, forgetting records, account devices, sightings,
// dial bookkeeping, relay throttling). Each collection sits behind a lock of its own; no
// operation waits on the network or on a full channel, and none holds two of its own locks at
// once. Where the settings' paired map is locked together with a lock of `Net`, the paired map
// is taken first.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/channel.h"
#include "core/async/sync.h"
#include "core/clock.h"
#include "core/config/records.h"
#include "core/device.h"
#include "core/discovery.h"
#include "core/history.h"
#include "core/identity.h"
#include "core/net.h"
#include "core/protocol/message.h"
#include "core/rows.h"
#include "net/events.h"
#include "net/locked.h"
#include "net/opener.h"
#include "transport/transport.h"

namespace marrowvane_core::nearby {
class Nearby;
}  // namespace marrowvane_core::nearby

namespace marrowvane_transport {
class ExtraTransport;
}  // namespace marrowvane_transport

namespace marrowvane_core::net {

using marrowvane_transport::Connection;
using marrowvane_transport::PublicKey;
using protocol::Forgotten;
using protocol::RosterEntry;
using rows::Link;
using PairedMap = std::map<std::string, config::Paired>;
using BlockedSet = std::set<std::string>;

// The cable transport as the network layer sees it: the cable address of a computer when a
// cable link to it is up.
class CableLinks {
 public:
  virtual ~CableLinks() = default;
  virtual std::optional<std::string> addr_of(const PublicKey& key) const = 0;
  // Moves when a cable link comes up to a peer or closes; `gone` once the transport has ended.
  struct Changes {
    uint64_t count = 0;
    bool gone = false;
    bool operator==(const Changes&) const = default;
  };
  virtual async::Watch<Changes> changes() const { return async::Watch<Changes>(Changes{0, true}); }
  // The packets of the cable links, carried next to UDP by the endpoint.
  virtual std::shared_ptr<marrowvane_transport::ExtraTransport> transport() const { return nullptr; }
};

// The settings and shared handles that the endpoint task, the dial rounds and the handshake
// read. Made once per run and never changed; the shared handles are the settings' own.
struct NetConfig {
  identity::Identity secret_key;
  SharedPtr<device::DeviceInfo> device = std::make_shared<Shared<device::DeviceInfo>>();
  SharedPtr<PairedMap> paired = std::make_shared<Shared<PairedMap>>();
  SharedPtr<BlockedSet> blocked = std::make_shared<Shared<BlockedSet>>();
  std::optional<std::string> legacy_id;
  std::optional<std::string> relay;
  std::shared_ptr<std::atomic<bool>> internet_sharing = std::make_shared<std::atomic<bool>>(false);
  SharedPtr<std::set<uint16_t>> open_ports = std::make_shared<Shared<std::set<uint16_t>>>();
  std::shared_ptr<nearby::Nearby> nearby;
  std::shared_ptr<CableLinks> cables;
};

class PointerLane;

// One registered session.
struct PeerHandle {
  async::Sender<protocol::Message> messages;
  async::Sender<Blob> bulk;
  async::Sender<VideoFrame> video;
  std::shared_ptr<Connection> connection;
  // Set to true to ask the session task to end.
  async::Watch<bool> stop;
  clock::Instant since{};
  uint64_t session = 0;
  // Dialled by the computer whose id sorts lower.
  bool preferred = false;
  bool direct_redial = false;
  // Where pointer messages may leave without waiting for the session; none sends them all
  // through `messages`.
  std::shared_ptr<PointerLane> pointers;
};

// Whether a connection is near (local network or cable) or far.
enum class Ground : uint8_t { Near, Far };

// The user's answer to a question.
enum class Answer : uint8_t { Allow, NotNow, Block };
// How a handshake let a peer in.
enum class LetIn : uint8_t { Paired, Requested, Allowed };
std::string_view name(LetIn how);

// The reach of one forgetting when it is recorded.
enum class ForgetScope : uint8_t { Here, Group, Heard };

// A computer vouched for by a trusted one, waiting for the user.
struct Introduction {
  std::string by;
  RosterEntry entry;
  clock::Instant at{};
  bool withdrawn = false;
};

// The forgetting records, all behind one lock.
struct Forgetting {
  std::set<std::string> heard_only;
  std::map<std::string, uint64_t> forgotten;
  std::map<std::string, uint64_t> forgotten_here;
  std::map<std::string, ForgettingNote> forgotten_notes;
};

struct Backoff {
  clock::Instant next{};
  clock::Duration delay{};
};

struct RelayLimits {
  uint64_t seen = 0;
  std::optional<clock::Instant> until;
};

// A question waiting for the user's answer.
struct OpenQuestion {
  // true lets the computer in; dropping it ends the asking task.
  std::optional<async::ReplySender<bool>> answer;
  Ground ground = Ground::Far;
  uint64_t token = 0;
  clock::Instant deadline{};
};

class Net;

// Held by the asking task while it waits; dropping it withdraws the question, unless it was
// answered or replaced by a newer one.
class Question {
 public:
  Question(std::shared_ptr<Net> net, std::string id, uint64_t token)
      : net_(std::move(net)), id_(std::move(id)), token_(token) {}
  Question(Question&&) noexcept = default;
  Question& operator=(Question&&) noexcept = delete;
  ~Question() { drop(); }
  void drop();
  uint64_t token() const { return token_; }

 private:
  std::shared_ptr<Net> net_;
  std::string id_;
  uint64_t token_ = 0;
};

// Marks a dial in flight; dropping it lets the next round dial that computer again.
class Dialing {
 public:
  Dialing(std::string id, std::shared_ptr<Net> net) : id_(std::move(id)), net_(std::move(net)) {}
  Dialing(Dialing&&) noexcept = default;
  Dialing& operator=(Dialing&&) noexcept = delete;
  ~Dialing();
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  std::shared_ptr<Net> net_;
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

// The protocol version this build speaks.
inline constexpr uint16_t kProtocol = protocol::kProtocolVersion;

class Net : public std::enable_shared_from_this<Net> {
 public:
  static constexpr size_t kMessagesQueued = 8192;
  static constexpr size_t kBlobsQueued = 4;
  static constexpr size_t kFramesQueued = 2;
  static constexpr size_t kRosterBudget = 130'048;
  static constexpr size_t kLetInPerRoster = 64;
  static constexpr size_t kMaxPaired = 255;
  static constexpr size_t kAsksPerVoucher = 16;
  static constexpr size_t kAsksInAll = 64;
  static constexpr auto kIntroductionLapse = std::chrono::seconds(70);
  static constexpr auto kIntroductionWithdrawn = std::chrono::seconds(60);
  static constexpr auto kQuestionDeadline = std::chrono::seconds(60);
  static constexpr auto kAskWindow = std::chrono::seconds(600);
  static constexpr size_t kAsksPerWindow = 5;
  static constexpr size_t kForgottenCap = 256;
  static constexpr uint64_t kUndoneMargin = 600'000;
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

  // ---- The connected peers ----

  static std::shared_ptr<Net> new_(std::span<const uint8_t, 32> public_key, std::optional<std::string> legacy_id,
                                   async::Sender<NetEvent> events);
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  const std::string& id() const { return id_; }
  const std::optional<std::string>& legacy_id() const { return legacy_id_; }

  struct Registered {
    bool registered = false;
    uint64_t session = 0;
  };
  // Keeps one session per peer: a newer connection replaces an older one, unless the older was
  // dialled by the lower id and the newer was not (and is not a direct redial replacing a
  // relayed path).
  Registered register_(const std::string& id, async::Sender<protocol::Message> messages, async::Sender<Blob> bulk,
                       async::Sender<VideoFrame> video, std::shared_ptr<Connection> connection,
                       async::Watch<bool> stop, bool dialled, const Link& link, bool direct_redial,
                       std::shared_ptr<PointerLane> pointers = nullptr);
  // Removes the peer's entry only when it still belongs to that session.
  bool unregister(const std::string& id, uint64_t session);
  void disconnect(const std::string& id);
  bool is_connected(const std::string& id) const;
  // The connection of the peer's session, for link tests; none when it is not connected.
  std::shared_ptr<Connection> connection_of(const std::string& id) const;
  std::vector<std::string> connected_ids() const;
  // Installs the input route once; later senders are dropped.
  void route_input(async::Sender<NetEvent> route);
  // Sends an event to the runtime; dropped when it no longer listens.
  void emit(NetEvent event) const;

  // Whether the runtime no longer takes network events.
  bool events_closed() const { return events_.is_closed(); }
  async::Sender<NetEvent> event_sender() const { return events_; }

  // ---- Sending ----

  // Never waits: a peer whose queue is full has its session ended. The first pointer move of
  // a burst leaves from the caller's thread when nothing sent before it is still queued.
  bool send(const std::string& id, protocol::Message message);
  void broadcast(const protocol::Message& message);
  void deliver(const std::string& from, protocol::Message message);
  // The peer's video sender, or why there is none.
  std::variant<async::Sender<VideoFrame>, std::string> video_sender(const std::string& id) const;
  std::optional<async::Sender<Blob>> bulk_sender(const std::string& id) const;

  // While set, requests from peers to use this computer are turned down with the reason.
  void set_sharing_stopped(std::optional<std::string> reason);
  std::optional<std::string> sharing_stopped() const;

  // ---- Tunnels served here, the relay in use, the announcer's pace ----

  // Opens a tunnel through a connected peer; refused at once while sharing is stopped here, and
  // a refusal when the peer is not connected.
  asio::awaitable<Opened> tunnel(std::string id, std::string host, uint16_t port);
  // Counts of tunnels served to internet hosts per peer; the first opening and the last closing
  // for a peer are reported as `NetEvent::TunnelsChanged`.
  void tunnel_opened(const std::string& id);
  void tunnel_closed(const std::string& id);
  // Counts of tunnels served to a port of this computer, per port and peer.
  void visit_opened(uint16_t port, const std::string& id);
  void visit_closed(uint16_t port, const std::string& id);
  std::map<std::string, uint64_t> tunnels() const;
  std::map<uint16_t, std::map<std::string, uint64_t>> visits() const;
  // The relay URL this computer's endpoint uses now, kept current by the relay watcher.
  std::optional<std::string> relay() const;
  void set_relay(std::optional<std::string> url);
  // Whether the local-network announcer goes at its slow pace.
  async::Watch<bool>& slow_announcements() { return slow_announcements_; }

  // ---- Paths ----

  std::optional<history::Route> route_of(const std::string& id) const;
  std::optional<uint32_t> rtt_ms(const std::string& id) const;
  // Feeds the endpoint's count of relay throttle notices; true when a new hold began.
  bool note_relay_limits(uint64_t throttle_count);
  bool relay_holds(bool relayed) const;

  // ---- Rosters and vouching ----

  std::vector<RosterEntry> roster(const Shared<PairedMap>& paired) const;
  std::vector<RosterEntry> adopt_roster(const NetConfig& config, const std::string& from,
                                        std::vector<RosterEntry> roster);
  bool forgotten_since(const std::string& id, uint64_t since) const;
  void clear_forgetting(const std::string& id);

  // ---- Questions, pairing requests, admission ----

  void request_pairing(const std::string& id);
  void cancel_pending(const std::string& id);
  std::set<std::string> pending_requests() const;
  bool is_pending(const std::string& id) const;
  void stop_asking_if_declined(const std::string& id, std::string_view reason);
  void answer_request(const NetConfig& config, const std::string& id, Answer answer);
  std::optional<std::vector<RosterEntry>> admit(const NetConfig& config, const std::string& peer,
                                                const std::string& name, std::optional<std::string> relay,
                                                std::vector<RosterEntry> roster, uint64_t since, LetIn how);
  void withdraw_lapsed_introductions(clock::Instant now);
  void withdraw_question(const std::string& id);
  void drop_introductions(const std::string& id);
  // A question put to the user: the guard that withdraws it, when it lapses, and where the
  // answer arrives.
  struct Posed {
    Question guard;
    clock::Instant deadline{};
    async::Receiver<bool> answer;
  };
  // Puts a question about an arriving computer, or gives the reason it is not put: unless
  // exempt, one computer at a time per kind of path and five questions in ten minutes. A newer
  // connection of a computer already asked about takes its question over, keeping its deadline,
  // with no new event.
  std::variant<Posed, std::string> pose_question(const NetConfig& config, const std::string& id,
                                                 const std::string& name, const std::string& platform, Ground ground,
                                                 bool exempt);
  // Whether the question about a computer is now held by a newer connection than `token`'s.
  bool question_taken_over(const std::string& id, uint64_t token) const;
  // How long ago the computer was vouched for, while its introduction is open.
  std::optional<clock::Duration> introduction_age(const std::string& id) const;
  // The ids of the open introductions, in id order; those vouched for by one computer.
  std::vector<std::string> introductions() const;
  size_t introductions_by(const std::string& by) const;

  // ---- Forgetting, blocking, retiring, trust lost ----

  bool note_forgotten(const std::string& id, uint64_t at, ForgetScope scope, std::optional<std::string> name,
                      std::optional<std::string> by);
  std::vector<Forgotten> apply_forgotten(const Shared<PairedMap>& paired, const std::string& from,
                                         std::vector<Forgotten> list);
  std::vector<Forgotten> forgotten_list() const;
  bool undo_forgetting(const Shared<PairedMap>& paired, const std::string& id);
  std::map<std::string, uint64_t> forgotten() const;
  std::map<std::string, uint64_t> forgotten_here() const;
  std::map<std::string, ForgettingNote> forgotten_notes() const;
  void load_forgotten(std::map<std::string, uint64_t> map);
  void load_forgotten_here(std::map<std::string, uint64_t> map);
  void load_forgotten_notes(std::map<std::string, ForgettingNote> notes);
  void unpair(const Shared<PairedMap>& paired, const std::string& id, bool everywhere);
  void retire(const Shared<PairedMap>& paired, const std::string& former_id);
  void note_trust_lost(const Shared<PairedMap>& paired, const std::string& id, std::string_view reason);
  std::set<std::string> no_longer_trust_us() const;
  void clear_trust_lost(const std::string& id);
  void rename_paired(const Shared<PairedMap>& paired, const std::string& id, const std::string& name);
  bool has_refused(const std::string& id) const;
  void unblock(const Shared<BlockedSet>& blocked, const std::string& id);
  // A peer said it no longer counts `id` as paired (its id, or another computer's).
  // Whether the session with `from` ends: when `id` is this computer.
  bool on_unpaired(const Shared<PairedMap>& paired, const std::string& from, const std::string& id);
  // Whether this computer heard of a group forgetting of `id` without having been paired to it.
  bool heard_only(const std::string& id) const;

  // ---- Account devices ----

  void sync_account_devices(const NetConfig& config, std::vector<std::pair<std::string, config::Paired>> devices);
  void account_revoked(const Shared<PairedMap>& paired, const std::vector<std::string>& ids);
  void note_check_in(const std::string& id, uint64_t at);
  std::set<std::string> on_account() const;
  bool is_on_account(const std::string& id) const;
  bool is_revoked(const std::string& id) const;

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
  std::optional<Backoff> backoff(const std::string& id) const;
  bool expects(const NetConfig& config, const std::string& id) const;

  // ---- Version mismatches ----

  void note_mismatch(const Shared<PairedMap>& paired, const std::string& id, Mismatch mismatch);
  bool clear_mismatch(const std::string& id);
  std::map<std::string, Mismatch> mismatched() const;

  // ---- Sightings ----

  bool note_sighting(const Shared<PairedMap>& paired, const discovery::Discovered& d);
  bool heard_there(const std::string& id, const SocketAddr& addr) const;
  // The computers heard on the local network, in id order.
  std::vector<std::string> sighted() const;

 private:
  friend class Question;
  friend class Dialing;
  friend struct DialRound;

  Net(std::string id, std::optional<std::string> legacy_id, async::Sender<NetEvent> events)
      : id_(std::move(id)), legacy_id_(std::move(legacy_id)), events_(std::move(events)) {}

  bool is_own(const std::string& id) const { return id == id_ || (legacy_id_ && id == *legacy_id_); }
  bool push(const std::string& id, PeerHandle& peer, protocol::Message message);
  // Checks each roster entry under the paired map's write lock: let in at once, or ask.
  void take_vouched(PairedMap& paired, const Shared<BlockedSet>& blocked, const std::string& from,
                    std::vector<RosterEntry> roster, std::vector<RosterEntry>& asks,
                    std::vector<RosterEntry>& let_in);
  void ask_about_vouched(const NetConfig& config, const std::string& from, const std::string& from_name,
                         std::vector<RosterEntry> asks);
  void question_dropped(const std::string& id, uint64_t token);
  void remove_pending(const std::string& id);

  const std::string id_;
  const std::optional<std::string> legacy_id_;
  const async::Sender<NetEvent> events_;

  mutable Locked<std::unordered_map<std::string, PeerHandle>> peers_;
  Locked<std::unordered_set<std::string>> dialing_;
  std::atomic<uint64_t> sessions_{1};
  mutable Locked<std::unordered_set<std::string>> pending_;
  mutable Locked<std::unordered_map<std::string, OpenQuestion>> questions_;
  std::atomic<uint64_t> next_question_{0};
  Locked<std::map<Ground, std::deque<clock::Instant>>> recent_asks_;
  mutable Locked<std::unordered_set<std::string>> refused_;
  mutable Locked<std::unordered_map<std::string, Introduction>> introductions_;
  mutable Locked<std::unordered_set<std::string>> on_account_;
  mutable Locked<std::unordered_set<std::string>> trust_lost_;
  mutable Locked<std::unordered_map<std::string, NotedMismatch>> mismatches_;
  mutable Locked<std::unordered_map<std::string, AddressTimes>> sightings_;
  Locked<std::unordered_map<std::string, AddressCount>> new_addresses_;
  mutable Locked<std::unordered_map<std::string, Backoff>> backoff_;
  Locked<std::unordered_map<std::string, uint64_t>> check_ins_;
  mutable Locked<std::optional<async::Sender<std::monostate>>> waker_;
  mutable Locked<Forgetting> forgetting_;
  mutable Locked<std::unordered_set<std::string>> revoked_;
  mutable Locked<std::optional<async::Sender<NetEvent>>> input_route_;
  mutable Locked<RelayLimits> relay_limits_;
  Locked<std::unordered_map<std::string, std::pair<clock::Instant, std::string>>> cable_redials_;
  Locked<std::unordered_map<std::string, clock::Instant>> lan_upgrades_;
  mutable Locked<std::optional<std::string>> sharing_stopped_;
  mutable Locked<std::optional<std::string>> relay_;
  mutable Locked<std::map<std::string, uint64_t>> tunnels_;
  mutable Locked<std::map<uint16_t, std::map<std::string, uint64_t>>> visits_;
  async::Watch<bool> slow_announcements_{false};
};

// ---- Free functions ----

// How a connection is reached now: direct or relayed, a public relay, a cable, its round trip.
// A path over the extra transport is the cable, unless its address is a relay's URL.
Link link_of(const Connection& connection);
Ground ground_of(const Connection& connection);
history::Route route_of(const Connection& connection);
// Whether a relay URL belongs to the public relay service.
bool is_public_relay(std::string_view url);
inline constexpr std::string_view kPublicRelayDomain = "relay.marrowvane.app";

// Fits a roster into one handshake: drops relays, longest first, then the greatest ids.
void fit_roster(std::vector<RosterEntry>& roster);
// The length of an entry's compact JSON form.
size_t roster_entry_size(const RosterEntry& entry);
// A vouched or asking computer's name, labelled when it looks like this computer's or a
// paired computer's.
std::string label_lookalike(const NetConfig& config, std::string_view name);

// The peer's answer to this computer's hello: whether it has a pairing request for us.
Result<bool> request_from(const protocol::Message& message);

// The earliest forgetting (the first id among equal times), optionally only among `among`.
std::optional<std::string> oldest_forgotten(const std::map<std::string, uint64_t>& map,
                                            const std::set<std::string>& among, bool only_among);
void prune_forgotten_notes(Forgetting& state);

// Whether a relay text is a relay URL a dial can use.
bool is_relay_url(std::string_view text);

// One dial round: starts one dial per computer this one should reach now. `start` runs the dial
// task, detached, with the guard, the peer id and the dial target.
using DialStarter = std::function<void(Dialing guard, std::string id, marrowvane_transport::PeerAddr target)>;
void dial_round(const NetConfig& config, const std::shared_ptr<Net>& net, const DialStarter& start);

}  // namespace marrowvane_core::net
