// Reading what a USB device says about itself: its strings and its configuration's walk.
#include "core/utf8.h"
#include "platform/usb/usb_host.h"

namespace marrowvane_platform::usb {

using marrowvane_core::Error;

// Each pair of bytes is one little-endian unit. A high surrogate followed by a low one becomes one
// code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any other surrogate gives
// U+FFFD, and a leftover odd byte adds one more U+FFFD after the rest.
std::string string_of(std::span<const uint8_t> utf16le) {
  std::string out;
  const size_t units = utf16le.size() / 2;
  auto unit = [&](size_t i) { return static_cast<char32_t>(utf16le[2 * i] | (utf16le[2 * i + 1] << 8)); };
  for (size_t i = 0; i < units; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      marrowvane_core::utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      marrowvane_core::utf8::append(out, 0xFFFD);
    } else {
      marrowvane_core::utf8::append(out, u);
    }
  }
  if (utf16le.size() % 2) marrowvane_core::utf8::append(out, 0xFFFD);
  return out;
}

std::optional<uint16_t> accessory_protocol(std::span<const uint8_t> answer) {
  if (answer.size() < 2) return std::nullopt;
  // Only the first two bytes are read, low byte first: {2, 0} gives 2.
  const auto version = static_cast<uint16_t>(answer[0] | (answer[1] << 8));
  if (version == 0) return std::nullopt;
  return version;
}

Result<std::optional<BulkPair>> bulk_pair(std::span<const uint8_t> configuration) {
  constexpr uint8_t kInterface = 4, kEndpoint = 5;
  struct Seen {
    uint8_t interface = 0;
    std::optional<uint8_t> in, out;
  };
  std::optional<Seen> now;
  // Each descriptor starts with its length and its type. A length under 2 would never move off
  // forward, so it fails; endpoints before any interface, interface descriptors shorter than 3
  // bytes and non-bulk endpoints are passed over.
  for (size_t off = 0; off < configuration.size();) {
    if (configuration.size() - off < 2) return tl::unexpected<Error>(Error("a descriptor runs past the end"));
    const size_t len = configuration[off];
    if (len < 2) return tl::unexpected<Error>(Error(fmt::format("a descriptor of length {}", len)));
    if (len > configuration.size() - off) return tl::unexpected<Error>(Error("a descriptor runs past the end"));
    auto d = configuration.subspan(off, len);
    off += len;
    if (d[1] == kInterface && len >= 3) {
      // A new interface starts empty, so endpoints of an earlier interface never pair with those
      // of a later one.
      now = Seen{d[2], std::nullopt, std::nullopt};
    } else if (d[1] == kEndpoint && now) {
      if (len < 4) return tl::unexpected<Error>(Error(fmt::format("an endpoint descriptor of length {}", len)));
      const uint8_t address = d[2];
      // Only bulk endpoints, attribute type 2, count, and the first address seen in each direction
      // is kept.
      if ((d[3] & 3) != 2) continue;
      auto& slot = (address & 0x80) ? now->in : now->out;
      if (!slot) slot = address;
      if (now->in && now->out) return std::optional<BulkPair>(BulkPair{now->interface, *now->in, *now->out});
    }
  }
  return std::optional<BulkPair>();
}

}  // namespace marrowvane_platform::usb
