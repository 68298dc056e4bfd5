// Reaching a tunnel's target through the replaceable hooks: a name that leads back to this
// computer is refused before any attempt, the attempts race over both families 250 ms apart,
// the first to connect wins, a port of this computer is tried on both loopback addresses, and a
// running tunnel to a port ends once that port is no longer lent.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <thread>

#include "core/async/async.h"
#include "core/async/time.h"
#include "core/log.h"
#include "memory_peers.h"
#include "net/framing.h"
#include "net/tunnel.h"
#include "support/async_run.h"

namespace marrowvane_net {
namespace {

using namespace std::chrono_literals;
using marrowvane_test::start;

SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

// Runs the context until `done` holds; the hooks' blocking parts run on a pool of their own.
template <class Done>
void run_until(asio::io_context& ctx, Done done, int rounds = 500) {
  for (int i = 0; i < rounds && !done(); ++i) {
    ctx.restart();
    if (ctx.poll() == 0) std::this_thread::sleep_for(10ms);
  }
}

template <class T>
void run_until_done(asio::io_context& ctx, marrowvane_test::Started<T>& task) {
  run_until(ctx, [&] { return task.done(); });
}

// Hooks whose attempts are recorded and never connect: each waits for its deadline.
struct Recorded {
  std::vector<std::pair<SocketAddr, clock::Instant>> attempts;
  ReachHooks hooks(std::vector<SocketAddr> resolved, std::vector<IpAddr> own) {
    ReachHooks h;
    h.resolve = [resolved](std::string, uint16_t) -> asio::awaitable<Result<std::vector<SocketAddr>>> {
      co_return resolved;
    };
    h.own_addresses = [own]() -> Result<std::vector<IpAddr>> { return own; };
    h.attempt = [this](SocketAddr a, clock::Instant deadline, std::string label) -> asio::awaitable<Reached> {
      attempts.emplace_back(a, clock::now());
      co_await async::sleep_until(deadline);
      co_return ReachFailure{TunnelFailure::Timeout, label + " did not answer in time."};
    };
    return h;
  }
};

TEST(TunnelReach, ANameOfThisComputerIsRefusedBeforeAnyAttempt) {
  asio::io_context ctx;
  struct Case {
    std::string name;
    std::vector<SocketAddr> resolved;
    std::vector<IpAddr> own;
  };
  const std::vector<Case> cases{
      {"one of its own addresses", {addr("10.1.2.3:80")}, {*IpAddr::parse("10.1.2.3")}},
      {"loopback", {addr("127.0.0.1:80"), addr("[::1]:80")}, {}},
      {"unspecified", {addr("0.0.0.0:80")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded recorded;
    auto hooks = recorded.hooks(c.resolved, c.own);
    auto reached = start(ctx, reach_host("myself.lan", 80, hooks));
    run_until_done(ctx, reached);
    ASSERT_TRUE(reached.done());
    auto* failure = std::get_if<ReachFailure>(&reached.get());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->failure, TunnelFailure::NotAllowed);
    EXPECT_EQ(failure->text, "myself.lan is on the computer sharing its internet, which a tunnel does not reach.");
    EXPECT_TRUE(recorded.attempts.empty());
  }
}

TEST(TunnelReach, AttemptsTakeTurnsOverBothFamiliesAQuarterSecondApart) {
  asio::io_context ctx;
  marrowvane_test::ManualTime time;
  Recorded recorded;
  // One of its own addresses among the others is dropped; the rest alternate by family, the
  // first one's family first.
  auto hooks = recorded.hooks({addr("[2001:db8::1]:443"), addr("[2001:db8::2]:443"), addr("192.0.2.1:443"),
                               addr("10.1.2.3:443"), addr("192.0.2.2:443")},
                              {*IpAddr::parse("10.1.2.3")});
  const auto began = clock::now();
  auto reached = start(ctx, reach_host("printer.lan", 443, hooks));
  run_until(ctx, [&] { return !recorded.attempts.empty(); });
  for (int i = 0; i < 3; ++i) time.advance(ctx, kStagger);
  ASSERT_EQ(recorded.attempts.size(), 4u);
  const std::vector<SocketAddr> order{addr("[2001:db8::1]:443"), addr("192.0.2.1:443"), addr("[2001:db8::2]:443"),
                                      addr("192.0.2.2:443")};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(recorded.attempts[i].first, order[i]) << i;
    EXPECT_EQ(recorded.attempts[i].second - began, kStagger * i) << i;
  }
  // None answers: the reach ends at its deadline.
  time.advance(ctx, kReachWait);
  ASSERT_TRUE(reached.done());
  auto* failure = std::get_if<ReachFailure>(&reached.get());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->failure, TunnelFailure::Timeout);
}

TEST(TunnelReach, APortOfThisComputerIsTriedOnLoopbackAndTheFirstToConnectWins) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor listener(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t open = listener.local_endpoint().port();
  const auto system = system_reach();

  auto reached = start(ctx, reach_local_port(open, "Alpha", system));
  run_until_done(ctx, reached);
  ASSERT_TRUE(reached.done());
  ASSERT_TRUE(std::holds_alternative<TcpPtr>(reached.get()));
  EXPECT_NE(std::get<TcpPtr>(reached.get()), nullptr);

  // Nothing listens once the listener is gone: both loopback addresses refuse.
  listener.close();
  auto refused = start(ctx, reach_local_port(open, "Alpha", system));
  run_until_done(ctx, refused);
  ASSERT_TRUE(refused.done());
  auto* failure = std::get_if<ReachFailure>(&refused.get());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->failure, TunnelFailure::Refused);
  EXPECT_EQ(failure->text, "Nothing on Alpha is listening on port " + std::to_string(open) + ".");
}

