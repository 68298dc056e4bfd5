#include "app/apply_hook.h"

#include "app/runtime/state.h"
#include "core/log.h"

namespace marrowvane {

void apply_window_request(runtime::SharedState& s, ipc::Request request) {
  // The runtime's request handling takes over here once it is in.
  (void)s;
  marrowvane_core::log::debug("marrowvane::ipc", "a window's request of kind {} is not handled by this build",
                              request.value.index());
}

}  // namespace marrowvane
