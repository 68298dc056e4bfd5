// Where a window's Request meets the core's request handling, for both the in-process window
// and the socket server's apply thread.
#pragma once

#include "app/ipc/request.h"

namespace marrowvane::runtime {
struct SharedState;
}

namespace marrowvane {

void apply_window_request(runtime::SharedState& s, ipc::Request request);

}  // namespace marrowvane