// Attempts that answer at once are taken as they are; one still under way is left to the race,
// and a refusal met at once still counts when the race ends without a connection.
TEST(TunnelReach, AnAttemptStillUnderWayGoesToTheRace) {
  asio::io_context ctx;
  marrowvane_test::ManualTime time;
  Recorded recorded;
  auto hooks = recorded.hooks({}, {});
  std::vector<SocketAddr> tried_now;
  hooks.attempt_now = [&](asio::any_io_executor, SocketAddr a, std::string label) -> std::optional<Reached> {
    tried_now.push_back(a);
    if (a.ip.family == IpAddr::Family::V4) return Reached(ReachFailure{TunnelFailure::Refused, label + " refused"});
    return std::nullopt;
  };
  auto reached = start(ctx, reach_local_port(8080, "Alpha", hooks));
  run_until(ctx, [&] { return !recorded.attempts.empty(); });
  ASSERT_EQ(tried_now.size(), 2u);
  ASSERT_EQ(recorded.attempts.size(), 1u);
  EXPECT_EQ(recorded.attempts[0].first, addr("[::1]:8080"));
  time.advance(ctx, kReachWait);
  run_until_done(ctx, reached);
  ASSERT_TRUE(reached.done());
  auto* failure = std::get_if<ReachFailure>(&reached.get());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->failure, TunnelFailure::Refused);
  EXPECT_EQ(failure->text, "Nothing on Alpha is listening on port 8080.");
}

