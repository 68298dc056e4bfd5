// The watch as the screen roles see it (watch_seam.h).
#include "app/runtime/screens/watch_seam.h"

#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/state.h"
#include "app/runtime/screens/watching.h"

namespace marrowvane::runtime::watch_seam {

// Copies the watch's fields while holding the watch lock. `started` becomes a plain flag for
// whether a plan is held. Gives none when there is no watch.
std::optional<WatchFacts> facts(SharedState& s) {
  std::lock_guard lock(s.watching->mu);
  auto& w = s.watching->watch;
  if (!w) return std::nullopt;
  return WatchFacts{w->peer, w->monitor, w->made, w->started.has_value(), w->sharp};
}

std::optional<ipc::Watching> record(SharedState& s) { return watching::record(s); }

std::optional<std::string> start_watch(SharedState& s, const std::string& peer, uint32_t monitor, bool made) {
  return watching::start_watch(s, peer, monitor, made);
}

// The keep-awake and the local monitors are updated only after `watching::watch` returns. By then
// the watch has either been replaced or refused, so both updates see its final state.
void watch(SharedState& s, const std::string& peer, uint32_t monitor, bool made) {
  watching::watch(s, peer, monitor, made);
  driven::update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

void end_watching(SharedState& s, const std::string& reason) { watching::end_watching(s, reason); }

void stop_watching(SharedState& s) {
  watching::stop_watching(s);
  driven::update_config_for_screens(s, std::nullopt);
  // Clears the roles' `extend_asked`, so a stopped watch leaves nothing pending with a driver.
  s.roles->extend_asked.lock()->reset();
  driven::forget_own_screen_return(s);
  driven::update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

// An announcement for any other peer or screen is ignored.
void started(SharedState& s, const std::string& peer, uint32_t monitor) {
  {
    std::lock_guard lock(s.watching->mu);
    auto& w = s.watching->watch;
    if (!w || w->peer != peer || w->monitor != monitor) return;
    // A plan that is already held is kept. A default plan only marks the watch as started.
    if (!w->started) w->started = mc::video::MirrorPlan{};
  }
  // The inner block has already let go of the watch lock before these updates run.
  driven::update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

}  // namespace marrowvane::runtime::watch_seam
