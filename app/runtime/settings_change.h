// The one routine through which settings change while the core runs: the edit under the
// settings lock, the save, and the engine and services brought in line.
#pragma once

#include <functional>
#include <vector>

#include "app/runtime/state.h"

namespace marrowvane::runtime {

// Applies the edit, saves (a failed save keeps the change in memory and logs "saving config
// failed: {:#}"), and makes one engine step with the new settings, even for an edit that
// changed nothing.
void update_config(SharedState& s, const std::function<void(mc::config::Config&)>& edit);

// Takes a snapshot under the settings lock and saves it; its stamp follows the order of edits,
// so of two saves racing the newer one stays on disk.
void save_config(SharedState& s, const std::function<void(mc::config::Config&)>& edit = {});

// The chords of the user's hotkeys, each once, in the order of the settings.
std::vector<mc::hotkeys::Chord> hotkey_chords(const mc::config::Config& config);
// Hands them to the input capture.
void hand_hotkey_chords(SharedState& s);

}  // namespace marrowvane::runtime
