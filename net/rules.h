// Small rules of a peer session that several tasks share: the keys under which pointer
// messages are merged and numbered, the filter that drops stale pointer messages, why a
// session ended and how that is recorded, what a let-in peer may open, and the adapter that lets `Net` feed our channels.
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

#include "net/namespace.h"

namespace marrowvane_net {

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

// Why a session ended, with the transport's detail where there is one. Its text is what the
// logs and the peers' view show; code that must tell endings apart looks at `why`.
struct SessionEnd {
  enum class Why : uint8_t {
    Closed,          // "closed": the runtime let go of the session's queue
    Replaced,        // "replaced": a newer session took over, or the session was asked to stop
    Unpaired,        // "unpaired": this computer or the peer left the other's trust group
    ConnectionLost,  // "connection lost", or "connection lost: {detail}"
    WriteFailed,     // "write failed: {detail}"
    Protocol,        // "handshake message after handshake"
  };
  Why why = Why::Closed;
  std::string detail;

  static SessionEnd closed() { return {Why::Closed, {}}; }
  static SessionEnd replaced() { return {Why::Replaced, {}}; }
  static SessionEnd unpaired() { return {Why::Unpaired, {}}; }
  static SessionEnd lost(std::string detail = {}) { return {Why::ConnectionLost, std::move(detail)}; }
  static SessionEnd write_failed(std::string detail) { return {Why::WriteFailed, std::move(detail)}; }
  static SessionEnd protocol() { return {Why::Protocol, {}}; }
  std::string text() const;
  bool operator==(const SessionEnd&) const = default;
};

// How the usage history records a session that ended so.
history::Ending ended_as(const SessionEnd& end, const std::optional<marrowvane_transport::CloseReason>& close,
                         bool still_paired);

// What a let-in peer may use: a 32 MiB window, 512 two-way and 100 one-way streams.
void open_up(marrowvane_transport::Connection& connection);

// The ALPN identifiers the endpoint accepts: this protocol's and the one before, which is only
// told to update.
std::vector<std::string> alpns();

}  // namespace marrowvane_net
