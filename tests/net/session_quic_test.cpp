// Two computers over QUIC on loopback, paired in their settings: dial, handshake, messages,
// pointer datagrams, blobs, video, a tunnel to a TCP echo server, a link test, and the ends.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/async.h"
#include "core/probe.h"
#include "net/connect.h"
#include "net/framing.h"
#include "net/next_event.h"
#include "net/rules.h"
#include "net/session.h"
#include "net/streams.h"
#include "net/tunnel.h"
#include "quic_computers.h"
#include "transport/helpers.h"
#include "transport/quic.h"

namespace marrowvane_net {
namespace {

using namespace std::chrono_literals;
using marrowvane_transport::Connection;
using protocol::Message;
using Kind = protocol::Message::Kind;

// Accepts until accept fails, which closing the acceptor causes. Each connection is served on its
// own detached coroutine that writes back every read until a read or write fails.
asio::awaitable<void> echo_server(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  for (;;) {
    std::error_code ec;
    auto op_1 = acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    auto socket = co_await std::move(op_1);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), [](asio::ip::tcp::socket s) -> asio::awaitable<void> {
      std::array<uint8_t, 4096> buf;
      for (;;) {
        std::error_code e;
        size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, e));
        if (e) co_return;
        auto op_2 = asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, e));
        co_await std::move(op_2);
        if (e) co_return;
      }
    }(std::move(socket)), asio::detached);
  }
}

using marrowvane_transport::testing::bytes_of;

