// The settings change family (settings_change.h): the one edit routine and what follows it.
#include "app/runtime/settings_change.h"

#include "app/runtime/pushes.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/step.h"
#include "platform/overlay.h"

namespace marrowvane::runtime {

namespace {

// Compares the preferences apart from their stamp; both are taken by value, so zeroing updated_at
// leaves the callers' copies alone.
bool same_prefs(mc::config::Prefs a, mc::config::Prefs b) {
  a.updated_at = b.updated_at = 0;
  return a == b;
}

// Stamps past 2^52 would lose the plus-one step in a double on the account's side.
constexpr uint64_t kStampLimit = uint64_t{1} << 52;

// A failed save is shown to the windows until a later save goes through: every change saves
// the whole settings again.
void save_snapshot(SharedState& s, const mc::config::Snapshot& snapshot) {
  // The save runs outside the settings lock; the status lock is taken only afterwards.
  auto saved = snapshot.save();
  if (!saved) mc::log::error(kTarget, "saving config failed: {:#}", saved.error());
  {
    auto status = s.feed.status.lock();
    const bool shown = status->action_error && status->action_error->kind == ipc::ActionError::Kind::save;
    if (saved) {
      // On success only a shown save error is cleared; an error of another kind stays, and with
      // nothing cleared no change is announced.
      if (!shown) return;
      status->action_error.reset();
    } else {
      status->action_error = ipc::ActionError{ipc::ActionError::Kind::save, fmt::format("{:#}", saved.error())};
    }
  }
  // Announced after the status lock is let go.
  changed(s);
}

bool routing_differs(const mc::config::Config& a, const mc::config::Config& b) {
  return a.internet_via != b.internet_via || a.proxy_port != b.proxy_port || a.set_system_proxy != b.set_system_proxy;
}

}  // namespace

// `edit` may be empty, which just saves the current settings; the snapshot is taken under the lock
// and written after it is let go.
void save_config(SharedState& s, const std::function<void(mc::config::Config&)>& edit) {
  std::optional<mc::config::Snapshot> snapshot;
  {
    auto config = s.config.lock();
    if (edit) edit(*config);
    snapshot.emplace(config->snapshot());
  }
  save_snapshot(s, *snapshot);
}

void apply_changed_settings(SharedState& s, ConfigGuard config, const mc::config::Config& old, StampBase base) {
  *s.open_ports->write() = config->open_ports;
  // Keep never stamps; the comparison ignores the stamp itself, so an edit that touched only
  // updated_at counts as no change.
  const bool prefs = base != StampBase::Keep && !same_prefs(config->prefs(), old.prefs());
  if (prefs) {
    const uint64_t from = base == StampBase::Before ? old.prefs_updated_at : config->prefs_updated_at;
    // From 41 the next stamp is 42, and the result is at least the wall clock: with wall_ms 5000
    // it becomes 5000, with wall_ms 30 it stays 42. A stamp past kStampLimit starts again from 1,
    // so the wall clock decides.
    const uint64_t next = from <= kStampLimit ? from + 1 : 1;
    config->prefs_updated_at = std::max(s.wall_ms(), next);
  }
  // Copies taken while the lock is held; the guard is then moved into a block-scoped value that
  // dies at once, releasing the lock before anything below runs.
  const mc::config::Config after = *config;
  const mc::config::Snapshot snapshot = config->snapshot();
  { auto released = std::move(config); }

  const bool name = after.device_name != old.device_name;
  const bool screen = after.share_screen != old.share_screen || after.mirror_relayed != old.mirror_relayed ||
                      after.allow_blackout != old.allow_blackout;
  const bool internet = after.share_internet != old.share_internet;
  const bool clipboard = after.share_clipboard != old.share_clipboard;
  const bool blackout = after.allow_blackout != old.allow_blackout;
  // Only dimming switched on or off counts; a new nonzero dim amount alone changes nothing here.
  const bool dim = (after.dim_inactive > 0) != (old.dim_inactive > 0);

  if (blackout || dim) {
    const bool wanted = after.dim_inactive > 0 || after.allow_blackout;
    // The overlay is refreshed only when swap_dim_used returns something other than the wanted
    // state.
    if (marrowvane_platform::overlay::swap_dim_used(wanted) != wanted) marrowvane_platform::overlay::refresh();
  }
  if (after.keep_awake != old.keep_awake) {
    bool driven = false;
    {
      auto engine = s.pointer.engine.lock();
      // Keep-awake reaches the platform only while the engine shows this computer controlled; the
      // engine lock is let go before the platform is called.
      driven = *engine && (*engine)->controlled_by.has_value();
    }
    s.platform->keep_awake(driven && after.keep_awake);
    s.keep_awake = after.keep_awake;
    driven::update_keep_awake(s);
    driven::refresh_local_monitors(s);
  }
  // A changed name also asks for an account sync, even when no preference was stamped.
  if (prefs || name) s.account_sync_wanted = true;
  save_snapshot(s, snapshot);
  s.platform->set_hide_cursor(after.hide_cursor);
  if (after.hotkeys != old.hotkeys) hand_hotkey_chords(s);
  s.local_info->write()->name = after.device_name;
  // Turning sharing off drops any pause; the status's pause is cleared only when one was set.
  if (clipboard && !after.share_clipboard) {
    const bool paused = s.clipboard_paused_until.lock()->has_value();
    s.clipboard_paused_until.lock()->reset();
    if (paused) s.feed.status.lock()->clipboard_paused_until.reset();
  }

  auto settings = after.engine_settings();
  // A pause holds peers' texts back; a stop of all sharing is not the engine's to know: the network
  // turns peers' copies away meanwhile, and nothing would tell the engine when sharing restarts.
  if (shared_clipboard::clipboard_paused(s)) settings.share_clipboard = false;
  // Runs for every call, whether or not anything changed.
  engine_step(s, [&](Engine& engine, Effects& out) {
    out = engine.set_settings(std::move(settings));
    auto more = engine.set_local_name(after.device_name);
    out.insert(out.end(), more.begin(), more.end());
  });

  if (screen) {
    push_local_screen_state(s);
    // Turning blackout off has its own path; other screen changes update the blackout state.
    if (blackout && !after.allow_blackout)
      privacy::switched_off_here(s);
    else
      privacy::update_blackout(s, std::nullopt);
  }
  if (internet) push_local_internet(s);
  if (clipboard) push_local_clipboard_off(s);
  // Routing restarts only when the internet route, proxy port or system proxy choice differ.
  if (routing_differs(after, old)) post(s, RuntimeCommand::RestartRouting{});
  if (after.forwards != old.forwards) post(s, RuntimeCommand::RestartForwards{});
}

void update_config(SharedState& s, const std::function<void(mc::config::Config&)>& edit, bool stamp_prefs) {
  auto config = s.config.lock();
  const mc::config::Config old = *config;
  edit(*config);
  apply_changed_settings(s, std::move(config), old, stamp_prefs ? StampBase::Before : StampBase::Keep);
}

void set_config_from_window(SharedState& s, mc::config::Config base, mc::config::Config edited) {
  auto config = s.config.lock();
  const mc::config::Config old = *config;
  // When the window's changes cannot be told apart, its whole copy is taken; either way the fields
  // below come from the running settings.
  auto merged = mc::config::Config::merge_edit(base, edited, old);
  mc::config::Config next;
  if (merged) {
    next = std::move(*merged);
  } else {
    mc::log::warn(kTarget, "could not tell which settings the window changed ({}); taking all of its copy",
                  merged.error());
    next = std::move(edited);
  }
  // What the core alone keeps is never taken from a window.
  next.paired = old.paired;
  next.layout = old.layout;
  next.known_devices = old.known_devices;
  next.cable_phones = old.cable_phones;
  next.blocked = old.blocked;
  next.forgotten = old.forgotten;
  next.forgotten_here = old.forgotten_here;
  next.forgotten_notes = old.forgotten_notes;
  *config = std::move(next);
  // New: the window's copy may carry a preference stamp newer than ours, so counting starts from
  // it.
  apply_changed_settings(s, std::move(config), old, StampBase::New);
}

void set_always_send_crashes(SharedState& s) {
  // Goes through update_config with preference stamping left on.
  update_config(s, [](mc::config::Config& c) { c.crash_reports = true; });
}

}  // namespace marrowvane::runtime
