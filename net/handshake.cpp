/*
 * Runs one session's handshake over a single control stream. The dialling side opens the stream
 * and the accepting side accepts it. Both sides then send a Hello, trade Auth messages saying
 * whether each asked to pair, decide admission and trade Ready messages carrying their trust
 * rosters. Every failure returns early as a failed Result. A Rejected from the peer goes through
 * on_rejected, and a refusal by this side goes through reject_and_close and then turned_down. The
 * ticket is reset only after both Ready messages have crossed, and ShownWait brackets the
 * accepting side's wait for Ready with a pair of ConfirmationWait events.
 */
#include "net/handshake.h"

#include "core/async/async.h"
#include "core/log.h"
#include "net/admission.h"
#include "net/framing.h"
#include "net/rules.h"

namespace marrowvane_net {

using marrowvane_transport::BiStream;
using marrowvane_transport::Connection;
using protocol::Message;
using Kind = protocol::Message::Kind;
using std::chrono::seconds;

namespace {

// Emits AuthFailed and returns the same text as the error. recheck is set when the text is exactly
// "not paired" or ends in ": not paired", as in "Desk said: not paired" from on_rejected. by_us
// says which side refused.
Error turned_down(Net& net, const std::string& id, const std::string& name, std::string text, bool by_us) {
  bool recheck = text == "not paired" || text.ends_with(": not paired");
  net.emit(NetEvent::AuthFailed{id, name, text, recheck, by_us});
  return Error(std::move(text));
}

// The peer's Rejected: records what it says and gives the session's failure.
Error on_rejected(Net& net, const NetConfig& config, Connection& connection, const std::string& id,
                  const std::string& name, const std::string& reason, bool check_outdated) {
  // The connection is closed before either branch below, so every Rejected ends the session.
  connection.close(1, "rejected");
  // Only the answer to our Auth passes check_outdated; a Rejected sent in place of Ready is always
  // handled as a refusal of trust.
  if (check_outdated) {
    // An outdated notice is recorded as a dial mismatch with the clipped version, left empty when
    // clipping leaves nothing, and fails as Skewed without any AuthFailed event.
    if (auto outdated = protocol::read_outdated(reason)) {
      auto version = discovery::clip_version(outdated->second);
      Mismatch m{outdated->first, version.empty() ? std::nullopt : std::optional(version)};
      net.dials().note_mismatch(*config.paired, id, m);
      return Skewed{m}.error();
    }
  }
  // Any other reason counts as a refusal: trust state learns of it, and the reason is shown
  // prefixed with the peer's name.
  net.trust().stop_asking_if_declined(id, reason);
  net.trust().note_trust_lost(*config.paired, id, reason);
  return turned_down(net, id, name, fmt::format("{} said: {}", name, reason), false);
}

// A wait for the peer's person, shown to the runtime for as long as this lives.
class ShownWait {
 public:
  // Emits ConfirmationWait true here and false in the destructor, so the end of the wait is
  // reported on every way out; copying is deleted so each pair is emitted once.
  ShownWait(std::shared_ptr<Net> net, std::string id, std::string name) : net_(std::move(net)), id_(std::move(id)) {
    net_->emit(NetEvent::ConfirmationWait{id_, true, std::move(name)});
  }
  ShownWait(const ShownWait&) = delete;
  ShownWait& operator=(const ShownWait&) = delete;
  ~ShownWait() { net_->emit(NetEvent::ConfirmationWait{id_, false, {}}); }

