// Shared pieces of the networking tests: two computers on the in-memory network with a manual
// clock, and a connected stream between them.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/io_context.hpp>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/async_run.h"
#include "transport/memory.h"

namespace marrowvane_test {

using marrowvane_transport::BiStream;
using marrowvane_transport::Bytes;
using marrowvane_transport::Connection;
using marrowvane_transport::Endpoint;
using marrowvane_transport::MemoryNetwork;
using marrowvane_transport::PublicKey;

inline PublicKey random_key() {
  if (sodium_init() < 0) std::abort();
  PublicKey k;
  randombytes_buf(k.data(), k.size());
  return k;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs ctx until cond holds or nothing is left to run.
template <class Cond>
void poll_until(asio::io_context& ctx, Cond cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) {
    ctx.restart();
    if (ctx.poll() == 0) break;
  }
}

// Two endpoints on one in-memory network, a connection between them, a manual clock.
struct MemoryPeers : ::testing::Test {
  asio::io_context ctx;
  ManualTime time;
  std::shared_ptr<MemoryNetwork> network = MemoryNetwork::create();
  std::shared_ptr<Endpoint> a, b;
  std::shared_ptr<Connection> conn_a, conn_b;

  void SetUp() override {
    marrowvane_transport::TransportSettings s;
    s.max_concurrent_bi = 100;
    s.max_concurrent_uni = 100;
    a = network->endpoint(random_key(), {"marrowvane/4"}, s);
    b = network->endpoint(random_key(), {"marrowvane/4"}, s);
    marrowvane_transport::PeerAddr to_b;
    to_b.key = b->own_key();
    auto dial = start(ctx, a->connect(to_b, "marrowvane/4"));
    auto arrival = start(ctx, b->accept());
    poll_until(ctx, [&] { return arrival.done(); });
    ASSERT_TRUE(arrival.done() && arrival.get().has_value());
    auto done = start(ctx, (*arrival.get())->complete());
    poll_until(ctx, [&] { return done.done() && dial.done(); });
    ASSERT_TRUE(done.done() && done.get().has_value());
    ASSERT_TRUE(dial.done() && dial.get().has_value());
    conn_a = *dial.get();
    conn_b = *done.get();
  }

  // A two-way stream opened by a, with b's halves.
  std::pair<BiStream, BiStream> stream() {
    auto opened = start(ctx, conn_a->open_bi());
    auto accepted = start(ctx, conn_b->accept_bi());
    poll_until(ctx, [&] { return opened.done() && accepted.done(); });
    EXPECT_TRUE(opened.done() && opened.get().has_value());
    EXPECT_TRUE(accepted.done() && accepted.get().has_value());
    return {std::move(*opened.get()), std::move(*accepted.get())};
  }

  void poll() { poll_until(ctx, [] { return false; }); }
  void advance(std::chrono::nanoseconds d) {
    time.clock.advance(d);
    poll();
  }
};

// MemoryPeers with one open two-way stream, and raw bytes written on it (for the frame readers).
struct MemoryStream : MemoryPeers {
  BiStream ours, theirs;
  void SetUp() override {
    MemoryPeers::SetUp();
    std::tie(ours, theirs) = stream();
  }
  void raw(std::span<const uint8_t> bytes) {
    auto w = start(ctx, ours.send->write_all(bytes));
    poll();
    ASSERT_TRUE(w.done() && w.get().has_value());
  }
};

}  // namespace marrowvane_test
