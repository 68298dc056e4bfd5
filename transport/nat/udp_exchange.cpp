/*
 * Runs one request and its answer on a fresh connected IPv4 UDP socket, closed by a scope guard on
 * every return. Each round sends the request, then polls until the round ends, handing every
 * datagram to hear. Rounds last 250, 500, 1000 ms and so on, cut at the deadline: with 2000 ms,
 * sends go at 0, 250, 750 and 1750 ms.
 */
#include "transport/nat/udp_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace marrowvane_transport::nat {

using marrowvane_core::fail;
using marrowvane_core::Status;
using Clock = std::chrono::steady_clock;

Status exchange_udp(const SocketAddr& to, std::span<const uint8_t> request, std::chrono::milliseconds timeout,
                    const std::function<Heard(std::span<const uint8_t>)>& hear, uint16_t* local_port) {
  if (to.v6) return fail("only IPv4 is asked here");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("cannot open a UDP socket");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(to.port);
  std::memcpy(&server.sin_addr, to.ip.data(), 4);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // connect picks the local port and limits receiving to the server, so getsockname can report the
  // port before anything is sent.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return fail("cannot reach " + to.to_string());
  if (local_port) *local_port = ntohs(local.sin_port);
  const auto deadline = Clock::now() + timeout;
  std::chrono::milliseconds wait{250};
  std::array<uint8_t, 2048> buffer;
  // A failed send is not checked; the round still waits for answers.
  while (Clock::now() < deadline) {
    (void)::send(fd, request.data(), request.size(), 0);
    const auto until = std::min(deadline, Clock::now() + wait);
    wait *= 2;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // The extra millisecond keeps poll from waking just before until after the cast rounds down;
      // a poll time-out or error loops back to recompute what is left.
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      // The host said no one listens on that port: no use waiting.
      if (n < 0 && errno == ECONNREFUSED) return fail("nothing answers at " + to.to_string());
      if (n < 0) continue;
      if (hear(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n))) == Heard::Done) return {};
    }
  }
  return fail("no answer from " + to.to_string(), marrowvane_core::ErrorKind::TimedOut);
}

}  // namespace marrowvane_transport::nat
