// Waits that follow the replaceable clock: on the system clock they are the system's timers; on
// a ManualClock they come due when the test moves the clock, so no test sleeps.
#pragma once

#include "core/async/wait.h"
#include "core/clock.h"

namespace marrowvane_core::async {

// Completes at the deadline; Interrupted when cancelled first.
Task<Status> sleep_until(clock::Instant deadline);
Task<Status> sleep_for(clock::Duration d);

}  // namespace marrowvane_core::async
