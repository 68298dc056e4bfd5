// A session's streams over QUIC on loopback, each against its yardstick in the same run: small
// framed messages on one stream against raw writes of the same bytes; pointer flushes against
// bare compact encoding and datagram sends (with heap allocations counted on the sending
// thread); and a tunnel to a TCP sink against a plain TCP loopback copy into the same sink.
#include <sodium.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <new>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "bench/quic_pair.h"
#include "bench/tcp_server.h"
#include "bench/run_io.h"
#include "core/log.h"
#include "net/flush.h"
#include "net/frame_reader.h"
#include "net/pointer_lane.h"
#include "net/framing.h"
#include "net/streams.h"
#include "net/tunnel.h"
#include "transport/quic.h"

// Heap allocations made on the thread that counts them. GCC takes the malloc behind the
// replaced operator new for a mismatch with the free behind operator delete; both are ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool g_counting = false;
thread_local uint64_t g_allocations = 0;
}  // namespace

void* operator new(size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace marrowvane_core;
using namespace marrowvane_core::net;
using namespace marrowvane_net;
using namespace asio::experimental::awaitable_operators;
using marrowvane_transport::Connection;
using protocol::Message;

constexpr size_t kMessages = 100'000;

Bytes small_message() {
  auto text = Message::clipboard("a short line of text").encode();
  return Bytes(text.begin(), text.end());
}

// Framed: each message through write_frame; the far end reads each frame, through the buffered
// reader the control stream uses (or, `buffered` false, one frame read at a time).
void framed_small_messages(benchmark::State& state, bool buffered) {
  Connected c;
  Bytes body = small_message();
  for (auto _ : state) {
    run(c.io, [&]() -> asio::awaitable<void> {
      auto send = [&]() -> asio::awaitable<void> {
        auto s = co_await c.ca->open_uni();
        for (size_t i = 0; i < kMessages; ++i) {
          auto w = write_frame(**s, body);
          co_await std::move(w);
        }
        (void)(*s)->finish();
      };
      auto recv = [&]() -> asio::awaitable<size_t> {
        auto r = co_await c.cb->accept_uni();
        FrameReader reader(**r);
        size_t got = 0;
        for (; got < kMessages; ++got) {
          if (buffered) {
            auto f = reader.next(SMALL_FRAME_LIMIT);
            if (!co_await std::move(f)) break;
          } else {
            auto f = read_frame_with_deadline(**r, SMALL_FRAME_LIMIT);
            if (!co_await std::move(f)) break;
          }
        }
        co_return got;
      };
      auto got = co_await (send() && recv());
      if (got != kMessages) state.SkipWithError("short");
    }());
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kMessages), benchmark::Counter::kIsRate);
}
void BM_FramedSmallMessages(benchmark::State& state) { framed_small_messages(state, true); }
BENCHMARK(BM_FramedSmallMessages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
void BM_FramedSmallMessagesOneAtATime(benchmark::State& state) { framed_small_messages(state, false); }
BENCHMARK(BM_FramedSmallMessagesOneAtATime)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The yardstick: the same framed bytes, one raw write_all each, read back as plain chunks.
void BM_RawWriteAllSameBytes(benchmark::State& state) {
  Connected c;
  Bytes frame = encode_frame(small_message()).value();
  for (auto _ : state) {
    run(c.io, [&]() -> asio::awaitable<void> {
      auto send = [&]() -> asio::awaitable<void> {
        auto s = co_await c.ca->open_uni();
        for (size_t i = 0; i < kMessages; ++i) {
          auto w = (*s)->write_all(frame);
          co_await std::move(w);
        }
        (void)(*s)->finish();
      };
      auto recv = [&]() -> asio::awaitable<size_t> {
        auto r = co_await c.cb->accept_uni();
        size_t got = 0;
        for (;;) {
          auto ch = co_await (*r)->read_chunk(1 << 16);
          if (!ch || !*ch) break;
          got += (*ch)->size();
        }
        co_return got;
      };
      auto got = co_await (send() && recv());
      if (got != kMessages * frame.size()) state.SkipWithError("short");
    }());
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kMessages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawWriteAllSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

Message pointer_move(int i) {
  Message::MouseMove m{};
  m.x = i % 1000;
  m.y = 500;
  return Message(m);
}

// One pointer move merged and flushed per round as the session does it: held in the lane,
// taken numbered, sent compact as one datagram.
void BM_FlushPointersPerDatagram(benchmark::State& state) {
  Connected c;
  auto stream = run(c.io, c.ca->open_uni());
  auto& send = **stream;
  async::Watch<bool> replaced(false);
  auto lane = std::make_shared<PointerLane>(c.ca, DatagramMode::Compact, replaced);
  uint64_t allocations = 0;
  run(c.io, [&]() -> asio::awaitable<void> {
    int i = 0;
    for (auto _ : state) {
      g_allocations = 0;
      g_counting = true;
      lane->merge(pointer_move(i));
      auto taken = lane->take_waiting();
      auto f = send_pointers(c.ca.get(), send, std::move(taken.messages), DatagramMode::Compact, replaced);
      auto ended = co_await std::move(f);
      taken.ticket = {};
      g_counting = false;
      allocations += g_allocations;
      if (ended) state.SkipWithError(ended->text().c_str());
      ++i;
    }
  }());
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FlushPointersPerDatagram);

// The yardstick: encode_compact and send_datagram, nothing else.
void BM_BareCompactDatagram(benchmark::State& state) {
  Connected c;
  uint64_t allocations = 0;
  uint64_t seq = 0;
  int i = 0;
  for (auto _ : state) {
    g_allocations = 0;
    g_counting = true;
    Message m = pointer_move(i++);
    m.get_if<Message::Kind::MouseMove>()->seq = ++seq;
    auto text = m.encode_compact();
    (void)c.ca->send_datagram(Bytes(text->begin(), text->end()));
    g_counting = false;
    allocations += g_allocations;
  }
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareCompactDatagram);

constexpr size_t kTunnelBytes = 256u << 20;
constexpr size_t kChunk = 64u << 10;

void BM_TunnelRelayToTcp(benchmark::State& state) {
  log::set_filter("off");
  Connected c;
  marrowvane_bench::LoopbackTcpServer sink(false);
  auto config = std::make_shared<NetConfig>(NetConfig{identity::Identity::generate()});
  config->open_ports->write()->insert(sink.port());
  auto [tx, rx] = async::channel<NetEvent>(SIZE_MAX);
  auto net = Net::new_(config->secret_key.public_key(), std::nullopt, tx);
  asio::co_spawn(c.io, two_way_stream_loop(c.cb, identity::Identity::generate().id(), config, net), asio::detached);
  auto chunk = Bytes(kChunk, 0x5a);
  for (auto _ : state) {
    uint64_t before = sink.received.load();
    run(c.io, [&]() -> asio::awaitable<void> {
      auto open = open_through(c.ca, "localhost", sink.port());
      auto opened = co_await std::move(open);
      auto* pipe = std::get_if<std::unique_ptr<Pipe>>(&opened);
      if (!pipe) {
        state.SkipWithError("no tunnel");
        co_return;
      }
      for (size_t sent = 0; sent < kTunnelBytes; sent += kChunk) {
        auto w = (*pipe)->write(chunk);
        co_await std::move(w);
      }
      (void)(*pipe)->shutdown();
    }());
    // The serving side runs on the same context: keep it going until the sink has it all.
    while (sink.received.load() < before + kTunnelBytes) {
      c.io.restart();
      c.io.run_for(std::chrono::milliseconds(1));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTunnelBytes));
  // The serving side ends with the connection, before the context it runs on goes away.
  c.ca->close(0, "done");
  c.cb->close(0, "done");
  run(c.io, c.a->close());
  run(c.io, c.b->close());
  c.io.restart();
  c.io.run_for(std::chrono::milliseconds(200));
}
BENCHMARK(BM_TunnelRelayToTcp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The yardstick: a TCP connection into a plain 64 KiB copy loop, which writes into the sink.
void BM_PlainTcpLoopbackCopy(benchmark::State& state) {
  marrowvane_bench::LoopbackTcpServer sink(false);
  asio::io_context io;
  asio::ip::tcp::acceptor relay(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto chunk = Bytes(kChunk, 0x5a);
  for (auto _ : state) {
    uint64_t before = sink.received.load();
    run(io, [&]() -> asio::awaitable<void> {
      auto copy = [&]() -> asio::awaitable<void> {
        auto in = co_await relay.async_accept(asio::use_awaitable);
        asio::ip::tcp::socket out(io);
        co_await out.async_connect({asio::ip::address_v4::loopback(), sink.port()}, asio::use_awaitable);
        std::vector<uint8_t> buf(kChunk);
        for (;;) {
          std::error_code ec;
          size_t n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (n) co_await asio::async_write(out, asio::buffer(buf.data(), n), asio::use_awaitable);
          if (ec) co_return;
        }
      };
      auto write = [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket s(io);
        co_await s.async_connect(relay.local_endpoint(), asio::use_awaitable);
        for (size_t sent = 0; sent < kTunnelBytes; sent += kChunk)
          co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
        s.shutdown(asio::ip::tcp::socket::shutdown_send);
      };
      co_await (copy() && write());
    }());
    sink.wait_for(before + kTunnelBytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTunnelBytes));
}
BENCHMARK(BM_PlainTcpLoopbackCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
