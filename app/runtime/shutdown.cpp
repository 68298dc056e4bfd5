#include "app/runtime/shutdown.h"

#include "app/runtime/connection_history.h"
#include "app/runtime/routing.h"
#include "app/runtime/state.h"

namespace marrowvane::runtime {

void shutdown_cleanup(SharedState& s) {
  if (s.shutdown_done.exchange(true)) return;
  connection_history::finish(s, s.quitting_for_update.load());
  const uint16_t port = s.config.lock()->proxy_port;
  routing::stop_all(s, port);
}

}  // namespace marrowvane::runtime
