// The QUIC endpoint's UDP socket: binding, receiving with coalescing (GRO), sending in
// segmented batches (GSO), and waiting while the socket is full.
#include "transport/detail/punch.h"
#include "transport/detail/quic_core.h"
#include "transport/nat/probe.h"

#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>

#include <asio/ip/v6_only.hpp>

#include <array>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace marrowvane_transport::quic_detail {

SockAddr to_sockaddr(const SocketAddr& a) {
  SockAddr out;
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    s->sin6_scope_id = a.scope_id;
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&out.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.data(), 4);
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

SocketAddr from_sockaddr(const sockaddr* sa) {
  SocketAddr a;
  if (sa->sa_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
      // An IPv4 peer of a dual-stack socket.
      std::memcpy(a.ip.data(), reinterpret_cast<const uint8_t*>(&s->sin6_addr) + 12, 4);
      a.port = ntohs(s->sin6_port);
      return a;
    }
    a.v6 = true;
    std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    a.port = ntohs(s->sin6_port);
    a.scope_id = s->sin6_scope_id;
  } else {
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
    a.port = ntohs(s->sin_port);
  }
  return a;
}

// An IPv4 address as a dual-stack socket sends to it.
SockAddr mapped_sockaddr(const SocketAddr& a) {
  SocketAddr m;
  m.v6 = true;
  m.ip[10] = m.ip[11] = 0xff;
  std::memcpy(m.ip.data() + 12, a.ip.data(), 4);
  m.port = a.port;
  return to_sockaddr(m);
}

bool is_wildcard(const SocketAddr& a) {
  return std::all_of(a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4), [](uint8_t b) { return b == 0; });
}

bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family != AF_INET6) return false;
  auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

namespace {
// The UDP payload the loopback interface carries in one piece: its MTU less the IPv6 and UDP
// headers, at most kLoopbackPayload; 0 when it is unknown or no larger than an Ethernet's.
size_t loopback_payload(int fd) {
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", sizeof req.ifr_name - 1);
  if (ioctl(fd, SIOCGIFMTU, &req) != 0 || req.ifr_mtu <= 1500) return 0;
  return std::min<size_t>(static_cast<size_t>(req.ifr_mtu) - 48, kLoopbackPayload);
}
}  // namespace

// Extra-transport peers get addresses in 100::/64 (the discard-only prefix), so ngtcp2 can
// keep paths for them like for any UDP peer while we know never to send them to the socket.
namespace {
// Byte 8 of a discard-prefix address tells an extra-transport path (0) from a relay path (1).
constexpr uint8_t kExtraMark = 0, kRelayMark = 1;

SockAddr marked_sockaddr(uint8_t mark, uint32_t index) {
  SocketAddr a;
  a.v6 = true;
  a.ip[0] = 0x01;
  a.ip[8] = mark;
  a.ip[12] = static_cast<uint8_t>(index >> 24);
  a.ip[13] = static_cast<uint8_t>(index >> 16);
  a.ip[14] = static_cast<uint8_t>(index >> 8);
  a.ip[15] = static_cast<uint8_t>(index);
  a.port = 1;
  return to_sockaddr(a);
}

std::optional<uint32_t> marked_index(uint8_t mark, const sockaddr* sa) {
  if (sa->sa_family != AF_INET6) return std::nullopt;
  auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
  static const uint8_t prefix[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(&s->sin6_addr, prefix, 8) != 0) return std::nullopt;
  auto* b = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
  if (b[8] != mark) return std::nullopt;
  return (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
}
}  // namespace

SockAddr extra_sockaddr(uint32_t index) { return marked_sockaddr(kExtraMark, index); }
std::optional<uint32_t> extra_index(const sockaddr* sa) { return marked_index(kExtraMark, sa); }
SockAddr relay_sockaddr(uint32_t index) { return marked_sockaddr(kRelayMark, index); }
std::optional<uint32_t> relay_index(const sockaddr* sa) { return marked_index(kRelayMark, sa); }


// Binds UDP, dual-stack for a wildcard address, with receive coalescing and segmentation
// offload where the kernel has them.
Status Core::open_socket() {
  try {
    auto bind_to = *cfg_.bind;
    bool want_dual = is_wildcard(bind_to);
    if (want_dual && !bind_to.v6) {
      // The IPv4 wildcard becomes the dual-stack IPv6 wildcard, so both families work.
      bind_to = SocketAddr::loopback_v6(bind_to.port);
      bind_to.ip = {};
    }
    auto open_bind = [&](const SocketAddr& at, bool dual) {
      auto sa = to_sockaddr(at);
      asio::ip::udp::endpoint ep;
      std::memcpy(ep.data(), sa.sa(), sa.len);
      ep.resize(sa.len);
      socket_.emplace(*io_);
      socket_->open(ep.protocol());
      if (at.v6) socket_->set_option(asio::ip::v6_only(!dual));
      socket_->bind(ep);
    };
    try {
      open_bind(bind_to, want_dual);
      dual_stack_ = want_dual;
    } catch (const std::system_error&) {
      if (!want_dual || cfg_.bind->v6) throw;
      open_bind(*cfg_.bind, false);  // no IPv6 on this machine
    }
    socket_->non_blocking(true);
    auto bound = socket_->local_endpoint();
    std::memcpy(&bound_.ss, bound.data(), bound.size());
    bound_.len = static_cast<socklen_t>(bound.size());
    auto bound_addr = from_sockaddr(bound_.sa());
    if (dual_stack_) {
      SocketAddr v4;
      v4.port = bound_addr.port;
      if (cfg_.bind->v6)
        local_addrs_ = {bound_addr, v4};
      else
        local_addrs_ = {v4, bound_addr};
    } else {
      local_addrs_.push_back(bound_addr);
    }
  } catch (const std::system_error& e) {
    return fail(Error::from_code(e.code()).context(fmt::format("cannot bind udp/{}", cfg_.bind->to_string())));
  }
  int fd = socket_->native_handle();
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int on = 1;
  if (bound_.sa()->sa_family == AF_INET || dual_stack_) setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  if (bound_.sa()->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
  if (cfg_.settings.udp_offload) {
    if (setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) != 0) {
      log::debug(kLog, "no UDP receive coalescing: {}", std::strerror(errno));
    }
    int probe = 0;
    socklen_t plen = sizeof probe;
    gso_ = getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &probe, &plen) == 0;
  }
  loopback_payload_ = loopback_payload(fd);
  return {};
}

