/*
 * Maps a UDP port through NAT-PMP using libnatpmp, loaded at run time. Each map or unmap opens a
 * session pinned to the requested gateway, which NatPmpSession closes on every return path. map
 * first asks for the gateway's outside address and then for a UDP mapping, waiting for both
 * answers under one deadline of request.timeout, and builds the external address from the two. The
 * granted public port is kept in public_port_, so renewals ask for it again and unmap knows a
 * mapping exists; unmap sends the lifetime-0 request that deletes it.
 */
#include "transport/nat/natpmp.h"

#include <poll.h>

#include <cstring>

#include <fmt/format.h>

#include "core/shared_library.h"

namespace {

// Opened by the first mapping: a computer that never maps a port never loads it.
marrowvane_core::SharedLibrary g_natpmp("libnatpmp.so.1", "the NAT-PMP library libnatpmp");

}  // namespace

MARROWVANE_FORWARD(g_natpmp, int, closenatpmp, (natpmp_t* p), (p))
MARROWVANE_FORWARD(g_natpmp, int, getnatpmprequesttimeout, (natpmp_t* p, struct timeval* timeout), (p, timeout))
MARROWVANE_FORWARD(g_natpmp, int, initnatpmp, (natpmp_t* p, int forcegw, in_addr_t forcedgw), (p, forcegw, forcedgw))
MARROWVANE_FORWARD(g_natpmp, int, readnatpmpresponseorretry, (natpmp_t* p, natpmpresp_t* response), (p, response))
MARROWVANE_FORWARD(g_natpmp, int, sendnewportmappingrequest, (natpmp_t* p, int protocol, uint16_t privateport, uint16_t publicport, uint32_t lifetime), (p, protocol, privateport, publicport, lifetime))
MARROWVANE_FORWARD(g_natpmp, int, sendpublicaddressrequest, (natpmp_t* p), (p))

namespace marrowvane_transport::nat {

using marrowvane_core::fail;
using marrowvane_core::failf;
using marrowvane_core::Result;
using marrowvane_core::Status;

namespace {

// Turns a libnatpmp error code into words; unknown codes keep their number.
std::string natpmp_failure(int code) {
  switch (code) {
    case NATPMP_ERR_UNSUPPORTEDVERSION: return "the gateway does not speak NAT-PMP version 0";
    case NATPMP_ERR_UNSUPPORTEDOPCODE: return "the gateway does not know the request";
    case NATPMP_ERR_NOTAUTHORIZED: return "the gateway refused: not authorised";
    case NATPMP_ERR_NETWORKFAILURE: return "the gateway refused: network failure";
    case NATPMP_ERR_OUTOFRESOURCES: return "the gateway refused: out of resources";
    case NATPMP_ERR_WRONGPACKETSOURCE: return "an answer came from elsewhere than the gateway";
    case NATPMP_ERR_NOGATEWAYSUPPORT: return "the gateway does not answer NAT-PMP";
    default: return fmt::format("NAT-PMP failed ({})", code);
  }
}

// One libnatpmp session with the gateway, closed when it goes.
struct NatPmpSession {
  natpmp_t n{};
  // Set only once initnatpmp succeeded, so a failed open is never closed.
  bool open = false;
  ~NatPmpSession() {
    if (open) closenatpmp(&n);
  }
};

Status open_session(NatPmpSession& s, const SocketAddr& gateway) {
  // IPv6 gateways are rejected before the library is loaded.
  if (gateway.v6) return fail("only IPv4 gateways are mapped");
  if (auto loaded = g_natpmp.load(); !loaded) return loaded;
  in_addr_t g;
  std::memcpy(&g, gateway.ip.data(), 4);
  // The gateway is given: libnatpmp must not guess it from this computer's routes.
  int r = initnatpmp(&s.n, 1, g);
  if (r < 0) return fail(natpmp_failure(r));
  s.open = true;
  return {};
}

bool is_unspecified_v4(const SocketAddr& a) { return a.ip[0] == 0 && a.ip[1] == 0 && a.ip[2] == 0 && a.ip[3] == 0; }

}  // namespace

// Waits for one answer: readnatpmpresponseorretry returns NATPMP_TRYAGAIN until one arrives. Each
// pass polls the session socket for the smaller of the time left and the library's own retry
// delay, plus 1 ms so that a zero wait still sleeps. Example: 1500 ms left and a 250 ms retry
// delay give a 251 ms poll. Any other negative code fails at once; past the deadline the error is
// of kind TimedOut.
Result<natpmpresp_t> natpmp_answer(natpmp_t& session, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    natpmpresp_t answer{};
    int r = readnatpmpresponseorretry(&session, &answer);
    if (r >= 0) return answer;
    if (r != NATPMP_TRYAGAIN) return fail(natpmp_failure(r));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("no NAT-PMP answer from the gateway", marrowvane_core::ErrorKind::TimedOut);
    timeval retry{};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (getnatpmprequesttimeout(&session, &retry) == 0)
      left = std::min(left, std::chrono::milliseconds(retry.tv_sec * 1000 + retry.tv_usec / 1000));
    // Whatever the poll returns, the next pass reads again and decides from that.
    pollfd p{session.s, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1);
  }
}

