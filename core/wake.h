// The ways to wake a computer over the network, as its device record announces them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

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

Status read_json(const json::Value& v, Mac& out);
void write_json(json::Writer& w, const Mac& m);
Status read_json(const json::Value& v, Wake& out);
void write_json(json::Writer& w, const Wake& wake);

}  // namespace marrowvane_core::wake
