// The shared clipboard family (shared_clipboard.h): the clipboard history as the runtime keeps
// it. Every change happens under the history's lock and ends, while that lock is still held, by
// publishing the rows to the usage history and the status, so a window never sees rows that
// mix two updates.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/runtime/clipboard/clip_history.h"
#include "app/runtime/clipboard/clipboard.h"
#include "app/clipboard_texts.h"
#include "app/runtime/history/connection_history.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/transfers/transfers.h"
#include "app/runtime/transfers/transfers_exchange.h"
#include "core/async/pool.h"
#include "core/log.h"
#include "core/transfer/hash.h"
#include "core/utf8.h"

namespace marrowvane::runtime::shared_clipboard {

namespace fs = std::filesystem;

namespace {

using clip_history::ClipHistory;
using clip_history::StoredCopy;


// Only a first byte from ASCII a to z is raised. An empty text or one starting with any other byte
// comes back unchanged.
std::string capitalized(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace

// When the change returns false, nothing is published and changed is not called. changed runs only
// after the history lock is released.
void change_history(SharedState& s, const std::function<bool(ClipHistory&)>& change) {
  {
    auto history = s.exchange->history.lock();
    if (!change(*history)) return;
    auto rows = clip_history::publish(*history);
    connection_history::note_clipboard(s, rows);
    s.feed.status.lock()->clip_history = std::move(rows);
  }
  changed(s);
}

void clear_history(SharedState& s) {
  // Kept copies go with their entries. The clear always reports a change, so an empty history is
  // published even when it was already empty.
  change_history(s, [](ClipHistory& h) {
    h.entries.clear();
    return true;
  });
}

void note_copy_sent(SharedState& s, const std::string& peer, const std::string& text, bool sent) {
  const std::string name = peer_name(s, peer);
  // A sent text is done; otherwise it fails with the peer not being connected.
  clip_history::NewEntry entry{.direction = clip_history::ClipDirection::out,
                               .peer = peer,
                               .peer_name = name,
                               .detail = clipboard::text_label(text),
                               .state = sent ? ipc::TransferState{ipc::TransferState::Kind::done, {}}
                                             : ipc::TransferState::failed(fmt::format("{} is not connected", name))};
  const uint64_t now = s.wall_ms();
  change_history(s, [&](ClipHistory& h) {
    // When entry_with_label returns false, nothing is pushed and nothing is published. The copy is
    // pushed after the entry so it is kept with that newest entry.
    if (!clip_history::entry_with_label(h, std::move(entry), "Text", now)) return false;
    clip_history::push(h, StoredCopy{StoredCopy::Text{std::make_shared<const std::string>(text)}});
    return true;
  });
}

void note_text_received(SharedState& s, const std::string& peer, const std::string& text) {
  clip_history::NewEntry entry{.direction = clip_history::ClipDirection::in,
                               .peer = peer,
                               .peer_name = peer_name(s, peer),
                               .detail = clipboard::text_label(text)};
  // When shared, the entry starts moving and is linked by the hash of the text so note_text_placed
  // can settle it, and the text is kept. When not shared, the entry is skipped, with no link and
  // no copy.
  const bool shared = clipboard_shared(s);
  std::optional<StoredCopy> copy;
  if (shared) {
    entry.state = ipc::TransferState{ipc::TransferState::Kind::moving, {}};
    entry.link.kind = clip_history::EntryLink::Identity{mc::transfer::hash_bytes(text)};
    copy = StoredCopy{StoredCopy::Text{std::make_shared<const std::string>(text)}};
  } else {
    entry.state = ipc::TransferState::skipped(not_shared_reason(s));
  }
  const uint64_t now = s.wall_ms();
  change_history(s, [&](ClipHistory& h) {
    if (!clip_history::entry_with_label(h, std::move(entry), "Text", now)) return false;
    if (copy) clip_history::push(h, std::move(*copy));
    return true;
  });
}

void note_text_placed(SharedState& s, const std::string& hash, const std::optional<std::string>& failure) {
  change_history(s, [&](ClipHistory& h) {
    // The search runs newest first and settles a single entry. If the same text arrived twice and
    // both entries are moving, the newer one is settled.
    for (auto it = h.entries.rbegin(); it != h.entries.rend(); ++it) {
      const auto* identity = std::get_if<clip_history::EntryLink::Identity>(&it->link.kind);
      if (it->row.direction != clip_history::ClipDirection::in || it->row.state.kind != ipc::TransferState::Kind::moving ||
          !identity || identity->hash != hash)
        continue;
      it->row.state = failure ? ipc::TransferState::failed(fmt::format("could not put it on the clipboard: {}", *failure))
                              : ipc::TransferState{ipc::TransferState::Kind::done, {}};
      return true;
    }
    return false;
  });
}

bool place_copy(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item) {
  // A copy goes on the clipboard only when its peer and seq are the newest wanted. Otherwise its
  // entry, if still open, becomes skipped, and false tells the caller not to write it.
  if (*s.exchange->newest_wanted.lock() == std::make_pair(peer, seq)) return true;
  mc::log::info(kClip, "not putting a copy from {} on the clipboard: something newer is there", peer_name(s, peer));
  change_history(s, [&](ClipHistory& h) {
    auto* e = clip_history::find(h, clip_history::ClipDirection::in, peer, seq, item);
    if (!e || !clip_history::open_entry(*e)) return false;
    e->row.state = ipc::TransferState::skipped("something newer was copied before it arrived");
    return true;
  });
  return false;
}

void copy_from_history(SharedState& s, uint64_t id) {
  std::optional<StoredCopy> copy;
  {
    auto history = s.exchange->history.lock();
    // The StoredCopy is copied out under the lock, but its buffers are shared. The write itself
    // runs later on the clipboard lane, outside the lock.
    for (const auto& e : history->entries)
      if (e.row.id == id && e.copy) copy = e.copy;
  }
  if (!copy) {
    show_notice(s, "That copy is no longer kept");
    return;
  }
  // With nothing wanted, place_copy matches no incoming copy, so one still arriving is skipped
  // instead of replacing this one.
  s.exchange->newest_wanted.lock()->reset();
  mc::async::run_blocking(mc::async::Lane::Clipboard, [state = s.shared_from_this(), copy = std::move(*copy)] { copy_from_history_job(*state, copy); });
}

void copy_from_history_job(SharedState& s, const StoredCopy& copy) {
  // Without a pasteboard the job ends with no notice.
  if (!s.pasteboard) return;
  std::string label;
  // What the clipboard holds once the copy is back; a plain text leaves nothing to compare.
  Placed now;
  // The counter moves by two for each write, one step on each side of it.
  ++s.clipboard_writes;
  mc::Status written = std::visit(
      [&](const auto& c) -> mc::Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, StoredCopy::Text>) {
          label = "Text";
          return clipboard::set_text(*s.pasteboard, c.text ? *c.text : std::string());
        } else if constexpr (std::is_same_v<T, StoredCopy::Rich>) {
          label = "Formatted text";
          // The hash is of the stored HTML before wrapping. The HTML becomes UTF-8, with bad bytes
          // replaced.
          if (c.html) now.hashes.insert(mc::transfer::hash_bytes(std::span<const uint8_t>(*c.html)));
          const std::string html = c.html ? mc::utf8::lossy({reinterpret_cast<const char*>(c.html->data()), c.html->size()})
                                          : std::string();
          return clipboard::set_formatted_text(*s.pasteboard, html,
                                               c.plain ? std::optional<std::string>(*c.plain) : std::nullopt);
        } else if constexpr (std::is_same_v<T, StoredCopy::Image>) {
          label = "Image";
          now.hashes.insert(c.hash);
          return clipboard::set_image(*s.pasteboard, c.png ? *c.png : std::vector<uint8_t>());
        } else {
          std::vector<fs::path> kept;
          for (const auto& [path, hash] : c.files) {
            struct stat meta {};
            // A file that is gone or no longer a regular file is skipped. remember_entry records
            // the hash and path of each kept file in now.
            if (::stat(path.c_str(), &meta) != 0 || !S_ISREG(meta.st_mode)) continue;
            kept.emplace_back(path);
            remember_entry(now, hash, path);
          }
          // If every file is gone, the job fails before the clipboard is touched. The failure
          // notice does not use the empty label.
          if (kept.empty()) return mc::fail("the files are no longer where they were");
          label = capitalized(clipboard::files_count(kept.size()));
          if (kept.size() < c.files.size())
            label = fmt::format("{} ({} no longer there)", label, clipboard::files_count(c.files.size() - kept.size()));
          return clipboard::set_files(*s.pasteboard, kept);
        }
      },
      copy.kind);
  ++s.clipboard_writes;
  if (!written) {
    mc::log::warn(kClip, "could not put a copy back on the clipboard: {:#}", written.error());
    show_notice(s, fmt::format("Could not put that back on the clipboard: {:#}", written.error()));
    return;
  }
  mc::log::info(kClip, "clipboard: {} put back from the history", label);
  *s.exchange->placed.lock() = std::move(now);
  // Every peer takes it as a new copy, even one that came from a peer.
  s.exchange->last_text.lock()->clear();
  // placed is replaced and these caches are cleared only after a successful write.
  s.clipboard_watch.lock()->placed_texts.clear();
  s.exchange->last_offer.lock()->clear();
  show_notice(s, fmt::format("{} back on the clipboard, ready to paste", label));
}

}  // namespace marrowvane::runtime::shared_clipboard

