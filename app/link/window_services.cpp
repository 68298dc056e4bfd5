#include "app/link/window_services.h"

#include "app/runtime/state.h"
#include "app/runtime/watching.h"

namespace marrowvane::ipc {

void update_window_presence(runtime::SharedState&) {
  // The engine learns of attached windows once the watch service is in; the count is kept.
}

void release_window(runtime::SharedState& s) {
  const bool last = s.feed.window_count.fetch_sub(1) == 1;
  update_window_presence(s);
  // Nobody is left to show a watched screen.
  if (last) runtime::watching::release_window(s);
}

std::optional<std::shared_ptr<const std::string>> note_icon(runtime::SharedState&, const std::string&) {
  // No notes service keeps icons yet.
  return std::nullopt;
}

}  // namespace marrowvane::ipc
