// The dialling side's handshake against a scripted peer on the in-memory network: one table of
// the ways a peer's Hello is refused (ourselves, a borrowed id, an older protocol), the former-id
// rules, a computer taken out of the trust group before the Ready messages were swapped, and the
// answering side turning away a computer that speaks an older protocol.
#include <gtest/gtest.h>

#include "core/log.h"
#include "memory_peers.h"
#include "net/connect.h"
#include "net/framing.h"
#include "net/handshake.h"
#include "net/session.h"

namespace marrowvane_net {
namespace {

using marrowvane_test::start;
using protocol::Message;

class HandshakeFailures : public marrowvane_test::MemoryPeers {
 protected:
  // The dialling side, Alpha, under its own key (or the peer's, to meet itself).
  void make_alpha(std::optional<marrowvane_transport::PublicKey> own = std::nullopt) {
    auto [tx, rx] = async::channel<NetEvent>(SIZE_MAX);
    events = std::move(rx);
    const auto key = own ? *own : marrowvane_test::random_key();
    net = Net::new_(std::span<const uint8_t, 32>(key.data(), 32), std::nullopt, std::move(tx));
    auto device = config->device->write();
    device->id = net->id();
    device->name = "Alpha";
    device->app_version = "1.0.0";
  }
  std::string bravo_id() const { return identity::to_hex(conn_a->remote_key()); }
  void pair_bravo(config::Paired record = {.name = "Bravo"}) { (*config->paired->write())[bravo_id()] = record; }

  // Bravo's side: reads Alpha's Hello, answers with `hello`, then, when `finish`, answers the
  // Auth and waits for `ready_gate` before its Ready.
  asio::awaitable<bool> bravo(Message::Hello hello, bool finish, std::function<void()> before_ready) {
    auto stream = co_await conn_b->accept_bi();
    if (!stream) co_return false;
    auto& [send, recv] = *stream;
    auto theirs = co_await read_message_within(*recv, std::chrono::seconds(10), "hello");
    if (!theirs) co_return false;
    (void)co_await write_message_within(std::chrono::seconds(10), *send, Message(std::move(hello)));
    if (!finish) co_return true;
    auto auth = co_await read_message_within(*recv, std::chrono::seconds(10), "auth");
    if (!auth) co_return false;
    (void)co_await write_message_within(std::chrono::seconds(10), *send, Message(Message::Auth{false}));
    auto ready = co_await read_message_within(*recv, std::chrono::seconds(10), "ready");
    if (!ready) co_return false;
    if (before_ready) before_ready();
    (void)co_await write_message_within(std::chrono::seconds(10), *send, Message(Message::Ready{}));
    kept_ = std::move(*stream);
    co_return true;
  }

  Message::Hello bravo_hello(uint16_t version = kProtocol) const {
    Message::Hello h;
    h.version = version;
    h.device.id = bravo_id();
    h.device.name = "Bravo";
    h.device.app_version = "0.9.0";
    return h;
  }

  Result<Handshaken> run(Message::Hello hello, bool finish = false, std::function<void()> before_ready = nullptr) {
    auto peer = start(ctx, bravo(std::move(hello), finish, std::move(before_ready)));
    std::optional<Admission> ticket;
    auto done = start(ctx, handshake(conn_a, ticket, *config, net, true));
    marrowvane_test::poll_until(ctx, [&] { return done.done(); });
    EXPECT_TRUE(done.done());
    if (!done.done()) return fail("the handshake did not end");
    return std::move(done.get());
  }

