// The peer table: the map of connected peers, sending to them and delivering what they say.
#include "net/peer_table.h"

#include <algorithm>

#include "core/identity.h"
#include "core/log.h"
#include "net/net.h"
#include "net/pointer_lane.h"

namespace marrowvane_net {

// A session is preferred when the lower id dialled it. For example, if this computer's id "a"
// dials peer "b", then "a" < "b" is true and equals `dialled`, so the session is preferred; if "b"
// dials "a", it is not.
PeerTable::Registered PeerTable::register_(const std::string& id, async::Sender<Outgoing> messages,
                               async::Sender<Blob> bulk, async::Sender<VideoFrame> video,
                               std::shared_ptr<Connection> connection, async::Watch<bool> stop, bool dialled,
                               const Link& link, bool direct_redial, std::shared_ptr<PointerLane> pointers,
                               async::Watch<uint64_t> probe) {
  // The peer's lost trust is cleared even when this registration ends up refused.
  net_.trust().clear_trust_lost(id);
  bool preferred = dialled == (net_.id() < id);
  uint64_t session = 0;
  bool replaced = false;
  bool dialled_again = false;
  {
    auto peers = peers_.lock();
    auto it = peers->find(id);
    if (it != peers->end()) {
      PeerHandle& older = it->second;
      bool older_direct = older.connection && link_of(*older.connection).direct == true;
      // A direct redial that reaches a direct path beats an older session that is relayed, even
      // one dialled the preferred way.
      bool redial_wins = direct_redial && link.direct == true && !older_direct;
      // The older preferred session is kept and asked to prove its link. The newer one's channels,
      // connection and stop are dropped when the function returns.
      if (!preferred && older.preferred && !redial_wins) {
        older.probe.set(older.probe.get() + 1);
        return {};
      }
      // The old session is told to stop before its entry is overwritten. Its later `unregister`
      // then fails the session check and leaves the new entry alone.
      older.stop.set(true);
      replaced = true;
      dialled_again = older.preferred == preferred && !redial_wins;
    }
    // Session numbers start at 1 and only grow, which lets `next_session` and
    // `end_sessions_before` split old sessions from new.
    session = sessions_.fetch_add(1);
    PeerHandle handle{std::move(messages), std::move(bulk), std::move(video), std::move(connection),
                      std::move(stop),     clock::now(),    session,          preferred,
                      direct_redial,       std::move(pointers), std::move(probe)};
    (*peers)[id] = std::move(handle);
  }
  met_.lock()->insert(id);
  // The hook is copied out and run with no lock held, so it may call back into the table.
  std::function<void(const std::string&)> hook = *after_register_.lock();
  if (hook) hook(id);
  return {true, session, replaced, dialled_again};
}

bool PeerTable::unregister(const std::string& id, uint64_t session) {
  // The handle is moved out so that its senders and connection are destroyed after the map lock is
  // released.
  PeerHandle gone;
  {
    auto peers = peers_.lock();
    auto it = peers->find(id);
    // An ended session that cleans up late cannot remove the entry of the session that replaced
    // it.
    if (it == peers->end() || it->second.session != session) return false;
    gone = std::move(it->second);
    peers->erase(it);
  }
  return true;
}

void PeerTable::disconnect(const std::string& id) {
  auto peers = peers_.lock();
  auto it = peers->find(id);
  if (it != peers->end()) it->second.stop.set(true);
}

void PeerTable::probe_all() {
  auto peers = peers_.lock();
  // Each probe is a bump of the counter; the session watches it for a change.
  for (auto& [_, peer] : *peers) peer.probe.set(peer.probe.get() + 1);
}

void PeerTable::probe(const std::string& id) {
  auto peers = peers_.lock();
  if (auto it = peers->find(id); it != peers->end()) it->second.probe.set(it->second.probe.get() + 1);
}

std::vector<std::string> PeerTable::end_sessions_before(uint64_t first_kept) {
  std::vector<std::string> ended;
  auto peers = peers_.lock();
  for (auto& [id, peer] : *peers) {
    // Sessions that began before the cut are stopped; later ones only have to prove their link.
    if (peer.session < first_kept) {
      peer.stop.set(true);
      ended.push_back(id);
    } else {
      peer.probe.set(peer.probe.get() + 1);
    }
  }
  return ended;
}

bool PeerTable::is_connected(const std::string& id) const { return peers_.lock()->contains(id); }

bool PeerTable::in_doubt(const std::string& id) const {
  auto peers = peers_.lock();
  auto it = peers->find(id);
  return it != peers->end() && it->second.in_doubt;
}

void PeerTable::set_in_doubt(const std::string& id, uint64_t session, bool in_doubt) {
  auto peers = peers_.lock();
  auto it = peers->find(id);
  if (it != peers->end() && it->second.session == session) it->second.in_doubt = in_doubt;
}

bool PeerTable::holds(const std::string& id, uint64_t session) const {
  auto peers = peers_.lock();
  auto it = peers->find(id);
  return it != peers->end() && it->second.session == session;
}

std::vector<std::string> PeerTable::connected_ids() const {
  std::vector<std::string> out;
  auto peers = peers_.lock();
  out.reserve(peers->size());
  for (const auto& [id, _] : *peers) out.push_back(id);
  return out;
}

void PeerTable::route_input(std::shared_ptr<InputRoute> route) {
  auto installed = input_route_.lock();
  // The first route installed wins. Because it never changes, `deliver` can call it without
  // holding the lock.
  if (!*installed) *installed = std::move(route);
}

void PeerTable::route_input(async::Sender<NetEvent> route) {
  struct Queued : InputRoute {
    explicit Queued(async::Sender<NetEvent> s) : to(std::move(s)) {}
    // When the queue cannot take the event, it is dropped.
    void deliver(NetEvent event) override { (void)to.try_send(std::move(event)); }
    async::Sender<NetEvent> to;
  };
  route_input(std::make_shared<Queued>(std::move(route)));
}

bool PeerTable::push(const std::string& id, PeerHandle& peer, protocol::Message message) {
  // Ticketed before it is queued: a pointer move sent meanwhile must not overtake it. A refused
  // message comes back with its ticket, which ends with it.
  auto failed = peer.messages.try_send(
      Outgoing{std::move(message), peer.pointers ? peer.pointers->queue_ticket() : PointerLane::Ticket()});
  if (!failed) return true;
  // Only a full queue ends the session; any other failure just returns false.
  if (failed->why == async::SendFailure::Full) {
    log::warn(kTarget, "{} is not reading what it is sent; ending the session", identity::short_(id));
    peer.stop.set(true);
  }
  return false;
}

bool PeerTable::send(const std::string& id, protocol::Message message) {
  auto peers = peers_.lock();
  auto it = peers->find(id);
  if (it == peers->end()) return false;
  // The pointer lane may send a move at once as a datagram. Otherwise the move is queued like any
  // other message.
  if (it->second.pointers && it->second.pointers->send_first(message)) return true;
  return push(id, it->second, std::move(message));
}

void PeerTable::broadcast(const protocol::Message& message) {
  auto peers = peers_.lock();
  // Each peer's result is ignored; a peer whose queue is full still has its session ended by
  // `push`.
  for (auto& [id, peer] : *peers) push(id, peer, message);
}

namespace {

// The answer that turns a request to use this computer down while sharing is stopped; none
// for messages that ask nothing of it.
std::optional<protocol::Message> turn_down(const protocol::Message& m, const std::string& reason) {
  using K = protocol::Message::Kind;
  using M = protocol::Message;
  // Each answer carries the request's own identifiers (monitor, or seq and item) so the peer can
  // match it. `from_source` and `from_sender` mark which side ended it.
  switch (m.kind()) {
    case K::MirrorRequest: {
      M::MirrorStop stop{};
      stop.monitor = m.get_if<K::MirrorRequest>()->monitor;
      stop.reason = reason;
      stop.from_source = true;
      return M(stop);
    }
    case K::InputRequest: {
      M::InputRefused r{};
      r.reason = reason;
      return M(r);
    }
    case K::ExtendRequest: {
      M::ExtendRefused r{};
      r.reason = reason;
      return M(r);
    }
    case K::ClipboardRequest: {
      M::ClipboardCancel c{};
      c.seq = m.get_if<K::ClipboardRequest>()->seq;
      c.item = m.get_if<K::ClipboardRequest>()->item;
      c.from_sender = true;
      c.reason = reason;
      return M(c);
    }
    case K::FileRequest: {
      M::FileCancel c{};
      c.seq = m.get_if<K::FileRequest>()->seq;
      c.item = m.get_if<K::FileRequest>()->item;
      c.from_sender = true;
      c.reason = reason;
      return M(c);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

void PeerTable::deliver(const std::string& from, protocol::Message message) {
  // A turned-down request never reaches the rest of the program. Messages with no answer in
  // `turn_down` are delivered even while sharing is stopped.
  if (auto reason = sharing_stopped()) {
    if (auto answer = turn_down(message, *reason)) {
      log::info(kTarget, "turned down a request from {}: {}", identity::short_(from), *reason);
      send(from, std::move(*answer));
      return;
    }
  }
  NetEvent event(NetEvent::Message{from, std::move(message)});
  // Message kinds that take the input route bypass `emit` once a route is installed.
  if (protocol::takes_input_route(std::get<NetEvent::Message>(event.value).message.kind())) {
    // The route never changes once installed; it is called outside the lock.
    std::shared_ptr<InputRoute> route = *input_route_.lock();
    if (route) {
      route->deliver(std::move(event));
      return;
    }
  }
  net_.emit(std::move(event));
}

std::variant<async::Sender<VideoFrame>, std::string> PeerTable::video_sender(const std::string& id) const {
  auto peers = peers_.lock();
  auto it = peers->find(id);
  if (it == peers->end()) return std::string("That computer is not connected.");
  // Video is offered only after the session's connection has a direct path; until then the caller
  // gets a reason instead.
  if (!it->second.connection || !link_of(*it->second.connection).direct)
    return std::string("Still working out how this computer is reached.");
  return it->second.video;
}

std::optional<async::Sender<Blob>> PeerTable::bulk_sender(const std::string& id) const {
  auto peers = peers_.lock();
  auto it = peers->find(id);
  if (it == peers->end()) return std::nullopt;
  return it->second.bulk;
}

void PeerTable::set_sharing_stopped(std::optional<std::string> reason) { *sharing_stopped_.lock() = std::move(reason); }

std::optional<std::string> PeerTable::sharing_stopped() const { return *sharing_stopped_.lock(); }

std::shared_ptr<Connection> PeerTable::connection_of(const std::string& id) const {
  auto peers = peers_.lock();
  auto it = peers->find(id);
  return it == peers->end() ? nullptr : it->second.connection;
}

std::optional<PeerTable::Standing> PeerTable::standing(const std::string& id) const {
  auto peers = peers_.lock();
  auto it = peers->find(id);
  if (it == peers->end()) return std::nullopt;
  Standing out{it->second.since, it->second.direct_redial, std::nullopt};
  if (it->second.connection) out.link = link_of(*it->second.connection);
  return out;
}

std::optional<history::Route> PeerTable::route_of(const std::string& id) const {
  // The connection is copied out so that the path is read without holding the map lock.
  std::shared_ptr<Connection> connection;
  {
    auto peers = peers_.lock();
    auto it = peers->find(id);
    if (it == peers->end() || !it->second.connection) return std::nullopt;
    connection = it->second.connection;
  }
  return marrowvane_net::route_of(*connection);
}

std::optional<uint32_t> PeerTable::rtt_ms(const std::string& id) const {
  auto peers = peers_.lock();
  auto it = peers->find(id);
  if (it == peers->end() || !it->second.connection) return std::nullopt;
  return link_of(*it->second.connection).rtt_ms;
}

}  // namespace marrowvane_net
