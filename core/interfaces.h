// The machine's network interfaces: names, indexes, flags, hardware addresses, IP networks and
// what kind of link each one is. Discovery, wake-on-LAN and the cable layer all read this one
// listing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/net.h"
#include "core/wake.h"

struct ifaddrs;

namespace marrowvane_core::interfaces {

enum class Kind : uint8_t { Ethernet, WiFi, Other };

// An address of the interface with the prefix length of its network.
struct Network {
  net::IpAddr ip;
  uint8_t prefix = 0;
  bool operator==(const Network&) const = default;
};

struct Interface {
  std::string name;
  uint32_t index = 0;
  Kind kind = Kind::Other;
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool point_to_point = false;
  bool broadcast = false;
  // A 6-byte link-layer address, when the interface has one.
  std::optional<wake::Mac> mac;
  // In the order the system lists them.
  std::vector<Network> ipv4;
  std::vector<Network> ipv6;
  // What the system says the link is, where it says: for a phone's USB network link, the kind
  // of device its driver serves ("Remote NDIS", "usbncm", "iPhone USB").
  std::optional<std::string> description;
  bool operator==(const Interface&) const = default;
};

inline constexpr std::string_view kSysfsRoot = "/sys/class/net";

// Lists the interfaces with getifaddrs, in the order each first appears; kinds are read below
// `sysfs` (one folder per interface, as /sys/class/net has).
Result<std::vector<Interface>> list(const std::filesystem::path& sysfs = kSysfsRoot);
// The same from a getifaddrs chain already read.
std::vector<Interface> from_ifaddrs(const ifaddrs* chain, const std::filesystem::path& sysfs);

// Ethernet: link type 1 with a `device` link (a real adapter, so not a bridge, veth or tap);
// Wi-Fi: a `wireless` folder or a `phy80211` link; anything else, or no folder, is Other.
Kind kind_of(const std::filesystem::path& sysfs, std::string_view name);

// The description of a phone's USB network link by the driver its `device/driver` link names
// (rndis_host, cdc_ncm, ipheth); none for any other driver or none at all.
std::optional<std::string> usb_link_description(const std::filesystem::path& sysfs, std::string_view name);

// Where a caller gets its interface list from; tests put a fixed list in its place.
using Source = std::function<Result<std::vector<Interface>>()>;
Source system_source();

// Every IP address of the interfaces, IPv4-mapped IPv6 addresses as IPv4, without repeats, in
// the order first seen.
std::vector<net::IpAddr> own_addresses(const std::vector<Interface>& list);
// Where a socket bound to all interfaces on `port` can be reached: every interface address
// with that port, link-local IPv6 ones scoped to their interface.
std::vector<net::SocketAddr> reachable_at(const std::vector<Interface>& list, uint16_t port);

// The IPv4 address with every host bit set, for a network of prefix length 30 or less whose
// address is not 0.0.0.0; none otherwise (and for IPv6).
std::optional<wake::Ipv4> directed_broadcast(const Network& n);

}  // namespace marrowvane_core::interfaces
