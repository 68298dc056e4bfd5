// A TCP server on 127.0.0.1 on its own thread for the benchmarks: each connection either drains
// and counts what it reads, or echoes it back.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace marrowvane_bench {

class LoopbackTcpServer {
 public:
  // The accept coroutine is queued before the thread starts running the context, so accepting and
  // every connection's serving happen on that one thread, the only writer of `received`.
  explicit LoopbackTcpServer(bool echoes) : echo_(echoes) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping makes `run()` return with pending accepts and reads left unfinished; joining first
  // keeps the thread from touching members as they are destroyed.
  ~LoopbackTcpServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Bytes read from every connection so far.
  std::atomic<uint64_t> received{0};
  // Spins with yields and no time limit, so it returns only once at least `total` bytes have
  // arrived across all connections.
  void wait_for(uint64_t total) const {
    while (received.load() < total) std::this_thread::yield();
  }

 private:
  static constexpr size_t kBuffer = 64u << 10;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      std::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Any accept error ends the loop for good; no later connection is accepted.
      if (ec) co_return;
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    std::vector<uint8_t> buf(kBuffer);
    for (;;) {
      std::error_code ec;
      size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // Counted before the error check, so bytes read along with an error still count.
      received += n;
      if (ec) co_return;
      if (echo_) co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::io_context io_;
  // Port 0 lets the kernel pick a free port, which `port()` reports.
  asio::ip::tcp::acceptor acceptor_{io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  bool echo_;
  std::thread thread_;
};

}  // namespace marrowvane_bench
