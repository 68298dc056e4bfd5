#include "app/runtime/settings_change.h"

#include "app/runtime/step.h"

namespace marrowvane::runtime {

namespace {

bool same_prefs(mc::config::Prefs a, mc::config::Prefs b) {
  a.updated_at = b.updated_at = 0;
  return a == b;
}

void save_snapshot(const mc::config::Snapshot& snapshot) {
  if (auto saved = snapshot.save(); !saved) mc::log::error(kTarget, "saving config failed: {:#}", saved.error());
}

}  // namespace

void save_config(SharedState& s, const std::function<void(mc::config::Config&)>& edit) {
  std::optional<mc::config::Snapshot> snapshot;
  {
    auto config = s.config.lock();
    if (edit) edit(*config);
    snapshot.emplace(config->snapshot());
  }
  save_snapshot(*snapshot);
}

void update_config(SharedState& s, const std::function<void(mc::config::Config&)>& edit) {
  std::optional<mc::config::Snapshot> snapshot;
  mc::config::Config before, after;
  {
    auto config = s.config.lock();
    before = *config;
    edit(*config);
    if (!same_prefs(config->prefs(), before.prefs())) config->touch_prefs();
    after = *config;
    snapshot.emplace(config->snapshot());
  }
  save_snapshot(*snapshot);

  *s.paired->write() = after.paired;
  *s.blocked->write() = after.blocked;
  *s.open_ports->write() = after.open_ports;
  s.internet_shared->store(after.share_internet);
  s.keep_awake = after.keep_awake;
  if (after.device_name != before.device_name) s.local_info->write()->name = after.device_name;
  if (after.device_name != before.device_name || !same_prefs(after.prefs(), before.prefs())) s.account_sync_wanted = true;
  s.platform->set_hide_cursor(after.hide_cursor);
  if (after.hotkeys != before.hotkeys) hand_hotkey_chords(s);

  engine_step(s, [&](Engine& engine, Effects& out) {
    out = engine.set_settings(after.engine_settings());
    if (after.device_name != before.device_name) {
      auto more = engine.set_local_name(after.device_name);
      out.insert(out.end(), more.begin(), more.end());
    }
  });

  const bool routing = after.internet_via != before.internet_via || after.proxy_port != before.proxy_port ||
                       after.set_system_proxy != before.set_system_proxy;
  if (routing) post(s, RuntimeCommand::RestartRouting{});
  if (after.forwards != before.forwards) post(s, RuntimeCommand::RestartForwards{});
}

}  // namespace marrowvane::runtime
