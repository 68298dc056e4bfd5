// Clipboard sharing and file transfers as the runtime meets them: the calls the loop, the
// effects and housekeeping make. Until they are built here each call does the least it can:
// it notes nothing, offers nothing and lets go of what it is given (a chunk and its permit).
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/protocol/clipboard.h"
#include "core/rows.h"
#include "net/events.h"

namespace marrowvane::clip_history {
struct ClipHistory;
struct StoredCopy;
}  // namespace marrowvane::clip_history

namespace marrowvane::runtime {

struct SharedState;

namespace shared_clipboard {

// The log target of the shared clipboard and its history.
inline constexpr std::string_view kClip = "marrowvane::runtime::shared_clipboard";

// What this computer last put on its clipboard or offered: the hashes of its items, and where
// each of its files lies. A peer's offer of the same items is not fetched again.
struct Placed {
  std::set<std::string> hashes;
  std::map<std::string, std::string> files;
};
// Adds an item's hash, and the file that holds it, to a `Placed` being made.
void remember_entry(Placed& placed, const std::string& hash, const std::string& path);
// Remembers a file's hash for as long as its size and change time stay the same.
void record_shared_file(SharedState& s, const std::filesystem::path& path, uint64_t size,
                        std::optional<int64_t> modified_ns, std::string hash);

// The identity of the last copy offered to or taken from a computer: whether it changed.
bool note_peer_clipboard(SharedState& s, const std::string& peer, const std::string& text);
// A text sent inline to a peer (or not handed to its connection) goes into the history.
void note_copy_sent(SharedState& s, const std::string& peer, const std::string& text, bool sent);
// A peer's inline text: moving towards the clipboard while it is shared, else skipped.
void note_text_received(SharedState& s, const std::string& peer, const std::string& text);
// The outcome of putting a peer's inline text (by its hash) on the clipboard.
void note_text_placed(SharedState& s, const std::string& hash, const std::optional<std::string>& failure);
// Whether a pause of clipboard sharing runs now.
bool clipboard_paused(SharedState& s);
// Whether this computer's clipboard is shared now (not stopped, not paused).
bool clipboard_shared(SharedState& s);
// Before this computer writes a text that `from` gave it onto the clipboard: the watch sends it
// on to the other peers, never back to `from`, and not once a later one was put.
void note_placed_text(SharedState& s, const std::string& hash, const std::string& from);
// What one look of the clipboard watch saw: the text when it changed, the computer it came
// from when it was put here for one, and what a newer copy is told by.
struct WatchLook {
  std::optional<std::string> text;
  std::string from;
  uint64_t change = 0;
  uint64_t placed_upto = 0;
};
// Reads the clipboard's text and notes it as seen (blocks: the blocking pool).
WatchLook look_at_clipboard(SharedState& s);
// Sends a look's text to the peers that do not have it yet, while no newer copy was seen or put.
void send_watched_text(SharedState& s, const WatchLook& look, const std::vector<std::string>& peers);
// One look of the watch and its sends, on the blocking pool.
void clipboard_watch_job(SharedState& s, std::vector<std::string> peers);
// Puts a text from a peer on the clipboard (blocks: the blocking pool).
void set_clipboard_job(SharedState& s, std::string text, const std::string& from);
// A peer's inline text arrived: it is not sent back, and it goes with its formatted text.
void text_received(SharedState& s, const std::string& peer, const std::string& text);
// Offers the clipboard to a peer on the clipboard lane. A send the user asked for ends with a
// notice ("Clipboard sent to {}", or why nothing went); one the engine asked for shows nothing.
void spawn_send(SharedState& s, const std::string& peer, bool as_asked);
// The user's "Send clipboard" to one computer, or to every connected one: checked here (this
// computer's pause or setting, the computer's connection and its own setting), then offered,
// as if never offered before. A refusal is logged and shown as a notice.
void send_clipboard_to(SharedState& s, const std::string& peer);
void send_clipboard_to_all(SharedState& s);
// Pauses clipboard sharing for some minutes, or resumes it (none, or 0 minutes). A pause asked for while
// sharing is off, and a resume while not paused, do nothing.
void pause_clipboard(SharedState& s, std::optional<uint32_t> minutes);
// The current offers are dropped: a peer's request for one is refused as replaced.
void forget_offers(SharedState& s);
// Reads the clipboard into a copy fit for the peer and offers it: plain text inline, the rest
// as items. Blocks. Fails with the text to show.
tl::expected<void, std::string> offer_clipboard(SharedState& s, const std::string& peer);
// The same for each of the peers, in order, from one read of the clipboard.
std::vector<tl::expected<void, std::string>> offer_clipboard_to(SharedState& s, const std::vector<std::string>& peers);
// A peer's clipboard offer: the items this computer takes are asked for.
void receive_clipboard_offer(SharedState& s, const std::string& peer, uint64_t seq,
                             const std::vector<marrowvane_core::protocol::ClipItem>& items);
// A peer's item arrived whole: it goes on the clipboard if it is still the newest copy wanted.
void place_item(SharedState& s, const std::string& peer, uint64_t seq, uint16_t number,
                const marrowvane_core::protocol::ClipItem& item, std::vector<uint8_t> bytes);
// Whether the peer's copy is still the newest one wanted; when not, its history entry is
// skipped and nothing is to be written.
bool place_copy(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item);
// The why of a clipboard that is not shared now, for cancels.
std::string not_shared_reason(SharedState& s);
// The window asked for a history entry's copy: it goes back on the clipboard on the blocking
// pool, or a notice says it is no longer kept.
void copy_from_history(SharedState& s, uint64_t id);
void copy_from_history_job(SharedState& s, const clip_history::StoredCopy& copy);
// Runs a change of the clipboard history under its lock; when the change says it changed
// something, the rows are republished (usage history, status, view) before the lock goes.
void change_history(SharedState& s, const std::function<bool(clip_history::ClipHistory&)>& change);
// Empties the history; entry numbers go on counting.
void clear_history(SharedState& s);
void send_files(SharedState& s, const std::string& to, std::vector<std::string> paths);
// A transfer chunk: taken, or refused with the reason.
void on_chunk(SharedState& s, marrowvane_net::NetEvent::Blob blob, const std::optional<std::string>& refused);
// A computer is back: resumable sends to it expire on the usual clock again, and the files it
// was sending here are asked for again; gives how many were.
size_t on_peer_back(SharedState& s, const std::string& id, bool resumes_files);
// Sets the transfer status line; a notice shown before no longer takes it away.
void set_transfer_line(SharedState& s, std::string line);
void remove_transfer_line(SharedState& s);
// Shows a notice in the clipboard line for 6 seconds.
void show_notice(SharedState& s, std::string text);
// Takes the notice away once its time is up (housekeeping).
void end_notice_if_due(SharedState& s);
// Clears the status line if it still shows this text: a newer line or notice stays.
void clear_transfer_line(SharedState& s, const std::string& line);
// The peer ids of the sends that peers started towards this computer and that still arrive.
std::vector<std::string> sends_arriving(SharedState& s);
// A peer's ClipboardCancel or FileCancel.
void on_cancel(SharedState& s, const std::string& from, const marrowvane_core::protocol::Message& m);
// A computer went: its transfers are interrupted.
void on_peer_gone(SharedState& s, const std::string& id);
// A pause began or ended: the Status shows its end, the engine takes peers' texts only while the
// clipboard is shared, and the peers learn whether it is.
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
