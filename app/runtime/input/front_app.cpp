// The peer services family (peer_services.h). The Control key policy and the secure-input check:
// the computers at both ends of a drive learn what the keyboard here is doing.
#include <fmt/format.h>

#include "app/runtime/input/engine_actions.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/step.h"

namespace marrowvane::runtime {

namespace {
constexpr std::string_view kLoginWindow = "com.apple.loginwindow";
}

void control_key_policy(SharedState& s, const std::optional<std::string>& app) {
  // On this system the login window is the locked screen.
  s.login_window_in_front = (app && *app == kLoginWindow) || s.platform->lock_screen_shown() == 1;
  if (app && ipc::note_front_app(*s.feed.status.lock(), *app)) changed(s);
  std::optional<std::string> driver;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine) driver = (*engine)->controlled_by;
  }
  bool terminal = false;
  if (app) terminal = is_terminal_app(*app, s.config.lock()->terminal_apps);
  auto note = s.terminal_note.lock();
  if (!driver) {
    note->reset();
    return;
  }
  if (*note && (*note)->peer == *driver && (*note)->value == terminal) return;
  *note = Told<bool>{*driver, terminal};
  std::string decision = terminal ? fmt::format("{} is a terminal; the Control key stays Control", *app)
                         : app    ? fmt::format("{} is not a terminal; Ctrl follows the Cmd/Ctrl swap", *app)
                                  : std::string("no app in front; Ctrl follows the Cmd/Ctrl swap");
  if (auto logged = s.terminal_logged.lock(); *logged != decision) {
    mc::log::info(kTarget, "{}", decision);
    *logged = std::move(decision);
  }
  // Sent under the notice lock, so a driver never gets an older answer after a newer one.
  if (s.net) s.net->peers().send(*driver, mc::protocol::Message::terminal_in_front(terminal));
}

void check_secure_input(SharedState& s) {
  std::optional<std::string> driving;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine && (*engine)->mode.remote()) driving = (*engine)->mode.target;
  }
  std::optional<std::string> holder;
  if (driving) holder = s.platform->secure_input();
  bool changed_here = false;
  {
    auto status = s.feed.status.lock();
    changed_here = status->secure_input_here != holder;
    status->secure_input_here = holder;
  }
  {
    auto note = s.secure_input_note.lock();
    if (!driving) {
      note->reset();
    } else if (!*note || (*note)->peer != *driving || (*note)->value != holder) {
      *note = Told<std::optional<std::string>>{*driving, holder};
      if (s.net) s.net->peers().send(*driving, mc::protocol::Message(mc::protocol::Message::SecureInput{holder}));
    }
  }
  if (changed_here) {
    if (holder) mc::log::info(kTarget, "{} is holding the keyboard; keys will not reach the other computer", *holder);
    changed(s);
  }
}

}  // namespace marrowvane::runtime
