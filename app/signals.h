// The thread that ends a copy without a window on Ctrl+C or SIGTERM.
#pragma once

#include <functional>

namespace marrowvane {

// Starts "marrowvane-signals", detached: on SIGINT or SIGTERM it logs "stopping", runs
// `shutdown` and ends the process with code 0. A signal that cannot be listened for is warned
// about and not waited on; the copy never ends with 0 on that account.
void wait_for_ctrl_c(std::function<void()> shutdown);

}  // namespace marrowvane
