// The settings change family (settings_change.h). The chords of the user's hotkeys, handed to the
// input capture so that they reach the runtime at home even where this computer's own applications
// would take them.
#include "app/runtime/settings_change.h"

namespace marrowvane::runtime {

std::vector<mc::hotkeys::Chord> hotkey_chords(const mc::config::Config& config) {
  std::vector<mc::hotkeys::Chord> chords;
  for (const auto& hotkey : config.hotkeys)
    if (std::find(chords.begin(), chords.end(), hotkey.chord) == chords.end()) chords.push_back(hotkey.chord);
  return chords;
}

void hand_hotkey_chords(SharedState& s) {
  auto chords = hotkey_chords(*s.config.lock());
  s.platform->set_hotkey_chords(std::move(chords));
}

}  // namespace marrowvane::runtime
