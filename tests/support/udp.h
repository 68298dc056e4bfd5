// Plain UDP sockets for tests that stand in for other computers or listeners.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace marrowvane_test {

// A socket bound to a free port on loopback.
inline int bind_loopback_udp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

inline uint16_t port_of_socket(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A port that was free a moment ago, for a test's own traffic.
inline uint16_t free_udp_port() {
  int fd = bind_loopback_udp();
  uint16_t port = port_of_socket(fd);
  ::close(fd);
  return port;
}

// A socket on every address at this port, sharing it with others; -1 when it cannot bind.
inline int listen_on(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace marrowvane_test
