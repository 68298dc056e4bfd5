// The housekeeping family (housekeeping.h): the pass and its duties.
#include "app/runtime/housekeeping/housekeeping.h"

#include <algorithm>

#include "app/runtime/input/engine_actions.h"
#include "app/runtime/loop.h"
#include "app/runtime/notices.h"
#include "app/runtime/pushes.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/routing/routing.h"
#include "app/runtime/screens/screens.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/step.h"
#include "app/runtime/diagnostics/updating.h"
#include "core/async/pool.h"
#include "platform/overlay.h"

namespace marrowvane::runtime {

namespace {

namespace log = mc::log;
using namespace std::chrono_literals;
using mc::protocol::DeskShowing;

// Wall-clock limits in milliseconds. Extend invites and waking marks go after a minute and update
// requests after two minutes. The unsaved note goes after a day, sightings after 10 s and auth
// failures after 30 s. The wake information is reread at most once a minute.
constexpr uint64_t kExtendInviteMs = 60'000;
constexpr uint64_t kWakingMs = 60'000;
constexpr uint64_t kAskedToUpdateMs = 120'000;
constexpr uint64_t kUnsavedMs = 86'400'000;
constexpr uint64_t kSightingMs = 10'000;
constexpr uint64_t kAuthFailureMs = 30'000;
constexpr uint64_t kWakeInfoMs = 60'000;
// Steady-clock spans: resume attempts are at least 30 s apart, a peer must have been gone 90 s
// before it is announced, and the desk note stays 10 minutes.
constexpr auto kResumeGap = 30s;
constexpr auto kOfflineAfter = 90s;
constexpr auto kDeskNoteFor = 600s;

// Age of a wall-clock stamp; 0 when it lies ahead.
uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Only the mapped value is tested; each entry for which pred is true is erased.
template <class Map, class Pred>
void drop_if(Map& map, Pred pred) {
  std::erase_if(map, [&](const auto& entry) { return pred(entry.second); });
}

}  // namespace

namespace housekeeping {

// When capture has stopped while the pointer is on a peer, the pointer is brought home through an
// engine step; with no peer driven, the grab is released. The target is read under the engine
// lock, and that lock is released before engine_step. The curtain is kept on every pass.
void capture_watch(SharedState& s) {
  if (!s.platform->capture_running()) {
    std::optional<std::string> driving;
    {
      auto engine = s.pointer.engine.lock();
      if (*engine && (*engine)->mode.remote()) driving = (*engine)->mode.target;
    }
    if (driving) {
      log::warn(kTarget, "input capture has stopped: bringing the pointer back from {}", peer_name(s, *driving));
      engine_step(s, [](Engine& engine, Effects& out) { engine.bring_pointer_home(out); });
    } else {
      s.platform->set_grab(false);
    }
  }
  screens::keep_curtain(s);
}

// Capture and decode readiness are written on every pass. The extend readiness, driver offer and
// lock-screen state are written on pass 0, 10, 20 and so on, or on the pass after a recheck was
// asked for. The exchange clears the request, so one request gives one recheck. Local screen state
// is pushed only when capture, decode or extend readiness changed.
void screen_support(SharedState& s, uint64_t pass) {
  bool changed_here = false, decode_changed = false;
  const auto access = s.platform->screen_capture();
  ipc::Capture capture;
  switch (access.kind) {
    case marrowvane_platform::CaptureAccess::Kind::Ready: capture = ipc::Capture::ready(); break;
    case marrowvane_platform::CaptureAccess::Kind::PermissionMissing:
      capture = ipc::Capture::permission_missing(access.name, access.help);
      break;
    case marrowvane_platform::CaptureAccess::Kind::Unsupported: capture = ipc::Capture::unsupported(access.name); break;
  }
  {
    auto status = s.feed.status.lock();
    changed_here = !(status->screen_capture == capture);
    status->screen_capture = std::move(capture);
    const auto decoding = s.platform->screen_decoding();
    auto decode = decoding ? ipc::Readiness::unsupported(std::string(*decoding)) : ipc::Readiness::ready();
    decode_changed = !(status->screen_decode == decode);
    changed_here |= decode_changed;
    status->screen_decode = std::move(decode);
  }
  // Whether this computer can show a screen made for it follows what it can decode.
  if (decode_changed) update_window_presence(s);
  const bool recheck = s.displays_recheck.exchange(false);
  if (pass % kRefreshEvery == 0 || recheck) {
    // While a driver install is running, the extend readiness and the driver offer keep their old
    // values.
    if (!s.driver_install_running.load()) {
      ipc::Readiness extend = ipc::Readiness::ready();
      std::optional<ipc::DriverOffer> driver;
      // A reason from virtual_screens marks extending unsupported and clears any driver offer;
      // with no driver build known, the offer is cleared too.
      if (auto why = s.platform->virtual_screens()) {
        extend = ipc::Readiness::unsupported(*why);
      } else if (auto build = s.platform->display_driver_build()) {
        driver = ipc::DriverOffer{build->installed ? std::optional(build->installed->to_string()) : std::nullopt,
                                  build->bundled.to_string(), build->restart_needed};
      }
      auto status = s.feed.status.lock();
      changed_here |= !(status->screen_extend == extend);
      status->screen_extend = std::move(extend);
      status->driver_update = std::move(driver);
    }
    const auto lock_screen = s.platform->lock_screen_state();
    s.feed.status.lock()->lock_screen = lock_screen;
  }
  if (changed_here) screens::push_local_screen_state(s);
}

// Makes this computer the configured peer's screen again only if all of these hold: resume is on,
// a window is open or served, nothing is driving or being watched, the peer is connected directly,
// and the engine shows it extending. Attempts are also kept 30 s apart. The stamp is written
// before set_driver runs, so a failed attempt also waits; a stamp lying ahead of now does not
// block.
void resume_screen(SharedState& s) {
  std::optional<std::string> x;
  {
    auto config = s.config.lock();
    if (config->resume_screen) x = config->screen_for;
  }
  if (!x) return;
  if (!s.with_window.load() && s.feed.served_windows.load() == 0) return;
  {
    auto status = s.feed.status.lock();
    if (status->driver || status->watching) return;
    auto it = status->connected.find(*x);
    if (it == status->connected.end() || it->second.direct != true) return;
  }
  {
    auto engine = s.pointer.engine.lock();
    if (!*engine) return;
    auto it = (*engine)->peers.find(*x);
    if (it == (*engine)->peers.end() || !it->second.extending) return;
  }
  {
    auto* last = &s.services.last_resume_attempt;
    const auto now = s.now();
    if (*last && now >= **last && now - **last < kResumeGap) return;
    *last = now;
  }
  log::info("marrowvane::runtime::driven", "{} is back; being its screen again", peer_name(s, *x));
  screens::set_driver(s, *x, false);
}

// With discovery off, the status keeps its old value. With no nearby radio, it is cleared to no
// value.
void bluetooth(SharedState& s) {
  if (!s.config.lock()->bluetooth_discovery) return;
  std::optional<ipc::BluetoothState> now;
  if (auto radio = s.platform->nearby()) {
    using K = mc::nearby::Support::Kind;
    auto support = radio->support();
    if (support.kind == K::Ready)
      now = ipc::BluetoothState{ipc::BluetoothState::Kind::Ready, {}};
    else if (support.kind == K::Off)
      now = ipc::BluetoothState{ipc::BluetoothState::Kind::Off, {}};
    else
      now = ipc::BluetoothState{ipc::BluetoothState::Kind::Unavailable, std::move(support.text)};
  }
  auto status = s.feed.status.lock();
  if (!(status->bluetooth == now)) status->bluetooth = std::move(now);
}

// Codes 1 through 254 mean the lock screen is up; any other code ends the lock. The names
// collected while it was up are then reported once, since exchange empties the list. The desk note
// is cleared on the first pass after its ten minutes. The status lock is taken while the visits
// lock is held.
uint8_t lock_screen_visits(SharedState& s) {
  const uint8_t code = s.platform->lock_screen_shown();
  {
    auto visits = s.lock_screen_visits.lock();
    if (code >= 1 && code <= 254) {
      visits->locked = true;
    } else {
      visits->locked = false;
      auto names = std::exchange(visits->names, {});
      if (!names.empty()) {
        const std::string note = mc::lock_screen::visit_note(names);
        log::info(kTarget, "{}", note);
        s.platform->show_lock_screen_note(note + ".");
        s.platform->toast(marrowvane_platform::Toast{"marrowvane-lock-screen", "Marrowvane", note + ".", std::nullopt});
        s.services.desk_note_deadline = s.now() + kDeskNoteFor;
        s.feed.status.lock()->desk_note = note;
        changed(s);
      }
    }
  }
  {
    auto* deadline = &s.services.desk_note_deadline;
    if (*deadline && s.now() >= **deadline) {
      deadline->reset();
      s.feed.status.lock()->desk_note.reset();
      changed(s);
    }
  }
  return code;
}

// Code 1 is the lock screen, 2 a prompt, and anything else the desktop. The controlling peer is
// told only about changes, and told remembers the last peer and value sent. Example: A was told
// lock_screen and control moves to B while a prompt shows. A is told desktop and B is told prompt.
// Nothing is remembered once no one controls or the desktop shows.
void desk_report(SharedState& s, uint8_t code) {
  const DeskShowing v = code == 1 ? DeskShowing::lock_screen : code == 2 ? DeskShowing::prompt : DeskShowing::desktop;
  std::optional<std::string> d;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine) d = (*engine)->controlled_by;
  }
  auto send = [&](const std::string& to, DeskShowing what) {
    if (s.net) s.net->peers().send(to, mc::protocol::Message(mc::protocol::Message::Desk{what}));
  };
  auto* told = &s.services.desk_note;
  if (*told && d && (*told)->peer == *d) {
    if ((*told)->value != static_cast<uint8_t>(v)) {
      send(*d, v);
      (*told)->value = static_cast<uint8_t>(v);
    }
  } else if (*told) {
    if ((*told)->value != static_cast<uint8_t>(DeskShowing::desktop)) send((*told)->peer, DeskShowing::desktop);
    if (!d || v == DeskShowing::desktop) {
      told->reset();
    } else {
      send(*d, v);
      *told = Told<uint8_t>{*d, static_cast<uint8_t>(v)};
    }
  } else if (d && v != DeskShowing::desktop) {
    send(*d, v);
    *told = Told<uint8_t>{*d, static_cast<uint8_t>(v)};
  }
}

