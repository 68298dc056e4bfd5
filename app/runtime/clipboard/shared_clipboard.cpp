#include "app/runtime/clipboard/shared_clipboard.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app/runtime/clipboard/clipboard.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/transfers/transfers_exchange.h"
#include "core/async/pool.h"
#include "core/transfer/hash.h"
#include "core/files.h"
#include "core/log.h"

namespace marrowvane::runtime::shared_clipboard {

namespace fs = std::filesystem;

constexpr auto kNoticeFor = std::chrono::seconds(6);
// Known file hashes are forgotten all at once past this many, rather than one by one.
constexpr size_t kMostSharedFiles = 4'096;

void remember_entry(Placed& placed, const std::string& hash, const std::string& path) {
  placed.hashes.insert(hash);
  placed.files.insert_or_assign(hash, path);
}

void record_shared_file(SharedState& s, const fs::path& path, uint64_t size, std::optional<int64_t> modified_ns,
                        std::string hash) {
  auto known = s.exchange->shared_files.lock();
  if (known->size() >= kMostSharedFiles) known->clear();
  known->insert_or_assign(path, transfers::SharedFile{size, modified_ns, std::move(hash)});
}

bool note_peer_clipboard(SharedState& s, const std::string& peer, const std::string& text) {
  std::string hash = mc::transfer::hash_bytes(text);
  auto last = s.exchange->last_text.lock();
  auto& known = (*last)[peer];
  if (known == hash) return false;
  known = std::move(hash);
  return true;
}

bool clipboard_paused(SharedState& s) {
  auto until = *s.clipboard_paused_until.lock();
  return until && *until > s.wall_ms();
}

bool clipboard_shared(SharedState& s) {
  if (s.net && s.net->peers().sharing_stopped()) return false;
  if (clipboard_paused(s)) return false;
  return s.config.lock()->share_clipboard;
}

void note_placed_text(SharedState& s, const std::string& hash, const std::string& from) {
  constexpr size_t kMostPlacedTexts = 8;
  auto watch = s.clipboard_watch.lock();
  if (watch->placed_texts.size() >= kMostPlacedTexts) watch->placed_texts.pop_front();
  watch->placed_texts.push_back(PlacedText{hash, from, ++watch->texts_placed});
}

WatchLook look_at_clipboard(SharedState& s) {
  // A text put here for a peer from now on is newer than whatever this look reads.
  const uint64_t placed_before = s.clipboard_watch.lock()->texts_placed;
  // The count of this program's writes around the read: a write that lands while the clipboard
  // is read shows in the count after it, and the next look still counts it as this program's.
  const uint64_t writes_before = s.clipboard_writes.load();
  // A private copy counts as no text, so the text after it counts as new again.
  std::optional<std::string> text;
  if (s.pasteboard && !s.pasteboard->is_private()) text = s.pasteboard->read({}).text;
  if (text && text->empty()) text.reset();
  std::optional<std::string> hash;
  if (text) hash = mc::transfer::hash_bytes(*text);
  const uint64_t writes = s.clipboard_writes.load();
  WatchLook look{.placed_upto = placed_before};
  bool changed = false;
  uint64_t before = 0;
  {
    auto watch = s.clipboard_watch.lock();
    changed = watch->looked && watch->seen != hash;
    // A text placed here for a peer, perhaps read after a later one was put: it goes on only
    // while no later one was put, and never back to its computer. What was put before it is past.
    if (changed && hash) {
      auto& placed = watch->placed_texts;
      auto it = std::find_if(placed.rbegin(), placed.rend(), [&](const PlacedText& p) { return p.hash == *hash; });
      if (it != placed.rend()) {
        look.from = it->from;
        look.placed_upto = it->number;
        placed.erase(placed.begin(), it.base());
      }
    }
    before = watch->writes_noted;
    watch->seen = hash;
    // Noted as it was before this read, for the next look to compare with.
    watch->writes_noted = writes_before;
    watch->looked = true;
    watch->in_flight = false;
    if (changed) look.change = ++watch->changes;
  }
  // A copy made here since the last look: a peer's copy still on its way must not replace it. An
  // odd count is a write of this program's under way, whose change may already show.
  if (changed && before == writes && writes % 2 == 0) s.exchange->newest_wanted.lock()->reset();
  if (changed) look.text = std::move(text);
  return look;
}

void send_watched_text(SharedState& s, const WatchLook& look, const std::vector<std::string>& peers) {
  if (!look.text || !clipboard_shared(s)) return;
  std::lock_guard sending(s.clipboard_watch_sends);
  for (const auto& peer : peers) {
    if (peer == look.from) continue;
    {
      // A newer copy seen or put here since the look goes instead, after this one if at all.
      auto watch = s.clipboard_watch.lock();
      if (watch->changes != look.change || watch->texts_placed != look.placed_upto) return;
    }
    if (!note_peer_clipboard(s, peer, *look.text)) continue;
    const bool sent = s.net && s.net->peers().send(peer, mc::protocol::Message::clipboard(*look.text));
    note_copy_sent(s, peer, *look.text, sent);
  }
}

void clipboard_watch_job(SharedState& s, std::vector<std::string> peers) {
  send_watched_text(s, look_at_clipboard(s), peers);
}

void set_clipboard_job(SharedState& s, std::string text, const std::string& from) {
  if (!s.pasteboard) return;
  const std::string hash = mc::transfer::hash_bytes(text);
  note_placed_text(s, hash, from);
  ++s.clipboard_writes;
  auto written = clipboard::set_text(*s.pasteboard, std::move(text));
  ++s.clipboard_writes;
  std::optional<std::string> failure;
  if (!written) {
    mc::log::warn("marrowvane::runtime::shared_clipboard", "could not set clipboard: {:#}", written.error());
    failure = fmt::format("{:#}", written.error());
  } else {
    Placed now;
    now.hashes.insert(hash);
    *s.exchange->placed.lock() = std::move(now);
  }
  note_text_placed(s, hash, failure);
}

void send_files(SharedState& s, const std::string& to, std::vector<std::string> paths) {
  // Folders are walked and every file read to hash it: never on the runtime thread.
  mc::async::run_blocking(mc::async::Lane::Files, [state = s.shared_from_this(), to, paths = std::move(paths)] {
    transfers::send_files_job(*state, to, paths);
  });
}

void on_chunk(SharedState& s, marrowvane_net::NetEvent::Blob blob, const std::optional<std::string>& refused) {
  auto* incoming = s.exchange->incoming.get();
  if (!incoming) return;
  if (refused) incoming->refuse_chunk(blob.from, std::move(blob.blob), *refused);
  else incoming->on_chunk(blob.from, std::move(blob.blob), std::move(blob.permit));
}

void on_peer_gone(SharedState& s, const std::string& id) {
  // A newer session of that computer already carries its transfers on.
  if (s.net && s.net->peers().is_connected(id)) return;
  bool resumes = false;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine)
      if (auto it = (*engine)->peers.find(id); it != (*engine)->peers.end()) resumes = it->second.resumes_files;
  }
  transfers::on_peer_gone(s, id, resumes, true);
  s.exchange->last_text.lock()->erase(id);
  transfers::hold_sends(s, id);
}