#ifdef MARROWVANE_STANDING_READ_WAIT
void Core::start_receive() {
  if (readable_.pending || !socket_ || !socket_->is_open()) return;
  readable_.pending = true;
  readable_.ec_ = {};
  if (!reactor_) reactor_ = &asio::use_service<asio::detail::reactor>(static_cast<asio::execution_context&>(*io_));
  // Speculative: a wait started while the socket may hold packets completes at once.
  reactor_->start_op(asio::detail::reactor::read_op, socket_->native_handle(), socket_->reactor_data(), &readable_,
                     false, true);
}

void ReadableWait::complete(void* owner, asio::detail::operation* base, const asio::error_code& ec, std::size_t) {
  if (!owner) return;  // the context is being torn down with the wait still queued
  auto& core = static_cast<ReadableWait*>(base)->core;
  Core::Hold hold(core);
  core.readable_.pending = false;
  if (!ec) core.read_on();
}
#else
void Core::start_receive() {
  socket_->async_wait(asio::ip::udp::socket::wait_read, guarded([this](std::error_code ec) {
    if (!ec) read_on();
  }));
}
#endif

void Core::read_on() {
  if (!socket_ || !socket_->is_open()) return;
  if (on_readable()) return start_receive();
  // Packets are still there, and no new edge comes for them: read on after the work queued.
  asio::post(*io_, guarded([this] { read_on(); }));
}

// Reads what the socket holds in batches of kRecvBatch datagrams per system call (each may be a
// coalesced run of packets), so a flood of small packets costs few calls.
bool Core::on_readable() {
  int fd = socket_->native_handle();
  constexpr size_t kSlot = kRecvBuffer;
  struct Slot {
    SockAddr from;
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) * 4];
  };
  std::array<Slot, kRecvBatch> slots;
  std::array<mmsghdr, kRecvBatch> msgs;
  for (size_t round = 0; round < kRecvRounds; ++round) {
    for (size_t i = 0; i < kRecvBatch; ++i) {
      auto& sl = slots[i];
      sl.iov = iovec{rxbuf_.get() + i * kSlot, kSlot};
      auto& m = msgs[i].msg_hdr;
      m = msghdr{};
      m.msg_name = &sl.from.ss;
      m.msg_namelen = sizeof sl.from.ss;
      m.msg_iov = &sl.iov;
      m.msg_iovlen = 1;
      m.msg_control = sl.control;
      m.msg_controllen = sizeof sl.control;
      msgs[i].msg_len = 0;
    }
    int got = recvmmsg(fd, msgs.data(), kRecvBatch, 0, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The socket is empty: whatever arrives from now on raises a new edge.
        flush_touched();
        return true;
      }
      // Interrupted, or an ICMP error we have nothing to do with, which the call took: packets
      // may wait behind it.
      continue;
    }
    for (int i = 0; i < got; ++i) {
      auto& m = msgs[i].msg_hdr;
      auto& sl = slots[i];
      size_t n = msgs[i].msg_len;
      sl.from.len = m.msg_namelen;
      uint8_t ecn = 0;
      size_t seg = n;
      for (auto* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS && cm->cmsg_len) {
          ecn = *reinterpret_cast<uint8_t*>(CMSG_DATA(cm)) & IPTOS_ECN_MASK;
        } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_TCLASS) {
          int v;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          ecn = v & IPTOS_ECN_MASK;
        } else if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
          int v;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          if (v > 0) seg = static_cast<size_t>(v);
        }
      }
      const uint8_t* base = rxbuf_.get() + i * kSlot;
      // The packets of one coalesced datagram arrived together: one reading of the clock serves
      // them all, where one each cost a few per cent of a bulk receiver's time.
      const ngtcp2_tstamp arrived = timestamp();
      for (size_t off = 0; off < n; off += seg) {
        std::span<const uint8_t> one(base + off, std::min(seg, n - off));
        // A hole-punching probe or a STUN answer shares the socket with QUIC; anything else goes
        // on as QUIC (a peer may clear the fixed bit though asked not to).
        if (!nat::is_quic_datagram(one) && puncher && puncher->datagram(sl.from, one)) continue;
        handle_packet(bound_, sl.from, ecn, base + off, std::min(seg, n - off), arrived);
        if (closed_ && conns_.empty()) break;
      }
    }
    if (static_cast<size_t>(got) < kRecvBatch) {
      // The socket is empty, as above.
      flush_touched();
      return true;
    }
  }
  flush_touched();
  return false;
}