// Lock keys that cannot be read become Undetermined. Languages and battery reach the engine only
// when they differ from local_info; no battery is passed as absent, with level 0 and not charging.
void local_facts(SharedState& s) {
  const auto keys = s.platform->lock_keys();
  {
    using mc::engine::LockState;
    auto as_state = [](std::optional<bool> on) {
      return !on ? LockState::Undetermined : *on ? LockState::On : LockState::Off;
    };
    auto engine = s.pointer.engine.lock();
    if (*engine) {
      (*engine)->caps_lock = as_state(keys.caps_lock);
      (*engine)->num_lock = as_state(keys.num_lock);
    }
  }
  refresh_local_monitors(s);
  auto languages = s.platform->keyboard_languages();
  if (s.local_info->read()->keyboard_languages != languages) {
    s.local_info->write()->keyboard_languages = languages;
    engine_step(s, [&](Engine& engine, Effects& out) { out = engine.set_local_languages(languages); });
  }
  const auto battery = s.platform->battery();
  bool differs = false;
  {
    auto local = s.local_info->read();
    const bool charging = battery && battery->charging;
    // A change means the battery appeared or went away, its level changed, or charging changed.
    differs = local->battery.has_value() != battery.has_value() ||
              (battery && local->battery && *local->battery != battery->level) || local->charging != charging;
  }
  if (differs) {
    {
      auto local = s.local_info->write();
      local->battery = battery ? std::optional<uint8_t>(battery->level) : std::nullopt;
      local->charging = battery && battery->charging;
    }
    engine_step(s, [&](Engine& engine, Effects& out) {
      out = engine.set_local_battery(battery.has_value(), battery ? battery->level : 0, battery && battery->charging);
    });
  }
}