// A connection whose two ends share one address has come back to this computer (a router
// turning it around, a name that changed between the check and the attempt): it is let go with
// a warning. Two different loopback addresses are two ends, not a loop.
TEST(TunnelReach, AConnectionThatComesBackToThisComputerIsLetGo) {
  log::Capture log;
  asio::io_context ctx;
  asio::ip::tcp::acceptor listener(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = listener.local_endpoint().port();
  const auto system = system_reach();
  ReachHooks hooks = system;
  hooks.own_addresses = []() -> Result<std::vector<IpAddr>> { return std::vector<IpAddr>{}; };
  hooks.attempt_now = nullptr;
  hooks.attempt = [system, port](SocketAddr, clock::Instant deadline, std::string label) {
    return system.attempt(addr("127.0.0.1:" + std::to_string(port)), deadline, std::move(label));
  };
  auto reached = start(ctx, reach_host("198.51.100.7", 80, hooks));
  run_until_done(ctx, reached);
  ASSERT_TRUE(reached.done());
  auto* failure = std::get_if<ReachFailure>(&reached.get());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->failure, TunnelFailure::NotAllowed);
  EXPECT_EQ(failure->text, "198.51.100.7 is on the computer sharing its internet, which a tunnel does not reach.");
  EXPECT_TRUE(log.contains("a tunnel to 198.51.100.7:80 came back to this computer, and was let go"));

  struct Case {
    const char* from;
    const char* to;
    bool loop;
  } cases[] = {{"127.0.0.1", "127.0.0.1", true}, {"127.0.0.1", "127.0.0.2", false}};
  for (const auto& c : cases) {
    asio::ip::tcp::acceptor there(ctx, asio::ip::tcp::endpoint(asio::ip::make_address(c.to), 0));
    asio::ip::tcp::socket client(ctx);
    client.open(asio::ip::tcp::v4());
    client.bind(asio::ip::tcp::endpoint(asio::ip::make_address(c.from), 0));
    client.connect(there.local_endpoint());
    EXPECT_EQ(loops_back(client.native_handle()), c.loop) << c.from << " to " << c.to;
  }
}

class LendingCheck : public marrowvane_test::MemoryPeers {};

TEST_F(LendingCheck, ARunningTunnelToAPortEndsOnceThePortIsClosed) {
  log::Capture log;
  asio::ip::tcp::acceptor listener(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = listener.local_endpoint().port();
  asio::ip::tcp::socket target(ctx);
  bool accepted = false;
  listener.async_accept(target, [&](std::error_code ec) { accepted = !ec; });

  auto config = std::make_shared<NetConfig>(NetConfig{identity::Identity::generate()});
  config->device->write()->name = "Alpha";
  config->open_ports->write()->insert(port);
  auto [tx, rx] = async::channel<NetEvent>(SIZE_MAX);
  const auto key = marrowvane_test::random_key();
  auto net = Net::new_(std::span<const uint8_t, 32>(key.data(), 32), std::nullopt, std::move(tx));

  // Bravo asks Alpha for its own port over a stream of the session's connection.
  auto [bravo, alpha] = stream();
  const std::string peer = identity::to_hex(a->own_key());
  auto serve = [](auto recv, std::string peer, auto send, auto config, auto net) -> asio::awaitable<bool> {
    co_await open_tunnel(std::move(recv), std::move(peer), std::move(send), std::move(config), std::move(net));
    co_return true;
  };
  auto served = start(ctx, serve(std::move(alpha.recv), peer, std::move(alpha.send), config, net));
  const std::string asked = protocol::TunnelRequest{"localhost", port}.encode();
  auto sent = start(ctx, write_frame(*bravo.send, std::span(reinterpret_cast<const uint8_t*>(asked.data()), asked.size())));
  auto answer = start(ctx, read_frame_with_deadline(*bravo.recv, SMALL_FRAME_LIMIT));
  run_until(ctx, [&] { return answer.done() && accepted; });
  ASSERT_TRUE(answer.done() && answer.get()) << "no reply";
  auto reply = protocol::TunnelReply::decode(std::span<const uint8_t>(*answer.get()));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok) << reply->reason;
  ASSERT_TRUE(accepted);

  // While the port is lent the tunnel runs past each check.
  time.advance(ctx, kLendingCheck);
  run_until(ctx, [] { return false; }, 3);
  EXPECT_FALSE(served.done());

  // Closed in the settings: the next check ends the tunnel and its connection to the target.
  config->open_ports->write()->erase(port);
  time.advance(ctx, kLendingCheck);
  run_until(ctx, [&] { return served.done(); });
  EXPECT_TRUE(served.done());
  EXPECT_TRUE(log.contains(fmt::format("to localhost:{}: no longer lent", port)));
  std::array<uint8_t, 16> buf;
  std::error_code ec;
  target.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace marrowvane_net
