// Sends the pointer messages a session merged and numbered, each as a datagram when the
// peer takes them and it fits, else as a frame on the control stream.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/sync.h"
#include "core/protocol/message.h"
#include "net/rules.h"
#include "transport/transport.h"

#include "net/namespace.h"

namespace marrowvane_net {

// Sends pointer messages already numbered, in order: nothing when every one went out; else
// why the session ends (replaced, or the write failed). Without a connection every message
// goes as a frame.
asio::awaitable<std::optional<SessionEnd>> send_pointers(marrowvane_transport::Connection* connection,
                                                          marrowvane_transport::SendStream& send,
                                                          std::vector<protocol::Message> numbered, DatagramMode mode,
                                                          const async::Watch<bool>& replaced);

// Writes one frame on the control stream, giving up as soon as the replaced flag turns true
// (looked at first): a replaced session or a failed write ends the session.
asio::awaitable<std::optional<SessionEnd>> write_racing(marrowvane_transport::SendStream& send, marrowvane_transport::Bytes body,
                                                         const async::Watch<bool>& replaced);

}  // namespace marrowvane_net
