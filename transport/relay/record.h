// Address records: what a computer publishes at its home relay so that others can find it by key
// (the relay's URL, its outside addresses, when), signed with its Ed25519 key.
//
// The record is one line of ASCII, at most kMaxRecordBytes, so it fits a DNS TXT answer:
//   "mv1 t=<unix seconds> r=<relay URL> a=<address> a=<address> s=<signature>"
// The signature (URL-safe Base64 without padding) covers a context text, the key and everything
// before " s=". Fields a reader does not know are skipped; the signature covers them all the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transport/relay/frames.h"
#include "transport/transport.h"

namespace marrowvane_transport::relay {

inline constexpr size_t kMaxRecordBytes = 1024;
inline constexpr std::string_view kRecordContext = "marrowvane address record v1\n";

struct AddressRecord {
  Key key{};
  std::string relay;                 // the home relay's URL; empty when none
  std::vector<SocketAddr> addresses;  // outside addresses only
  uint64_t time = 0;                  // unix seconds when made
  bool operator==(const AddressRecord&) const = default;
};

// Whether an address can be reached from the internet: no private, shared, loopback, link-local,
// multicast or unspecified ones, which mean nothing outside their own network.
bool is_outside_address(const SocketAddr& address);

// Writes and signs a record; LAN addresses are left out, and addresses beyond the limit too.
marrowvane_core::Result<std::string> make_record(const AddressRecord& record, std::span<const uint8_t> secret_key);
// Reads a record that `key` must have signed.
marrowvane_core::Result<AddressRecord> read_record(std::string_view text, const Key& key);
// Whether a record is young enough to use: not older than `max_age`, nor made more than a few
// minutes ahead of this clock.
bool is_fresh(const AddressRecord& record, uint64_t now_seconds, std::chrono::seconds max_age);

// The DNS label of a key: its 32 bytes in Base32 without padding, lower case.
std::string key_label(const Key& key);

}  // namespace marrowvane_transport::relay
