// The ports of ours that the desktop's proxy setting may still point at, noted in the
// configuration folder. A run notes a port before it points the setting there and drops the
// note once the setting no longer does, so that a start reads the desktop's settings (which
// loads GIO, dconf and their threads) only when an earlier run may have left one behind.
//
// Any thread may call; a lock of this module's own orders the notes' reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

#include "core/error.h"

namespace marrowvane::runtime::routing::proxy_mark {

inline constexpr std::string_view kFileName = "system_proxy.ports";

// The noted ports in the configuration folder; none when there is no folder to note in, in
// which case any port may have been left set.
std::optional<std::set<uint16_t>> noted();
// Notes the port, before the setting is pointed at it.
marrowvane_core::Status note(uint16_t port);
// Drops the port's note, once the setting does not point at it.
marrowvane_core::Status forget(uint16_t port);

}  // namespace marrowvane::runtime::routing::proxy_mark
