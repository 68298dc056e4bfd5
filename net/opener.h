// What a tunnel's opening side gives: a two-way byte pipe through a peer, or why there is none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/tunnel.h"
#include "core/proxy/opener.h"
#include "transport/transport.h"

#include "net/namespace.h"

namespace marrowvane_net {

using marrowvane_transport::Bytes;
using protocol::TunnelFailure;

// The proxy's own terms for a tunnel: a pipe, or why there is none.
using Pipe = proxy::Pipe;
using Refusal = proxy::Refusal;
using Opened = proxy::Opened;
using Opener = proxy::Opener;

}  // namespace marrowvane_net
