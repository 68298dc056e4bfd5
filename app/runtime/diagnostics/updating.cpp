#include "app/runtime/diagnostics/updating.h"

#include <cstdlib>
#include <thread>

#include "app/runtime/notices.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/shutdown.h"
#include "app/runtime/state.h"
#include "app/updates/updater.h"
#include "core/http/http.h"
#include "core/config/config.h"
#include "core/files.h"
#include "core/utf8.h"
#include "core/async/pool.h"
#include "core/update/waits.h"

namespace marrowvane::runtime::updating {

namespace {
constexpr std::string_view kUpdatingTarget = "marrowvane::runtime::updating";
}

void install_when_idle(SharedState& s) {
  if (!s.updater) return;
  const bool install = s.config.lock()->install_updates;
  s.updater->set_auto_install(install);
  // A running clipboard pause counts as use: the user asked for it and may come back to it.
  if (sharing_in_use(s) || shared_clipboard::clipboard_paused(s)) {
    s.services.idle_since.reset();
    return;
  }
  mc::clock::Instant since;
  {
    auto* idle = &s.services.idle_since;
    if (!*idle) *idle = s.now();
    // A window in front since counts the quiet from then.
    if (auto front = *s.window_in_front_at.lock(); front && *front > **idle) *idle = *front;
    since = **idle;
  }
  const auto now = s.now();
  if (!install || !s.updater->ready() || now < since) return;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - since) < kIdleBeforeInstall) return;
  mc::log::info(kUpdatingTarget, "installing the update downloaded earlier: nobody has used Marrowvane for a while");
  // Asked again: the updater may have moved on meanwhile.
  if (auto update = s.updater->ready()) s.updater->spawn_install(std::move(*update));
}

void start_updater(const std::shared_ptr<SharedState>& s, marrowvane_core::update::StartMode mode) {
  if (s->updater) {
    mc::log::warn(kUpdatingTarget, "the updater was asked to start twice; it is already running");
    return;
  }
  std::weak_ptr<SharedState> weak = s;
  auto parts = std::make_shared<updates::Parts>();
  std::optional<std::string> demo;
  if (const char* d = std::getenv("MARROWVANE_UPDATE_DEMO"); d && mc::utf8::is_valid(d)) demo = d;
  parts->state = updates::initial_state(demo, parts->can_replace);
  parts->changed = [weak] { quit_for_update(weak); };
  // The private cache folder, never the shared temporary one, where another account could plant
  // links or files under the archive's names. One that cannot be made private is not used: each
  // download tries again, and until then the update waits.
  if (auto cache = mc::config::Config::cache_dir()) {
    parts->download_folder = *cache / "Marrowvane-update";
    if (auto made = mc::files::ensure_private_folder(*parts->download_folder); !made)
      mc::log::warn(updates::kTarget, "the update folder {} is not private: {:#}", parts->download_folder->string(),
                    made.error());
  } else {
    mc::log::warn(updates::kTarget, "no cache folder to download updates into: updates are offered, not downloaded");
  }
  parts->start_mode = std::move(mode);
  // How the update helper's swap went, if one started this copy, ahead of the attempt's outcome.
  mc::update::report_helper_record();
  parts->attempted = updates::read_attempt_marker(mc::config::Config::dir());
  if (auto first = mc::update::shortened_wait(mc::update::kFirstCheckVariable)) parts->first_check = *first;
  if (auto up = mc::update::shortened_wait(mc::update::kSettledAfterVariable)) parts->settle_after = *up;
  updates::start_checks(parts);
  parts->install_by_itself = s->config.lock()->install_updates;
  s->updater.set(std::make_shared<updates::LiveUpdater>(parts));
}

void install_update(SharedState& s, const std::string& version) {
  if (!s.updater) {
    mc::log::warn(kUpdatingTarget, "asked to install {} with no updater running", version);
    return;
  }
  s.updater->install(version);
}

void quit_for_update(const std::weak_ptr<SharedState>& weak) {
  auto s = weak.lock();
  if (!s) return;
  if (s->updater && s->updater->quitting()) s->quitting_for_update = true;
  s->feed.changed();
  // A window of this process learns of it from its view and closes, which ends the process.
  if (s->with_window.load() || !s->quitting_for_update.load()) return;
  if (s->update_quit_started.exchange(true)) return;
  mc::log::info(kUpdatingTarget, "quitting for the update; the installer starts Marrowvane again");
  try {
    // On a lane of its own kind, not the general one: the shutdown steps wait for the history's
    // save there, which a full general lane would hold up behind this very job.
    mc::async::run_blocking(mc::async::Lane::Waits, [s] { wait_and_quit(s); });
  } catch (const std::system_error& e) {
    mc::log::warn(kUpdatingTarget, "no thread to quit for the update on ({}); quitting now", e.what());
    shutdown_cleanup(*s);
    std::_Exit(0);
  }
}

void wait_and_quit(std::shared_ptr<SharedState> s) {
  const auto start = std::chrono::steady_clock::now();
  while (s->feed.served_windows.load() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  shutdown_cleanup(*s);
  std::_Exit(0);
}

}  // namespace marrowvane::runtime::updating
