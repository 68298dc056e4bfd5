// The transfers family (transfers.h): files a peer sends here. The offer is announced and taken,
// a departing peer's files wait for its return, and a settled send is saved into the
// received-files folder under names that never replace anything; what cannot be saved stays in
// its staging folder, marked to be kept for a day, and the status says where.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/runtime/clipboard/clip_history.h"
#include "app/runtime/clipboard/clipboard.h"
#include "app/clipboard_texts.h"
#include "app/ipc/records.h"
#include "app/runtime/history/connection_history.h"
#include "app/runtime/notices.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/transfers/transfers.h"
#include "app/runtime/transfers/transfers_exchange.h"
#include "core/config/config.h"
#include "core/files.h"
#include "core/utf8.h"

namespace marrowvane::runtime::transfers {

namespace {

namespace incoming = mc::transfer::incoming;

// The last cause is the deepest one, a short reason for the status line; an error with no causes
// gives its own message.
std::string innermost(const mc::Error& e) { return e.causes().empty() ? e.message() : e.causes().back(); }

// Where received files go: the user's received-files folder, else one in this program's cache.
std::optional<fs::path> destination(SharedState& s) {
  // The user's folder wins; otherwise "received" under the cache folder; nullopt when neither
  // exists, which save_sent_files handles by keeping the files in staging.
  if (s.received_dir) return s.received_dir;
  if (auto cache = mc::config::Config::cache_dir()) return *cache / "received";
  return std::nullopt;
}

// A name the sender gave for the item wins. Otherwise the path's last part is used, with bytes
// that are not UTF-8 replaced; an empty, "." or ".." part gives "file". For example, "/x/.."
// yields "file".
std::string file_name(const incoming::FileSet& set, uint16_t item, const fs::path& path) {
  if (auto it = set.folder_names.find(item); it != set.folder_names.end()) return it->second;
  const fs::path last = path.filename();
  if (!last.empty() && last != "." && last != "..") return mc::utf8::lossy(last.native());
  return "file";
}

// With nothing missing, only the transfer line goes. Otherwise, for example, 2 missing with
// failure "disk full" shows "<files_count(2)> from <name> did not arrive: disk full".
void did_not_arrive(SharedState& s, const incoming::FileSet& set, const std::string& name) {
  if (set.missing == 0) return shared_clipboard::remove_transfer_line(s);
  shared_clipboard::show_notice(s, fmt::format("{} from {} did not arrive{}", clipboard::files_count(set.missing), name,
                                               set.failure ? ": " + *set.failure : std::string()));
}

// Files arrived but stay in staging: the folder is marked to be kept for a day and the status
// says where they are.
void keep_unsaved(SharedState& s, const incoming::FileSet& set, std::string message) {
  // The marker is a sibling file named after the staging folder plus ".unsaved", written empty and
  // only once; failing to write it is logged and nothing more. The status points at that folder,
  // or at the staging root (or an empty path) when the set has none. changed() publishes the new
  // status.
  mc::log::warn(kTransfersLog, "{}", message);
  fs::path dir = s.exchange->staging ? s.exchange->staging->dir : fs::path();
  if (set.folder) {
    const fs::path marker(set.folder->native() + ".unsaved");
    if (auto written = mc::files::write_private_new(marker, ""); !written)
      mc::log::warn(kTransfersLog, "could not mark {} to be kept: {}", set.folder->string(), written.error().message());
    dir = *set.folder;
  }
  s.feed.status.lock()->unsaved = ipc::Unsaved{.dir = std::move(dir), .line = std::move(message), .since_ms = s.wall_ms()};
  changed(s);
}

void save_sent_files(SharedState& s, const std::string& peer, incoming::FileSet& set) {
  const std::string name = peer_name(s, peer);
  // The usage history counts what arrived, whether or not it can be saved below.
  for (const auto& [item, arrived] : set.saved) {
    std::error_code ec;
    const auto size = fs::file_size(arrived.first, ec);
    connection_history::note_files(s, peer, 1, ec ? 0 : size);
  }
  for (uint64_t i = 0; i < set.missing; ++i) connection_history::note_files(s, peer, 2, 0);
  // Nothing arrived: at most a notice about the missing files, and nothing to save or keep.
  if (set.saved.empty()) return did_not_arrive(s, set, name);
  auto dest = destination(s);
  if (!dest) {
    // Never a silent loss: the files wait in staging like files that could not be saved.
    mc::log::warn(kTransfersLog, "nowhere to put the files from {}: no downloads folder", name);
    shared_clipboard::remove_transfer_line(s);
    // n picks the wording: 1 gives "It is ... it", and any other count gives "They are ... they".
    const uint64_t n = set.saved.size();
    keep_unsaved(s, set,
                 fmt::format("{} from {} could not be saved: there is no downloads folder. {} kept for a day where {} "
                             "arrived.",
                             clipboard::files_count(n), name, n == 1 ? "It is" : "They are", n == 1 ? "it" : "they"));
    return;
  }
  // made maps a sender's top folder name to the folder made for it under dest, so each top folder
  // is made once per set and later files go into the same one. first_failure keeps only the first
  // reason.
  uint64_t saved = 0, failed = 0;
  std::optional<std::string> first_failure;
  std::map<std::string, fs::path> made;
  for (const auto& [item, arrived] : set.saved) {
    const auto& [path, hash] = arrived;
    const std::string file = file_name(set, item, path);
    // The sender's folders are rebuilt inside the received-files folder, never through a link.
    std::vector<std::string> below;
    // parts lists the sender's folders from the top down. save_folder may choose another name so
    // that nothing is replaced, so the path below starts with the made folder's own name, followed
    // by the sender's lower folders.
    if (auto parts = set.folders.find(item); parts != set.folders.end() && !parts->second.empty()) {
      const std::string& top = parts->second.front();
      auto it = made.find(top);
      if (it == made.end()) {
        auto new_folder = staging::save_folder(*dest, top);
        // The file counts as failed. made is not filled, so a later file with the same top folder
        // tries to make it again.
        if (!new_folder) {
          mc::log::warn(kTransfersLog, "could not make a folder for {} from {}: {:#}", top, name, new_folder.error());
          if (!first_failure) first_failure = innermost(new_folder.error());
          ++failed;
          continue;
        }
        it = made.emplace(top, *new_folder).first;
      }
      below.push_back(it->second.filename().string());
      below.insert(below.end(), parts->second.begin() + 1, parts->second.end());
    }
    auto kept = staging::save_file(*dest, below, file, path, false);
    if (!kept) {
      mc::log::warn(kTransfersLog, "could not save {} from {}: {:#}", file, name, kept.error());
      if (!first_failure) first_failure = innermost(kept.error());
      ++failed;
      continue;
    }
    mc::log::info(kTransfersLog, "received {} from {}", kept->string(), name);
    ++saved;
  }
  // Some files failing does not stop the notice for those that were saved; both status and notice
  // can appear.
  if (failed > 0)
    keep_unsaved(s, set,
                 fmt::format("{} from {} arrived but could not be saved to {}: {}. {} kept for a day where {} arrived.",
                             clipboard::files_count(failed), name, dest->string(), first_failure.value_or(""),
                             failed == 1 ? "It is" : "They are", failed == 1 ? "it" : "they"));
  // All failed: keep_unsaved has already set the status, and did_not_arrive adds a notice only if
  // files are also missing.
  if (saved == 0) return did_not_arrive(s, set, name);
  const std::string missing =
      set.missing == 0 ? std::string()
                       : fmt::format("; {} did not arrive{}", clipboard::files_count(set.missing),
                                     set.failure ? ": " + *set.failure : std::string());
  shared_clipboard::show_notice(s, fmt::format("{} from {} saved to {}{}", clipboard::files_count(saved), name, dest->string(), missing));
  // The toast shows only the folder's last name: "/home/u/Downloads" shows "Downloads". An empty,
  // "." or ".." last part falls back to the full path.
  const fs::path last = dest->lexically_normal().filename();
  const std::string shown = last.empty() || last == "." || last == ".." ? dest->string() : mc::utf8::lossy(last.native());
  toast(s, "marrowvane-files", fmt::format("{} from {} saved to {}{}", clipboard::files_count(saved), name, shown, missing));
  if (set.folder) {
    std::error_code ec;
    // fs::remove deletes only a file or an empty folder, so a staging folder still holding unsaved
    // files stays; the error code is ignored.
    fs::remove(*set.folder, ec);
  }
  // An empty keep list is enough: tidy_staging itself adds the gathering, saving and placed
  // folders.
  tidy_staging(s, {});
}

// The files of a peer's copy, rebuilt with their folders in the copy's staging folder, go on
// the clipboard as its files and top folders. Files this computer already held are copied in
// and stay where they were; files that arrived are moved.
void place_received_files(SharedState& s, const std::string& peer, uint64_t seq, const incoming::FileSet& set) {
  const std::string name = peer_name(s, peer);
  // Records the placed files and the missing count in the clip history entry for this peer and
  // seq.
  auto note = [&](std::vector<std::pair<std::string, std::string>> files, std::optional<std::string> failure) {
    shared_clipboard::change_history(s, [&](clip_history::ClipHistory& h) {
      return clip_history::note_files_placed(h, peer, seq, std::move(files), set.missing, std::move(failure));
    });
  };
  if (set.saved.empty()) {
    note({}, std::nullopt);
    return shared_clipboard::remove_transfer_line(s);
  }
  // The first item of set.saved identifies the history entry for this copy.
  const uint16_t first = set.saved.begin()->first;
  // Clipboard not shared, or no pasteboard here: an open history entry is marked skipped with the
  // reason, and nothing is placed.
  if (!shared_clipboard::clipboard_shared(s) || !s.pasteboard) {
    const std::string why = s.pasteboard ? shared_clipboard::not_shared_reason(s) : std::string("there is no clipboard here");
    shared_clipboard::change_history(s, [&](clip_history::ClipHistory& h) {
      auto* e = clip_history::find(h, clip_history::ClipDirection::in, peer, seq, first);
      if (!e || !clip_history::open_entry(*e)) return false;
      e->row.state = ipc::TransferState::skipped(why);
      return true;
    });
    shared_clipboard::remove_transfer_line(s);
    return tidy_staging(s, {});
  }
  if (!shared_clipboard::place_copy(s, peer, seq, first)) {
    shared_clipboard::remove_transfer_line(s);
    return tidy_staging(s, {});
  }
  std::vector<std::pair<std::string, std::string>> placed;
  std::vector<fs::path> entries;
  std::map<std::string, fs::path> made;
  for (const auto& [item, arrived] : set.saved) {
    const auto& [path, hash] = arrived;
    auto parts = set.folders.find(item);
    // Files with no sender folders, or a set with no staging folder, go on the clipboard from
    // where they are.
    if (!set.folder || parts == set.folders.end() || parts->second.empty()) {
      entries.push_back(path);
      placed.emplace_back(path.string(), hash);
      continue;
    }
    const std::string& top = parts->second.front();
    auto it = made.find(top);
    if (it == made.end()) {
      auto new_folder = staging::save_folder(*set.folder, top);
      if (!new_folder) {
        mc::log::warn(kRuntime, "could not put the folder {} back together: {:#}", top, new_folder.error());
        // The file is left out of placed; a later file under the same top folder tries to make it
        // again.
        continue;
      }
      it = made.emplace(top, *new_folder).first;
      // Only a top folder goes into entries, once, so the clipboard holds the folder rather than
      // each file inside it.
      entries.push_back(*new_folder);
    }
    std::vector<std::string> below{it->second.filename().string()};
    below.insert(below.end(), parts->second.begin() + 1, parts->second.end());
    const std::string file = file_name(set, item, path);
    // The last argument is true only for a path outside the staging folder, which is a file this
    // computer already held and, as the note above says, is copied rather than moved.
    if (auto kept = staging::save_file(*set.folder, below, file, path, !staging::within(path, *set.folder)); !kept)
      mc::log::warn(kRuntime, "could not put {} back in its folder: {:#}", file, kept.error());
    else
      placed.emplace_back(kept->string(), hash);
  }
  auto written = clipboard::set_files(*s.pasteboard, entries);
  std::optional<std::string> failure;
  if (!written) failure = fmt::format("{:#}", written.error());
  // The history is written whether or not the clipboard took the files, carrying the failure text
  // when it did not.
  note(placed, failure);
  std::vector<fs::path> keep;
  if (written) {
    mc::log::info(kTransfersLog, "clipboard: {} from {}", clipboard::files_count(placed.size()), name);
    shared_clipboard::Placed now;
    // Each placed file's hash is remembered, and its size and change time are recorded in
    // nanoseconds (10 s and 5 ns give 10'000'000'005). The whole placed set is then replaced.
    for (const auto& [path, hash] : placed) {
      shared_clipboard::remember_entry(now, hash, path);
      struct stat meta {};
      if (::stat(path.c_str(), &meta) == 0)
        shared_clipboard::record_shared_file(s, path, static_cast<uint64_t>(meta.st_size),
                                             int64_t{meta.st_mtim.tv_sec} * 1'000'000'000 + meta.st_mtim.tv_nsec, hash);
    }
    *s.exchange->placed.lock() = std::move(now);
    shared_clipboard::show_notice(s, fmt::format("{} from {} ready to paste", clipboard::files_count(placed.size()), name));
  } else {
    mc::log::warn(kTransfersLog, "could not put the files on the clipboard: {:#}", written.error());
    shared_clipboard::remove_transfer_line(s);
  }
  // Parents of placed files and the staging folder are kept even when writing failed, so tidying
  // does not remove files just named in the history.
  for (const auto& [path, _] : placed) keep.push_back(fs::path(path).parent_path());
  if (set.folder) keep.push_back(*set.folder);
  tidy_staging(s, std::move(keep));
}

}  // namespace

void save_received_files(SharedState& s, const std::string& peer, uint64_t seq, incoming::FileSet set,
                         std::optional<fs::path> saving_entry) {
  // A sent set (set.files) is saved to the received-files folder; a peer's copy is placed on the
  // clipboard.
  if (set.files) save_sent_files(s, peer, set);
  else place_received_files(s, peer, seq, set);
  if (saving_entry) {
    auto saving = s.exchange->saving.lock();
    // Removed by swapping with the last entry and popping, so the list's order is not kept. Only
    // the first equal entry goes, so a duplicate push leaves one copy behind.
    if (auto it = std::find(saving->begin(), saving->end(), *saving_entry); it != saving->end()) {
      *it = std::move(saving->back());
      saving->pop_back();
    }
  }
}

void on_file_offer(SharedState& s, const std::string& peer, uint64_t seq, const std::vector<mc::protocol::ClipItem>& items) {
  uint64_t count = 0;
  // Only File items count; the shown count is capped at 200, so an offer of 350 files reads as
  // 200.
  for (const auto& item : items) count += std::holds_alternative<mc::protocol::ClipItem::File>(item.kind) ? 1 : 0;
  const std::string line =
      fmt::format("Receiving {} from {}", clipboard::files_count(std::min<uint64_t>(count, 200)),
                  peer_name(s, peer));
  // The line is shown before the offer is handed over. If receiving is off or nothing is accepted,
  // that exact line is cleared again.
  shared_clipboard::set_transfer_line(s, line);
  auto* incoming = s.exchange->incoming.get();
  const uint64_t accepted = incoming ? incoming->file_offer(peer, seq, items) : 0;
  if (accepted == 0) shared_clipboard::clear_transfer_line(s, line);
}

void on_peer_gone(SharedState& s, const std::string& peer, bool resumes, bool notify) {
  using Kind = ipc::TransferState::Kind;
  bool sending = false;
  {
    // The history lock is scoped to this block, so it is released before change_history runs
    // below.
    auto history = s.exchange->history.lock();
    sending = std::any_of(history->entries.begin(), history->entries.end(), [&](const clip_history::HistoryEntry& e) {
      return e.row.direction == clip_history::ClipDirection::out && e.row.peer == peer && e.row.state.kind == Kind::moving;
    });
  }
  // A copy cut off on its way is offered afresh when the peer is back.
  if (sending) s.exchange->last_offer.lock()->erase(peer);
  const std::string name = peer_name(s, peer);
  const std::string dropped = fmt::format("the connection to {} dropped before it was all through", name);
  // Every entry for this peer that is still moving is marked failed, in either direction.
  shared_clipboard::change_history(s, [&](clip_history::ClipHistory& h) {
    bool changed = false;
    for (auto& e : h.entries)
      if (e.row.peer == peer && e.row.state.kind == Kind::moving) {
        e.row.state = ipc::TransferState::failed(dropped);
        changed = true;
      }
    return changed;
  });
  std::optional<std::string> line = s.feed.status.lock()->clipboard;
  // The line is removed only if it is this peer's: "Receiving ... from <name>" from on_file_offer,
  // or "Receiving from <name>: " from progress.
  if (line && ((line->starts_with("Receiving ") && line->ends_with(" from " + name)) ||
               line->starts_with(fmt::format("Receiving from {}: ", name))))
    shared_clipboard::remove_transfer_line(s);
  auto* incoming = s.exchange->incoming.get();
  const uint64_t count = incoming ? incoming->interrupted(peer, resumes) : 0;
  // The notice appears only when asked for and when some receives were interrupted.
  if (notify && count > 0)
    shared_clipboard::show_notice(
        s, fmt::format("{} went away with {} still to come; they carry on when it is back", name, clipboard::files_count(count)));
}

size_t on_peer_back(SharedState& s, const std::string& peer, bool resumes) {
  auto* incoming = s.exchange->incoming.get();
  // Returns 0 when receiving is off.
  return incoming ? incoming->resume(peer, resumes) : 0;
}

// Does nothing without a staging area. The caller's keep list is extended with folders still being
// gathered, sets being saved, and the parents of files now on the clipboard.
void tidy_staging(SharedState& s, std::vector<fs::path> keep) {
  if (!s.exchange->staging) return;
  if (auto* incoming = s.exchange->incoming.get())
    for (auto& folder : incoming->gathering()) keep.push_back(std::move(folder));
  {
    auto saving = s.exchange->saving.lock();
    keep.insert(keep.end(), saving->begin(), saving->end());
  }
  // Files on the clipboard now stay where the clipboard says they are.
  {
    auto placed = s.exchange->placed.lock();
    for (const auto& [_, path] : placed->files) keep.push_back(fs::path(path).parent_path());
  }
  staging::tidy(*s.exchange->staging, keep);
}

}  // namespace marrowvane::runtime::transfers
