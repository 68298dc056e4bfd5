/*
 * Local input on the capture thread runs as one engine step whose verdict is returned as the
 * engine gave it; the functions below wrap this and the platform watchers as shared functions for
 * the platform. Power, front-app and display events become commands for the runtime loop through
 * `try_send`, whose result is discarded.
 */
#include "app/runtime/input/input.h"

#include "app/runtime/peers/peer_services.h"
#include "app/runtime/shutdown.h"
#include "app/runtime/step.h"
#include "core/log.h"

namespace marrowvane::runtime {

using mc::engine::LocalInput;
using mc::engine::Verdict;

Verdict on_local_input(SharedState& s, const LocalInput& input) {
  // Any local input stops the ringing first.
  if (s.ringing.load()) stop_ringing(s);
  const bool move = std::holds_alternative<LocalInput::Move>(input.value);
  Verdict verdict = Verdict::Pass;
  Effects effects;
  StepFrame frame = lock_step(
      s,
      [&](Engine& engine, Effects& out) { verdict = engine.on_local_input(input, out); },
      effects);
  // Whatever carrying out the effects does, the event keeps the engine's verdict.
  try {
    // As with peer input, the step is told not to mark the view; a move marks it below, and only
    // when the live pointer is fed.
    finish_step(s, frame, std::move(effects), false);
  } catch (const std::exception& e) {
    mc::log::error(kTarget, "the input handler panicked; its event was let by untouched: {}", e.what());
  }
  // Each move bumps the counter, waking the tasks that mirror the pointer.
  if (move) s.pointer.moves.set(s.pointer.moves.get() + 1);
  if (move && s.feed.live_pointer.load()) mark_changed(s);
  return verdict;
}

marrowvane_platform::InputHandler input_handler(const State& s) {
  return std::make_shared<const std::function<Verdict(const LocalInput&)>>(
      [s](const LocalInput& input) { return on_local_input(*s, input); });
}

marrowvane_platform::PowerHandler power_handler(const State& s) {
  std::weak_ptr<SharedState> weak = s;
  auto commands = s->commands;
  return std::make_shared<const std::function<void(marrowvane_platform::PowerEvent)>>(
      [weak, commands](marrowvane_platform::PowerEvent event) {
        // Power-off is handled at once on this thread, and does nothing if the record is already
        // gone.
        if (event == marrowvane_platform::PowerEvent::PowerOff) {
          if (auto state = weak.lock()) {
            mc::log::info(kTarget, "the session is ending");
            shutdown_cleanup(*state);
          }
          return;
        }
        (void)commands.try_send(RuntimeCommand::Power{event});
      });
}

marrowvane_platform::FrontAppHandler front_app_handler(const SharedState& s) {
  auto commands = s.commands;
  return std::make_shared<const std::function<void(std::optional<std::string>)>>(
      [commands](std::optional<std::string> app) { (void)commands.try_send(RuntimeCommand::FrontApp{std::move(app)}); });
}

marrowvane_platform::Callback displays_handler(const SharedState& s) {
  auto commands = s.commands;
  return std::make_shared<const std::function<void()>>(
      [commands] { (void)commands.try_send(RuntimeCommand::DisplaysChanged{}); });
}

}  // namespace marrowvane::runtime
