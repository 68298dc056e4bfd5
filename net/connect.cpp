/*
 * Connects computers in both directions. `dial_peer` connects out within `kDialWait`, and a newer
 * dial of the same computer can cut it short. It then runs the session and reports the outcome to
 * the dial book's back-off and mismatch notes. `accept_arrivals` loops on the endpoint's accept
 * and spawns one `serve_arrival` per connection. That coroutine races the handshake against being
 * displaced by a newer arrival, admits the connection through the shared `Handshakes`, and routes
 * it by its ALPN protocol to a session, a refusal of an older build, or a close.
 * `start_networking` starts that loop, and `dial_starter` wraps `dial_peer` as the detached task a
 * dial round starts.
 */
#include "net/connect.h"

#include "core/async/async.h"
#include "core/log.h"
#include "net/framing.h"
#include "net/handshake.h"
#include "net/rules.h"
#include "net/session.h"

namespace marrowvane_net {

using marrowvane_transport::Connection;
using protocol::Message;
using Kind = protocol::Message::Kind;
using std::chrono::seconds;

namespace {

// Finds a protocol skew by the error text, in the error itself or any of its causes. The two
// prefixes must match the wording of the errors that report a skew, or a skew is logged as an
// ordinary session end.
bool names_skew(const Error& e) {
  auto is = [](const std::string& t) {
    return t.starts_with("peer speaks protocol ") || t.starts_with("peer does not speak protocol ");
  };
  if (is(e.message())) return true;
  for (auto& c : e.causes())
    if (is(c)) return true;
  return false;
}

// Takes the owning pointer by reference, so `incoming` must outlive this coroutine;
// `serve_arrival` keeps it alive by awaiting the select that runs it.
asio::awaitable<Result<std::shared_ptr<Connection>>> complete(std::unique_ptr<marrowvane_transport::Incoming>& in) {
  auto done = in->complete();
  co_return co_await std::move(done);
}

// Completes only once the arrival is displaced, so the select in `serve_arrival` drops a handshake
// that lost its place.
asio::awaitable<Status> gave_way(std::shared_ptr<GiveWay> give_way) {
  async::Notify n;
  give_way->on_displaced([n]() mutable { n.notify_one(); });
  auto wait = n.notified();
  co_return co_await std::move(wait);
}

}  // namespace

asio::awaitable<void> dial_peer(Dialing guard, std::string id, std::shared_ptr<marrowvane_transport::Endpoint> endpoint,
                                std::shared_ptr<const NetConfig> config, std::shared_ptr<Net> net,
                                marrowvane_transport::PeerAddr target) {
  // The flag is copied before the guard is moved. That way it can still be read at the end, after
  // the guard was reset or handed to the session.
  const async::Flag gave_way = guard.gave_way();
  std::optional<Dialing> dialing(std::move(guard));
  // Giving way cancels the connect, which ends its attempts at the addresses left behind.
  auto attempt = async::select(async::timeout(kDialWait, endpoint->connect(std::move(target), std::string(protocol::kAlpn))),
                               gave_way.raised());
  auto ended = co_await std::move(attempt);
  std::optional<std::optional<Result<std::shared_ptr<Connection>>>> reached;
  // The select yields the arms that ended. Only arm 0, the connect or its timeout, fills
  // `reached`. If only the give-way arm ended, the dial quits quietly and sets no back-off.
  for (auto& e : ended)
    if (e.index() == 0) reached = std::move(std::get<0>(e));
  if (!reached) {
    log::debug(kTarget, "the dial to {} gave way to a newer one", identity::short_(id));
    co_return;
  }
  auto& connected = *reached;
  // Marking the answer before the session starts stops a later sighting elsewhere from taking this
  // dial's place.
  if (connected && *connected) dialing->answered();
  Status outcome;
  if (!connected) {
    // Dropping the guard removes the book's entry, so the next round may dial this computer again.
    dialing.reset();
    outcome = fail("dial timed out", ErrorKind::TimedOut);
  } else if (!*connected) {
    dialing.reset();
    outcome = fail(std::move(connected->error()));
  } else {
    auto session = run_session(**connected, std::move(dialing), std::nullopt, config, net, true);
    outcome = co_await std::move(session);
  }
  if (outcome) {
    net->dials().clear_backoff(id);
    co_return;
  }
  const Error& e = outcome.error();
  // Nothing was tried for want of any address, or the relay said the peer is not there (yet):
  // no back-off, so that the next sighting, relay connection or round dials at once.
  if (connected && !*connected && (marrowvane_transport::is_no_address(e) || marrowvane_transport::is_not_at_relay(e))) {
    log::debug(kTarget, "no path to {} yet: {}", identity::short_(id), e.chain());
    co_return;
  }
  bool alpn_refused = marrowvane_transport::is_alpn_refusal(e);
  if (alpn_refused || names_skew(e)) {
    log::info(kTarget, "{} runs a build that does not speak protocol {}: {}", identity::short_(id), kProtocol, e.chain());
    // A skew found in the handshake was recorded there with what the peer told.
    if (alpn_refused) net->dials().note_mismatch(*config->paired, id, Mismatch{});
  } else {
    log::debug(kTarget, "outbound session to {} ended: {}", identity::short_(id), e.chain());
  }
  // The computer moved while this dial was in flight: the dial that took its place decides
  // whether it waits.
  if (!gave_way.is_raised()) net->dials().note_dial_failed(id);
}

asio::awaitable<void> accept_arrivals(std::shared_ptr<marrowvane_transport::Endpoint> endpoint,
                                      std::shared_ptr<Net> net, std::shared_ptr<const NetConfig> config,
                                      std::shared_ptr<Handshakes> handshakes) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = endpoint->accept();
    auto incoming = co_await std::move(next);
    if (!incoming) co_return;
    auto remote = (*incoming)->remote_address();
    Origin origin = origin_of(remote, (*incoming)->relayed_key());
    bool expected = false;
    // Only a relayed arrival names its key before the handshake. A direct one starts as unexpected
    // and is judged again once the key is known.
    if (origin.kind == Origin::Kind::Relay) expected = net->dials().expects(*config, identity::to_hex(origin.key));
    Arriving arriving = handshakes->arrive(origin, expected);
    async::spawn(ex, serve_arrival(std::move(*incoming), std::move(arriving), handshakes, net, config));
  }
}

