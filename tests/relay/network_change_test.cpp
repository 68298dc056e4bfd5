// A network change told to the QUIC endpoint brings its home relay back at once on a new
// connection, and the endpoint publishes its record again there.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <thread>

#include "relay/server.h"
#include "transport/quic.h"

namespace {

using namespace marrowvane_transport;

bool connected_within(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

TEST(EndpointNetworkChange, ReconnectsTheHomeRelayAtOnce) {
  marrowvane_relay::ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.stun_port.reset();
  auto server = marrowvane_relay::RelayServer::start(o).value();
  QuicConfig config;
  config.secret_key.assign(32, 51);
  config.alpns = {"marrowvane/4"};
  config.relays = {fmt::format("http://127.0.0.1:{}", server->port())};
  auto endpoint = bind_quic(std::move(config)).value();
  auto connected = [&] {
    auto now = endpoint->home_relays().get();
    return now.list.size() == 1 && now.list[0].state == HomeRelay::State::Connected;
  };
  ASSERT_TRUE(connected_within(connected));
  const auto before = server->metrics();
  network_changed(*endpoint);
  ASSERT_TRUE(connected_within([&] { return server->metrics().connections > before.connections && connected(); }));
  // The new connection publishes the record again; the relay holds the one record of the key.
  EXPECT_TRUE(connected_within([&] { return server->metrics().records == 1 && server->metrics().clients == 1; }))
      << server->metrics().records << " records, " << server->metrics().clients << " clients";

  asio::io_context ctx;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { co_await endpoint->close(); }, asio::detached);
  ctx.run();
}

}  // namespace
