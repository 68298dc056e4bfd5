// The engine step family (step.h): the pointer situation read from the engine, the unlocked half
// of a step, and the names people know computers by.
#include "app/runtime/step.h"

#include "core/identity.h"

namespace marrowvane::runtime {

PointerState pointer_state(const Engine& engine) {
  PointerState p;
  if (engine.mode.remote()) p.driving = engine.mode.target;
  p.controlled_by = engine.controlled_by;
  if (!p.controlled_by) p.dim = engine.pointer_at == engine.local.id ? 0.0 : engine.settings.dim_inactive;
  return p;
}

void finish_step(SharedState& s, const StepFrame& frame, Effects effects, bool mark) {
  if (frame.step == 0) return;
  apply_effects(s, frame.step, std::move(effects));
  run_pointer_hooks(s, frame.before, frame.after);
  if (mark) changed(s);
}

std::string peer_name(SharedState& s, const std::string& id) {
  auto engine = s.pointer.engine.lock();
  if (*engine) return (*engine)->display_name(id);
  return std::string(mc::identity::short_(id));
}

}  // namespace marrowvane::runtime