asio::awaitable<void> serve_arrival(std::unique_ptr<marrowvane_transport::Incoming> incoming, Arriving arriving,
                                    std::shared_ptr<Handshakes> handshakes, std::shared_ptr<Net> net,
                                    std::shared_ptr<const NetConfig> config) {
  // Each ready entry is either the handshake result (index 0, empty on timeout) or the
  // displacement (index 1). The loop returns on the first outcome that is not a finished
  // connection.
  auto wait = async::select(async::timeout(kArrivalWait, complete(incoming)), gave_way(arriving.displaced()));
  auto ready = co_await std::move(wait);
  std::shared_ptr<Connection> connection;
  for (auto& r : ready) {
    if (r.index() == 1) {
      log::debug(kTarget, "inbound connection gave its place in the handshake to a newer one");
      co_return;
    }
    auto& done = std::get<0>(r);
    if (!done) {
      log::debug(kTarget, "inbound connection did not finish its handshake in time");
      co_return;
    }
    if (!*done) {
      log::debug(kTarget, "inbound connection failed: {}", done->error().chain());
      co_return;
    }
    connection = **done;
    break;
  }
  if (!connection) co_return;
  auto key = connection->remote_key();
  std::string id = identity::to_hex(key);
  // Judged again with the key the handshake proved, which for direct arrivals was unknown before.
  bool expected = net->dials().expects(*config, id);
  std::optional<Admission> ticket(handshakes->known(std::move(arriving), key, expected));
  if (ticket->turned_away()) {
    connection->close(0, "busy");
    co_return;
  }
  if (ticket->kind() == Admission::Kind::Expected) ticket.reset();
  auto protocol = protocol::version_of_alpn(connection->alpn());
  Status outcome;
  // The same protocol runs a session. An older one gets a refusal in its own handshake. A newer or
  // unreadable one is closed at once.
  if (protocol == kProtocol) {
    auto session = run_session(connection, std::nullopt, std::move(ticket), config, net, false);
    outcome = co_await std::move(session);
  } else if (protocol && *protocol < kProtocol) {
    auto turn_away = turn_away_outdated(connection, id, *protocol, net, config);
    outcome = co_await std::move(turn_away);
  } else {
    connection->close(0, "unknown protocol");
    co_return;
  }
  if (!outcome) log::debug(kTarget, "inbound session from {} ended: {}", identity::short_(id), outcome.error().chain());
}

