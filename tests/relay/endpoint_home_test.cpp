// A QUIC endpoint given a relay keeps it as its home: its home relay list says connected while
// the relay runs, disconnected with a reason when it goes, and ends with the endpoint.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <thread>

#include "relay/server.h"
#include "support/test_ca.h"
#include "transport/quic.h"

namespace {

using namespace marrowvane_transport;

// Polls every 20 ms for up to 500 tries, about ten seconds, then checks once more so a condition
// met at the very end still counts.
bool soon(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

TEST(EndpointHomeRelay, ReportsTheRelaysStateAndEndsWithTheEndpoint) {
  marrowvane_test::TestCa ca;
  marrowvane_relay::ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.stun_port.reset();
  o.cert = ca.cert_file();
  o.key = ca.key_file();
  auto server = marrowvane_relay::RelayServer::start(o).value();
  QuicConfig config;
  config.secret_key.assign(32, 5);
  config.alpns = {"marrowvane/4"};
  auto url = fmt::format("https://127.0.0.1:{}", server->port());
  config.relays = {url};
  // The relay's certificate comes from the test CA, so the endpoint is given that CA to trust.
  config.relay_ca_files = {ca.ca_file()};
  auto endpoint = bind_quic(std::move(config)).value();
  auto state = [&] { return endpoint->home_relays().get(); };
  // Holds only while the list has exactly one relay, at this url, in the given state.
  auto is = [&](HomeRelay::State s) {
    auto now = state();
    return now.list.size() == 1 && now.list[0].url == url && now.list[0].state == s;
  };
  ASSERT_TRUE(soon([&] { return is(HomeRelay::State::Connected); }));
  EXPECT_EQ(server->metrics().clients, 1u);
  // Destroying the server stops the relay, which the endpoint must report as disconnected with a
  // failure recorded.
  server.reset();
  ASSERT_TRUE(soon([&] { return is(HomeRelay::State::Disconnected); }));
  EXPECT_TRUE(state().list[0].last_failure);

  asio::io_context ctx;
  bool closed = false;
  // close() is a coroutine, so it runs on a local io_context; ctx.run() returns only after it
  // finishes, which sets closed before the checks.
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await endpoint->close();
    closed = true;
  }, asio::detached);
  ctx.run();
  EXPECT_TRUE(closed);
  // The home relay state is marked ended once the endpoint closes.
  EXPECT_TRUE(state().ended);
  EXPECT_EQ(endpoint->relay_throttle_notices(), 0u);
}

}  // namespace
