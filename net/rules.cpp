/*
 * Maps pointer messages to the key they are merged under and to their sequence number, drops stale
 * ones through a bounded per-key table, and turns a session's end, with the transport's close
 * reason, into log text and a history record.
 */
#include "net/rules.h"

#include <fmt/format.h>

namespace marrowvane_net {

using protocol::Message;
using Kind = protocol::Message::Kind;

std::optional<PointerKey> PointerKey::of(const Message& m) {
  switch (protocol::lane_of(m.kind())) {
    case protocol::Lane::Pointer:
      return pointer();
    case protocol::Lane::MirrorPointer:
      return mirror(m.get_if<Kind::MirrorPointer>()->monitor);
    default:
      return std::nullopt;
  }
}

namespace {
uint64_t seq_of(const Message& m) {
  if (auto p = m.get_if<Kind::MouseMove>()) return p->seq;
  if (auto p = m.get_if<Kind::MouseRelMove>()) return p->seq;
  if (auto p = m.get_if<Kind::MirrorPointer>()) return p->seq;
  // Pointer-lane messages of any other kind count as unnumbered, which accept lets through.
  return 0;
}
}  // namespace

bool accept(AcceptTable& table, const Message& message) {
  auto key = PointerKey::of(message);
  if (!key) return true;
  uint64_t seq = seq_of(message);
  if (seq == 0) return true;
  auto it = table.find(*key);
  if (it != table.end()) {
    // An equal or older number is refused: after 7 was accepted, 7 and 6 are dropped, and 8 passes
    // and becomes the new mark.
    if (seq <= it->second) return false;
    it->second = seq;
    return true;
  }
  // With 32 keys held, the largest key is dropped to make room, so the table never grows past
  // kAcceptKeys; the next message under the dropped key starts fresh and passes.
  if (table.size() >= kAcceptKeys) table.erase(std::prev(table.end()));
  table.emplace(*key, seq);
  return true;
}

std::string SessionEnd::text() const {
  switch (why) {
    case Why::Closed:
      return "closed";
    case Why::Replaced:
      return "replaced";
    case Why::Unpaired:
      return "unpaired";
    case Why::ConnectionLost:
      return detail.empty() ? std::string("connection lost") : "connection lost: " + detail;
    case Why::WriteFailed:
      return "write failed: " + detail;
    case Why::Protocol:
      break;
  }
  // Why::Protocol breaks out of the switch to this text.
  return "handshake message after handshake";
}

history::Ending ended_as(const SessionEnd& end, const std::optional<marrowvane_transport::CloseReason>& close,
                         bool still_paired) {
  using history::Ending;
  using marrowvane_transport::CloseKind;
  using Why = SessionEnd::Why;
  switch (end.why) {
    case Why::Closed:
      return Ending::WeClosed;
    case Why::Unpaired:
      return Ending::Forgotten;
    case Why::Replaced:
      // A replaced session counts as closed here only while the peer is still paired; otherwise it
      // was forgotten.
      return still_paired ? Ending::WeClosed : Ending::Forgotten;
    case Why::Protocol:
      return Ending::Protocol;
    case Why::ConnectionLost:
    case Why::WriteFailed:
      break;
  }
  // Lost connections and failed writes are told apart by the transport's close reason; with none,
  // the session was lost.
  if (!close) return Ending::Lost;
  switch (close->kind) {
    case CloseKind::ApplicationClosed:
      return Ending::TheyClosed;
    case CloseKind::TimedOut:
      return Ending::TimedOut;
    case CloseKind::LocallyClosed:
      return Ending::WeClosed;
    case CloseKind::VersionMismatch:
      return Ending::Protocol;
    default:
      return Ending::Lost;
  }
}

void open_up(marrowvane_transport::Connection& connection) {
  // 33,554,432 bytes is 32 MiB.
  connection.set_receive_window(33'554'432);
  connection.set_max_concurrent_bi(512);
  connection.set_max_concurrent_uni(100);
}

std::vector<std::string> alpns() { return {std::string(protocol::kAlpn), fmt::format("marrowvane/{}", 3)}; }

}  // namespace marrowvane_net