void on_cancel(SharedState& s, const std::string& from, const marrowvane_core::protocol::Message& m) {
  using Kind = marrowvane_core::protocol::Message::Kind;
  auto* incoming = s.exchange->incoming.get();
  if (const auto* c = m.get_if<Kind::FileCancel>()) {
    const auto meant = incoming ? incoming->cancelled(from, c->seq, c->item, c->reason, c->from_sender)
                                : mc::transfer::incoming::CancelFor::OurSend;
    if (meant != mc::transfer::incoming::CancelFor::OurSend) return;
    mc::log::info("marrowvane::runtime::transfers", "{} gave up on a file: {}", peer_name(s, from), c->reason);
    transfers::cancel_item(s, from, c->seq, c->item);
    transfers::send_ended(s, from, transfers::SendKind::Files, c->seq, c->item);
  } else if (const auto* c = m.get_if<Kind::ClipboardCancel>()) {
    const auto meant = incoming ? incoming->cancelled(from, c->seq, c->item, c->reason, c->from_sender)
                                : mc::transfer::incoming::CancelFor::OurSend;
    if (meant == mc::transfer::incoming::CancelFor::OurSend)
      transfers::note_cancelled(s, from, c->seq, c->item, fmt::format("{} gave up on it: {}", peer_name(s, from), c->reason));
  }
}

size_t on_peer_back(SharedState& s, const std::string& id, bool resumes_files) {
  // The new session replaces whatever was under way with the old one.
  transfers::on_peer_gone(s, id, resumes_files, false);
  transfers::restart_sends(s, id);
  return transfers::on_peer_back(s, id, resumes_files);
}

void set_transfer_line(SharedState& s, std::string line) {
  s.exchange->notice_until.lock()->reset();
  {
    auto status = s.feed.status.lock();
    if (status->clipboard == line) return;
    status->clipboard = std::move(line);
  }
  changed(s);
}

void remove_transfer_line(SharedState& s) {
  s.exchange->notice_until.lock()->reset();
  {
    auto status = s.feed.status.lock();
    if (!status->clipboard) return;
    status->clipboard.reset();
  }
  changed(s);
}

void show_notice(SharedState& s, std::string text) {
  *s.exchange->notice_until.lock() = s.now() + kNoticeFor;
  s.feed.status.lock()->clipboard = std::move(text);
  changed(s);
}

void end_notice_if_due(SharedState& s) {
  {
    auto until = s.exchange->notice_until.lock();
    if (!*until || s.now() < **until) return;
    until->reset();
  }
  s.feed.status.lock()->clipboard.reset();
}

void clear_transfer_line(SharedState& s, const std::string& line) {
  {
    auto status = s.feed.status.lock();
    if (status->clipboard != line) return;
    status->clipboard.reset();
  }
  changed(s);
}

std::vector<std::string> sends_arriving(SharedState& s) {
  auto* incoming = s.exchange->incoming.get();
  return incoming ? incoming->sends_arriving() : std::vector<std::string>{};
}

uint64_t sends_in_flight(SharedState& s, const std::map<std::string, marrowvane_core::rows::Link>& connected) {
  // The transfers lock is let go before the arriving sends are asked for.
  const uint64_t running = transfers::running_sends(*s.sends.lock());
  return running + transfers::arriving_from_connected(sends_arriving(s), connected);
}

void expire(SharedState& s) {
  if (auto* incoming = s.exchange->incoming.get()) incoming->expire(s.now());
  transfers::expire_sends(s);
}

std::optional<fs::path> cache_folder(const std::optional<fs::path>& cache_dir) {
  if (cache_dir) {
    std::error_code ec;
    fs::create_directories(*cache_dir / "clipboard", ec);
    if (!ec) return *cache_dir / "clipboard";
  }
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || !*runtime_dir || runtime_dir[0] != '/') return std::nullopt;
  const fs::path folder = fs::path(runtime_dir) / "marrowvane" / "clipboard";
  if (!mc::files::ensure_private_folder(folder.parent_path()) || !mc::files::ensure_private_folder(folder))
    return std::nullopt;
  return folder;
}

}  // namespace marrowvane::runtime::shared_clipboard