// The stamp is set before the job is queued, so passes do not queue more jobs while one runs. A
// stamp ahead of now reads as age 0, and the wait then runs for a minute past that stamp. The job
// holds a shared pointer to the state, so the state outlives it.
void wake_info(SharedState& s) {
  const uint64_t now = s.wall_ms();
  if (age(now, s.wake_info_checked_ms.load()) < kWakeInfoMs) return;
  s.wake_info_checked_ms = now;
  mc::async::run_blocking([state = s.shared_from_this()] { refresh_wake_info_job(*state); });
}

// Ringing entries hold a deadline, while waking and update-request entries hold a start stamp. The
// clipboard pause is reset under its lock and applied only after that lock is released, so the end
// of a pause is logged and applied once.
void expire_status(SharedState& s) {
  const uint64_t now = s.wall_ms();
  {
    auto status = s.feed.status.lock();
    drop_if(status->ringing, [&](uint64_t until) { return until <= now; });
    drop_if(status->waking, [&](uint64_t at) { return age(now, at) >= kWakingMs; });
    drop_if(status->asked_to_update, [&](uint64_t at) { return age(now, at) >= kAskedToUpdateMs; });
  }
  bool pause_over = false;
  {
    auto until = s.clipboard_paused_until.lock();
    if (*until && **until <= now) {
      until->reset();
      pause_over = true;
    }
  }
  if (pause_over) {
    log::info(kTarget, "the clipboard's pause is over");
    shared_clipboard::apply_pause(s);
  }
  shared_clipboard::end_notice_if_due(s);
  auto status = s.feed.status.lock();
  if (status->unsaved && age(now, status->unsaved->since_ms) >= kUnsavedMs) status->unsaved.reset();
}

