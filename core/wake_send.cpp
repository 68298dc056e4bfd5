// Waking computers: which of this computer's interfaces can wake it, where magic packets go,
// sending them, and the pace and checks of wake-ups that peers ask for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/config/records.h"
#include "core/clock.h"
#include "core/device.h"
#include "core/interfaces.h"
#include "core/log.h"
#include "core/net.h"
#include "core/wake.h"

namespace marrowvane_core::wake {

namespace {

constexpr std::string_view kTarget = "marrowvane_core::wake";

// Vendor prefixes of virtual-machine adapters and of a well-known loopback adapter: waking
// them wakes nothing.
constexpr std::array<std::array<uint8_t, 3>, 11> kVirtualVendors = {{
    {0x00, 0x05, 0x69},  // VMware
    {0x00, 0x0c, 0x29},  // VMware
    {0x00, 0x1c, 0x14},  // VMware
    {0x00, 0x50, 0x56},  // VMware
    {0x08, 0x00, 0x27},  // VirtualBox
    {0x0a, 0x00, 0x27},  // VirtualBox host-only
    {0x00, 0x1c, 0x42},  // Parallels
    {0x00, 0x16, 0x3e},  // Xen
    {0x52, 0x54, 0x00},  // QEMU and KVM
    {0x00, 0x15, 0x5d},  // Hyper-V
    {0x02, 0x00, 0x4c},  // Microsoft loopback adapter
}};

// Compares only the first three MAC bytes with each table row and stops at the first match. All
// 256^3 addresses under a listed prefix count as virtual.
bool virtual_vendor(const Mac& m) {
  for (const auto& v : kVirtualVendors)
    if (m.bytes[0] == v[0] && m.bytes[1] == v[1] && m.bytes[2] == v[2]) return true;
  return false;
}

// Bit 0 of the first byte is the Ethernet group bit, so multicast and broadcast MACs are refused.
// The default-constructed Mac is refused too.
bool usable(const Mac& m) { return (m.bytes[0] & 1) == 0 && m != Mac{}; }

uint32_t as_u32(const Ipv4& a) { return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3]; }

// The broadcast address of a /8 to /30 subnet that is neither "this network", loopback nor
// multicast.
bool directed(const Ipv4& a) {
  // Refuses the limited broadcast, first octets 0 and 127, and every first octet from 224 up.
  if (a == Ipv4{255, 255, 255, 255} || a[0] == 0 || a[0] == 127 || a[0] >= 224) return false;
  const int ones = std::countr_one(as_u32(a));
  return ones >= 2 && ones <= 24;
}

net::SocketAddr at(const Ipv4& a, uint16_t port) {
  net::SocketAddr s;
  s.ip = net::IpAddr::v4(a);
  s.port = port;
  return s;
}

}  // namespace

// Builds one Wake per interface that passes every filter below. Wired entries come first, then
// entries are ordered by MAC. Repeated MACs next to each other are collapsed, and the list is cut
// to kMaxEntries.
std::vector<Wake> local(const std::vector<interfaces::Interface>& list) {
  std::vector<Wake> out;
  for (const auto& i : list) {
    if (i.kind == interfaces::Kind::Other) continue;
    if (i.loopback || !i.up || !i.running) continue;
    // A point-to-point link is kept only when it also reports broadcast.
    if (i.point_to_point && !i.broadcast) continue;
    // These checks run in order, so *i.mac is read only after it is known to be present.
    if (!i.mac || virtual_vendor(*i.mac) || !usable(*i.mac)) continue;
    if (i.ipv4.empty()) continue;
    Wake w;
    w.mac = *i.mac;
    w.wired = i.kind == interfaces::Kind::Ethernet;
    for (const auto& n : i.ipv4) {
      // The first network that yields a directed broadcast wins. If none does, broadcast stays
      // unset and only the limited broadcast is used later.
      if (auto b = interfaces::directed_broadcast(n)) {
        w.broadcast = b;
        break;
      }
    }
    out.push_back(w);
  }
  // Because !wired is false for Ethernet, wired entries sort first. stable_sort keeps list order
  // among entries with equal keys, so unique keeps the earliest of them.
  std::stable_sort(out.begin(), out.end(), [](const Wake& a, const Wake& b) {
    return std::make_pair(!a.wired, a.mac.bytes) < std::make_pair(!b.wired, b.mac.bytes);
  });
  out.erase(std::unique(out.begin(), out.end(), [](const Wake& a, const Wake& b) { return a.mac == b.mac; }),
            out.end());
  // Cut after sorting, so wired entries are the last to be dropped.
  if (out.size() > Wake::kMaxEntries) out.resize(Wake::kMaxEntries);
  return out;
}

// An interface listing failure is logged at debug level only and gives an empty list, the same
// result as having no wakeable interface.
std::vector<Wake> local() {
  auto list = interfaces::list();
  if (!list) {
    log::debug(kTarget, "could not list the network interfaces: {:#}", list.error());
    return {};
  }
  return local(*list);
}

std::vector<net::SocketAddr> destinations(const Wake& wake) {
  std::vector<Ipv4> addrs;
  if (wake.broadcast && directed(*wake.broadcast)) addrs.push_back(*wake.broadcast);
  addrs.push_back({255, 255, 255, 255});
  std::vector<net::SocketAddr> out;
  for (const auto& a : addrs)
    for (uint16_t port : {uint16_t{9}, uint16_t{7}}) out.push_back(at(a, port));
  return out;
}

