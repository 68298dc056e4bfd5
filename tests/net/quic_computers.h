// Computers on QUIC over loopback for the end-to-end network tests: each with its settings,
// network object, endpoint and the events it sent.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/async/async.h"
#include "net/connect.h"
#include "net/net.h"
#include "net/rules.h"
#include "transport/quic.h"

namespace marrowvane_net {

using namespace std::chrono_literals;

struct Computer {
  std::shared_ptr<NetConfig> config = std::make_shared<NetConfig>(NetConfig{identity::Identity::generate()});
  async::Receiver<NetEvent> events;
  std::shared_ptr<Net> net;
  std::shared_ptr<marrowvane_transport::Endpoint> endpoint;

  explicit Computer(std::string name, marrowvane_transport::TransportSettings settings = {}) {
    auto [tx, rx] = async::channel<NetEvent>(100'000);
    events = std::move(rx);
    net = Net::new_(config->secret_key.public_key(), std::nullopt, std::move(tx));
    auto device = config->device->write();
    device->id = net->id();
    device->name = std::move(name);
    device->os = device::Os::Linux;
    device->app_version = "1.0.0";
    device->compact_lanes = true;
    marrowvane_transport::QuicConfig q;
    auto sk = config->secret_key.secret_key();
    q.secret_key.assign(sk.begin(), sk.end());
    q.alpns = alpns();
    q.settings = settings;
    endpoint = marrowvane_transport::bind_quic(q).value();
  }
  void pair_with(const Computer& other) {
    (*config->paired->write())[other.net->id()] = config::Paired{other.config->device->read()->name};
  }

  // Where this computer's endpoint can be dialled.
  marrowvane_transport::PeerAddr address() const {
    marrowvane_transport::PeerAddr to;
    to.key = endpoint->own_key();
    to.direct = endpoint->local_addresses();
    return to;
  }

  // Closes the endpoint, waiting until it has closed.
  asio::awaitable<void> close() {
    auto closing = endpoint->close();
    co_await std::move(closing);
  }

  // Dials the other computer and runs the session, detached.
  void dial(asio::any_io_executor ex, const Computer& to) {
    async::spawn(ex, dial_peer(Dialing(to.net->id(), net), to.net->id(), endpoint, config, net, to.address()));
  }

  // The next event of type E within the time given; events of other kinds are kept, in order,
  // for later calls.
  template <class E>
  asio::awaitable<std::optional<E>> next(std::chrono::seconds within = 10s) {
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (auto* e = it->template get_if<E>()) {
        E out = std::move(*e);
        kept.erase(it);
        co_return out;
      }
    auto deadline = clock::now() + within;
    for (;;) {
      auto wait = async::timeout_at(deadline, events.recv());
      auto got = co_await std::move(wait);
      if (!got || !*got) co_return std::nullopt;
      if (auto* e = (*got)->template get_if<E>()) co_return std::move(*e);
      kept.push_back(std::move(**got));
    }
  }
  std::deque<NetEvent> kept;
};

// Runs a test's body on `io` for at most `limit`; the test fails when the body has not finished.
inline void run_body(asio::io_context& io, asio::awaitable<void> body, std::chrono::seconds limit) {
  auto done = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run_for(limit);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the test did not finish within " << limit.count() << " s";
  done.get();
}

}  // namespace marrowvane_net