TEST(SessionOverQuic, TwoPairedComputersTalkAndEnd) {
  asio::io_context io;
  Computer a("Alpha"), b("Bravo");
  a.pair_with(b);
  b.pair_with(a);
  // Port 0 lets the system choose a free loopback port. B lists it among its open ports, so the
  // tunnel to it is allowed.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  uint16_t echo_port = acceptor->local_endpoint().port();
  b.config->open_ports->write()->insert(echo_port);
  asio::co_spawn(io, echo_server(acceptor), asio::detached);
  // Only B runs the accepting side; A dials with its endpoint and runs the session itself.
  start_networking(io.get_executor(), b.endpoint, b.net, b.config);

  auto body = [&]() -> asio::awaitable<void> {
    marrowvane_transport::PeerAddr to_b;
    to_b.key = b.endpoint->own_key();
    to_b.direct = b.endpoint->local_addresses();
    auto dial = a.endpoint->connect(to_b, std::string(protocol::kAlpn));
    auto dialled = co_await std::move(dial);
    CO_ASSERT(dialled.has_value());
    std::shared_ptr<Connection> conn = *dialled;
    // The session runs detached so the body can go on and watch events; it ends when A
    // disconnects.
    async::spawn(io.get_executor(), [](auto conn, auto config, auto net, std::string id) -> asio::awaitable<void> {
      auto s = run_session(conn, Dialing(id, net), std::nullopt, config, net, true);
      (void)co_await std::move(s);
    }(conn, a.config, a.net, b.net->id()));

    // Waiting on A before B loses nothing: next() keeps events of other kinds for later calls.
    auto op_3 = a.next<NetEvent::Connected>();
    auto a_connected = co_await std::move(op_3);
    auto op_4 = b.next<NetEvent::Connected>();
    auto b_connected = co_await std::move(op_4);
    CO_ASSERT(a_connected && b_connected);
    EXPECT_EQ(a_connected->device.name, "Bravo");
    EXPECT_EQ(b_connected->device.name, "Alpha");
    EXPECT_TRUE(a.net->peers().is_connected(b.net->id()));

    // A message on the control stream.
    EXPECT_TRUE(a.net->peers().send(b.net->id(), Message::clipboard("hello")));
    auto op_5 = b.next<NetEvent::Message>();
    auto message = co_await std::move(op_5);
    CO_ASSERT(message);
    EXPECT_EQ(message->from, a.net->id());
    EXPECT_EQ(message->message, Message::clipboard("hello"));

    // Pointer moves: merged, numbered, and sent as datagrams.
    Message::MouseMove move;
    move.x = 10;
    move.y = 20;
    EXPECT_TRUE(a.net->peers().send(b.net->id(), Message(move)));
    auto op_6 = b.next<NetEvent::Message>();
    auto pointer = co_await std::move(op_6);
    CO_ASSERT(pointer);
    auto* got_move = pointer->message.get_if<Kind::MouseMove>();
    CO_ASSERT(got_move);
    // This is the first move sent in the session, so it carries number 1.
    EXPECT_EQ(got_move->seq, 1u);
    EXPECT_EQ(got_move->x, 10);

    // A blob on the bulk stream.
    auto bulk = a.net->peers().bulk_sender(b.net->id());
    CO_ASSERT(bulk);
    EXPECT_FALSE(bulk->try_send(Blob{7, 1, 2, Bytes(100'000, 5)}));
    auto op_7 = b.next<NetEvent::Blob>();
    auto blob = co_await std::move(op_7);
    CO_ASSERT(blob);
    EXPECT_EQ(blob->blob.seq, 7u);
    EXPECT_EQ(blob->blob.data, Bytes(100'000, 5));

    // A video frame on a stream of its own.
    auto video = a.net->peers().video_sender(b.net->id());
    auto* video_out = std::get_if<async::Sender<VideoFrame>>(&video);
    CO_ASSERT(video_out);
    VideoFrame frame;
    frame.monitor = 2;
    frame.number = 9;
    frame.key = true;
    frame.data = std::make_shared<const Bytes>(Bytes(3000, 1));
    EXPECT_FALSE(video_out->try_send(frame));
    auto op_8 = b.next<NetEvent::VideoFrame>();
    auto arrived = co_await std::move(op_8);
    CO_ASSERT(arrived);
    EXPECT_EQ(arrived->frame.number, 9u);
    EXPECT_TRUE(arrived->frame.key);
    EXPECT_EQ(*arrived->frame.data, Bytes(3000, 1));

    // A tunnel through B to its open echo port.
    Through through(b.net->id(), a.net);
    auto open = through.open("localhost", echo_port);
    auto opened = co_await std::move(open);
    auto* pipe = std::get_if<std::unique_ptr<Pipe>>(&opened);
    if (!pipe) ADD_FAILURE() << std::get<Refusal>(opened).describe();
    CO_ASSERT(pipe);
    auto bytes = bytes_of("through the tunnel");
    auto op_9 = (*pipe)->write(bytes);
    auto written = co_await std::move(op_9);
    CO_ASSERT(written.has_value());
    Bytes echoed;
    // Echoed bytes can come back in pieces, so reading continues until all have arrived; an ended
    // or failed read fails the test.
    while (echoed.size() < bytes.size()) {
      auto read = (*pipe)->read(4096);
      auto chunk = co_await std::move(read);
      CO_ASSERT(chunk && *chunk);
      echoed.insert(echoed.end(), (*chunk)->begin(), (*chunk)->end());
    }
    EXPECT_EQ(echoed, bytes);
    using Visits = std::map<uint16_t, std::map<std::string, uint64_t>>;
    // B records one visit by A to the echo port.
    EXPECT_EQ(b.net->visits(), (Visits{{echo_port, {{a.net->id(), 1}}}}));
    // Waits up to 2 s and expects no TunnelsChanged event.
    auto op_10 = b.next<NetEvent::TunnelsChanged>(2s);
    auto tunnels = co_await std::move(op_10);
    EXPECT_FALSE(tunnels) << "a port of B is a visit, not a shared internet connection";

    // A closed port is refused with the settings' sentence.
    auto closed_port = a.net->tunnel(b.net->id(), "localhost", 1);
    auto refused = co_await std::move(closed_port);
    auto* refusal = std::get_if<Refusal>(&refused);
    CO_ASSERT(refusal);
    EXPECT_EQ(refusal->describe(),
              "Port 1 on Bravo is not open to other computers; it can be opened under Settings \u2192 Port forwards");

    // An echo link test.
    {
      // Opens a raw probe stream on the same connection. It sends the header and an echo request,
      // then three 8-byte pings that must each come back unchanged. After A finishes its side, the
      // next read yields an empty frame, meaning B finished too.
      auto open_bi = conn->open_bi();
      auto stream = co_await std::move(open_bi);
      CO_ASSERT(stream.has_value());
      auto header = stream_header(protocol::StreamKind::Probe);
      auto op_11 = stream->send->write_all(header);
      auto h = co_await std::move(op_11);
      CO_ASSERT(h.has_value());
      auto request_text = probe::Probe::serialize(probe::Probe::echo());
      auto request = bytes_of(request_text);
      auto op_12 = write_frame(*stream->send, request);
      auto r = co_await std::move(op_12);
      CO_ASSERT(r.has_value());
      for (uint8_t round = 1; round <= 3; ++round) {
        Bytes ping{0, 0, 0, 0, 0, 0, 0, round};
        auto op_13 = write_frame(*stream->send, ping);
        auto w = co_await std::move(op_13);
        CO_ASSERT(w.has_value());
        auto op_14 = read_frame_with_deadline(*stream->recv, PROBE_FRAME_LIMIT);
        auto back = co_await std::move(op_14);
        CO_ASSERT(back.has_value());
        EXPECT_EQ(*back, ping);
      }
      (void)stream->send->finish();
      auto op_15 = read_headed_frame(*stream->recv, PROBE_FRAME_LIMIT, 0);
      auto end = co_await std::move(op_15);
      CO_ASSERT(end.has_value());
      EXPECT_FALSE(*end) << "the responder finishes its side after the last round";
    }

    // A ends the session; both record why.
    a.net->peers().disconnect(b.net->id());
    auto op_16 = a.next<NetEvent::Disconnected>();
    auto a_end = co_await std::move(op_16);
    auto op_17 = b.next<NetEvent::Disconnected>();
    auto b_end = co_await std::move(op_17);
    CO_ASSERT(a_end && b_end);
    // Disconnecting sets the session's stop flag, the same signal a newer session gives.
    EXPECT_EQ(a_end->reason, "replaced");
    EXPECT_EQ(a_end->ended_as, history::Ending::WeClosed);
    // B sees A's application close and records TheyClosed, as in the ending rules above.
    EXPECT_TRUE(b_end->reason.starts_with("connection lost")) << b_end->reason;
    EXPECT_EQ(b_end->ended_as, history::Ending::TheyClosed);
    // Closing the acceptor makes the pending accept fail, which ends echo_server.
    acceptor->close();
    auto closing_a = a.close();
    co_await std::move(closing_a);
    auto closing_b = b.close();
    co_await std::move(closing_b);
  };
  run_body(io, body(), 60s);
}

// A computer that starts again listens on a new port. The dial to where it was, which nothing
// answers, gives way as soon as the computer is heard at the new port: the dial there connects,
// and no back-off is left behind.
TEST(SessionOverQuic, ADialToWhereAComputerWasGivesWayToWhereItIsNow) {
  asio::io_context io;
  // A handshake time-out far beyond the test's waits: only giving way ends the first dial.
  marrowvane_transport::TransportSettings patient;
  patient.handshake_timeout = 120s;
  Computer a("Alpha", patient), b("Bravo", patient);
  a.pair_with(b);
  b.pair_with(a);
  // The computer with the smaller id is the one that dials, and only the other runs the accepting
  // side.
  Computer& dialler = a.net->id() < b.net->id() ? a : b;
  Computer& moved = &dialler == &a ? b : a;
  start_networking(io.get_executor(), moved.endpoint, moved.net, moved.config);
  // Where the computer was: a port that takes packets and never answers.
  asio::ip::udp::socket old_place(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Reports a discovery sighting of `moved` at `addr` to the dialler's dial table and returns its
  // result.
  auto heard_at = [&](const std::string& addr) {
    discovery::Discovered d;
    d.id = moved.net->id();
    d.addr = SocketAddr::parse(addr).value();
    d.protocol = kProtocol;
    return dialler.net->dials().note_sighting(*dialler.config->paired, d);
  };
  const DialStarter starter = dial_starter(io.get_executor(), dialler.endpoint, dialler.config, dialler.net);
  log::Capture logs;

  auto body = [&]() -> asio::awaitable<void> {
    // The first round dials the old place. The packet received there shows that the dial has
    // started before the new sighting arrives.
    CO_ASSERT(heard_at("127.0.0.1:" + std::to_string(old_place.local_endpoint().port())));
    dial_round(*dialler.config, dialler.net, starter);
    std::array<uint8_t, 2048> knock;
    asio::ip::udp::endpoint from;
    auto knocked = old_place.async_receive_from(asio::buffer(knock), from, asio::use_awaitable);
    co_await std::move(knocked);

    // The second sighting is at the real port; the round that follows must connect within 30 s.
    CO_ASSERT(heard_at(moved.endpoint->local_addresses().at(0).to_string()));
    dial_round(*dialler.config, dialler.net, starter);
    auto connecting = dialler.next<NetEvent::Connected>(30s);
    auto connected = co_await std::move(connecting);
    CO_ASSERT(connected);
    EXPECT_EQ(connected->device.id, moved.net->id());
    // The give-way log can come after Connected, so the logs are checked up to 1000 times at 10
    // ms, about 10 s in all.
    for (int i = 0; i < 1000 && !logs.contains("gave way to a newer one"); ++i) {
      auto pause = marrowvane_transport::testing::sleep_for(10ms);
      co_await std::move(pause);
    }
    EXPECT_TRUE(logs.contains("the dial to " + std::string(identity::short_(moved.net->id())) + " gave way to a newer one"));
    // Giving way leaves no back-off for the moved computer.
    EXPECT_EQ(dialler.net->dials().backoff(moved.net->id()), std::nullopt);
    auto closing_dialler = dialler.close();
    co_await std::move(closing_dialler);
    auto closing_moved = moved.close();
    co_await std::move(closing_moved);
  };
  run_body(io, body(), 60s);
}

}  // namespace
}  // namespace marrowvane_net
