/*
 * Finds the router from the Linux routing table and this computer's address toward it.
 * default_gateway reads the calling thread's /proc route file whole and hands the text to
 * default_gateway_in. That function skips the header line, splits each row on spaces and tabs, and
 * returns the gateway of the first row that is a default route that is up and has a gateway.
 * local_address_toward asks the kernel, through a connected but unused UDP socket, which source
 * address it would pick; both results carry port 0.
 */
#include "transport/nat/gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace marrowvane_transport::nat {

using marrowvane_core::fail;
using marrowvane_core::Result;

namespace {

constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;

// Parses the whole of `text` as unsigned hex with no prefix; empty text, a 0x prefix, trailing
// characters or a value past 32 bits give none.
std::optional<uint32_t> hex_field(std::string_view text) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SocketAddr> default_gateway_in(std::string_view table) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask …, numbers in hex.
  bool header = true;
  while (!table.empty()) {
    auto eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    // The last line may lack a newline; it is still read, and the loop ends after it.
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      size_t end = at;
      while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
      if (end > at) fields.push_back(line.substr(at, end - at));
      at = end;
    }
    // Short or blank rows are skipped rather than failing the whole table.
    if (fields.size() < 8) continue;
    auto destination = hex_field(fields[1]), gateway = hex_field(fields[2]), flags = hex_field(fields[3]),
         mask = hex_field(fields[7]);
    if (!destination || !gateway || !flags || !mask) continue;
    // A default route has destination and mask 0; a gateway of 0 means the route needs no router.
    if (*destination != 0 || *mask != 0 || *gateway == 0) continue;
    // Both flags must be set: 0003 passes, 0001 (up, no gateway) does not.
    if ((*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
    // The kernel prints the address's bytes as one number in this machine's order.
    std::array<uint8_t, 4> ip{};
    std::memcpy(ip.data(), &*gateway, 4);
    return SocketAddr::v4_addr(ip, 0);
  }
  return std::nullopt;
}

std::optional<SocketAddr> default_gateway() {
  // This thread's own network namespace, which may not be the process's.
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return default_gateway_in(text.str());
}

Result<SocketAddr> local_address_toward(const SocketAddr& to) {
  if (to.v6) return fail("only IPv4 gateways are mapped");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("cannot open a UDP socket");
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // A target port of 0 is replaced by 9; the port never reaches the result, which carries port 0.
  target.sin_port = htons(to.port == 0 ? 9 : to.port);
  std::memcpy(&target.sin_addr, to.ip.data(), 4);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a UDP socket only chooses its route and source address.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  ::close(fd);
  // The socket is closed on success and failure alike before the outcome is checked.
  if (!ok) return fail("no route to " + to.to_string());
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &local.sin_addr, 4);
  return SocketAddr::v4_addr(ip, 0);
}

}  // namespace marrowvane_transport::nat
