#include "app/runtime/shutdown.h"

#include "app/runtime/history/connection_history.h"
#include "app/runtime/routing/routing.h"
#include "app/runtime/state.h"
#include "core/update/install.h"

namespace marrowvane::runtime {

void shutdown_cleanup(SharedState& s) {
  if (s.shutdown_done.exchange(true)) return;
  connection_history::finish(s, s.quitting_for_update.load() || (s.updater && s.updater->quitting()));
  // Quitting counts as having come up: the file this release replaced can go.
  marrowvane_core::update::settled();
  const uint16_t port = s.config.lock()->proxy_port;
  routing::stop_all(s, port);
}

}  // namespace marrowvane::runtime
