// The transport's yardstick: bytes carried through GnuTLS (TLS 1.3, 16 KiB records) over one TCP
// connection, from a client socket to a server thread on a listening one. The sockets come
// made, so the two ends may live in different network namespaces.
#pragma once

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "transport/detail/tls.h"

namespace marrowvane_bench {

// Accepts one connection on `listener` and reads `total` bytes from it while `client` (a TCP
// socket, not yet connected) connects to `to` and writes them; gives the bytes read.
inline size_t tls_tcp_bulk(const marrowvane_transport::detail::TlsIdentity& id, int listener, int client,
                           const sockaddr_in& to, size_t total) {
  const char* prio = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
  std::promise<size_t> received;
  std::thread server([&] {
    int fd = accept(listener, nullptr, nullptr);
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_SERVER);
    gnutls_priority_set_direct(s, prio, nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.credentials());
    gnutls_transport_set_int(s, fd);
    while (gnutls_handshake(s) < 0) {
    }
    std::vector<uint8_t> buf(1 << 16);
    size_t got = 0;
    for (;;) {
      auto n = gnutls_record_recv(s, buf.data(), buf.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got >= total) break;
    }
    received.set_value(got);
    gnutls_bye(s, GNUTLS_SHUT_WR);
    gnutls_deinit(s);
    close(fd);
  });
  connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_session_t s;
  gnutls_init(&s, GNUTLS_CLIENT);
  gnutls_priority_set_direct(s, prio, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_transport_set_int(s, client);
  while (gnutls_handshake(s) < 0) {
  }
  std::vector<uint8_t> chunk(16384, 0x5a);
  for (size_t sent = 0; sent < total;) {
    auto n = gnutls_record_send(s, chunk.data(), chunk.size());
    if (n > 0) sent += static_cast<size_t>(n);
  }
  auto got = received.get_future().get();
  server.join();
  gnutls_deinit(s);
  gnutls_certificate_free_credentials(cred);
  return got;
}

}  // namespace marrowvane_bench