Result<SocketAddr> read_natpmp_address(const natpmpresp_t& answer) {
  // The type is checked before the union member is read.
  if (answer.type != NATPMP_RESPTYPE_PUBLICADDRESS) return fail("the NAT-PMP answer is not an address");
  if (answer.resultcode != 0) return failf("the gateway refused to tell its address ({})", answer.resultcode);
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &answer.pnu.publicaddress.addr, 4);
  auto outside = SocketAddr::v4_addr(ip, 0);
  if (is_unspecified_v4(outside)) return fail("the gateway has no outside address");
  return outside;
}

Result<Mapping> read_natpmp_mapping(const natpmpresp_t& answer, uint16_t private_port, const SocketAddr& outside,
                                    bool deleting) {
  if (answer.type != NATPMP_RESPTYPE_UDPPORTMAPPING) return fail("the NAT-PMP answer is not a UDP mapping");
  if (answer.resultcode != 0) return failf("the gateway refused the mapping ({})", answer.resultcode);
  const auto& m = answer.pnu.newportmapping;
  if (m.privateport != private_port) return fail("the NAT-PMP answer is for another port");
  // When deleting, a public port and lifetime of 0 are the expected answer, so only a mapping
  // rejects them.
  if (!deleting && (m.mappedpublicport == 0 || m.lifetime == 0)) return fail("the gateway granted no mapping");
  // The external address is the outside address with the granted port, which may differ from the
  // one asked for.
  SocketAddr external = outside;
  external.port = m.mappedpublicport;
  return Mapping{MapProtocol::NatPmp, external, std::chrono::seconds(m.lifetime)};
}

Result<Mapping> NatPmpMapper::map(const MapRequest& request) {
  // One deadline covers both exchanges, so the whole call takes about request.timeout at most.
  auto deadline = std::chrono::steady_clock::now() + request.timeout;
  NatPmpSession s;
  // Every failure is wrapped in the same context.
  auto failed = [](marrowvane_core::Error e) { return fail(e.context("NAT-PMP could not map the port")); };
  if (auto opened = open_session(s, request.gateway); !opened) return failed(opened.error());
  if (int r = sendpublicaddressrequest(&s.n); r < 0) return failed(marrowvane_core::Error(natpmp_failure(r)));
  auto address_answer = natpmp_answer(s.n, deadline);
  if (!address_answer) return failed(address_answer.error());
  auto outside = read_natpmp_address(*address_answer);
  if (!outside) return failed(outside.error());
  // A renewal asks for the port it has.
  uint16_t wanted = public_port_.value_or(request.local.port);
  if (int r = sendnewportmappingrequest(&s.n, NATPMP_PROTOCOL_UDP, request.local.port, wanted,
                                        static_cast<uint32_t>(request.lifetime.count()));
      r < 0)
    return failed(marrowvane_core::Error(natpmp_failure(r)));
  auto mapping_answer = natpmp_answer(s.n, deadline);
  if (!mapping_answer) return failed(mapping_answer.error());
  auto mapping = read_natpmp_mapping(*mapping_answer, request.local.port, *outside);
  if (!mapping) return failed(mapping.error());
  // Remembered for renewals and for unmap.
  public_port_ = mapping->external.port;
  return mapping;
}

Status NatPmpMapper::unmap(const MapRequest& request) {
  // Nothing granted by this mapper means nothing to delete.
  if (!public_port_) return {};
  // Forgotten before the request is sent, so a failed deletion is not retried and the next map
  // asks for the private port again.
  public_port_.reset();
  auto deadline = std::chrono::steady_clock::now() + request.timeout;
  NatPmpSession s;
  auto failed = [](marrowvane_core::Error e) { return fail(e.context("NAT-PMP could not delete the mapping")); };
  if (auto opened = open_session(s, request.gateway); !opened) return failed(opened.error());
  // A lifetime of 0 (with public port 0) deletes the mapping of this private port.
  if (int r = sendnewportmappingrequest(&s.n, NATPMP_PROTOCOL_UDP, request.local.port, 0, 0); r < 0)
    return failed(marrowvane_core::Error(natpmp_failure(r)));
  auto answer = natpmp_answer(s.n, deadline);
  if (!answer) return failed(answer.error());
  // The answer is only checked to be a UDP mapping reply for this port; its values are dropped.
  if (auto read = read_natpmp_mapping(*answer, request.local.port, request.gateway, true); !read)
    return failed(read.error());
  return {};
}

}  // namespace marrowvane_transport::nat
