// The small actions by which window requests and peer messages change the input engine: each
// one engine step around one engine call. Beside them: the automatic arrangement of the
// computers, this computer's presence as a screen for others, and the terminal test.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/state.h"
#include "core/shortcuts.h"

namespace marrowvane::runtime {

void return_home(SharedState& s);
void engine_input_lost(SharedState& s);
void engine_on_message(SharedState& s, const std::string& from, mc::protocol::Message message);
// Input from a peer: an Enter from a computer that is no longer connected is dropped; never
// marks the view by itself.
void engine_on_input_message(SharedState& s, const std::string& from, mc::protocol::Message message);
void dismiss_nudge(SharedState& s);
void send_ctrl_alt_del(SharedState& s, const std::string& id);
void go_to_peer(SharedState& s, const std::string& id);
void move_device(SharedState& s, const std::string& id, mc::layout::RawOffset to);
void confirm_nudge(SharedState& s, const std::string& id);
void auto_arrange(SharedState& s);
void start_recording(SharedState& s);
void cancel_recording(SharedState& s);
// Whether this computer can show another computer's screen now, told to the engine and the
// peers on its edges only.
void update_window_presence(SharedState& s);

// The computers on one row, left to right: `own` first, then by lower-cased name, then by id;
// tops at 0. Computed in 64 bits and clamped to the 32-bit range, so absurd rectangles from
// other computers cannot overflow.
std::map<std::string, mc::layout::RawOffset> arrange_in_row(std::vector<mc::device::DeviceInfo> computers,
                                                            std::string_view own);

using marrowvane_core::shortcuts::is_terminal_app;

}  // namespace marrowvane::runtime
