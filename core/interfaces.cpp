/*
 * Lists the machine's network interfaces from the getifaddrs chain and classifies each from its
 * sysfs folder. The chain can give the same interface name several times, once per address, so
 * those entries are merged into one Interface per name, kept in the order each name first appears.
 * A second pass over the merged list fills in the index, the kind and the USB phone description.
 * list() frees the chain only after from_ifaddrs has copied everything it needs into strings and
 * vectors. The remaining functions turn a finished list into own addresses, reachable socket
 * addresses or a broadcast address.
 */
#include "core/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace marrowvane_core::interfaces {

namespace fs = std::filesystem;

namespace {

// The number of leading one bits of a network mask.
uint8_t prefix_of(const uint8_t* mask, size_t len) {
  uint8_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    int ones = std::countl_one(mask[i]);
    n = static_cast<uint8_t>(n + ones);
    if (ones < 8) break;
  }
  return n;
}

bool present(const fs::path& p) {
  std::error_code ec;
  // A link counts even when its target is not there, as in a copied tree.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Searches linearly by name, so each name gets exactly one entry. The returned reference is only
// valid until the next push_back, which is why from_ifaddrs uses it within a single loop step.
Interface& entry_for(std::vector<Interface>& out, const char* name) {
  for (auto& i : out)
    if (i.name == name) return i;
  out.push_back(Interface{});
  out.back().name = name;
  return out.back();
}

}  // namespace

Kind kind_of(const fs::path& sysfs, std::string_view name) {
  // A name from the system never holds a "/", but a path must not walk out of the tree.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return Kind::Other;
  const fs::path dir = sysfs / std::string(name);
  // Wi-Fi is tested first because a wireless adapter can also report type 1 and have a device
  // link. Testing type first would make it Ethernet.
  if (present(dir / "wireless") || present(dir / "phy80211")) return Kind::WiFi;
  std::ifstream type(dir / "type");
  int t = -1;
  // A missing or unreadable type file, or any type other than 1, makes the interface Other.
  if (!(type >> t) || t != 1) return Kind::Other;
  return present(dir / "device") ? Kind::Ethernet : Kind::Other;
}

std::optional<std::string> usb_link_description(const fs::path& sysfs, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  const auto driver = fs::read_symlink(sysfs / std::string(name) / "device" / "driver", ec);
  if (ec) return std::nullopt;
  // The same words the other systems give such links, so one rule recognises them all.
  const std::string d = driver.filename().string();
  if (d == "rndis_host") return "Remote NDIS based Internet Sharing Device";
  if (d == "cdc_ncm") return "usbncm";
  if (d == "ipheth") return "iPhone USB";
  return std::nullopt;
}

std::vector<Interface> from_ifaddrs(const ifaddrs* chain, const fs::path& sysfs) {
  std::vector<Interface> out;
  for (const ifaddrs* a = chain; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    Interface& i = entry_for(out, a->ifa_name);
    const unsigned flags = a->ifa_flags;
    // These flags are overwritten by every chain entry for the same name, so the last entry
    // decides their values.
    i.up = (flags & IFF_UP) != 0;
    i.running = (flags & IFF_RUNNING) != 0;
    i.loopback = (flags & IFF_LOOPBACK) != 0;
    i.point_to_point = (flags & IFF_POINTOPOINT) != 0;
    i.broadcast = (flags & IFF_BROADCAST) != 0;
    // An entry with no address still creates the interface and sets its flags.
    if (!a->ifa_addr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // If the packet entry gives no positive index, the interface keeps 0 here, and
        // if_nametoindex fills it in later.
        if (ll->sll_ifindex > 0) i.index = static_cast<uint32_t>(ll->sll_ifindex);
        if (ll->sll_halen == 6) {
          wake::Mac mac;
          std::copy_n(ll->sll_addr, 6, mac.bytes.begin());
          i.mac = mac;
        }
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        std::array<uint8_t, 4> b{};
        std::memcpy(b.data(), &in->sin_addr, 4);
        // When the netmask is missing or belongs to another family, the prefix is the full length,
        // so the address counts as a single host.
        uint8_t prefix = 32;
        if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET) {
          const auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
          prefix = prefix_of(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
        }
        i.ipv4.push_back({net::IpAddr::v4(b), prefix});
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        uint8_t prefix = 128;
        if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET6) {
          const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
          prefix = prefix_of(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
        }
        i.ipv6.push_back({net::IpAddr::v6(b), prefix});
        break;
      }
      default:
        break;
    }
  }
  // This pass runs once per merged name, so each interface's sysfs folder is read once. If
  // if_nametoindex fails it returns 0, and the index stays 0.
  for (auto& i : out) {
    if (i.index == 0) i.index = if_nametoindex(i.name.c_str());
    i.kind = kind_of(sysfs, i.name);
    i.description = usb_link_description(sysfs, i.name);
  }
  return out;
}

Result<std::vector<Interface>> list(const fs::path& sysfs) {
  ifaddrs* chain = nullptr;
  if (getifaddrs(&chain) != 0) return fail(Error::from_errno(errno).context("listing network interfaces"));
  auto out = from_ifaddrs(chain, sysfs);
  freeifaddrs(chain);
  return out;
}

Source system_source() {
  return [] { return list(); };
}

std::vector<net::IpAddr> own_addresses(const std::vector<Interface>& list) {
  std::vector<net::IpAddr> out;
  auto add = [&](const net::IpAddr& ip) {
    const net::IpAddr plain = ip.unmapped().value_or(ip);
    if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(plain);
  };
  for (const auto& i : list) {
    for (const auto& n : i.ipv4) add(n.ip);
    for (const auto& n : i.ipv6) add(n.ip);
  }
  return out;
}

std::vector<net::SocketAddr> reachable_at(const std::vector<Interface>& list, uint16_t port) {
  std::vector<net::SocketAddr> out;
  for (const auto& i : list) {
    for (const auto& n : i.ipv4) out.push_back({n.ip, port, 0});
    for (const auto& n : i.ipv6) {
      // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second byte are 10.
      // For fe80, 0x80 & 0xc0 = 0x80, so it matches; for fec0 the result is 0xc0, so it does not.
      const bool link_local = n.ip.bytes[0] == 0xfe && (n.ip.bytes[1] & 0xc0) == 0x80;
      // A link-local address needs its interface index as the scope ID; all other addresses use 0.
      out.push_back({n.ip, port, link_local ? i.index : 0});
    }
  }
  return out;
}

std::optional<wake::Ipv4> directed_broadcast(const Network& n) {
  // Networks with prefix 31 or 32 have no host bits left to set, so they get no broadcast address.
  if (n.ip.family != net::IpAddr::Family::V4 || n.prefix > 30) return std::nullopt;
  wake::Ipv4 a{n.ip.bytes[0], n.ip.bytes[1], n.ip.bytes[2], n.ip.bytes[3]};
  if (a == wake::Ipv4{}) return std::nullopt;
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  const uint32_t host = n.prefix == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> n.prefix);
  const uint32_t b = v | host;
  return wake::Ipv4{uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)};
}

}  // namespace marrowvane_core::interfaces
