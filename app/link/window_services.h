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

// Counts a served window in, and offers this computer as a screen where it can show one.
void attach_window(runtime::SharedState& s);
// Counts a served window out; the last one ends the watch it showed.
void release_window(runtime::SharedState& s);
// The image kept for a note's icon, if the notes service has one.
std::optional<std::shared_ptr<const std::string>> note_icon(runtime::SharedState& s, const std::string& name);

}  // namespace marrowvane::ipc
