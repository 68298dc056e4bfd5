// Finding a computer by key: its address record asked from a relay's DNS, checked for its
// signature and age. Blocking; for a thread of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "transport/relay/record.h"
#include "transport/transport.h"

namespace marrowvane_transport::relay {

// How old a record may be and still count: published every 5 minutes, so three missed renewals.
inline constexpr std::chrono::seconds kRecordMaxAge{15 * 60};

// The record of `key` under `zone` as the DNS server at `server` gives it; none when it gives
// none in time, or one that is unsigned, foreign or stale.
std::optional<AddressRecord> lookup_record(const SocketAddr& server, std::string_view zone, const Key& key,
                                           std::chrono::milliseconds timeout);

}  // namespace marrowvane_transport::relay
