// The ways to wake a computer over the network, as its device record announces them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json
namespace marrowvane_core::net {
struct SocketAddr;
}
namespace marrowvane_core::interfaces {
struct Interface;
}
namespace marrowvane_core::device {
struct DeviceInfo;
}
namespace marrowvane_core::config {
struct Paired;
}

namespace marrowvane_core::wake {

// A 6-byte hardware address, written as 00:1a:2b:3c:4d:5e.
struct Mac {
  std::array<uint8_t, 6> bytes{};

  // Six groups of two hexadecimal digits joined by ":" or "-" (mixed separators allowed);
  // fails with "{text} is not a hardware address".
  static Result<Mac> from_str(std::string_view text);
  std::string to_string() const;
  bool operator==(const Mac&) const = default;
  auto operator<=>(const Mac&) const = default;
};

// An IPv4 address in network order.
using Ipv4 = std::array<uint8_t, 4>;

// Dotted-decimal text: four numbers 0..255 without leading zeros.
Result<Ipv4> parse_ipv4(std::string_view text);
std::string ipv4_text(const Ipv4& a);

// One way to wake the computer: a network interface's hardware address, the broadcast address
// of its network and whether it is wired.
struct Wake {
  Mac mac;
  std::optional<Ipv4> broadcast;
  bool wired = false;

  // A device record carries at most this many ways; later entries are skipped unread.
  static constexpr size_t kMaxEntries = 8;

  // Reads the "wake" list of a device record: an array, of which the first eight entries are
  // read and the rest skipped.
  static Status deserialize_list(const json::Value& v, std::vector<Wake>& out);
  bool operator==(const Wake&) const = default;
};

// The ways this computer can be woken: its wired and Wi-Fi interfaces that are up, with a real
// adapter's unicast address and an IPv4 address; wired first, at most eight.
std::vector<Wake> local(const std::vector<interfaces::Interface>& interfaces);
// The same from the system's interface list (blocks; none when the listing fails).
std::vector<Wake> local();

// Ports 9 and 7 of the directed broadcast address (when it is one of a /8 to /30 subnet) and
// of 255.255.255.255.
std::vector<net::SocketAddr> destinations(const Wake& wake);

// Six 0xFF bytes, then the address sixteen times.
inline constexpr size_t kMagicBytes = 102;
std::array<uint8_t, kMagicBytes> magic_packet(const Mac& mac);

// Where a way to wake is sent; tests put loopback addresses in place of broadcasts.
using Destinations = std::function<std::vector<net::SocketAddr>(const Wake&)>;

// Sends the magic packets of every usable entry once to each destination; gives the number
// sent, or the last failure when every send failed.
Result<size_t> send(const std::vector<Wake>& wakes, const Destinations& to);
Result<size_t> send(const std::vector<Wake>& wakes);

// Why a peer's request to wake another computer is refused.
enum class Declined : uint8_t { AskerUntrusted, TargetUntrusted, TargetConnected, NoWake, TooSoon };
std::string_view text(Declined d);

using PairedMap = std::map<std::string, config::Paired>;

// The wake-ups granted recently, by key: at most one per key every 5 seconds, whoever asks.
class Waker {
 public:
  static constexpr uint64_t kPaceMs = 5'000;

  // True, noting the time, when a wake-up for `key` may go out now.
  bool allow(std::string_view key, uint64_t now_ms);
  // Checks a peer's request to wake `target` and gives the target's ways to wake.
  tl::expected<std::vector<Wake>, Declined> relay(std::string_view asker, std::string_view target,
                                                  const PairedMap& paired, const device::DeviceInfo* record,
                                                  bool connected, uint64_t now_ms);

 private:
  std::map<std::string, uint64_t, std::less<>> last_;
};

// What a request to wake another computer needs to know.
struct Request {
  std::string_view asker;
  std::string_view target;
  // The target's last known device record, if any.
  const device::DeviceInfo* record = nullptr;
  bool connected = false;
  std::string_view asker_name;
  std::string_view target_name;
};

// Serves a peer's request to wake another computer: checks it under the waker's lock, then
// sends. Gives the number of packets sent, or the text of why none were.
Result<size_t> pass_on(std::mutex& lock, Waker& waker, const PairedMap& paired, const Request& request,
                       const Destinations& to);
Result<size_t> pass_on(std::mutex& lock, Waker& waker, const PairedMap& paired, const Request& request);

Status read_json(const json::Value& v, Mac& out);
void write_json(json::Writer& w, const Mac& m);
Status read_json(const json::Value& v, Wake& out);
void write_json(json::Writer& w, const Wake& wake);

}  // namespace marrowvane_core::wake
