/*
 * Checks the peer table, which keeps one live session per connected computer: which of two
 * sessions to the same peer is kept, how sends queue without waiting and end a session that falls
 * behind, where delivered messages go, what is turned down while sharing is stopped, and how
 * tunnels and visits served here are counted. FakeSession records what it is sent and whether it
 * was stopped. above() and below() give ids that sort higher or lower than this computer's, and
 * that order decides which session is preferred.
 */
#include "net/net.h"
#include "net/tunnel.h"

#include "support.h"
#include "support/async_run.h"

namespace marrowvane_net::testing {
namespace {

using protocol::Message;

class PeersTest : public NetTest {};

TEST_F(PeersTest, NewerSessionReplacesOlderUnlessTheOlderIsTheLowerIdsDial) {
  // Both dialled by the peer, whose id sorts higher: neither is preferred, the newer wins.
  std::string peer = above();
  FakeSession first, second;
  // Sessions are numbered from 1 in the order they register.
  auto r1 = first.register_with(*net, peer, nullptr, false);
  ASSERT_TRUE(r1.registered);
  EXPECT_EQ(r1.session, 1u);
  auto r2 = second.register_with(*net, peer, nullptr, false);
  ASSERT_TRUE(r2.registered);
  // The second session replaces the first, which is stopped; unregistering with the replaced
  // session's number then leaves the peer connected.
  EXPECT_TRUE(first.stopped());
  EXPECT_FALSE(net->peers().unregister(peer, r1.session));
  EXPECT_TRUE(net->peers().is_connected(peer));

  // An older session dialled by the lower id (this computer) stays against a newer one the
  // higher id dialled, and must prove its link: the peer dialling anew suggests it lost it.
  std::string other = above();
  FakeSession kept, refused;
  ASSERT_TRUE(kept.register_with(*net, other, nullptr, true).registered);
  EXPECT_FALSE(refused.register_with(*net, other, nullptr, false).registered);
  EXPECT_FALSE(kept.stopped());
  // Only the kept session is asked to probe its link.
  EXPECT_EQ(kept.probes(), 1u);
  EXPECT_EQ(first.probes() + second.probes(), 0u);
  // kept was the third session handed out, so unregistering number 3 disconnects the peer.
  EXPECT_TRUE(net->peers().unregister(other, 3));
  EXPECT_FALSE(net->peers().is_connected(other));
}

TEST_F(PeersTest, DirectRedialReplacesARelayedPreferredSession) {
  std::string peer = above();
  auto relayed = MemoryLink::make();
  relayed.set_extra("https://relay.example.net/");
  auto direct = MemoryLink::make();
  direct.set_direct("192.168.1.20:5000");
  FakeSession older, newer;
  // An older relayed session, though preferred, gives way to a newer direct redial (fifth argument
  // true).
  ASSERT_TRUE(older.register_with(*net, peer, relayed.connection, true).registered);
  EXPECT_TRUE(newer.register_with(*net, peer, direct.connection, false, true).registered);
  EXPECT_TRUE(older.stopped());

  // Not when the older session is direct already.
  std::string other = above();
  FakeSession a, b;
  ASSERT_TRUE(a.register_with(*net, other, direct.connection, true).registered);
  EXPECT_FALSE(b.register_with(*net, other, direct.connection, false, true).registered);
}

TEST_F(PeersTest, RegisteringClearsTrustLost) {
  std::string peer = below();
  pair(peer);
  // note_trust_lost lists the peer among those that no longer trust us, and a new session clears
  // that list.
  net->trust().note_trust_lost(*config.paired, peer, "not paired");
  EXPECT_EQ(net->trust().no_longer_trust_us().size(), 1u);
  FakeSession s;
  s.register_with(*net, peer, nullptr, false);
  EXPECT_TRUE(net->trust().no_longer_trust_us().empty());
  EXPECT_EQ(net->peers().connected_ids(), std::vector<std::string>{peer});
}

TEST_F(PeersTest, SendingNeverWaitsAndEndsAPeerThatDoesNotRead) {
  log::Capture logs;
  // Sending to an unknown peer fails without a log line.
  EXPECT_FALSE(net->peers().send(fresh_id(), Message::ping(1)));
  EXPECT_TRUE(logs.records().empty());

  std::string peer = above();
  FakeSession s;
  s.register_with(*net, peer, nullptr, false);
  // The queue takes exactly kMessagesQueued messages. One more cannot wait, so the send fails and
  // the session is ended with a log line.
  for (size_t i = 0; i < PeerTable::kMessagesQueued; ++i) ASSERT_TRUE(net->peers().send(peer, Message::ping(i)));
  EXPECT_FALSE(s.stopped());
  EXPECT_FALSE(net->peers().send(peer, Message::ping(0)));
  EXPECT_TRUE(s.stopped());
  EXPECT_TRUE(logs.contains(std::string(identity::short_(peer)) + " is not reading what it is sent; ending the session"));

  // A closed channel refuses silently.
  std::string closing = above();
  FakeSession c;
  c.register_with(*net, closing, nullptr, false);
  // Unlike a full queue, closed input does not stop the session.
  c.messages_in.close();
  EXPECT_FALSE(net->peers().send(closing, Message::ping(1)));
  EXPECT_FALSE(c.stopped());
}

TEST_F(PeersTest, BroadcastReachesEveryPeerAndEndsOnlyTheFullOne) {
  net->peers().broadcast(Message::ping(1));  // nobody connected: nothing happens
  FakeSession a, b, full;
  a.register_with(*net, above(), nullptr, false);
  b.register_with(*net, above(), nullptr, false);
  std::string slow = above();
  full.register_with(*net, slow, nullptr, false);
  // Filling slow's queue makes the broadcast overflow only there: slow is stopped, and the others
  // each get the single ping.
  for (size_t i = 0; i < PeerTable::kMessagesQueued; ++i) net->peers().send(slow, Message::ping(i));
  net->peers().broadcast(Message::ping(7));
  auto to_a = a.sent();
  ASSERT_EQ(to_a.size(), 1u);
  EXPECT_EQ(to_a.front(), Message::ping(7));
  EXPECT_EQ(b.sent().size(), 1u);
  EXPECT_TRUE(full.stopped());
  EXPECT_FALSE(a.stopped());
}

TEST_F(PeersTest, DeliverRoutesInputToTheInputRouteOnceInstalled) {
  std::string peer = fresh_id();
  Message move = Message(Message::MouseMove{});
  // With no input route installed, a mouse move is raised as a NetEvent::Message.
  net->peers().deliver(peer, move);
  ASSERT_EQ(take<NetEvent::Message>().size(), 1u);

  auto [route, route_in] = async::channel<NetEvent>(SIZE_MAX);
  auto [second, second_in] = async::channel<NetEvent>(SIZE_MAX);
  // Only the first route installed is used: the mouse move and the key go there and nothing goes
  // to the second, while the clipboard message still goes to events with the sender's id.
  net->peers().route_input(route);
  net->peers().route_input(std::move(second));
  net->peers().deliver(peer, move);
  net->peers().deliver(peer, Message(Message::Key{}));
  net->peers().deliver(peer, Message::clipboard("text"));
  EXPECT_EQ(drain(route_in).size(), 2u);
  EXPECT_TRUE(drain(second_in).empty());
  auto rest = take<NetEvent::Message>();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].from, peer);
  EXPECT_EQ(rest[0].message.kind(), Message::Kind::Clipboard);
}

