// The network layer's log target, and the lock helpers it uses by their short names.
#pragma once

#include <string_view>

#include "core/async/locked.h"

#include "net/namespace.h"

namespace marrowvane_net {

// The log target of the network layer.
inline constexpr std::string_view kTarget = "marrowvane_core::net";

using async::Locked;
using async::Shared;
using async::SharedPtr;

}  // namespace marrowvane_net
