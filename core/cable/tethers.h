// Phones tethered by USB show up as network interfaces of their own. This keeps the current
// set of those interfaces and tells whether a path runs over one of them.
#pragma once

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

// Keeps the set for the whole process, logging when it changed.
void note(Tethers tethers);
// A copy of the set kept now.
Tethers current();

}  // namespace marrowvane_core::cable
