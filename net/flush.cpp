#include "net/flush.h"

#include "core/async/task.h"
#include "net/framing.h"

namespace marrowvane_core::net {

using protocol::Message;
using Kind = protocol::Message::Kind;

namespace {

void stamp(Message& m, uint64_t seq) {
  if (auto p = m.get_if<Kind::MouseMove>()) p->seq = seq;
  if (auto p = m.get_if<Kind::MouseRelMove>()) p->seq = seq;
  if (auto p = m.get_if<Kind::MirrorPointer>()) p->seq = seq;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Sends the message as one datagram when the connection takes one that large now.
bool try_datagram(marrowvane_transport::Connection& connection, const Message& m, DatagramMode mode) {
  std::optional<std::string> encoded;
  if (mode == DatagramMode::Compact) encoded = m.encode_compact();
  if (!encoded) encoded = m.encode();
  auto room = connection.max_datagram_size();
  if (!room || encoded->size() > *room) return false;
  return connection.send_datagram(bytes_of(*encoded)).has_value();
}

}  // namespace

asio::awaitable<std::optional<std::string>> write_racing(marrowvane_transport::SendStream& send, marrowvane_transport::Bytes body,
                                                         const async::Watch<bool>& replaced) {
  if (replaced.get()) co_return std::string("replaced");
  auto race = async::select(write_owned_frame(send, std::move(body)),
                            replaced.wait_for([](const bool& v) { return v; }));
  auto done = co_await std::move(race);
  if (replaced.get()) co_return std::string("replaced");
  for (auto& v : done)
    if (v.index() == 0) {
      auto& written = std::get<0>(v);
      if (written) co_return std::nullopt;
      co_return "write failed: " + written.error().message();
    }
  co_return std::string("replaced");
}

asio::awaitable<std::optional<std::string>> flush_pointers(marrowvane_transport::Connection* connection,
                                                           marrowvane_transport::SendStream& send,
                                                           PendingPointers& pending, PointerSeqs& seqs,
                                                           DatagramMode mode, const async::Watch<bool>& replaced) {
  if (replaced.get()) co_return std::string("replaced");
  PendingPointers taken;
  taken.swap(pending);
  for (auto& [key, message] : taken) {
    uint64_t seq = ++seqs[key];
    stamp(message, seq);
    if (connection && mode != DatagramMode::None && try_datagram(*connection, message, mode)) continue;
    auto write = write_racing(send, bytes_of(message.encode()), replaced);
    auto ended = co_await std::move(write);
    if (ended) co_return ended;
  }
  co_return std::nullopt;
}

}  // namespace marrowvane_core::net
