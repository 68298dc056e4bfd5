/*
 * Closes runs in the usage history and publishes it: end_run stamps the open run and its unended
 * sessions, while publish_and_save shares one immutable copy through the status and writes it to
 * history.json. The session and failure hooks accept their calls and record nothing.
 */
#include "app/runtime/connection_history.h"

#include "app/runtime/state.h"
#include "core/files.h"
#include "core/log.h"

namespace marrowvane::runtime::connection_history {

using mc::history::Log;

bool end_run(Log& log, uint64_t now_ms, mc::history::RunEnd how) {
  // A last run that already has an ending leaves the log untouched and returns false; an empty log
  // gets a run begun and ended at now_ms.
  if (!log.runs.empty() && log.runs.back().how) return false;
  if (log.runs.empty()) log.runs.push_back(mc::history::Run{.started = now_ms});
  log.runs.back().ended = now_ms;
  log.runs.back().how = how;
  for (auto& session : log.sessions)
    if (!session.ended_as) {
      session.ended = now_ms;
      session.ended_as = mc::history::Ending::WeClosed;
    }
  return true;
}

void publish_and_save(SharedState& s, Log copy) {
  auto shared = std::make_shared<const Log>(std::move(copy));
  s.status.lock()->connection_history = ipc::Shared<Log>(shared);
  // With no cache folder nothing is written, and a failed write is only logged; the change is
  // signalled either way.
  if (auto dir = mc::config::Config::cache_dir()) {
    if (auto saved = mc::files::write_atomic(*dir / "history.json", Log::serialize(*shared), 0600); !saved)
      mc::log::debug(kTarget, "could not write the connection history: {}", saved.error());
  }
  changed(s);
}

// The fuller record of sessions and failures belongs to the usage history service; until it
// is built the runtime keeps only its runs.
void note_failure(SharedState&, const std::string&, const std::string&, mc::history::Ending, const std::string&) {}
void opened(SharedState&, const std::string&, const mc::rows::Link&) {}
void closed(SharedState&, const std::string&, mc::history::Ending, const std::string&) {}
void link_changed(SharedState&, const std::string&, const mc::rows::Link&) {}

}  // namespace marrowvane::runtime::connection_history
