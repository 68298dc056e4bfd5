// What the core's other services do when windows come and go, and the note icons they keep:
// the least the socket server needs of them until those services are in.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace marrowvane::runtime {
struct SharedState;
}

namespace marrowvane::ipc {

// Works out again whether a window is attached.
void update_window_presence(runtime::SharedState& s);
// Counts a served window out.
void release_window(runtime::SharedState& s);
// The image kept for a note's icon, if the notes service has one.
std::optional<std::shared_ptr<const std::string>> note_icon(runtime::SharedState& s, const std::string& name);

}  // namespace marrowvane::ipc
