// The relay server's shared state, for its own source files: the event loop with its
// connections and registry of proven clients, the counters and the side threads' bookkeeping.
//
// Threads: one event loop serves every connection; it alone touches the connections, the
// registry, the admission counts and the queues' budget. TLS handshakes run on a few threads of
// their own, one of which alone touches a connection's socket until its handshake is over. STUN
// and DNS answer on a thread each. `records_mutex` guards the address records, which the loop
// writes and the DNS thread reads; the counters are atomic, so `metrics` may be asked from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "relay/admission.h"
#include "relay/client_queue.h"
#include "relay/server.h"
#include "transport/relay/frames.h"
#include "transport/relay/stream.h"

namespace marrowvane_relay {

using marrowvane_transport::relay::Key;

class Connection;
class LoopStream;

struct Counters {
  std::atomic<uint64_t> clients{0}, connections{0}, refused{0}, over_capacity{0}, replaced{0}, packets_forwarded{0},
      bytes_forwarded{0}, dropped_queue_full{0}, dropped_budget{0}, cut_for_room{0}, dropped_rate{0}, idle_closed{0},
      stalled_closed{0}, throttle_notices{0}, peer_gone{0}, stun_answers{0}, stun_ignored{0}, records_refused{0},
      dns_answers{0}, dns_limited{0};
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

  // The event loop and what lives on it.
  asio::io_context loop{1};
  std::thread loop_thread;
  // TLS handshakes run on threads of their own, so that a flood of them costs the forwarding
  // loop nothing, and on several, so that one handshake's public-key work does not hold up the
  // next client's; each handshake runs whole on one of them. They run until the loop has ended.
  struct Handshakes {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Handshakes>> handshakes;
  // The one the next handshake goes to, in turn; the loop's alone. Without TLS there are none and
  // no handshake either.
  size_t next_handshakes = 0;
  // Which connection's handshake runs next, by range; with TLS only.
  std::optional<HandshakeTurns> turns;
  asio::any_io_executor handshake_executor() {
    if (handshakes.empty()) return loop.get_executor();
    return handshakes[next_handshakes++ % handshakes.size()]->context.get_executor();
  }
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  // What all clients' queues may hold together; outlives the connections and their queues.
  std::optional<QueueBudget> budget;
  // The send buffer each accepted socket is given, in bytes as the kernel counts them.
  size_t send_buffer = 0;
  // Every open connection by the order it came in, proven or not, so stopping can end them all.
  std::map<uint64_t, std::shared_ptr<Connection>> open;
  // Who is counted in which address block, and who gives way when the server is full.
  Admission admission{1, 1};
  uint64_t next_open = 0;
  // Refusals still being answered, oldest first; `asked` once the request is read, after which
  // only the answer's write is left.
  struct Refusal {
    LoopStream* stream;
    bool asked = false;
  };
  std::map<uint64_t, Refusal> refusals;
  uint64_t next_refusal = 0;
  std::map<Key, std::shared_ptr<Connection>> clients;
  // A buffer every connection reads into in turn: a connection waiting to read holds none.
  std::vector<uint8_t> read_buffer = std::vector<uint8_t>(64 * 1024);

  // The newest address record of each key and when it came; memory only.
  struct Held {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex records_mutex;
  std::map<Key, Held> records;

  // Side threads still running; stopping waits for none.
  std::mutex threads_mutex;
  std::condition_variable threads_done;
  size_t threads = 0;
};

Metrics metrics_of(RelayServer::State& state);

// Keeps a record a client published under its proven key; false when refused.
bool hold_record(RelayServer::State& state, const Key& key, std::span<const uint8_t> record);

// Answers DNS queries until the server stops; runs on a thread of its own.
void dns_loop(std::shared_ptr<RelayServer::State> state);

// Serves one accepted connection to its end, on the loop.
void serve_connection(RelayServer::State& state, asio::ip::tcp::socket socket, Ranges ranges,
                      std::string peer_text);

// Answers a connection the server has no room for, on the loop, and closes it.
void refuse_connection(RelayServer::State& state, asio::ip::tcp::socket socket);

// Lets waiting connections start their handshakes while places are free; on the loop.
void start_handshakes(RelayServer::State& state);

// Closes a connection from outside it (the server is stopping); it ends on its own.
void end_connection(Connection& connection);
// Closes a connection to make room for a newer one; one that has not proven its key is counted as
// refused.
void cut_connection(Connection& connection);

}  // namespace marrowvane_relay