TEST_F(PeersTest, WhileSharingIsStoppedRequestsAreTurnedDown) {
  std::string peer = above();
  FakeSession s;
  s.register_with(*net, peer, nullptr, false);
  // With sharing stopped, an input request is answered with InputRefused carrying the reason, and
  // a file request with a FileCancel echoing its seq and item. Each turned-down request is logged,
  // and the ping still goes on.
  net->peers().set_sharing_stopped("Sharing is paused");
  log::Capture logs;
  net->peers().deliver(peer, Message(Message::InputRequest{}));
  Message::FileRequest fr;
  fr.seq = 9;
  fr.item = 2;
  net->peers().deliver(peer, Message(fr));
  net->peers().deliver(peer, Message::ping(3));
  auto sent = s.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].get_if<Message::Kind::InputRefused>()->reason, "Sharing is paused");
  auto cancel = sent[1].get_if<Message::Kind::FileCancel>();
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->seq, 9u);
  EXPECT_EQ(cancel->item, 2u);
  EXPECT_TRUE(logs.contains("turned down a request from " + std::string(identity::short_(peer)) + ": Sharing is paused"));
  EXPECT_EQ(take<NetEvent::Message>().size(), 1u);  // only the ping went on
}

TEST_F(PeersTest, VideoAndBulkSenders) {
  std::string peer = above();
  // When the peer is not connected, the video sender is a message for the user and there is no
  // bulk sender.
  auto v = net->peers().video_sender(peer);
  EXPECT_EQ(std::get<std::string>(v), "That computer is not connected.");
  EXPECT_EQ(net->peers().bulk_sender(peer), std::nullopt);

  auto link = MemoryLink::make();
  link.clear_paths();
  FakeSession s;
  s.register_with(*net, peer, link.connection, false);
  // Connected but with no selected path, video is refused with another message. Once a direct path
  // exists, both senders are the session's own channels.
  EXPECT_EQ(std::get<std::string>(net->peers().video_sender(peer)), "Still working out how this computer is reached.");
  link.set_direct("10.0.0.2:4000");
  EXPECT_TRUE(std::get<async::Sender<VideoFrame>>(net->peers().video_sender(peer)).same_channel(s.video));
  EXPECT_TRUE(net->peers().bulk_sender(peer)->same_channel(s.bulk));
}