bool Core::sendmsg_batch(const SockAddr& to, uint8_t ecn, const uint8_t* data, size_t len, size_t seg) {
  iovec iov{const_cast<uint8_t*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.sa());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  size_t clen = 0;
  auto* cm = reinterpret_cast<cmsghdr*>(control);
  int tos = ecn;
  auto* to6 = reinterpret_cast<const sockaddr_in6*>(to.sa());
  if (to.sa()->sa_family == AF_INET || IN6_IS_ADDR_V4MAPPED(&to6->sin6_addr)) {
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_TOS;
  } else {
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_TCLASS;
  }
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &tos, sizeof tos);
  clen += CMSG_SPACE(sizeof(int));
  if (len > seg) {
    auto* cm2 = reinterpret_cast<cmsghdr*>(control + clen);
    cm2->cmsg_level = IPPROTO_UDP;
    cm2->cmsg_type = UDP_SEGMENT;
    cm2->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t s = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm2), &s, sizeof s);
    clen += CMSG_SPACE(sizeof(uint16_t));
  }
  msg.msg_controllen = clen;
  for (;;) {
    ssize_t n = sendmsg(socket_->native_handle(), &msg, 0);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno == EIO && len > seg) {
      // The device cannot segment: send one at a time from now on.
      gso_ = false;
      for (size_t off = 0; off < len; off += seg)
        if (!sendmsg_batch(to, ecn, data + off, std::min(seg, len - off), seg)) return false;
      return true;
    }
    log::debug(kLog, "sending to {} failed: {}", from_sockaddr(to.sa()).to_string(), std::strerror(errno));
    return true;  // lost like any datagram; recovery resends
  }
}

// One packet that belongs to no connection (a Retry, a Version Negotiation).
void Core::send_raw(const SockAddr& local, const SockAddr& to, const uint8_t* data, size_t len) {
  (void)local;
  if (auto* rp = relay_path(to.sa())) {
    if (relay_send) relay_send(rp->url, rp->key, std::span<const uint8_t>(data, len), len);
    return;
  }
  if (auto idx = extra_index(to.sa())) {
    if (cfg_.extra && *idx > 0 && *idx <= extra_names_.size())
      cfg_.extra->send(extra_names_[*idx - 1], std::span<const uint8_t>(data, len), std::nullopt);
    return;
  }
  if (socket_ && socket_->is_open()) (void)sendmsg_batch(to, 0, data, len, len);
}

void Core::send_batch(Conn& c, const ngtcp2_path& path, uint8_t ecn, const uint8_t* data, size_t len, size_t seg) {
  c.udp_sent += (len + seg - 1) / seg;
  // Whatever leaves carries the acknowledgement owed: the read passes since count from here.
  c.quiet_passes = 0;
  c.ack_hold_until = 0;
  if (auto* rp = relay_path(path.remote.addr)) {
    // A relay carries packets one to a frame, the frames of a batch in one write.
    if (relay_send) relay_send(rp->url, rp->key, std::span<const uint8_t>(data, len), seg);
    return;
  }
  if (auto idx = extra_index(path.remote.addr)) {
    if (!cfg_.extra || *idx == 0 || *idx > extra_names_.size()) return;
    cfg_.extra->send(extra_names_[*idx - 1], std::span<const uint8_t>(data, len), seg);
    return;
  }
  if (!socket_) return;
  SockAddr to;
  std::memcpy(&to.ss, path.remote.addr, path.remote.addrlen);
  to.len = path.remote.addrlen;
  if (!sendmsg_batch(to, ecn, data, len, seg)) {
    pending_send_ = PendingSend{to, ecn, std::vector<uint8_t>(data, data + len), seg};
    send_blocked_ = true;
    wait_writable();
  }
}

void Core::wait_writable() {
  socket_->async_wait(asio::ip::udp::socket::wait_write, guarded([this](std::error_code ec) {
    if (ec) return;
    if (pending_send_) {
      if (!sendmsg_batch(pending_send_->to, pending_send_->ecn, pending_send_->data.data(), pending_send_->data.size(),
                         pending_send_->seg)) {
        wait_writable();
        return;
      }
      pending_send_.reset();
    }
    send_blocked_ = false;
    auto all = conns_;
    for (auto& c : all) write_conn(*c);
  }));
}


}  // namespace marrowvane_transport::quic_detail
