/*
 * Decides which network interfaces are phone tethers, by a name with a digit suffix or by a known
 * label, and builds the set of those from an interface list. A path counts as carried when its
 * local address is a tether's own address, or when its remote lies in a tether's network or, if
 * link-local, names the tether's index as its scope. One set is kept for the whole process in a
 * function-local static under a shared mutex. `note` replaces that set under the exclusive lock,
 * while `current`, `with_current` and `carries_now` read it under shared locks.
 */
#include "core/cable/tethers.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "core/ascii.h"
#include "core/log.h"

namespace marrowvane_core::cable {

namespace {

constexpr std::string_view kTarget = "marrowvane_core::cable";

// True only for `head` followed by at least one character, all of them ASCII digits: "rndis0" and
// "usb12" match, while "usb", "usb0a" and "ncmx1" do not.
bool digits_after(std::string_view name, std::string_view head) {
  if (name.size() <= head.size() || name.substr(0, head.size()) != head) return false;
  for (char c : name.substr(head.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

// The label is trimmed and lowercased, and each known label is tried as a prefix, so "iPhone USB
// 2" matches "iphone usb". An absent label never matches.
bool label_matches(const std::optional<std::string>& label) {
  if (!label) return false;
  const std::string lower = ascii::lower(ascii::trim(*label, ascii::kSpaces));
  constexpr std::array<std::string_view, 5> kLabels = {"remote ndis", "usbncm", "apple mobile device ethernet",
                                                       "iphone usb", "ipad usb"};
  for (auto l : kLabels)
    if (std::string_view(lower).substr(0, l.size()) == l) return true;
  return false;
}

// An IPv4-mapped IPv6 address is compared in its IPv4 form, so ::ffff:a.b.c.d can match a tether's
// IPv4 address or network.
net::IpAddr plain(const net::IpAddr& ip) { return ip.unmapped().value_or(ip); }

// fe80::/10: first byte 0xfe and the top two bits of the second byte equal to 10.
bool link_local(const net::IpAddr& ip) {
  return ip.family == net::IpAddr::Family::V6 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

// Whole bytes of the prefix are compared first, then the leftover bits under a mask. For an IPv4
// /20 that is two bytes, then the third byte under 0xF0. A prefix of 0 never matches, so a default
// route never counts. A prefix longer than the address is clamped to 32 or 128.
bool within(const net::IpAddr& ip, const interfaces::Network& n) {
  if (ip.family != n.ip.family || n.prefix == 0) return false;
  const size_t bits = std::min<size_t>(n.prefix, ip.family == net::IpAddr::Family::V4 ? 32 : 128);
  for (size_t i = 0; i < bits / 8; ++i)
    if (ip.bytes[i] != n.ip.bytes[i]) return false;
  if (bits % 8 == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits % 8));
  return (ip.bytes[bits / 8] & mask) == (n.ip.bytes[bits / 8] & mask);
}

struct Kept {
  std::shared_mutex lock;
  Tethers tethers;
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

bool is_cable(std::string_view name, const std::optional<std::string>& display_name,
              const std::optional<std::string>& description) {
  if (digits_after(name, "rndis") || digits_after(name, "ncm") || digits_after(name, "usb")) return true;
  return label_matches(display_name) || label_matches(description);
}

Tethers Tethers::of(const std::vector<interfaces::Interface>& list) {
  Tethers out;
  for (const auto& i : list) {
    // Only the name and the description are checked here; no display name is passed.
    if (!i.up || i.loopback || !is_cable(i.name, std::nullopt, i.description)) continue;
    // An interface without any address cannot be a path's local end, so it is left out of the set.
    if (i.ipv4.empty() && i.ipv6.empty()) continue;
    Tether t;
    t.index = i.index;
    t.nets = i.ipv4;
    t.nets.insert(t.nets.end(), i.ipv6.begin(), i.ipv6.end());
    out.list.push_back(std::move(t));
  }
  return out;
}

bool Tethers::carries(const std::optional<net::IpAddr>& local, const net::SocketAddr& remote) const {
  const std::optional<net::IpAddr> here = local ? std::optional(plain(*local)) : std::nullopt;
  const net::IpAddr there = plain(remote.ip);
  for (const auto& t : list) {
    if (here)
      for (const auto& n : t.nets)
        if (n.ip == *here) return true;
    // A link-local remote cannot be placed by its network, so only its scope id is compared with
    // the interface index. A scope id of 0 is unknown and matches nothing, and such a remote skips
    // the network test for this tether.
    if (link_local(there)) {
      if (remote.scope_id != 0 && remote.scope_id == t.index) return true;
      continue;
    }
    for (const auto& n : t.nets)
      if (within(there, n)) return true;
  }
  return false;
}

void with_current(const std::function<void(const Tethers&)>& read) {
  auto& k = kept();
  std::shared_lock guard(k.lock);
  read(k.tethers);
}

bool Tethers::carries_now(const std::optional<net::IpAddr>& local, const net::SocketAddr& remote) {
  auto& k = kept();
  std::shared_lock guard(k.lock);
  return k.tethers.carries(local, remote);
}

std::optional<size_t> choose(const std::vector<Candidate>& candidates, std::optional<size_t> current) {
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return 0;
  // IPv6 loses 3 ms from its time. An IPv4 path at 10 ms against an IPv6 path at 12 ms compares 10
  // with 9, so the IPv6 path wins.
  auto adjusted = [&](size_t i) {
    int64_t ns = candidates[i].rtt.count();
    return candidates[i].ipv6 ? ns - 3'000'000 : ns;
  };
  size_t best = 0;
  // Strict comparisons, so an exact tie keeps the earlier index.
  for (size_t i = 1; i < candidates.size(); ++i) {
    if (candidates[i].rank < candidates[best].rank ||
        (candidates[i].rank == candidates[best].rank && adjusted(i) < adjusted(best)))
      best = i;
  }
  // An out-of-range current index is ignored. With the best at 10 ms, a current path of the same
  // rank at 14 ms stays (14 < 15), while one at 15 ms gives way.
  if (current && *current < candidates.size() && candidates[*current].rank == candidates[best].rank &&
      adjusted(*current) < adjusted(best) + 5'000'000)
    return *current;
  return best;
}

void note(Tethers tethers) {
  auto& k = kept();
  std::unique_lock guard(k.lock);
  // An unchanged set is neither logged nor stored again.
  if (tethers == k.tethers) return;
  if (tethers.list.empty()) {
    log::info(kTarget, "no cable to a phone any more");
  } else {
    std::string nets;
    for (const auto& t : tethers.list)
      for (const auto& n : t.nets) {
        if (!nets.empty()) nets += ", ";
        nets += fmt::format("{}/{}", n.ip.to_string(), n.prefix);
      }
    log::info(kTarget, "a phone's cable: {}", nets);
  }
  k.tethers = std::move(tethers);
}

// The copy is made under the shared lock, so the caller can use it after the lock is released.
Tethers current() {
  auto& k = kept();
  std::shared_lock guard(k.lock);
  return k.tethers;
}

}  // namespace marrowvane_core::cable
