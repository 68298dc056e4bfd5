// File transfers as the runtime meets them. The sending side: the file offers this computer made
// to peers, kept in the table `sends` (which have run out of time, how many are sending now), the
// serving of their items chunk by chunk over the peer's bulk channel, and the gathering of chosen
// files into an offer (transfers_serving.cpp, transfers_sending.cpp). The receiving side: the
// core's `Incoming` reaches the runtime through `RuntimeHost`, and settled sends are saved into
// the received-files folder (transfers_host.cpp, transfers_saving.cpp).
//
// Threads: the message handlers run on the runtime thread; a send job, the gathering of files and
// the saving of a settled send run on the blocking pool; the host is called from the runtime
// thread and the file writer's. The `sends` lock is always taken alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/protocol/clipboard.h"
#include "core/protocol/message.h"
#include "core/rows.h"
#include "core/transfer/chunks.h"

namespace marrowvane_core::transfer::incoming {
struct FileSet;
}

namespace marrowvane::runtime {
struct SharedState;
}

namespace marrowvane::runtime::transfers {

namespace fs = std::filesystem;

inline constexpr std::string_view kTransfersLog = "marrowvane::runtime::transfers";
inline constexpr std::string_view kRuntime = "marrowvane::runtime";

// One file offer made to one peer, keyed in `sends` by the offer's sequence number.
struct FileSend {
  std::string peer;
  // The offered items with where each is read from; its seq is the record's key.
  marrowvane_core::transfer::OutgoingClipboard offer;
  // The status line shown while the send runs, if it shows one.
  std::optional<std::string> line;
  // When the peer went away with this send unfinished (peers that resume only).
  std::optional<marrowvane_core::clock::Instant> gone_at;
  // Since when the send has waited for the peer to ask for something.
  std::optional<marrowvane_core::clock::Instant> idle_since;
  // Item numbers not yet sent, failed or cancelled.
  std::set<uint16_t> unfinished;
  std::set<uint16_t> cancelled;
  bool resumes = false;
  // The peer has asked for at least one item.
  bool requested = false;
};
using Sends = std::map<uint64_t, FileSend>;

// A peer that went away may come back for its send within a day; an offer nobody asks for
// goes after two minutes.
inline constexpr auto kAwayLimit = std::chrono::seconds(86'400);
inline constexpr auto kIdleLimit = std::chrono::seconds(120);

// The sends whose time is up at `now`, ascending. A limit is passed only when strictly more
// time has gone by; a time later than `now` counts as no time.
std::vector<uint64_t> expired_sends(const Sends& sends, marrowvane_core::clock::Instant now);
// Removes those sends (numbers no longer there are skipped); gives the status lines of the
// removed ones that had one, for the caller to clear.
std::vector<std::pair<uint64_t, std::string>> remove_sends(Sends& sends, const std::vector<uint64_t>& seqs);
// Sends going on now: asked for, with items left, and the peer not away.
uint64_t running_sends(const Sends& sends);
// The sends arriving (one entry each) from computers still connected: one whose sender has
// just gone stops counting before the transfer itself is cleaned up.
uint64_t arriving_from_connected(const std::vector<std::string>& arriving,
                                 const std::map<std::string, marrowvane_core::rows::Link>& connected);

// Takes a peer's sends off the clock when it went away: those that cannot resume go, the others
// wait (at most 64 of them, across peers, the earliest gone dropped first); gives the status
// lines of the sends that went or wait, for the caller to clear.
std::vector<std::string> hold(Sends& sends, const std::string& peer, marrowvane_core::clock::Instant now);
inline constexpr size_t kAwayKept = 64;

// ---- The runtime's side, on the record ----

// The receiving side, the staging folder and the caches of one run; see transfers_exchange.h.
struct Exchange;
std::shared_ptr<Exchange> make_exchange();
// Makes the receiving side with its partial files under the staging folder and installs the
// runtime's host. Called once while the record is built, before other threads see it; without
// a staging folder nothing can be received.
void start(SharedState& s, std::optional<fs::path> staging_dir);

enum class SendKind : uint8_t { Clipboard = 0, Files = 1 };

// A peer's messages about transfers (offers, requests, resumes, dones): whether it was one.
bool on_transfer_message(SharedState& s, const std::string& from, const marrowvane_core::protocol::Message& m);
void serve_item_request(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item, SendKind kind);
void on_file_resume(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item, uint32_t from,
                    const std::string& hash);
// The receiver gave up one item of a send from here: a running send stops at its next chunk.
void cancel_item(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item);
// One item of a file send ended, however it ended.
void send_ended(SharedState& s, const std::string& peer, SendKind kind, uint64_t seq, uint16_t item);
// The history entry of a clipboard item offered from here: a peer asked for it, it went whole,
// or it failed with the note (files keep no history).
void note_item_asked(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item);
void note_item_sent(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item);
void note_send_state(SharedState& s, const std::string& peer, SendKind kind, uint64_t seq, uint16_t item,
                     const std::string& note);
// A peer gave up an item offered from here.
void note_cancelled(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item, const std::string& note);
// An item of a copy coming here failed.
void note_receive_failed(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item, const std::string& note);
// The peer's connection ended; the peer connected again.
void hold_sends(SharedState& s, const std::string& peer);
void restart_sends(SharedState& s, const std::string& peer);
void expire_sends(SharedState& s);

// One regular file ready to be offered; `folder` is its folder's path from the parent of the
// chosen folder ("Photos/2024"), empty for a file chosen by itself.
struct PreparedFile {
  fs::path path;
  std::string folder;
  std::string hash;
  uint64_t len = 0;
  // Its permission bits, handed on so the receiver's copy is no more open.
  uint32_t mode = 0644;
};
struct CollectedFiles {
  // At most 200, chosen paths in order, folders walked in name order.
  std::vector<PreparedFile> files;
  // Per chosen folder's name: the entries left out inside it.
  std::map<std::string, uint64_t> left_out;
  // A folder walk stopped at the 200 files.
  bool limit_hit = false;
};
inline constexpr size_t kMaxFiles = 200;
// Gathers and hashes the files of the chosen paths (hashes of unchanged files are remembered),
// each at most `limit` bytes. Blocks on the file system.
CollectedFiles collect_files(SharedState& s, const std::vector<std::string>& paths, uint64_t limit);

// Sends the chosen files and folders to a peer: on the blocking pool.
void send_files_job(SharedState& s, const std::string& peer, const std::vector<std::string>& paths);

// A peer offers files.
void on_file_offer(SharedState& s, const std::string& peer, uint64_t seq,
                   const std::vector<marrowvane_core::protocol::ClipItem>& items);
// The peer's session ended (notify) or a new one replaces it (no notice): files still to come
// wait for it when it resumes.
void on_peer_gone(SharedState& s, const std::string& peer, bool resumes, bool notify);
// The peer is back: what waited carries on; gives how many files it was asked for.
size_t on_peer_back(SharedState& s, const std::string& peer, bool resumes);
// Tidies the staging folder, keeping those paths and the folders of receives and saves under way.
void tidy_staging(SharedState& s, std::vector<fs::path> keep);
// Puts the files of a settled send into the received-files folder and says how it went.
// The files of a copy are put on the clipboard instead, if it is still the newest copy wanted.
void save_received_files(SharedState& s, const std::string& peer, uint64_t seq,
                         marrowvane_core::transfer::incoming::FileSet set, std::optional<fs::path> saving_entry);

}  // namespace marrowvane::runtime::transfers
