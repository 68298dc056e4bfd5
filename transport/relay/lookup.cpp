/*
 * Asks one DNS server over UDP for the TXT record of a key and returns it only when it is signed
 * by that key and fresh. The socket address is built from the server's family and connected, a
 * query goes out with a random id, and answers are polled until the deadline. The first answer
 * carrying that id ends the wait, whether or not its record is valid, while stray or foreign
 * datagrams are skipped.
 */
#include "transport/relay/lookup.h"

#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "transport/relay/dns.h"

namespace marrowvane_transport::relay {

std::optional<AddressRecord> lookup_record(const SocketAddr& server, std::string_view zone, const Key& key,
                                           std::chrono::milliseconds timeout) {
  sockaddr_storage to{};
  socklen_t len = 0;
  if (server.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&to);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(server.port);
    std::memcpy(&s->sin6_addr, server.ip.data(), 16);
    s->sin6_scope_id = server.scope_id;
    len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&to);
    s->sin_family = AF_INET;
    s->sin_port = htons(server.port);
    std::memcpy(&s->sin_addr, server.ip.data(), 4);
    len = sizeof *s;
  }
  int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Connected, so only the server's answers arrive.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A random id lets read_txt_answer tell this query's answer from stray datagrams.
  uint16_t id = 0;
  randombytes_buf(&id, sizeof id);
  auto query = txt_query(id, record_name(key, zone));
  ::send(fd, query.data(), query.size(), 0);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<AddressRecord> found;
  std::array<uint8_t, 4096> answer;
  for (;;) {
    // The remaining time is recomputed on each pass, so skipped datagrams use up one overall
    // budget: with a 2000 ms timeout and a foreign answer after 1500 ms, the next poll waits about
    // 500 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    auto n = ::recv(fd, answer.data(), answer.size(), 0);
    if (n <= 0) continue;
    auto text = read_txt_answer(std::span(answer).first(static_cast<size_t>(n)), id);
    if (!text) continue;  // not ours, or nothing: a later answer may still come
    auto record = read_record(*text, key);
    auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (record && is_fresh(*record, now, kRecordMaxAge)) found = std::move(*record);
    break;
  }
  ::close(fd);
  return found;
}

}  // namespace marrowvane_transport::relay
