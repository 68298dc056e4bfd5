#include "app/ui/watch/shortcuts.h"

#include <algorithm>
#include <vector>

#include "core/engine/chords.h"

namespace marrowvane::ui::watch {

namespace hk = marrowvane_core::hotkeys;
using Kind = hk::Action::Kind;

bool action_available(const std::string& watched, const ipc::View& view, const hk::Action& action) {
  switch (action.kind) {
    case Kind::Driver:
      return !action.driver || *action.driver == watched;
    case Kind::NextDriver: {
      // The cycle runs over the computers that extend over a direct link, in id order; the
      // last one of them hands back, so only its screen is stopped by the hotkey.
      std::vector<const std::string*> candidates;
      for (const auto& [id, info] : view.engine.peers) {
        if (!info.extending) continue;
        auto link = view.status.connected.find(id);
        if (link != view.status.connected.end() && link->second.direct == true) candidates.push_back(&id);
      }
      return candidates.empty() || *candidates.back() == watched;
    }
    default:
      return false;
  }
}

std::optional<std::string> stop_screen_hotkey(const ipc::View& view) {
  const auto& driver = view.status.driver;
  if (!driver) return std::nullopt;
  const auto& configured = view.config.hotkeys;
  const marrowvane_core::device::Os os = view.facts.os;
  auto uses = [&](const hk::Chord& c) {
    return std::any_of(configured.begin(), configured.end(), [&](const hk::Hotkey& h) { return h.chord == c; });
  };
  for (size_t i = 0; i < configured.size(); ++i) {
    const hk::Hotkey& h = configured[i];
    // A later hotkey on the same chord is never heard.
    const bool first = std::none_of(configured.begin(), configured.begin() + static_cast<std::ptrdiff_t>(i),
                                    [&](const hk::Hotkey& e) { return e.chord == h.chord; });
    if (first && action_available(*driver, view, h.action)) return hk::label(h.chord, os);
  }
  const hk::Chord f12{.control = true, .alt = true, .key = marrowvane_core::keys::KeyCode::F12};
  const hk::Chord end{.control = true, .alt = true, .key = marrowvane_core::keys::KeyCode::End};
  if (!uses(f12) && action_available(*driver, view, hk::Action::simple(Kind::NextDriver))) return hk::label(f12, os);
  if (uses(end)) return std::nullopt;
  if (action_available(*driver, view, hk::Action::simple(Kind::SendCtrlAltDel))) return hk::label(end, os);
  return std::nullopt;
}

}  // namespace marrowvane::ui::watch
