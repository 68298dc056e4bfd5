// Small rules of a peer session that several tasks share: the keys under which pointer
// messages are merged and numbered, the filter that drops stale pointer messages, how an end
// is recorded, what a let-in peer may open, and the adapter that lets `Net` feed our channels.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.h"
#include "core/history.h"
#include "core/discovery.h"
#include "core/protocol/message.h"
#include "transport/transport.h"

namespace marrowvane_core::net {

// The key under which pointer messages are merged, numbered and filtered; Pointer sorts first,
// then the mirrored pointers by monitor.
struct PointerKey {
  std::optional<uint32_t> monitor;  // none: the pointer itself
  static PointerKey pointer() { return {}; }
  static PointerKey mirror(uint32_t m) { return {m}; }
  // The key of a pointer message; none for any other message.
  static std::optional<PointerKey> of(const protocol::Message& m);
  auto operator<=>(const PointerKey&) const = default;
};

// How pointer messages may leave outside the control stream.
enum class DatagramMode : uint8_t { None = 0, Json = 1, Compact = 2 };

using AcceptTable = std::map<PointerKey, uint64_t>;
inline constexpr size_t kAcceptKeys = 32;
// Lets every other message through; a pointer message only when its seq is 0 or newer than the
// last one accepted for its key.
bool accept(AcceptTable& table, const protocol::Message& message);

// How the usage history records a session that ended with this reason.
history::Ending ended_as(std::string_view reason, const std::optional<marrowvane_transport::CloseReason>& close,
                         bool still_paired);

// What a let-in peer may use: a 32 MiB window, 512 two-way and 100 one-way streams.
void open_up(marrowvane_transport::Connection& connection);

// The ALPN identifiers the endpoint accepts: this protocol's and the one before, which is only
// told to update.
std::vector<std::string> alpns();

}  // namespace marrowvane_core::net
