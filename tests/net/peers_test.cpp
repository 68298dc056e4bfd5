#include "net/net.h"

#include "support.h"

namespace marrowvane_core::net::testing {
namespace {

using protocol::Message;

class PeersTest : public NetTest {
 protected:
  // A peer id sorting above this computer's, and one below.
  std::string above() {
    for (;;)
      if (auto id = fresh_id(); id > net->id()) return id;
  }
  std::string below() {
    for (;;)
      if (auto id = fresh_id(); id < net->id()) return id;
  }
};

TEST_F(PeersTest, NewerSessionReplacesOlderUnlessTheOlderIsTheLowerIdsDial) {
  // Both dialled by the peer, whose id sorts higher: neither is preferred, the newer wins.
  std::string peer = above();
  FakeSession first, second;
  auto r1 = first.register_with(*net, peer, nullptr, false);
  ASSERT_TRUE(r1.registered);
  EXPECT_EQ(r1.session, 1u);
  auto r2 = second.register_with(*net, peer, nullptr, false);
  ASSERT_TRUE(r2.registered);
  EXPECT_TRUE(first.stopped());
  EXPECT_FALSE(net->unregister(peer, r1.session));
  EXPECT_TRUE(net->is_connected(peer));

  // An older session dialled by the lower id (this computer) stays against a newer one the
  // higher id dialled.
  std::string other = above();
  FakeSession kept, refused;
  ASSERT_TRUE(kept.register_with(*net, other, nullptr, true).registered);
  EXPECT_FALSE(refused.register_with(*net, other, nullptr, false).registered);
  EXPECT_FALSE(kept.stopped());
  EXPECT_TRUE(net->unregister(other, 3));
  EXPECT_FALSE(net->is_connected(other));
}

TEST_F(PeersTest, DirectRedialReplacesARelayedPreferredSession) {
  std::string peer = above();
  auto relayed = MemoryLink::make();
  relayed.set_extra("https://relay.example.net/");
  auto direct = MemoryLink::make();
  direct.set_direct("192.168.1.20:5000");
  FakeSession older, newer;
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
  net->note_trust_lost(*config.paired, peer, "not paired");
  EXPECT_EQ(net->no_longer_trust_us().size(), 1u);
  FakeSession s;
  s.register_with(*net, peer, nullptr, false);
  EXPECT_TRUE(net->no_longer_trust_us().empty());
  EXPECT_EQ(net->connected_ids(), std::vector<std::string>{peer});
}

TEST_F(PeersTest, SendingNeverWaitsAndEndsAPeerThatDoesNotRead) {
  log::Capture logs;
  EXPECT_FALSE(net->send(fresh_id(), Message::ping(1)));
  EXPECT_TRUE(logs.records().empty());

  std::string peer = above();
  FakeSession s;
  s.register_with(*net, peer, nullptr, false);
  for (size_t i = 0; i < Net::kMessagesQueued; ++i) ASSERT_TRUE(net->send(peer, Message::ping(i)));
  EXPECT_FALSE(s.stopped());
  EXPECT_FALSE(net->send(peer, Message::ping(0)));
  EXPECT_TRUE(s.stopped());
  EXPECT_TRUE(logs.contains(std::string(identity::short_(peer)) + " is not reading what it is sent; ending the session"));

  // A closed channel refuses silently.
  std::string closing = above();
  FakeSession c;
  c.register_with(*net, closing, nullptr, false);
  c.messages_in.close();
  EXPECT_FALSE(net->send(closing, Message::ping(1)));
  EXPECT_FALSE(c.stopped());
}

TEST_F(PeersTest, BroadcastReachesEveryPeerAndEndsOnlyTheFullOne) {
  net->broadcast(Message::ping(1));  // nobody connected: nothing happens
  FakeSession a, b, full;
  a.register_with(*net, above(), nullptr, false);
  b.register_with(*net, above(), nullptr, false);
  std::string slow = above();
  full.register_with(*net, slow, nullptr, false);
  for (size_t i = 0; i < Net::kMessagesQueued; ++i) net->send(slow, Message::ping(i));
  net->broadcast(Message::ping(7));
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
  net->deliver(peer, move);
  ASSERT_EQ(take<NetEvent::Message>().size(), 1u);

  auto [route, route_in] = async::channel<NetEvent>(SIZE_MAX);
  auto [second, second_in] = async::channel<NetEvent>(SIZE_MAX);
  net->route_input(route);
  net->route_input(std::move(second));
  net->deliver(peer, move);
  net->deliver(peer, Message(Message::Key{}));
  net->deliver(peer, Message::clipboard("text"));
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
  net->set_sharing_stopped("Sharing is paused");
  log::Capture logs;
  net->deliver(peer, Message(Message::InputRequest{}));
  Message::FileRequest fr;
  fr.seq = 9;
  fr.item = 2;
  net->deliver(peer, Message(fr));
  net->deliver(peer, Message::ping(3));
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
  auto v = net->video_sender(peer);
  EXPECT_EQ(std::get<std::string>(v), "That computer is not connected.");
  EXPECT_EQ(net->bulk_sender(peer), std::nullopt);

  auto link = MemoryLink::make();
  link.clear_paths();
  FakeSession s;
  s.register_with(*net, peer, link.connection, false);
  EXPECT_EQ(std::get<std::string>(net->video_sender(peer)), "Still working out how this computer is reached.");
  link.set_direct("10.0.0.2:4000");
  EXPECT_TRUE(std::get<async::Sender<VideoFrame>>(net->video_sender(peer)).same_channel(s.video));
  EXPECT_TRUE(net->bulk_sender(peer)->same_channel(s.bulk));
}

}  // namespace
}  // namespace marrowvane_core::net::testing
