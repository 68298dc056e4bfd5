/*
 * Sends numbered pointer messages in order, each as a datagram when possible, else as a
 * control-stream frame. A datagram refused by datagram_of or by send_datagram falls back to
 * write_racing, which races the frame write against the replaced watch. The flag is read before
 * and after the race, so replacement outranks a finished write. The first ending stops the loop,
 * leaving later messages unsent.
 */
#include "net/flush.h"

#include "core/async/task.h"
#include "net/framing.h"
#include "net/pointer_lane.h"

namespace marrowvane_net {

using protocol::Message;
using Kind = protocol::Message::Kind;

namespace {

// Sends the message as one datagram when the connection takes one that large now.
bool try_datagram(marrowvane_transport::Connection& connection, const Message& m, DatagramMode mode) {
  auto datagram = datagram_of(connection, m, mode);
  // Either step failing returns false, so the caller writes the message as a frame instead.
  return datagram && connection.send_datagram(std::move(*datagram)).has_value();
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

asio::awaitable<std::optional<SessionEnd>> write_racing(marrowvane_transport::SendStream& send, marrowvane_transport::Bytes body,
                                                        const async::Watch<bool>& replaced) {
  if (replaced.get()) co_return SessionEnd::replaced();
  // The branches of the race, in the order given to `select`.
  enum Branch : size_t { kWritten, kReplaced, kBranches };
  auto race = async::select(write_owned_frame(send, std::move(body)),
                            replaced.wait_for([](const bool& v) { return v; }));
  auto done = co_await std::move(race);
  // The asserts pin the branch order to select's arguments: reordering them breaks the index tests
  // below.
  static_assert(std::variant_size_v<typename decltype(done)::value_type> == kBranches);
  static_assert(std::is_same_v<std::variant_alternative_t<kWritten, typename decltype(done)::value_type>, Status>);
  // Read again after the race: a session replaced while its write completed still ends as
  // replaced.
  if (replaced.get()) co_return SessionEnd::replaced();
  for (auto& v : done)
    if (v.index() == kWritten) {
      auto& written = std::get<kWritten>(v);
      if (written) co_return std::nullopt;
      co_return SessionEnd::write_failed(written.error().message());
    }
  // No result from the write branch means the replaced wait ended the race.
  co_return SessionEnd::replaced();
}

asio::awaitable<std::optional<SessionEnd>> send_pointers(marrowvane_transport::Connection* connection,
                                                          marrowvane_transport::SendStream& send,
                                                          std::vector<Message> numbered, DatagramMode mode,
                                                          const async::Watch<bool>& replaced) {
  if (replaced.get()) co_return SessionEnd::replaced();
  for (auto& message : numbered) {
    if (connection && mode != DatagramMode::None && try_datagram(*connection, message, mode)) continue;
    auto write = write_racing(send, bytes_of(message.encode()), replaced);
    auto ended = co_await std::move(write);
    if (ended) co_return ended;
  }
  co_return std::nullopt;
}

}  // namespace marrowvane_net
