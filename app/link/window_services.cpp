#include "app/link/window_services.h"

#include "app/runtime/input/engine_actions.h"
#include "app/runtime/state.h"
#include "app/runtime/screens/watching.h"

namespace marrowvane::ipc {

void attach_window(runtime::SharedState& s) {
  s.feed.served_windows.fetch_add(1);
  // A window to show a screen in: this computer may now be offered as a screen.
  runtime::update_window_presence(s);
}

void release_window(runtime::SharedState& s) {
  const bool last = s.feed.served_windows.fetch_sub(1) == 1;
  runtime::update_window_presence(s);
  // Nobody is left to show a watched screen.
  if (last && runtime::watching::release_window(s)) runtime::watching::put_back_after_watch(s);
}

std::optional<std::shared_ptr<const std::string>> note_icon(runtime::SharedState&, const std::string&) {
  // No notes service keeps icons yet.
  return std::nullopt;
}

}  // namespace marrowvane::ipc
