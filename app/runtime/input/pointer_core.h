// The pointer core: what the capture thread, the runtime thread and a window's requests all
// step through. The engine decides where input goes; the step counter numbers each engine step;
// the marks drop cursor work and pointer notices that a later step already overtook; the screen
// sharing holds the picture this computer's keyboard drives, which a pointer notice hands back.
// Each has its own lock. `lock_together` is the one place that holds more than one of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/runtime/screens/screens.h"
#include "core/async/locked.h"
#include "core/async/sync.h"
#include "core/engine/engine.h"

namespace marrowvane::runtime {

// Per peer, the step of the last pointer notice sent to it; and the step of the last grab or
// warp carried out. Both only grow.
struct StepMarks {
  std::map<std::string, uint64_t> pointer_notices;
  uint64_t last_cursor_step = 0;
};

struct PointerCore {
  marrowvane_core::async::Locked<std::optional<marrowvane_core::engine::Engine>> engine;
  std::atomic<uint64_t> steps{0};
  marrowvane_core::async::Locked<ScreenSharing> screen_sharing;
  marrowvane_core::async::Locked<StepMarks> marks;
  // Counts the local pointer's moves: each move wakes every waiter (the mirroring pointer tasks).
  marrowvane_core::async::Watch<uint64_t> moves;

  using EngineGuard = decltype(engine)::Guard;
  using SharingGuard = decltype(screen_sharing)::Guard;
  using MarksGuard = decltype(marks)::Guard;
  // All three, taken in their declared order; let go of each (reset) as soon as it is done with.
  struct Held {
    std::optional<EngineGuard> engine;
    std::optional<SharingGuard> screen_sharing;
    std::optional<MarksGuard> marks;
  };
  Held lock_together() {
    Held held;
    held.engine.emplace(engine);
    held.screen_sharing.emplace(screen_sharing);
    held.marks.emplace(marks);
    return held;
  }
};

}  // namespace marrowvane::runtime