TEST_F(PeersTest, TunnelsAndVisitsServedHereAreCounted) {
  std::string peer = above(), other = above();
  // Counts are kept per peer, so two opens and one close leave 1. Events come only when a peer's
  // count leaves zero and when it returns to zero.
  net->tunnel_opened(peer);
  net->tunnel_opened(peer);
  net->tunnel_closed(other);  // never counted: nothing changes
  net->tunnel_closed(peer);
  EXPECT_EQ(net->tunnels(), (std::map<std::string, uint64_t>{{peer, 1}}));
  net->tunnel_closed(peer);
  auto changes = take<NetEvent::TunnelsChanged>();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].id, peer);
  EXPECT_TRUE(changes[0].open);
  EXPECT_FALSE(changes[1].open);
  EXPECT_TRUE(net->tunnels().empty());

  // Visits are counted per port, then per peer. Closing a port for a peer with no count there
  // changes nothing, a port whose last visit closes disappears, and visits raise no
  // TunnelsChanged.
  net->visit_opened(8080, peer);
  net->visit_opened(8080, peer);
  net->visit_opened(22, other);
  net->visit_closed(22, peer);
  using Visits = std::map<uint16_t, std::map<std::string, uint64_t>>;
  EXPECT_EQ(net->visits(), (Visits{{22, {{other, 1}}}, {8080, {{peer, 2}}}}));
  net->visit_closed(22, other);
  net->visit_closed(8080, peer);
  EXPECT_EQ(net->visits(), (Visits{{8080, {{peer, 1}}}}));
  EXPECT_TRUE(take<NetEvent::TunnelsChanged>().empty());
}

TEST_F(PeersTest, TunnelThroughAPeerThatIsNotThereOrWhileStopped) {
  std::string peer = above();
  // Runs Through::open on its own io_context, where it must finish at once because it has nothing
  // to wait for.
  auto open = [&] {
    asio::io_context io;
    auto opened = marrowvane_test::start(io, [](std::string peer, std::shared_ptr<Net> net) -> asio::awaitable<Opened> {
      Through through(std::move(peer), std::move(net));
      auto o = through.open("example.com", 80);
      co_return co_await std::move(o);
    }(peer, net));
    EXPECT_TRUE(opened.done()) << "nothing to wait for";
    return opened.done() ? std::move(opened.get()) : Opened{};
  };
  auto absent = open();
  ASSERT_TRUE(std::holds_alternative<Refusal>(absent));
  EXPECT_TRUE(std::holds_alternative<Refusal::NotConnected>(std::get<Refusal>(absent).why));
  // The peer is still not connected, yet with sharing stopped the refusal is Refused with the
  // reason and NotAllowed rather than NotConnected, so the stopped check comes first.
  net->peers().set_sharing_stopped("Sharing is paused");
  auto stopped = open();
  ASSERT_TRUE(std::holds_alternative<Refusal>(stopped));
  auto* refused = std::get_if<Refusal::Refused>(&std::get<Refusal>(stopped).why);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->reason, "Sharing is paused");
  EXPECT_EQ(refused->failure, TunnelFailure::NotAllowed);
}

}  // namespace
}  // namespace marrowvane_net::testing
