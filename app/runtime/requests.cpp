/*
 * Carries out what a window asks. apply_request visits the ipc::Request variant and sends each
 * alternative to its handler. Some handlers run in this file; others belong to pairing, the shared
 * clipboard, watching, diagnostics and the other modules, and some are posted as RuntimeCommands
 * to the loop. Many handlers send a peer message through the local send helper and record
 * something in the status feed only when that message went out; they then call changed so the
 * window sees the result. Requests with no branch here go to later_request, which offers them to
 * the screen-role handler first and otherwise logs and drops them. Long platform jobs run through
 * start_job, one at a time for each flag.
 */
#include "app/runtime/requests.h"

#include <chrono>

#include "app/runtime/cables/cables.h"
#include "app/runtime/history/connection_history.h"
#include "app/runtime/diagnostics/diagnostics.h"
#include "app/runtime/input/engine_actions.h"
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/housekeeping/notes.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/pushes.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/step.h"
#include "app/runtime/screens/watch_seam.h"
#include "app/runtime/screens/watching.h"
#include "core/async/pool.h"

namespace marrowvane::runtime {

namespace {

using R = ipc::Request;
using mc::protocol::Message;
namespace log = mc::log;

// Returns false when there is no network or when peers().send refuses. Callers use this to skip
// recording state for a message that never left.
bool send(SharedState& s, const std::string& to, Message message) { return s.net && s.net->peers().send(to, std::move(message)); }

marrowvane_net::Answer answer_of(ipc::AnswerKind kind) {
  switch (kind) {
    case ipc::AnswerKind::Allow: return marrowvane_net::Answer::Allow;
    case ipc::AnswerKind::NotNow: return marrowvane_net::Answer::NotNow;
    case ipc::AnswerKind::Block: return marrowvane_net::Answer::Block;
  }
  // Reached only for a value outside the three cases, which is then treated as NotNow.
  return marrowvane_net::Answer::NotNow;
}

// A job on the lane for long waits while its flag is set; a second start meanwhile is dropped.
template <class F>
void start_job(std::atomic<bool>& running, std::string_view failed, F&& job) {
  // exchange returns the previous value, so a start while the flag is already set returns at once.
  // The job must clear the flag itself when it finishes.
  if (running.exchange(true)) return;
  try {
    mc::async::run_blocking(mc::async::Lane::Waits, std::forward<F>(job));
  } catch (const std::exception& e) {
    log::warn(kTarget, "{}: {}", failed, e.what());
    // If the job could not be handed to the Waits lane, the flag is cleared here so that a later
    // request can try again.
    running = false;
  }
}

void dismiss_unsaved(SharedState& s) {
  s.feed.status.lock()->unsaved.reset();
  changed(s);
}

void live_pointer(SharedState& s, bool on) {
  // changed is called only when the value really flipped: exchange hands back the old value to
  // compare.
  if (s.feed.live_pointer.exchange(on) != on) changed(s);
}

void never_nudge(SharedState& s, const std::string& id) {
  // push_nearby runs after the setting is saved, and nearby_candidates skips no_nudge ids, so the
  // computer leaves the offered list at once.
  update_config(s, [&](mc::config::Config& c) { c.no_nudge.insert(id); });
  push_nearby(s);
}

void route_internet(SharedState& s, std::optional<std::string> via) {
  // A nullopt via is stored as is and clears the route.
  update_config(s, [&](mc::config::Config& c) { c.internet_via = std::move(via); });
}

// Uses the steady clock s.now(), not the wall clock used for the status stamps.
void window_in_front(SharedState& s) { *s.window_in_front_at.lock() = s.now(); }

void clear_clipboard_history(SharedState& s) { shared_clipboard::clear_history(s); }

}  // namespace

void stop_sharing(SharedState& s, const std::string& peer, uint32_t monitor) {
  // The peer is told only when stop_stream reports that a stream really stopped, so stopping an
  // idle screen sends nothing.
  if (!mirroring::stop_stream(s, peer, monitor)) return;
  send(s, peer, Message(Message::MirrorStop{monitor, "Stopped at the computer.", true}));
}

void ask_to_update(SharedState& s, const std::string& id) {
  // The time asked is recorded only when the message went out.
  if (!send(s, id, Message(Message::CheckForUpdate{}))) return;
  s.feed.status.lock()->asked_to_update[id] = s.wall_ms();
  changed(s);
}

void dismiss_action_error(SharedState& s) {
  s.feed.status.lock()->action_error.reset();
  changed(s);
}

void ask_input(SharedState& s, const std::string& id) {
  const bool sent = send(s, id, Message(Message::InputRequest{}));
  ipc::InputAsk ask{s.wall_ms(), std::nullopt};
  // The ask is recorded even when the send fails, carrying the refusal text, so the window shows
  // why nothing happened.
  if (!sent) ask.refused = "That phone is not connected.";
  s.feed.status.lock()->input_asks[id] = ask;
  changed(s);
}

void ring_peer(SharedState& s, const std::string& id, bool on) {
  // Nothing is recorded when the message could not be sent.
  if (!send(s, id, Message(Message::Ring{on}))) return;
  {
    auto status = s.feed.status.lock();
    if (on)
      status->ringing[id] = s.wall_ms() + kRingMs;
    else
      status->ringing.erase(id);
  }
  changed(s);
}

void black_out(SharedState& s, bool on) {
  std::string peer;
  {
    std::lock_guard lock(s.watching->mu);
    auto& w = s.watching->watch;
    // With nothing being watched, the call returns without publishing anything.
    if (!w) return;
    // The earlier note is cleared and the peer is copied while the mutex is held; the mutex is
    // released before logging and sending.
    w->blackout_note.reset();
    peer = w->peer;
  }
  log::info(kTarget, "asking {} to {} its screens", peer_name(s, peer), on ? "black out" : "show");
  if (!send(s, peer, Message(Message::PrivacyRequest{on}))) {
    std::lock_guard lock(s.watching->mu);
    auto& w = s.watching->watch;
    // The watch may have changed while unlocked, so the note is set only if the same peer is still
    // being watched.
    if (w && w->peer == peer) w->blackout_note = "That computer is not connected.";
  }
  watching::publish(s);
}

void start_driver_install(const State& s) {
  // Refused while any made screen is in use.
  if (!s->roles->made_screens.lock()->empty()) {
    log::info(kTarget, "not installing the display driver while a phone is using a screen of this computer");
    return;
  }
  // The job captures the state handle, because it runs on the Waits lane after this call has
  // returned. It clears its own flag, then calls changed.
  start_job(s->driver_install_running, "could not start installing the display driver", [s] {
    if (auto done = s->platform->install_display_driver(); !done)
      log::warn(kTarget, "could not install the display driver: {:#}", done.error());
    s->driver_install_running = false;
    changed(*s);
  });
}

void start_lock_screen_switch(const State& s, bool on) {
  // Same pattern as the driver install: the running flag is cleared by the job when the switch is
  // done, then changed is called.
  start_job(s->lock_screen_switch_running, "could not switch the lock screen", [s, on] {
    if (auto done = s->platform->switch_lock_screen(on); !done)
      log::warn(kTarget, "could not switch the lock screen: {:#}", done.error());
    s->lock_screen_switch_running = false;
    changed(*s);
  });
}

void apply_request(const State& state, ipc::Request request) {
  SharedState& s = *state;
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, R::SetConfig>) {
          // After new settings from the window, the screen and made screen are asked for again.
          set_config_from_window(s, std::move(*r.base), std::move(*r.config));
          driven::ask_screen_again(s);
          driven::ask_made_screen_again(s);
        } else if constexpr (std::is_same_v<T, R::RequestPairing>) {
          pairing::request_pairing(s, r.value);
        } else if constexpr (std::is_same_v<T, R::AnswerRequest>) {
          pairing::answer_request(s, r.id, answer_of(r.answer));
        } else if constexpr (std::is_same_v<T, R::Unblock>) {
          // Without a network the unblock is dropped.
          if (s.net) s.net->trust().unblock(*s.blocked, r.value);
        } else if constexpr (std::is_same_v<T, R::UndoForgetting>) {
          pairing::undo_forgetting(s, r.value);
        } else if constexpr (std::is_same_v<T, R::CancelPending>) {
          pairing::cancel_pending(s, r.value);
        } else if constexpr (std::is_same_v<T, R::Unpair>) {
          pairing::unpair_request(s, r.id, r.reach == ipc::Reach::Everywhere);
        } else if constexpr (std::is_same_v<T, R::NeverNudge>) {
          never_nudge(s, r.value);
        } else if constexpr (std::is_same_v<T, R::ConfirmNudge>) {
          confirm_nudge(s, r.value);
        } else if constexpr (std::is_same_v<T, R::DismissNudge>) {
          dismiss_nudge(s);
        } else if constexpr (std::is_same_v<T, R::DismissActionError>) {
          dismiss_action_error(s);
        } else if constexpr (std::is_same_v<T, R::UseCable>) {
          use_cable(s, r.value);
        } else if constexpr (std::is_same_v<T, R::DismissCableFailure>) {
          dismiss_cable_failure(s);
        } else if constexpr (std::is_same_v<T, R::ForgetCablePhones>) {
          forget_cable_phones(s);
        } else if constexpr (std::is_same_v<T, R::RingPeer>) {
          ring_peer(s, r.id, r.on);
        } else if constexpr (std::is_same_v<T, R::SendCtrlAltDel>) {
          send_ctrl_alt_del(s, r.value);
        } else if constexpr (std::is_same_v<T, R::Wake>) {
          send_wake(s, r.value);
        } else if constexpr (std::is_same_v<T, R::AskToUpdate>) {
          ask_to_update(s, r.value);
        } else if constexpr (std::is_same_v<T, R::InstallUpdate>) {
          updating::install_update(s, r.version);
        } else if constexpr (std::is_same_v<T, R::WindowInFront>) {
          window_in_front(s);
        } else if constexpr (std::is_same_v<T, R::AskInput>) {
          ask_input(s, r.value);
        } else if constexpr (std::is_same_v<T, R::BlackOut>) {
          black_out(s, r.value);
        } else if constexpr (std::is_same_v<T, R::SendFiles>) {
          std::vector<std::string> paths;
          // Paths are turned into strings before the SendFiles command is posted to the loop.
          for (const auto& p : r.paths) paths.push_back(p.string());
          post(s, RuntimeCommand::SendFiles{std::move(r.to), std::move(paths)});
        } else if constexpr (std::is_same_v<T, R::ReplyToNote>) {
          notes::reply_to_note(s, r.from, r.key, r.text);
        } else if constexpr (std::is_same_v<T, R::DismissNote>) {
          notes::dismiss_note(s, r.from, r.key);
        } else if constexpr (std::is_same_v<T, R::ClearClipboardHistory>) {
          clear_clipboard_history(s);
        } else if constexpr (std::is_same_v<T, R::DismissUnsaved>) {
          dismiss_unsaved(s);
        } else if constexpr (std::is_same_v<T, R::CopyFromHistory>) {
          post(s, RuntimeCommand::CopyFromHistory{r.value});
        } else if constexpr (std::is_same_v<T, R::SendClipboard>) {
          shared_clipboard::send_clipboard_to(s, r.value);
        } else if constexpr (std::is_same_v<T, R::SendClipboardToAll>) {
          shared_clipboard::send_clipboard_to_all(s);
        } else if constexpr (std::is_same_v<T, R::PauseClipboard>) {
          shared_clipboard::pause_clipboard(s, r.value);
        } else if constexpr (std::is_same_v<T, R::ClearConnectionHistory>) {
          connection_history::clear(s);
        } else if constexpr (std::is_same_v<T, R::SendCrashes>) {
          // The always choice is saved before the current crashes are sent.
          if (r.always) set_always_send_crashes(s);
          diagnostics::send_crashes(s);
        } else if constexpr (std::is_same_v<T, R::Report>) {
          diagnostics::save_report(s, r.words, r.about, r.reply_to, r.reveal);
        } else if constexpr (std::is_same_v<T, R::SendReport>) {
          diagnostics::send_report(s, r.words, r.about, r.reply_to);
        } else if constexpr (std::is_same_v<T, R::StopReport>) {
          diagnostics::stop_report(s);
        } else if constexpr (std::is_same_v<T, R::DiscardCrashes>) {
          diagnostics::discard_crashes(s);
        } else if constexpr (std::is_same_v<T, R::SignIn>) {
          account_sync::ask_sign_in(s);
        } else if constexpr (std::is_same_v<T, R::SignOut>) {
          account_sync::ask_sign_out(s);
        } else if constexpr (std::is_same_v<T, R::SyncAccountNow>) {
          // Only the flag is set here.
          s.account_sync_wanted = true;
        } else if constexpr (std::is_same_v<T, R::StopSharing>) {
          stop_sharing(s, r.peer, r.monitor);
        } else if constexpr (std::is_same_v<T, R::LivePointer>) {
          live_pointer(s, r.value);
        } else if constexpr (std::is_same_v<T, R::SetDriver>) {
          screens::set_driver(s, r.value, false);
        } else if constexpr (std::is_same_v<T, R::GoToPeer>) {
          go_to_peer(s, r.value);
        } else if constexpr (std::is_same_v<T, R::ReturnHome>) {
          return_home(s);
        } else if constexpr (std::is_same_v<T, R::MoveDevice>) {
          move_device(s, r.id, r.to);
        } else if constexpr (std::is_same_v<T, R::StartRecording>) {
          start_recording(s);
          // changed follows recording start and cancel.
          changed(s);
        } else if constexpr (std::is_same_v<T, R::CancelRecording>) {
          cancel_recording(s);
          changed(s);
        } else if constexpr (std::is_same_v<T, R::AutoArrange>) {
          auto_arrange(s);
        } else if constexpr (std::is_same_v<T, R::ClearRecorded>) {
          // The window takes the recorded chord itself; nothing to do here.
        } else if constexpr (std::is_same_v<T, R::RequestPermissions>) {
          s.platform->request_permissions();
        } else if constexpr (std::is_same_v<T, R::RequestScreenCapture>) {
          s.platform->request_screen_capture();
        } else if constexpr (std::is_same_v<T, R::InstallDisplayDriver>) {
          // These two take the state handle rather than SharedState, since their jobs outlive this
          // call.
          start_driver_install(state);
        } else if constexpr (std::is_same_v<T, R::SetLockScreen>) {
          start_lock_screen_switch(state, r.value);
        } else if constexpr (std::is_same_v<T, R::RouteInternet>) {
          route_internet(s, std::move(r.value));
        } else if constexpr (std::is_same_v<T, R::TestLink>) {
          post(s, RuntimeCommand::TestLink{std::move(r.value)});
        } else if constexpr (std::is_same_v<T, R::Watch>) {
          watch_seam::watch(s, r.peer, r.monitor, false);
        } else if constexpr (std::is_same_v<T, R::StopWatching>) {
          watch_seam::stop_watching(s);
        } else if constexpr (std::is_same_v<T, R::Keyframe>) {
          watching::request_keyframe(s, r.stream);
        } else if constexpr (std::is_same_v<T, R::DecoderFailed>) {
          watching::decoder_failed(s, r.stream, r.why);
        } else if constexpr (std::is_same_v<T, R::SetViewSize>) {
          watching::set_view_size(s, r.width, r.height);
        } else if constexpr (std::is_same_v<T, R::WatchPointer>) {
          watching::watch_pointer(s, r.fx, r.fy, r.fullscreen);
        } else if constexpr (std::is_same_v<T, R::WatchButton>) {
          watching::watch_button(s, r.button, r.down);
        } else if constexpr (std::is_same_v<T, R::WatchWheel>) {
          watching::watch_wheel(s, r.dx, r.dy);
        } else if constexpr (std::is_same_v<T, R::WatchKey>) {
          watching::watch_key(s, r.code, r.down);
        } else if constexpr (std::is_same_v<T, R::WatchText>) {
          watching::watch_text(s, r.value);
        } else if constexpr (std::is_same_v<T, R::StopDriving>) {
          watching::stop_driving(s);
        } else {
          // InstallUpdate and the screen-sharing requests.
          later_request(s, request);
        }
      },
      request.value);
}

void later_request(SharedState& s, const ipc::Request& request) {
  // The screen-role handler gets the first claim; a request it does not take is logged at debug
  // level by name and dropped.
  if (on_screen_role_request(s, request)) return;
  log::debug(kTarget, "{} is not served by this build", request.name());
}

}  // namespace marrowvane::runtime
