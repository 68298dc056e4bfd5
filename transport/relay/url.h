// The relay client reads relay URLs with the program's one reader of them.
#pragma once

#include "core/relay_url.h"

namespace marrowvane_transport::relay {

using marrowvane_core::read_relay_url;
using marrowvane_core::RelayUrl;

}  // namespace marrowvane_transport::relay