void capture_flags_and_sightings(SharedState& s) {
  const uint64_t now = s.wall_ms();
  auto status = s.feed.status.lock();
  status->capture_running = s.platform->capture_running();
  status->permissions_ok = s.platform->has_permissions();
  drop_if(status->discovered, [&](const auto& seen) { return age(now, seen.second) >= kSightingMs; });
  drop_if(status->auth_failures, [&](const ipc::AuthFailure& f) { return age(now, f.at_ms) >= kAuthFailureMs; });
}

// A peer gone offline at least 90 s ago becomes Announced, so it is named once. Stamps ahead of
// now are skipped. All names go into one toast, sorted.
void offline_notices(SharedState& s) {
  std::vector<std::string> names;
  {
    auto* presence = &s.services.presence;
    const auto now = s.now();
    for (auto& [id, p] : presence->peers) {
      if (p.kind != Presence::Kind::WentOffline || p.at > now || now - p.at < kOfflineAfter) continue;
      p.kind = Presence::Kind::Announced;
      names.push_back(p.name);
    }
  }
  if (names.empty()) return;
  std::sort(names.begin(), names.end());
  toast(s, "marrowvane-went", presence_notice(WentOffline{std::move(names)}));
}

}  // namespace housekeeping

// A snapshot of the status is taken first, to be compared at the end. Pass numbers start at 0, so
// the first pass rereads the config and marks the view changed. lock_screen_visits must run before
// desk_report, which uses its code. changed is also called when the status differs from the
// snapshot, even if a duty already called it.
void run_housekeeping(SharedState& s) {
  using namespace housekeeping;
  const ipc::Status before = *s.feed.status.lock();
  const uint64_t pass = s.housekeeping_ticks.fetch_add(1);
  capture_watch(s);
  if (s.account_sync_wanted.load()) start_account_sync(s);
  shared_clipboard::expire(s);
  updating::install_when_idle(s);
  if (pass % kRefreshEvery == 0) reread_config(s);
  screen_support(s, pass);
  screens::drop_unwatched_screens(s);
  {
    const uint64_t now = s.wall_ms();
    auto status = s.feed.status.lock();
    drop_if(status->extend_invites, [&](uint64_t at) { return age(now, at) >= kExtendInviteMs; });
  }
  resume_screen(s);
  screens::ask_again(s);
  screens::place_made_screens(s);
  bluetooth(s);
  check_secure_input(s);
  desk_report(s, lock_screen_visits(s));
  control_key_policy(s, s.platform->front_app());
  routing::refresh_stats(s);
  routing::spawn_port_forwards(s);
  publish_paths(s, std::nullopt);
  local_facts(s);
  wake_info(s);
  push_nearby(s);
  expire_status(s);
  capture_flags_and_sightings(s);
  offline_notices(s);
  const bool differs = !(*s.feed.status.lock() == before);
  if (pass % kRefreshEvery == 0 || differs) changed(s);
}

}  // namespace marrowvane::runtime
