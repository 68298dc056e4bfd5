// The relay server's shared state, for its own source files: the registry of proven clients,
// the counters and the threads' bookkeeping.
//
// Locks: `clients_mutex` guards the registry and `addresses_mutex` the per-address counts; they
// are never held together. A client's outbox has its own lock, taken while no other is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "relay/server.h"
#include "transport/relay/frames.h"
#include "transport/relay/outbox.h"
#include "transport/relay/stream.h"

namespace marrowvane_relay {

using marrowvane_transport::relay::Key;
using marrowvane_transport::relay::Outbox;

// One proven client, as other clients' readers see it.
struct Client {
  Key key{};
  std::shared_ptr<marrowvane_transport::relay::ByteStream> stream;
  Outbox outbox;
  std::atomic<bool> replaced{false};
  Client(Key k, std::shared_ptr<marrowvane_transport::relay::ByteStream> s, size_t capacity)
      : key(k), stream(std::move(s)), outbox(capacity) {}
  void end() {
    outbox.close();
    stream->shut();
  }
};

struct Counters {
  std::atomic<uint64_t> connections{0}, refused{0}, replaced{0}, packets_forwarded{0}, bytes_forwarded{0},
      dropped_queue_full{0}, dropped_rate{0}, idle_closed{0}, throttle_notices{0}, peer_gone{0}, stun_answers{0},
      stun_ignored{0}, records_refused{0}, dns_answers{0}, dns_limited{0};
};

struct RelayServer::State {
  ServerOptions options;
  std::shared_ptr<marrowvane_transport::relay::ServerCredentials> tls;
  int listen_fd = -1;
  int stun_fd = -1;
  int dns_fd = -1;
  uint16_t port = 0;
  uint16_t stun_port = 0;
  uint16_t dns_port = 0;
  std::atomic<bool> stopping{false};
  Counters counters;

  std::mutex clients_mutex;
  std::map<Key, std::shared_ptr<Client>> clients;
  // Every open connection's stream, proven or not, so stopping can end them all.
  std::map<uint64_t, std::shared_ptr<marrowvane_transport::relay::ByteStream>> open;
  uint64_t next_open = 0;

  // The newest address record of each key and when it came; memory only. Guarded by
  // `clients_mutex`.
  struct Held {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::map<Key, Held> records;

  std::mutex addresses_mutex;
  std::map<std::string, size_t> per_address;

  // Threads still running; stopping waits for none.
  std::mutex threads_mutex;
  std::condition_variable threads_done;
  size_t threads = 0;
};

Metrics metrics_of(RelayServer::State& state);

// Keeps a record a client published under its proven key; false when refused.
bool hold_record(RelayServer::State& state, const Key& key, std::span<const uint8_t> record);

// Answers DNS queries until the server stops; runs on a thread of its own.
void dns_loop(std::shared_ptr<RelayServer::State> state);

// Serves one accepted connection to its end; runs on a thread of its own.
void serve_connection(std::shared_ptr<RelayServer::State> state, int fd, std::string peer_text);

}  // namespace marrowvane_relay