asio::awaitable<Status> turn_away_outdated(std::shared_ptr<Connection> connection, std::string id, uint16_t protocol,
                                           std::shared_ptr<Net> net, std::shared_ptr<const NetConfig> config) {
  // Each of the three exchanges gets 4 s, so a silent old peer cannot hold this coroutine for
  // long.
  auto accept = async::timeout(seconds(4), connection->accept_bi());
  auto stream = co_await std::move(accept);
  if (!stream) co_return fail("no stream");
  if (!*stream) co_return fail(std::move(stream->error()));
  auto own = device::DeviceInfo::for_strangers(*config->device->read());
  std::string refusal = protocol::outdated_text(own.app_version, kProtocol);
  Message::Hello hello;
  hello.version = protocol;
  hello.device = own;
  hello.direct_redial = false;
  {
    auto write = write_message_within(seconds(4), *(*stream)->send, Message(std::move(hello)));
    auto written = co_await std::move(write);
    if (!written) co_return written;
  }
  // The peer's version is kept only if its hello names the same device as the connection's key and
  // the clipped text is not empty. Otherwise the mismatch is noted with no version.
  std::optional<std::string> version;
  {
    auto read = read_message_within(*(*stream)->recv, seconds(4), "hello");
    auto theirs = co_await std::move(read);
    if (theirs)
      if (auto* h = theirs->get_if<Kind::Hello>(); h && h->device.id == id) {
        auto clipped = discovery::clip_version(h->device.app_version);
        if (!clipped.empty()) version = clipped;
      }
  }
  log::info(kTarget, "turning away {}, which speaks protocol {}{}", identity::short_(id), protocol,
            version ? fmt::format(" (Marrowvane {})", *version) : std::string());
  net->dials().note_mismatch(*config->paired, id, Mismatch{protocol, version});
  auto reject = reject_and_close(connection, *(*stream)->send, refusal);
  co_await std::move(reject);
  // A refusal that was sent counts as success, so `serve_arrival` logs no session end for it.
  co_return Status{};
}

std::shared_ptr<Handshakes> start_networking(asio::any_io_executor ex,
                                             std::shared_ptr<marrowvane_transport::Endpoint> endpoint,
                                             std::shared_ptr<Net> net, std::shared_ptr<const NetConfig> config) {
  auto handshakes = Handshakes::new_();
  // The accept loop runs detached and shares `handshakes` with the caller, which returns at once.
  async::spawn(ex, accept_arrivals(std::move(endpoint), std::move(net), std::move(config), handshakes));
  return handshakes;
}

DialStarter dial_starter(asio::any_io_executor ex, std::shared_ptr<marrowvane_transport::Endpoint> endpoint,
                         std::shared_ptr<const NetConfig> config, std::shared_ptr<Net> net) {
  // The lambda copies the shared pointers, so every spawned dial keeps the endpoint, config and
  // `Net` alive until it ends.
  return [ex, endpoint, config, net](Dialing guard, std::string id, marrowvane_transport::PeerAddr target) {
    async::spawn(ex, dial_peer(std::move(guard), std::move(id), endpoint, config, net, std::move(target)));
  };
}

}  // namespace marrowvane_net
