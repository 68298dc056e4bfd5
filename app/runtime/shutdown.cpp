#include "app/runtime/shutdown.h"

#include "app/runtime/connection_history.h"
#include "app/runtime/routing.h"
#include "app/runtime/state.h"

namespace marrowvane::runtime {

void shutdown_cleanup(SharedState& s) {
  if (s.shutdown_done.exchange(true)) return;
  // The updater is not built yet, so no run ends for an update.
  const auto how = mc::history::RunEnd::quit;
  std::optional<mc::history::Log> copy;
  {
    auto log = s.history.lock();
    if (connection_history::end_run(*log, s.wall_ms(), how)) copy = *log;
  }
  if (copy) connection_history::publish_and_save(s, std::move(*copy));
  const uint16_t port = s.config.lock()->proxy_port;
  routing::stop_all(s, port);
}

}  // namespace marrowvane::runtime
