// Clipboard sharing and file transfers as the runtime meets them: the calls the loop, the
// effects and housekeeping make. Until they are built here each call does the least it can:
// it notes nothing, offers nothing and lets go of what it is given (a chunk and its permit).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/rows.h"
#include "net/events.h"

namespace marrowvane::runtime {

struct SharedState;

namespace shared_clipboard {

// The identity of the last copy offered to or taken from a computer.
void note_peer_clipboard(SharedState& s, const std::string& peer, const std::string& text);
void note_copy_sent(SharedState& s, const std::string& peer, const std::string& text, bool sent);
// Whether a pause of clipboard sharing runs now.
bool clipboard_paused(SharedState& s);
// Whether this computer's clipboard is shared now (not stopped, not paused).
bool clipboard_shared(SharedState& s);
// Looks at the clipboard on the blocking pool and offers what changed to the peers.
void clipboard_watch_job(SharedState& s, std::vector<std::string> peers);
void set_clipboard_job(SharedState& s, std::string text);
void spawn_send(SharedState& s, const std::string& peer, bool notice);
void copy_from_history(SharedState& s, uint64_t id);
void send_files(SharedState& s, const std::string& to, std::vector<std::string> paths);
// A transfer chunk: taken, or refused with the reason.
void on_chunk(SharedState& s, marrowvane_net::NetEvent::Blob blob, const std::optional<std::string>& refused);
// A computer is back: resumable sends to it expire on the usual clock again, and the files it
// was sending here are asked for again; gives how many were.
size_t on_peer_back(SharedState& s, const std::string& id, bool resumes_files);
// Sets the transfer status line.
void set_transfer_line(SharedState& s, std::string line);
// Clears the status line if it still shows this text: a newer line or notice stays.
void clear_transfer_line(SharedState& s, const std::string& line);
// The peer ids of the sends that peers started towards this computer and that still arrive.
std::vector<std::string> sends_arriving(SharedState& s);
// A peer's ClipboardCancel or FileCancel.
void on_cancel(SharedState& s, const std::string& from, const marrowvane_core::protocol::Message& m);
// A computer went: its transfers are interrupted.
void on_peer_gone(SharedState& s, const std::string& id);
// The end of a clipboard pause: the engine and the peers learn the clipboard is shared again.
void apply_pause(SharedState& s);
// Transfers under way: sends arriving from connected computers and sends from here a peer asked for.
uint64_t sends_in_flight(SharedState& s, const std::map<std::string, marrowvane_core::rows::Link>& connected);
// Gives up stalled receives, and drops the sends whose time is up, clearing their lines.
void expire(SharedState& s);

// The folder where copied files are kept while they are offered: the cache folder when there
// is one, else a private folder of this user under $XDG_RUNTIME_DIR (made 0700, its owner
// checked, never through a symbolic link). Never the shared temporary folder.
std::optional<std::filesystem::path> cache_folder(const std::optional<std::filesystem::path>& cache_dir);

}  // namespace shared_clipboard
}  // namespace marrowvane::runtime
