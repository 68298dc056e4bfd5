// Feeds arbitrary datagrams through libnatpmp's reader and our checks, as answers from the
// gateway to a pending mapping request: no crash, and a mapping taken always has an outside port
// and a lifetime. The "gateway" is a socket on loopback the client socket is connected to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/nat/natpmp.h"

using namespace marrowvane_transport;
using namespace marrowvane_transport::nat;

namespace {

struct Loopback {
  int gateway = -1, client = -1;
  sockaddr_in client_at{};
  Loopback() {
    gateway = ::socket(AF_INET, SOCK_DGRAM, 0);
    client = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(gateway, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(gateway, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      std::abort();
    len = sizeof client_at;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&client_at), &len);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Loopback loopback;
  natpmp_t session{};
  session.s = loopback.client;
  session.gateway = htonl(INADDR_LOOPBACK);
  // A pending mapping request for UDP port 4242, as sendnewportmappingrequest leaves it.
  const uint8_t pending[12] = {0, 1, 0, 0, 0x10, 0x92, 0x10, 0x92, 0, 0, 0x1c, 0x20};
  std::memcpy(session.pending_request, pending, sizeof pending);
  session.pending_request_len = sizeof pending;
  session.has_pending_request = 1;
  gettimeofday(&session.retry_time, nullptr);
  session.retry_time.tv_sec += 60;  // no resend while the answer is read
  ::sendto(loopback.gateway, data, size, 0, reinterpret_cast<const sockaddr*>(&loopback.client_at),
           sizeof loopback.client_at);
  auto answer = natpmp_answer(session, std::chrono::steady_clock::now());
  if (answer) {
    auto outside = read_natpmp_address(*answer);
    auto mapping = read_natpmp_mapping(*answer, 4242, SocketAddr::v4_addr({198, 51, 100, 1}, 0));
    if (mapping && (mapping->external.port == 0 || mapping->lifetime.count() == 0)) std::abort();
    (void)outside;
  }
  // Whatever was not taken is dropped before the next input.
  uint8_t drain[2048];
  while (::recv(loopback.client, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  return 0;
}
