// Phones tethered by USB show up as network interfaces of their own. This keeps the current
// set of those interfaces and tells whether a path runs over one of them.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interfaces.h"
#include "core/net.h"

namespace marrowvane_core::cable {

// Whether an interface is a phone tether, by its name and, where the system gives them, its
// display name and description.
bool is_cable(std::string_view name, const std::optional<std::string>& display_name = std::nullopt,
              const std::optional<std::string>& description = std::nullopt);

struct Tether {
  // IPv4 networks first, then IPv6, each in the interface's order.
  std::vector<interfaces::Network> nets;
  uint32_t index = 0;
  bool operator==(const Tether&) const = default;
};

struct Tethers {
  std::vector<Tether> list;

  // The tethers among the interfaces: up, not loopback, named like a tether, with a network.
  static Tethers of(const std::vector<interfaces::Interface>& interfaces);
  // Whether a path with this local address (if known) and remote runs over one of them.
  bool carries(const std::optional<net::IpAddr>& local, const net::SocketAddr& remote) const;
  // The same against the set kept for the whole process.
  static bool carries_now(const std::optional<net::IpAddr>& local, const net::SocketAddr& remote);
  bool operator==(const Tethers&) const = default;
};

// One path of a peer as the cable-first choice weighs it.
struct Candidate {
  std::chrono::nanoseconds rtt{0};
  // IPv6 paths are favoured by 3 ms.
  bool ipv6 = false;
  // 0: over a cable or a phone tether; 1: any other direct path; 2: a relay.
  uint8_t rank = 1;
};

// The candidate to use: the lowest rank, then the lowest adjusted round-trip time, then the
// earliest. The current one (an index into the list) keeps its place against a better one of
// its own rank unless it is at least 5 ms slower. None without candidates.
std::optional<size_t> choose(const std::vector<Candidate>& candidates, std::optional<size_t> current);

// Keeps the set for the whole process, logging when it changed.
void note(Tethers tethers);
// A copy of the set kept now.
Tethers current();
// Runs `read` on the set kept now, under its read lock (so `read` must not note a new set).
void with_current(const std::function<void(const Tethers&)>& read);

}  // namespace marrowvane_core::cable