 private:
  std::shared_ptr<Net> net_;
  std::string id_;
};

}  // namespace

asio::awaitable<Status> write_message_within(seconds limit, marrowvane_transport::SendStream& send,
                                             Message message) {
  // The text is a local of the coroutine, so the span over its bytes stays valid until the awaited
  // write completes.
  std::string text = message.encode();
  auto write = write_frame_within(limit, send, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  co_return co_await std::move(write);
}

asio::awaitable<void> reject_and_close(std::shared_ptr<Connection> connection, marrowvane_transport::SendStream& send,
                                       std::string reason) {
  // Every step's result is discarded, and close runs even after a failed write or an expired wait,
  // which is why this never fails.
  auto write = write_message_within(seconds(10), send, Message(Message::Rejected{std::move(reason)}));
  (void)co_await std::move(write);
  (void)send.finish();
  // Gives the peer up to 3 s to close by itself, so it can read the Rejected frame before the
  // connection goes.
  auto closed = async::timeout(seconds(3), connection->closed());
  (void)co_await std::move(closed);
  connection->close(1, "rejected");
}

device::DeviceInfo hello_record(const NetConfig& config, const Net& net) {
  device::DeviceInfo own = *config.device->read();
  if (net.peers().sharing_stopped()) own = device::DeviceInfo::while_stopped(own);
  return own;
}

asio::awaitable<Result<Handshaken>> handshake(std::shared_ptr<Connection> connection, std::optional<Admission>& ticket,
                                              const NetConfig& config, std::shared_ptr<Net> net, bool dialled) {
  Handshaken out;
  // 1. Who the peer is.
  auto key = connection->remote_key();
  out.peer_id = identity::to_hex(key);
  const std::string& id = out.peer_id;
  // A connection whose remote key is this computer's own id is refused at once.
  if (id == net->id()) co_return fail("connected to ourselves");

  // 2. The control stream.
  seconds limit = dialled ? seconds(10) : seconds(4);
  {
    // Both sides wait within limit, 10 s when dialling and 4 s when accepting. The outer check
    // fails with a fixed text, and the inner one passes on the stream's own error.
    auto open = dialled ? async::timeout(limit, connection->open_bi()) : async::timeout(limit, connection->accept_bi());
    auto stream = co_await std::move(open);
    if (!stream) co_return fail(dialled ? "no room for a stream" : "no stream");
    if (!*stream) co_return fail(std::move(stream->error()));
    out.control = std::move(**stream);
  }
  auto& send = *out.control.send;
  auto& recv = *out.control.recv;

  // 3. Our Hello: the full record only for a computer we trust or asked to pair with.
  bool paired = false, former_allowed = false;
  {
    auto map = config.paired->read();
    auto it = map->find(id);
    if (it != map->end()) {
      paired = true;
      // former_allowed holds only for a pairing that was not introduced, or that came by the
      // account; only then is a legacy id from the peer's Hello taken.
      former_allowed = !it->second.introduced || it->second.via_account;
    }
  }
  // A pending pairing request of ours also earns the full record. Otherwise the Hello carries
  // for_strangers(own) and neither relay nor legacy id.
  out.hello_trusted = paired || net->trust().is_pending(id);
  device::DeviceInfo own = hello_record(config, *net);
  Message::Hello hello;
  hello.version = kProtocol;
  hello.direct_redial = true;
  if (out.hello_trusted) {
    out.hello_device = own;
    hello.device = std::move(own);
    hello.relay = config.relay;
    hello.legacy_id = config.legacy_id;
  } else {
    hello.device = device::DeviceInfo::for_strangers(own);
  }
  {
    auto write = write_message_within(limit, send, Message(std::move(hello)));
    auto written = co_await std::move(write);
    if (!written) co_return fail(std::move(written.error()));
  }

  // 4. The peer's Hello.
  {
    auto read = read_message_within(recv, limit, "hello");
    auto message = co_await std::move(read);
    if (!message) co_return fail(std::move(message.error()));
    auto* theirs = message->get_if<Kind::Hello>();
    if (!theirs) co_return fail("expected hello");
    // The claimed device id must equal the hex of the key the connection authenticated, so a Hello
    // cannot take another computer's identity.
    if (theirs->device.id != id)
      co_return failf("peer claims to be {} but holds the key of {}", identity::short_(theirs->device.id),
                      identity::short_(id));
    auto former = identity::canonical_or_kept(theirs->legacy_id);
    // A legacy id equal to the current id is ignored.
    if (former && *former != theirs->device.id) {
      if (former_allowed)
        out.legacy_id = former;
      else
        log::info(kTarget, "{} says it used to be {}; not taken from a key trusted only since this session",
                  identity::short_(id), identity::short_(*former));
    }
    // A protocol mismatch is recorded like the outdated case in on_rejected and fails as Skewed.
    if (theirs->version != kProtocol) {
      auto version = discovery::clip_version(theirs->device.app_version);
      Mismatch m{theirs->version, version.empty() ? std::nullopt : std::optional(version)};
      net->dials().note_mismatch(*config.paired, id, m);
      co_return fail(Skewed{m}.error());
    }
    out.peer = std::move(theirs->device);
    out.peer_relay = theirs->relay;
    out.direct_redial = theirs->direct_redial;
  }
  const std::string name = out.peer.name;
  bool own_request = net->trust().is_pending(id);

  // 5. Auth.
  bool peer_request = false;
  // The dialler sends Auth first and waits up to 60 s for an answer, which may be Rejected. The
  // acceptor reads Auth within 10 s and sends its own Auth only in step 7, once it has let the
  // peer in, so a refused dialler hears Rejected instead.
  if (dialled) {
    auto write = write_message_within(seconds(10), send, Message(Message::Auth{own_request}));
    auto written = co_await std::move(write);
    if (!written) co_return fail(std::move(written.error()));
    auto read = read_message_within(recv, seconds(60), "answer");
    auto answer = co_await std::move(read);
    if (!answer) co_return fail(std::move(answer.error()));
    if (auto* r = answer->get_if<Kind::Rejected>())
      co_return fail(on_rejected(*net, config, *connection, id, name, r->reason, true));
    auto request = request_from(*answer);
    if (!request) co_return fail(std::move(request.error()));
    peer_request = *request;
  } else {
    auto read = read_message_within(recv, seconds(10), "auth");
    auto auth = co_await std::move(read);
    if (!auth) co_return fail(std::move(auth.error()));
    auto request = request_from(*auth);
    if (!request) co_return fail(std::move(request.error()));
    peer_request = *request;
  }

  // 6. Decide.
  auto decide = decide_admission(net, config, id, peer_request, ground_of(*connection), out.peer, connection);
  Decision decision = co_await std::move(decide);
  // TakenOver means a newer connection from the same peer took over the question; this one is
  // rejected and fails without an AuthFailed event.
  if (decision.kind == Decision::Kind::TakenOver) {
    auto reject = reject_and_close(connection, send, "asked again on a newer connection");
    co_await std::move(reject);
    co_return fail("its question was taken over by a newer connection");
  }
  if (decision.kind == Decision::Kind::TurnDown) {
    auto reject = reject_and_close(connection, send, decision.reason);
    co_await std::move(reject);
    // When trust state already records a refusal of this id, no AuthFailed is emitted; otherwise
    // turned_down emits one with by_us set.
    if (net->trust().has_refused(id)) co_return fail(decision.reason);
    co_return fail(turned_down(*net, id, name, decision.reason, true));
  }

  // 7. Let in.
  uint64_t since = clock::wall_ms();
  open_up(*connection);
  if (!dialled) {
    auto write = write_message_within(seconds(10), send, Message(Message::Auth{own_request}));
    auto written = co_await std::move(write);
    if (!written) co_return fail(std::move(written.error()));
  }
  {
    auto write = write_message_within(seconds(10), send, Message(Message::Ready{net->trust().roster(*config.paired)}));
    auto written = co_await std::move(write);
    if (!written) co_return fail(std::move(written.error()));
  }
  std::vector<RosterEntry> their_roster;
  {
    // The person here allowed a computer that asked; its own person now confirms the words, and
    // until then this side shows that it waits for them.
    // The end of the wait is reported however it ends, a dropped session included.
    std::optional<ShownWait> shown;
    // Only the acceptor that let the peer in as Allowed shows the wait, and it waits 60 s for
    // Ready instead of 10 s.
    if (!dialled && decision.how == LetIn::Allowed) shown.emplace(net, id, name);
    auto read = read_message_within(recv, dialled ? seconds(10) : seconds(60), "ready");
    auto ready = co_await std::move(read);
    // Reset right after the read, so the end of the wait is emitted before any Rejected handling
    // or admission.
    shown.reset();
    if (!ready) co_return fail(std::move(ready.error()));
    if (auto* r = ready->get_if<Kind::Rejected>())
      co_return fail(on_rejected(*net, config, *connection, id, name, r->reason, false));
    auto* ok = ready->get_if<Kind::Ready>();
    if (!ok) co_return fail("expected ready");
    their_roster = std::move(ok->roster);
  }

  // 8. Admit.
  ticket.reset();
  auto passed_on = net->trust().admit(config, id, name, out.peer_relay, std::move(their_roster), since, decision.how);
  // Nothing from admit means the peer left the trust group meanwhile; a non-empty result is
  // broadcast below as a roster to the other peers.
  if (!passed_on) {
    connection->close(1, "rejected");
    co_return failf("{} was taken out of the trust group during the handshake", name);
  }
  if (!passed_on->empty()) net->peers().broadcast(Message::roster(std::move(*passed_on)));
  co_return out;
}

}  // namespace marrowvane_net
