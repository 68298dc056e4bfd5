#include "app/runtime/updating.h"

#include "app/runtime/notices.h"
#include "app/runtime/shared_clipboard.h"
#include "app/runtime/state.h"

namespace marrowvane::runtime::updating {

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
    since = **idle;
  }
  const auto now = s.now();
  if (!install || !s.updater->ready() || now < since) return;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - since) < kIdleBeforeInstall) return;
  mc::log::info("marrowvane::runtime::updating",
                "installing the update downloaded earlier: nobody has used Marrowvane for a while");
  // Asked again: the updater may have moved on meanwhile.
  if (auto update = s.updater->ready()) s.updater->spawn_install(std::move(*update));
}

}  // namespace marrowvane::runtime::updating
