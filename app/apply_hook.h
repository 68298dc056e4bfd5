// Where a window's Request meets the core's request handling, for both the in-process window
// and the socket server's apply thread.
#pragma once

#include <functional>

#include "app/ipc/request.h"

namespace marrowvane::runtime {
struct SharedState;
}

namespace marrowvane {

void apply_window_request(runtime::SharedState& s, ipc::Request request);

// Puts another applier in place (tests watch what reaches the core); none restores the core's.
using RequestApplier = std::function<void(runtime::SharedState&, ipc::Request)>;
void set_request_applier(RequestApplier applier);

}  // namespace marrowvane
