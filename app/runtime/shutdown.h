// Closing a run of the core in good order, once, whichever thread asks first.
#pragma once

namespace marrowvane::runtime {

struct SharedState;

void shutdown_cleanup(SharedState& s);

}  // namespace marrowvane::runtime
