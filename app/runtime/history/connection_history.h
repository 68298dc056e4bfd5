// The runtime's one live usage history: history.json loaded and a run begun at start, sessions
// opened, moved and closed by network events, failures, uses, files and clipboard copies noted,
// ended sessions cleared on request, and the run ended at shutdown.
//
// Any thread may call these. The history lock is taken before the status lock (publishing
// happens under both); counted_clips' lock is never held with the history lock. After each
// change a clone goes into the status for windows; after the changes that matter the same clone
// is saved, on the blocking pool and never on the caller's thread, once the history lock is
// released. A slower save of an older clone never overwrites a newer file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/ipc/records.h"
#include "core/history.h"

namespace marrowvane::runtime {

struct SharedState;

namespace connection_history {

inline constexpr std::string_view kTarget = "marrowvane::runtime::connection_history";

// A screen stream going on now.
struct ScreenStream {
  std::string peer;
  marrowvane_core::history::Kind kind = marrowvane_core::history::Kind::watch_out;
  std::optional<std::string> codec;
  std::array<uint32_t, 2> size{};
};

// At runtime start, before the runtime thread runs: loads history.json from the cache folder,
// begins this run (warning about a run that stopped without closing) and saves.
void start(SharedState& s);
void connected(SharedState& s, const marrowvane_core::history::PeerSeen& peer, std::optional<uint32_t> rtt_ms);
void path_changed(SharedState& s, const std::string& id, std::optional<uint32_t> rtt_ms);
void disconnected(SharedState& s, const std::string& id, marrowvane_core::history::Ending ended_as,
                  const std::string& reason);
// A connection turned away ("Refused") or a peer this version cannot talk to ("Mismatch").
void note_failure(SharedState& s, const std::string& id, const std::string& name,
                  marrowvane_core::history::Ending ended_as, const std::string& reason);
// The usage pass: the (peer, kind) pairs in use now, the screen streams, and one entry per
// connection to a forwarded port here since the last pass.
void note_usage(SharedState& s, const std::set<std::pair<std::string, marrowvane_core::history::Kind>>& active,
                const std::vector<ScreenStream>& screens, const std::vector<std::string>& forwarded);
// One file: direction 0 sent, 1 received, anything else did not arrive.
void note_files(SharedState& s, const std::string& id, uint8_t direction, uint64_t bytes);
// The clipboard history's current entries; each finished copy is counted once.
void note_clipboard(SharedState& s, const std::vector<ipc::ClipEntry>& entries);
// Drops every ended session; runs and open sessions stay.
void clear(SharedState& s);
// At shutdown, once: ends the run ("update" or "quit") and waits for the file to be written.
void finish(SharedState& s, bool for_update);
// Waits until every save queued so far has run.
void wait_for_saves();

}  // namespace connection_history
}  // namespace marrowvane::runtime