// Writes 6 bytes of 0xFF and then the MAC 16 times, which is 6 + 16*6 = 102 bytes. kMagicBytes
// must be at least 102, and any further bytes stay zero.
std::array<uint8_t, kMagicBytes> magic_packet(const Mac& mac) {
  std::array<uint8_t, kMagicBytes> p{};
  std::fill_n(p.begin(), 6, uint8_t{0xFF});
  for (size_t i = 0; i < 16; ++i) std::copy(mac.bytes.begin(), mac.bytes.end(), p.begin() + 6 + 6 * i);
  return p;
}

// Sends each usable Wake's magic packet to every IPv4 address that `to` returns for it. The result
// counts datagrams sent in full. If none is usable, it returns 0 without opening a socket.
Result<size_t> send(const std::vector<Wake>& wakes, const Destinations& to) {
  std::vector<const Wake*> kept;
  for (const auto& w : wakes)
    if (usable(w.mac)) kept.push_back(&w);
  if (kept.empty()) return size_t{0};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(errno));
  // Closes the socket on every return path below, including the early failures.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const int one = 1;
  // Without SO_BROADCAST, the kernel refuses sendto to broadcast addresses.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return fail(Error::from_errno(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return fail(Error::from_errno(errno));
  size_t sent = 0;
  std::optional<Error> last;
  for (const Wake* w : kept) {
    const auto packet = magic_packet(w->mac);
    for (const auto& d : to(*w)) {
      // IPv6 destinations are skipped without counting as sent or as failed.
      if (d.ip.family != net::IpAddr::Family::V4) continue;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(d.port);
      std::memcpy(&sa.sin_addr, d.ip.bytes.data(), 4);
      // Only a send of the full packet length counts. Any other result keeps the latest error, and
      // the loop goes on to the next destination.
      if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) ==
          static_cast<ssize_t>(packet.size()))
        ++sent;
      else
        last = Error::from_errno(errno).context(fmt::format("sending a wake-up to {}", d.to_string()));
    }
  }
  // Fails only when nothing was sent and some send failed. Success at even one destination hides
  // the other errors.
  if (sent == 0 && last) return fail(std::move(*last));
  return sent;
}

Result<size_t> send(const std::vector<Wake>& wakes) { return send(wakes, destinations); }

// The final return covers values outside the listed enumerators.
std::string_view text(Declined d) {
  switch (d) {
    case Declined::AskerUntrusted:
      return "the computer asking is not trusted here";
    case Declined::TargetUntrusted:
      return "that computer is not trusted here";
    case Declined::TargetConnected:
      return "it is connected, so it is awake";
    case Declined::NoWake:
      return "it never said how it can be woken";
    case Declined::TooSoon:
      return "it was sent one a moment ago";
  }
  return "declined";
}

// Paces per key: a second call within kPaceMs of the last allowed one is refused. A refusal does
// not move the stored time, so the window runs from the last allowed call. Each allowed call also
// drops expired entries, which keeps the map to keys allowed in the last kPaceMs.
bool Waker::allow(std::string_view key, uint64_t now) {
  if (auto it = last_.find(key); it != last_.end() && it->second <= now && now - it->second < kPaceMs) return false;
  // A time after now means the clock was set back: it never blocks, and it goes.
  std::erase_if(last_, [now](const auto& e) { return e.second > now || now - e.second >= kPaceMs; });
  last_.insert_or_assign(std::string(key), now);
  return true;
}

// The checks run in a fixed order and the first one that fails gives the reason. allow runs last,
// so a request declined for any other reason never starts the pacing window.
tl::expected<std::vector<Wake>, Declined> Waker::relay(std::string_view asker, std::string_view target,
                                                       const PairedMap& paired, const device::DeviceInfo* record,
                                                       bool connected, uint64_t now) {
  // Copies the id into a std::string for the lookup.
  auto is_paired = [&](std::string_view id) { return paired.find(std::string(id)) != paired.end(); };
  if (!is_paired(asker)) return tl::unexpected(Declined::AskerUntrusted);
  if (!is_paired(target)) return tl::unexpected(Declined::TargetUntrusted);
  if (connected) return tl::unexpected(Declined::TargetConnected);
  // The record must be this target's own record and must list at least one way to wake it.
  if (!record || record->id != target || record->wake.empty()) return tl::unexpected(Declined::NoWake);
  if (!allow(target, now)) return tl::unexpected(Declined::TooSoon);
  return record->wake;
}

// Decides under the lock and sends after releasing it, so slow sends do not hold up other callers.
// A decline returns its text as the error, and a send failure returns its error chain.
Result<size_t> pass_on(std::mutex& lock, Waker& waker, const PairedMap& paired, const Request& r,
                       const Destinations& to) {
  // The time is read before the lock is taken, so pacing uses the moment of the request rather
  // than the moment the lock was won.
  const uint64_t now = clock::wall_ms();
  tl::expected<std::vector<Wake>, Declined> granted;
  {
    std::lock_guard guard(lock);
    granted = waker.relay(r.asker, r.target, paired, r.record, r.connected, now);
  }
  if (!granted) {
    log::debug(kTarget, "not waking {} for {}: {}", r.target_name, r.asker_name, text(granted.error()));
    return fail(std::string(text(granted.error())));
  }
  auto sent = send(*granted, to);
  if (!sent) {
    const std::string why = sent.error().chain();
    log::warn(kTarget, "could not send {} a wake-up for {}: {}", r.target_name, r.asker_name, why);
    return fail(why);
  }
  log::info(kTarget, "sent {} a wake-up for {} ({} packets)", r.target_name, r.asker_name, *sent);
  return *sent;
}

Result<size_t> pass_on(std::mutex& lock, Waker& waker, const PairedMap& paired, const Request& r) {
  return pass_on(lock, waker, paired, r, destinations);
}

}  // namespace marrowvane_core::wake
