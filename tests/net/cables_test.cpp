// Whole cable paths: two QUIC endpoints whose only way to each other is a byte stream (a
// socket pair) carrying the cable link, each side's `Cables` bound as its endpoint's extra
// transport.
#include "net/cables.h"

#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/cable/transport.h"
#include "tests/transport/helpers.h"

namespace marrowvane_net {
namespace {

using marrowvane_transport::Bytes;
using marrowvane_transport::Endpoint;
using marrowvane_transport::PeerAddr;
using marrowvane_transport::QuicConfig;
using namespace marrowvane_transport::testing;

cable::Key key_from(std::span<const uint8_t> seed) { return marrowvane_transport::public_key_of(seed).value(); }

// One computer at one end of a cable: its identity, its cables and its endpoint over them.
struct CableComputer {
  std::vector<uint8_t> seed = new_seed();
  cable::Key key = key_from(seed);
  std::shared_ptr<CableTransport> links;
  std::shared_ptr<Endpoint> endpoint;

  // `says` is the key this computer's cable hello names: its own unless a test makes it lie.
  explicit CableComputer(std::optional<cable::Key> says = std::nullopt)
      : links(std::make_shared<CableTransport>(cable::Cables(says.value_or(key)))) {
    QuicConfig c;
    c.secret_key = seed;
    c.alpns = {"marrowvane/4"};
    c.bind.reset();  // no UDP: the cable is the only way
    c.extra = links->transport();
    endpoint = marrowvane_transport::bind_quic(c).value();
  }
};

// The cable tasks' runtime, and one socket pair between two computers' cables.
struct Cable {
  std::unique_ptr<asio::io_context> runtime = std::make_unique<asio::io_context>();
  asio::io_context& io = *runtime;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::vector<async::TaskHandle> tasks;

  Cable(const CableComputer& a, const CableComputer& b) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    plug(a, fds[0]);
    plug(b, fds[1]);
  }
  void plug(const CableComputer& c, int fd) {
    auto stream = cable::fd_stream(fd, io.get_executor()).value();
    auto& cables = c.links->cables();
    tasks.push_back(async::spawn(io.get_executor(), cable::pump_cable(cables, std::move(stream), cables.take_number())));
  }
  // Pulls the cable out at one end: its task ends and the stream closes.
  void pull(size_t end) {
    tasks.at(end).abort();
    while (!tasks.at(end).is_finished()) std::this_thread::sleep_for(1ms);
  }
  ~Cable() {
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks)
      while (!t.is_finished()) std::this_thread::sleep_for(1ms);
    work.reset();
    thread.join();
    spent_runtimes().push_back(std::move(runtime));
  }
};

// Waits until the computer's cables carry the peer; its cable address.
asio::awaitable<std::optional<std::string>> cable_to(const CableComputer& c, const cable::Key& peer) {
  auto changes = c.links->changes();
  for (int i = 0; i < 100; ++i) {
    if (auto addr = c.links->addr_of(peer)) co_return addr;
    auto moved = async::timeout(100ms, changes.wait_for([before = changes.get()](auto& now) { return now != before; }));
    co_await std::move(moved);
  }
  co_return std::nullopt;
}

TEST(CablePaths, AConnectionByKeyRunsOverTheCable) {
  CableComputer a, b;
  Cable cable(a, b);
  run([&]() -> asio::awaitable<void> {
    auto addr = co_await cable_to(a, b.key);
    CO_ASSERT(addr);
    EXPECT_EQ(*addr, "4d434c45/00000001");
    // Built outside the awaited call: g++ 12 cannot keep an initializer list across a suspension.
    PeerAddr to_b{b.key, {}, {*addr}};
    auto dialled = co_await a.endpoint->connect(std::move(to_b), "marrowvane/4");
    CO_ASSERT_OK(dialled);
    auto arrival = co_await b.endpoint->accept();
    CO_ASSERT(arrival && *arrival);
    auto accepted = co_await (*arrival)->complete();
    CO_ASSERT_OK(accepted);
    EXPECT_EQ((*accepted)->remote_key(), a.key);
    EXPECT_EQ((*dialled)->remote_address().extra, *addr);

    // A stream both ways, larger than any frame.
    auto bi = co_await (*dialled)->open_bi();
    CO_ASSERT_OK(bi);
    auto data = pattern(1 << 20, 3);
    CO_ASSERT_OK(co_await bi->send->write_all(data));
    CO_ASSERT_OK(bi->send->finish());
    auto in = co_await (*accepted)->accept_bi();
    CO_ASSERT_OK(in);
    auto got = co_await in->recv->read_exact(data.size());
    CO_ASSERT_OK(got);
    EXPECT_TRUE(*got == data);
    CO_ASSERT_OK(co_await in->send->write_all(bytes_of("back")));
    auto back = co_await bi->recv->read_exact(4);
    CO_ASSERT_OK(back);
    EXPECT_EQ(text_of(*back), "back");

    // Datagrams.
    CO_ASSERT((*dialled)->max_datagram_size());
    CO_ASSERT_OK((*dialled)->send_datagram(bytes_of("a datagram")));
    auto dg = co_await async::timeout(10s, (*accepted)->read_datagram());
    CO_ASSERT(dg && *dg);
    EXPECT_EQ(text_of(**dg), "a datagram");
  }());
}

TEST(CablePaths, PullingTheCableUnregistersItAtBothEnds) {
  CableComputer a, b;
  Cable cable(a, b);
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await cable_to(a, b.key));
    CO_ASSERT(co_await cable_to(b, a.key));
    auto before = a.links->changes().get().count;
    cable.pull(1);
    // b's end went with its task; a's link sees the end of its stream.
    for (int i = 0; i < 200 && a.links->addr_of(b.key); ++i) co_await sleep_for(5ms);
    EXPECT_FALSE(a.links->addr_of(b.key));
    EXPECT_FALSE(b.links->addr_of(a.key));
    EXPECT_GT(a.links->changes().get().count, before);
  }());
}

TEST(CablePaths, AHelloOnlyRoutesTheHandshakeStillProvesTheKey) {
  CableComputer a;
  auto claimed = key_from(new_seed());
  CableComputer b(claimed);  // b's cable says it is somebody else
  Cable cable(a, b);
  run([&]() -> asio::awaitable<void> {
    auto addr = co_await cable_to(a, claimed);
    CO_ASSERT(addr);
    // Dialling the claimed key over that cable reaches b, who cannot prove it.
    PeerAddr to_claimed{claimed, {}, {*addr}};
    auto as_claimed = co_await async::timeout(20s, a.endpoint->connect(std::move(to_claimed), "marrowvane/4"));
    CO_ASSERT(as_claimed);
    EXPECT_FALSE(*as_claimed) << "a connection as a key nobody proved";
    // The same cable still carries a connection to the key b does prove.
    PeerAddr to_b{b.key, {}, {*addr}};
    auto as_b = co_await a.endpoint->connect(std::move(to_b), "marrowvane/4");
    CO_ASSERT_OK(as_b);
    EXPECT_EQ((*as_b)->remote_key(), b.key);
  }());
}

TEST(CablePaths, CablesBindToOneEndpointOnly) {
  CableComputer a;
  QuicConfig c;
  c.secret_key = new_seed();
  c.alpns = {"marrowvane/4"};
  c.bind.reset();
  c.extra = a.links->transport();
  auto second = marrowvane_transport::bind_quic(c);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().chain().find("these cables are already bound to an endpoint"), std::string::npos)
      << second.error().chain();
}

}  // namespace
}  // namespace marrowvane_net
