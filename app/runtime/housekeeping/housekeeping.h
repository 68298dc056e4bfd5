// The housekeeping pass, every 3 seconds on the runtime thread: it brings the shared state back
// in line with the platform and the clock, and marks the view changed when the status changed
// (and on every 10th pass). Its family: housekeeping.cpp, and wake_info.cpp (the wake
// information, refreshed on the blocking pool).
#pragma once

#include <vector>

#include "app/runtime/state.h"
#include "core/wake.h"

namespace marrowvane::runtime {

inline constexpr uint64_t kRefreshEvery = 10;

void run_housekeeping(SharedState& s);
// Reads this computer's interfaces and hands a changed wake list on to peers and the engine; on
// the blocking pool. The second form takes the list as read.
void refresh_wake_info_job(SharedState& s);
void refresh_wake_info_job(SharedState& s, std::vector<mc::wake::Wake> now);

namespace housekeeping {
// The duties that hold a decision of their own, each callable alone.
void capture_watch(SharedState& s);
void screen_support(SharedState& s, uint64_t pass);
void resume_screen(SharedState& s);
void bluetooth(SharedState& s);
// Gives the lock-screen code that the desk report then uses.
uint8_t lock_screen_visits(SharedState& s);
void desk_report(SharedState& s, uint8_t code);
void local_facts(SharedState& s);
void wake_info(SharedState& s);
void expire_status(SharedState& s);
void capture_flags_and_sightings(SharedState& s);
void offline_notices(SharedState& s);
}  // namespace housekeeping

}  // namespace marrowvane::runtime
