/*
 * Runtime hooks for the shared clipboard. Many entry points are empty bodies or return nothing;
 * the working ones check whether sharing is on, finish a clipboard look at once as empty, clear a
 * transfer line from the window status, drop expired file offers, and pick a cache folder. The
 * locks on sends, status and settings are taken one at a time and let go before the engine is
 * stepped or a change is announced.
 */
#include "app/runtime/shared_clipboard.h"

#include <cstdlib>
#include <system_error>

#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "core/files.h"
#include "core/log.h"

namespace marrowvane::runtime::shared_clipboard {

namespace fs = std::filesystem;

void note_peer_clipboard(SharedState&, const std::string&, const std::string&) {}
void note_copy_sent(SharedState&, const std::string&, const std::string&, bool) {}

bool clipboard_paused(SharedState& s) {
  // The pause counts only while its time lies ahead; a past time stays stored but reads as not
  // paused.
  auto until = *s.clipboard_paused_until.lock();
  return until && *until > s.wall_ms();
}

bool clipboard_shared(SharedState& s) {
  // A network-wide stop wins first, then a pause, then the settings' share_clipboard.
  if (s.net && s.net->peers().sharing_stopped()) return false;
  if (clipboard_paused(s)) return false;
  return s.config.lock()->share_clipboard;
}

void clipboard_watch_job(SharedState& s, std::vector<std::string>) {
  // Nothing looks at the clipboard yet: the look is recorded as empty at once.
  auto watch = s.clipboard_watch.lock();
  watch->seen.reset();
  // The write count seen now is noted, and in_flight is cleared so the look counts as finished.
  watch->writes_noted = s.clipboard_writes.load();
  watch->looked = true;
  watch->in_flight = false;
}

void set_clipboard_job(SharedState&, std::string) {}
void spawn_send(SharedState&, const std::string&, bool) {}
void copy_from_history(SharedState&, uint64_t) {}
void send_files(SharedState&, const std::string&, std::vector<std::string>) {}
void on_chunk(SharedState&, marrowvane_net::NetEvent::Blob, const std::optional<std::string>&) {
  // The chunk and its read permit go here.
}
void on_peer_gone(SharedState&, const std::string&) {}
void on_cancel(SharedState&, const std::string&, const marrowvane_core::protocol::Message&) {}
size_t on_peer_back(SharedState&, const std::string&, bool) { return 0; }
void set_transfer_line(SharedState&, std::string) {}
void clear_transfer_line(SharedState& s, const std::string& line) {
  {
    auto status = s.feed.status.lock();
    // Only when the status still shows this very line, so a newer line is not wiped; the change is
    // announced after the lock is let go.
    if (status->clipboard != line) return;
    status->clipboard.reset();
  }
  changed(s);
}

// The receiving side of transfers is not built here yet: nothing arrives.
std::vector<std::string> sends_arriving(SharedState&) { return {}; }

uint64_t sends_in_flight(SharedState& s, const std::map<std::string, marrowvane_core::rows::Link>& connected) {
  // The transfers lock is let go before the arriving sends are asked for.
  const uint64_t running = transfers::running_sends(*s.sends.lock());
  // With nothing arriving, the total is just the running sends.
  return running + transfers::arriving_from_connected(sends_arriving(s), connected);
}

void expire(SharedState& s) {
  std::vector<std::pair<uint64_t, std::string>> lines;
  {
    auto sends = s.sends.lock();
    // Expired sends are removed under the sends lock; their lines are cleared only after it is let
    // go, since clearing takes the status lock and announces a change.
    lines = transfers::remove_sends(*sends, transfers::expired_sends(*sends, s.now()));
  }
  for (const auto& [seq, line] : lines) {
    mc::log::debug(kTarget, "the file offer {} ran out of time", seq);
    clear_transfer_line(s, line);
  }
}
void apply_pause(SharedState& s) {
  // Off when the network stopped sharing, a pause runs, or the settings turn sharing off.
  const bool off = !clipboard_shared(s);
  s.local_info->write()->clipboard_off = off;
  engine_step(s, [off](Engine& engine, Effects& out) { out = engine.set_local_clipboard_off(off); });
}

std::optional<fs::path> cache_folder(const std::optional<fs::path>& cache_dir) {
  if (cache_dir) {
    std::error_code ec;
    fs::create_directories(*cache_dir / "clipboard", ec);
    // The cache's own clipboard subfolder is used when it exists or can be made; otherwise the
    // runtime folder is tried.
    if (!ec) return *cache_dir / "clipboard";
  }
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // Only a set, non-empty, absolute XDG_RUNTIME_DIR is used; both folder levels must be made
  // private, or no folder is returned.
  if (!runtime_dir || !*runtime_dir || runtime_dir[0] != '/') return std::nullopt;
  const fs::path folder = fs::path(runtime_dir) / "marrowvane" / "clipboard";
  if (!mc::files::ensure_private_folder(folder.parent_path()) || !mc::files::ensure_private_folder(folder))
    return std::nullopt;
  return folder;
}

}  // namespace marrowvane::runtime::shared_clipboard