  std::shared_ptr<NetConfig> config = std::make_shared<NetConfig>(NetConfig{identity::Identity::generate()});
  std::shared_ptr<Net> net;
  async::Receiver<NetEvent> events;
  std::optional<marrowvane_transport::BiStream> kept_;
};

TEST_F(HandshakeFailures, HellosThatAreTurnedAway) {
  const std::string someone_else = identity::Identity::generate().id();
  struct Case {
    std::string name;
    bool as_bravo;  // Alpha holds Bravo's key: the connection is to itself
    std::function<void(Message::Hello&)> edit;
    // Made once the case's connection exists: it may name the peer's key.
    std::function<std::string()> failure;
  };
  const std::vector<Case> cases{
      {"ourselves", true, nullptr, [] { return std::string("connected to ourselves"); }},
      {"another's id", false, [&](Message::Hello& h) { h.device.id = someone_else; },
       [&] {
         return fmt::format("peer claims to be {} but holds the key of {}", identity::short_(someone_else),
                            identity::short_(bravo_id()));
       }},
      {"protocol 3", false, [](Message::Hello& h) { h.version = 3; },
       [] { return Skewed{Mismatch{uint16_t{3}, std::string("0.9.0")}}.message(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection of its own for each case: a peer left waiting must not answer the next one.
    SetUp();
    make_alpha(c.as_bravo ? std::optional(conn_a->remote_key()) : std::nullopt);
    pair_bravo();
    auto hello = bravo_hello();
    if (c.edit) c.edit(hello);
    auto result = run(hello);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.failure());
  }
  // The older protocol is noted for the window, with the version the peer gave.
  const auto noted = net->dials().mismatched();
  ASSERT_TRUE(noted.contains(bravo_id()));
  EXPECT_EQ(noted.at(bravo_id()), (Mismatch{uint16_t{3}, std::string("0.9.0")}));
}

TEST_F(HandshakeFailures, AFormerIdIsTakenOnlyFromAComputerPairedInPerson) {
  const std::string former = identity::Identity::generate().id();
  struct Case {
    std::string name;
    config::Paired record;
    bool taken;
  };
  const std::vector<Case> cases{
      {"paired in person", {.name = "Bravo"}, true},
      {"introduced", {.name = "Bravo", .introduced = true}, false},
      {"introduced through the account", {.name = "Bravo", .via_account = true, .introduced = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    log::Capture log;
    make_alpha();
    pair_bravo(c.record);
    auto hello = bravo_hello();
    hello.legacy_id = former;
    auto result = run(hello, true);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->legacy_id, c.taken ? std::optional(former) : std::nullopt);
    EXPECT_EQ(log.contains("says it used to be"), !c.taken);
  }
}

TEST_F(HandshakeFailures, AComputerTakenOutOfTheGroupDuringTheHandshakeIsNotLetIn) {
  make_alpha();
  pair_bravo();
  auto result = run(bravo_hello(), true, [&] { config->paired->write()->erase(bravo_id()); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Bravo was taken out of the trust group during the handshake");
}

// Between the handshake's own check and the session's registration another thread may unpair
// the computer; the session notices once it is registered and leaves nothing behind.
TEST_F(HandshakeFailures, AComputerTakenOutOfTheGroupAsItsSessionStartsIsNotLetIn) {
  make_alpha();
  pair_bravo();
  bool unpaired = false;
  net->peers().set_after_register([&](const std::string& id) {
    config->paired->write()->erase(id);
    unpaired = true;
  });
  auto peer = start(ctx, bravo(bravo_hello(), true, nullptr));
  auto done = start(ctx, run_session(conn_a, std::nullopt, std::nullopt, config, net, true));
  marrowvane_test::poll_until(ctx, [&] { return done.done(); });
  ASSERT_TRUE(done.done());
  ASSERT_TRUE(unpaired);
  auto result = std::move(done.get());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Bravo was taken out of the trust group as its session started");
  EXPECT_FALSE(net->peers().is_connected(bravo_id()));
  // No Connected event reached the runtime for a session that never began.
  while (auto event = events.try_recv()) EXPECT_EQ(event->get_if<NetEvent::Connected>(), nullptr);
}

// An older computer dialling in: it sends its Hello and reads what comes back on the same stream.
struct OlderAnswers {
  std::optional<Message> hello, refusal;
};
asio::awaitable<OlderAnswers> older_computer(std::shared_ptr<marrowvane_transport::Connection> conn,
                                             Message::Hello hello) {
  OlderAnswers out;
  auto open = conn->open_bi();
  auto stream = co_await std::move(open);
  if (!stream) co_return out;
  (void)co_await write_message_within(std::chrono::seconds(10), *stream->send, Message(std::move(hello)));
  if (auto m = co_await read_message_within(*stream->recv, std::chrono::seconds(10), "hello")) out.hello = std::move(*m);
  if (auto m = co_await read_message_within(*stream->recv, std::chrono::seconds(10), "rejected"))
    out.refusal = std::move(*m);
  conn->close(0, "done");
  co_return out;
}

TEST_F(HandshakeFailures, AComputerSpeakingAnOlderProtocolIsAnsweredInItsVersionAndTurnedAway) {
  log::Capture log;
  make_alpha();
  pair_bravo();
  auto peer = start(ctx, older_computer(conn_b, bravo_hello(3)));
  auto turned = start(ctx, turn_away_outdated(conn_a, bravo_id(), 3, net, config));
  marrowvane_test::poll_until(ctx, [&] { return peer.done() && turned.done(); });
  if (!turned.done()) time.advance(ctx, std::chrono::seconds(4));
  ASSERT_TRUE(peer.done() && turned.done());
  EXPECT_TRUE(turned.get()) << turned.get().error().chain();

  const auto& got = peer.get();
  ASSERT_TRUE(got.hello);
  const auto* hello = got.hello->get_if<protocol::Message::Kind::Hello>();
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->version, 3);
  EXPECT_EQ(hello->device.id, net->id());
  ASSERT_TRUE(got.refusal);
  const auto* refusal = got.refusal->get_if<protocol::Message::Kind::Rejected>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->reason, protocol::outdated_text("1.0.0", kProtocol));

  const auto noted = net->dials().mismatched();
  ASSERT_TRUE(noted.contains(bravo_id()));
  EXPECT_EQ(noted.at(bravo_id()), (Mismatch{uint16_t{3}, std::string("0.9.0")}));
  EXPECT_TRUE(log.contains("which speaks protocol 3 (Marrowvane 0.9.0)"));
}

}  // namespace
}  // namespace marrowvane_net
