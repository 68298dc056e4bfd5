#include "app/link/window_services.h"

#include "app/runtime/state.h"

namespace marrowvane::ipc {

void update_window_presence(runtime::SharedState&) {
  // The engine learns of attached windows once the watch service is in; the count is kept.
}

void release_window(runtime::SharedState& s) {
  s.feed.window_count.fetch_sub(1);
  update_window_presence(s);
}

std::optional<std::shared_ptr<const std::string>> note_icon(runtime::SharedState&, const std::string&) {
  // No notes service keeps icons yet.
  return std::nullopt;
}

}  // namespace marrowvane::ipc
