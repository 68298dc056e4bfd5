// The one routine through which settings change while the core runs: the edit under the
// settings lock, the save, and the engine and services brought in line. Its family:
// settings_change.cpp, and hotkey_chords.cpp (the hotkeys handed to the input capture).
#pragma once

#include <functional>
#include <vector>

#include "app/runtime/state.h"

namespace marrowvane::runtime {

using ConfigGuard = Locked<mc::config::Config>::Guard;

// Where a changed preference group's new stamp starts from: the stamp before the edit (an
// edit made here), or the stamp the new settings carry (a window's copy, which may hold one
// newer than ours); or no new stamp at all (settings read again from the file or taken from the
// account keep theirs, and are not this computer's change to sync).
enum class StampBase : uint8_t { Before, New, Keep };

// Applies the edit, saves (a failed save keeps the change in memory and logs "saving config
// failed: {:#}"), and makes one engine step with the new settings, even for an edit that
// changed nothing. With `stamp_prefs` off (preferences taken from elsewhere, or a stamp of no
// preference noted) changed preferences neither get a new stamp nor ask for an account sync.
void update_config(SharedState& s, const std::function<void(mc::config::Config&)>& edit, bool stamp_prefs = true);

// The tail every settings change ends in: `config` holds the settings lock with the new
// settings in place and `old` is what they were. Stamps the preferences when they changed,
// takes the snapshot, lets go of the lock, then saves and brings the engine, the platform,
// the pushes and the loop's routing in line.
void apply_changed_settings(SharedState& s, ConfigGuard config, const mc::config::Config& old, StampBase base);

// Takes a snapshot under the settings lock and saves it; its stamp follows the order of edits,
// so of two saves racing the newer one stays on disk.
void save_config(SharedState& s, const std::function<void(mc::config::Config&)>& edit = {});

// The chords of the user's hotkeys, each once, in the order of the settings.
std::vector<mc::hotkeys::Chord> hotkey_chords(const mc::config::Config& config);
// Hands them to the input capture.
void hand_hotkey_chords(SharedState& s);
// A window's edited copy of `base`: what it changed is taken onto the running settings, the
// settings the core owns are kept, and the change is applied.
void set_config_from_window(SharedState& s, mc::config::Config base, mc::config::Config config);
// Crash records go out without asking from now on.
void set_always_send_crashes(SharedState& s);

}  // namespace marrowvane::runtime
