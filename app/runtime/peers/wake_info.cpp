// The housekeeping family (housekeeping.h). How other computers can wake this one: its interfaces,
// read again from time to time and handed on only when they changed.
#include "app/runtime/housekeeping/housekeeping.h"
#include "app/runtime/step.h"
#include "core/wake.h"

namespace marrowvane::runtime {

void refresh_wake_info_job(SharedState& s, std::vector<mc::wake::Wake> now) {
  if (s.local_info->read()->wake == now) return;
  mc::log::info(kTarget, "how to wake this computer changed: {} interfaces", now.size());
  s.local_info->write()->wake = now;
  engine_step(s, [&](Engine& engine, Effects& out) { out = engine.set_local_wake(now); });
}

void refresh_wake_info_job(SharedState& s) { refresh_wake_info_job(s, mc::wake::local()); }

}  // namespace marrowvane::runtime
