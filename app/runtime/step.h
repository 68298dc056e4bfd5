// The engine step: one engine call under the engine lock, bracketed by two readings of the
// pointer situation and numbered by the step counter; then, outside the lock, the effects, the
// pointer hooks and the change notice.
//
// The engine step family, declared here: step.cpp (the step's halves and peer names),
// effects.cpp (carrying out the effects) and hooks.cpp (what follows a change of the pointer
// situation, and the user's pointer commands).
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/runtime/state.h"

namespace marrowvane::runtime {

using mc::engine::Effect;
using mc::engine::Effects;
using mc::engine::Engine;

struct PointerState {
  // The computer this one drives.
  std::optional<std::string> driving;
  // The computer driving this one.
  std::optional<std::string> controlled_by;
  double dim = 0;
  bool operator==(const PointerState&) const = default;
};

// Read with the engine lock held.
PointerState pointer_state(const Engine& engine);

// What the locked half of a step leaves for the rest.
struct StepFrame {
  uint64_t step = 0;
  PointerState before, after;
};

// The locked half: f(Engine&, Effects&) runs under the engine lock and the step is numbered
// before the lock is let go. Without an engine nothing runs and the step is 0.
template <class F>
StepFrame lock_step(SharedState& s, F&& f, Effects& out) {
  auto engine = s.pointer.engine.lock();
  if (!*engine) return {};
  StepFrame frame;
  frame.before = pointer_state(**engine);
  std::forward<F>(f)(**engine, out);
  frame.after = pointer_state(**engine);
  frame.step = s.pointer.steps.fetch_add(1) + 1;
  return frame;
}

// Effects, pointer hooks, and (unless `mark` is false) the change notice.
void finish_step(SharedState& s, const StepFrame& frame, Effects effects, bool mark = true);

// A whole step. f is given the engine and the list to fill.
template <class F>
void engine_step(SharedState& s, F&& f, bool mark = true) {
  Effects effects;
  StepFrame frame = lock_step(s, std::forward<F>(f), effects);
  finish_step(s, frame, std::move(effects), mark);
}

// Carries out one step's effects, in order.
void apply_effects(SharedState& s, uint64_t step, Effects effects);
// What follows from a change of the pointer situation: dim, waking, hooks and commands.
void run_pointer_hooks(SharedState& s, PointerState before, PointerState after);

// The name people know a computer by: connected, then remembered, else the id's short form; with
// its key when another computer, this one included, goes by a name that looks the same.
std::string peer_name(SharedState& s, const std::string& id);

// Runs the user's command for the pointer coming or going, on this thread, and waits for it.
void run_pointer_command(const std::string& command, const std::string& event, const std::string& role,
                         const std::string& name, const std::string& id);
// How a child's end reads in the log: "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_text(int wait_status);

}  // namespace marrowvane::runtime