namespace marrowvane::runtime::transfers {

using clip_history::ClipDirection;
using clip_history::ClipHistory;

// Only an offered entry moves on to moving, and a hidden one becomes visible once the peer asks
// for an item.
void note_item_asked(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item) {
  shared_clipboard::change_history(s, [&](ClipHistory& h) {
    auto* e = clip_history::find(h, ClipDirection::out, peer, seq, item);
    if (!e || e->row.state.kind != ipc::TransferState::Kind::offered) return false;
    e->row.state.kind = ipc::TransferState::Kind::moving;
    e->hidden = false;
    return true;
  });
}

// An entry is done once sent_items holds every item of the offer. Example: with offer items {0,1},
// sending 0 returns false and publishes nothing, even though sent_items grew; sending 1 then makes
// the entry done.
void note_item_sent(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item) {
  shared_clipboard::change_history(s, [&](ClipHistory& h) {
    auto* e = clip_history::find(h, ClipDirection::out, peer, seq, item);
    using Kind = ipc::TransferState::Kind;
    if (!e || !clip_history::open_entry(*e)) return false;
    e->sent_items.insert(item);
    const auto& offer = std::get<clip_history::EntryLink::Offer>(e->link.kind);
    if (!std::includes(e->sent_items.begin(), e->sent_items.end(), offer.items.begin(), offer.items.end())) return false;
    e->row.state = ipc::TransferState{Kind::done, {}};
    return true;
  });
}

void note_send_state(SharedState& s, const std::string& peer, SendKind kind, uint64_t seq, uint16_t item,
                     const std::string& note) {
  // Sends of any other kind leave the history alone.
  if (kind != SendKind::Clipboard) return;
  shared_clipboard::change_history(
      s, [&](ClipHistory& h) { return clip_history::set_entry_state(h, ClipDirection::out, peer, seq, item, note); });
}

void note_cancelled(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item, const std::string& note) {
  // A cancellation is noted the same way as a failed clipboard send.
  note_send_state(s, peer, SendKind::Clipboard, seq, item, note);
}

void note_receive_failed(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item, const std::string& note) {
  // This is the same path for an incoming entry. An incoming files entry keeps only the note.
  shared_clipboard::change_history(
      s, [&](ClipHistory& h) { return clip_history::set_entry_state(h, ClipDirection::in, peer, seq, item, note); });
}

}  // namespace marrowvane::runtime::transfers
