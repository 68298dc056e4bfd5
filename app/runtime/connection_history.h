// The usage history as the runtime meets it: runs begun and ended, sessions opened and closed,
// failures noted, and history.json written in the cache folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/history.h"
#include "core/rows.h"

namespace marrowvane::runtime {

struct SharedState;

namespace connection_history {

inline constexpr std::string_view kTarget = "marrowvane::runtime::connection_history";

// Ends the log's open run (and its open sessions); whether it changed the log.
bool end_run(marrowvane_core::history::Log& log, uint64_t now_ms, marrowvane_core::history::RunEnd how);
// Publishes the log in the status and writes it; failures are logged.
void publish_and_save(SharedState& s, marrowvane_core::history::Log copy);
void note_failure(SharedState& s, const std::string& id, const std::string& name,
                  marrowvane_core::history::Ending ended_as, const std::string& text);
void opened(SharedState& s, const std::string& id, const marrowvane_core::rows::Link& link);
void closed(SharedState& s, const std::string& id, marrowvane_core::history::Ending ended_as,
            const std::string& reason);
void link_changed(SharedState& s, const std::string& id, const marrowvane_core::rows::Link& link);

}  // namespace connection_history
}  // namespace marrowvane::runtime
