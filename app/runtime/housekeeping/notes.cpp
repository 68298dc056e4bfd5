/*
 * Keeps the notifications that peers forward in the status, matched by sender and key: each new
 * one is toasted, and each update replaces the entry in place. Icons arrive in their own messages,
 * are checked only by their PNG header, and are stored by content hash so that notes can share
 * them. A note shows an icon only when its sender has sent that hash and the picture is still
 * stored. Pictures that no note names are dropped when a note leaves or changes its icon. Where
 * both locks are taken, the status lock comes before the icons lock.
 */
#include "app/runtime/housekeeping/notes.h"

#include <algorithm>

#include "app/runtime/step.h"
#include "core/png.h"
#include "core/transfer/hash.h"

namespace marrowvane::runtime::notes {

namespace {

constexpr std::string_view kNotes = "marrowvane::runtime::notes";

// Gives "sender/key", the toast key used both to show and to withdraw one note's toast.
std::string toast_key(const std::string& from, const std::string& key) { return fmt::format("{}/{}", from, key); }

// Only ASCII white space counts here; empty text is blank.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Status, then icons: the caller holds both.
void retain_named_icons(const ipc::Status& status, NoteIcons& icons) {
  // Stored pictures whose hash no note names are erased, but the per-sender sent sets are left
  // alone. A later note naming such a hash shows no picture until the sender sends it again, which
  // stores it anew.
  std::set<std::string> named;
  for (const auto& n : status.notes)
    if (n.icon) named.insert(*n.icon);
  std::erase_if(icons.store, [&](const auto& entry) { return !named.contains(entry.first); });
}

}  // namespace

// The known check and the update take the status lock separately, so only a note not yet listed is
// toasted, and updates stay quiet. A replacement with no icon keeps the old entry's icon. A note
// beyond kMaxNotes pushes out the oldest entry; that entry's toast is withdrawn and unnamed icons
// are pruned.
void on_notification(SharedState& s, const std::string& from, ipc::Note note, std::optional<std::string> digest) {
  std::shared_ptr<const std::vector<uint8_t>> picture;
  if (digest) {
    auto icons = s.feed.note_icons.lock();
    auto sent = icons->sent.find(from);
    auto stored = icons->store.find(*digest);
    if (sent != icons->sent.end() && sent->second.contains(*digest) && stored != icons->store.end()) {
      picture = stored->second;
      note.icon = *digest;
    }
  }
  if (digest && !picture) mc::log::debug(kNotes, "{} named an icon it has not sent: {}", peer_name(s, from), *digest);

  bool known = false;
  {
    auto status = s.feed.status.lock();
    known = std::any_of(status->notes.begin(), status->notes.end(),
                        [&](const ipc::Note& n) { return n.from == from && n.key == note.key; });
  }
  if (!known && s.config.lock()->notification_toasts) {
    marrowvane_platform::Toast toast;
    toast.key = toast_key(from, note.key);
    toast.title = fmt::format("{} · {}", note.app, blank(note.title) ? note.phone : note.title);
    toast.body = note.body;
    if (picture) toast.icon = *picture;
    s.platform->toast(toast);
  }

  std::optional<std::string> removed;
  {
    auto status = s.feed.status.lock();
    auto& list = status->notes;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const ipc::Note& n) { return n.from == from && n.key == note.key; });
    if (it != list.end()) {
      if (!note.icon) note.icon = it->icon;
      *it = std::move(note);
    } else {
      // New notes are appended and replacements stay where they are, so the front holds the oldest
      // arrival.
      if (list.size() >= kMaxNotes) {
        removed = toast_key(list.front().from, list.front().key);
        list.erase(list.begin());
      }
      list.push_back(std::move(note));
    }
  }
  if (removed) {
    s.platform->withdraw_toasts({*removed});
    prune_icons(s);
  }
  changed(s);
}

// The icon is kept only when its byte count is at least 1 and at most kMaxIconBytes and both
// header sides are between 1 and kMaxIconSide. Each sender may name at most kMaxIconsPerPhone
// distinct hashes, and a new one past that limit is dropped without a log. A picture already
// stored under the same hash is kept. The icon is stored even when no note names it yet. Pruning
// follows only when a note was renamed, since its old hash may now be unnamed.
void on_note_icon(SharedState& s, const std::string& from, const std::string& key, std::vector<uint8_t> png) {
  // Only the header is looked at before the picture is taken: nothing is decoded.
  std::string outcome;
  bool fits = false;
  if (png.empty() || png.size() > kMaxIconBytes) {
    outcome = "not between 1 and 65536 bytes";
  } else if (auto size = marrowvane_core::png::size(png); !size) {
    outcome = size.error().message();
  } else {
    outcome = fmt::format("{}x{} pixels", size->first, size->second);
    fits = size->first >= 1 && size->first <= kMaxIconSide && size->second >= 1 && size->second <= kMaxIconSide;
  }
  if (!fits) {
    mc::log::warn(kNotes, "{} sent an icon that is not one: {} bytes, {}", peer_name(s, from), png.size(), outcome);
    return;
  }
  const std::string digest = mc::transfer::hash_bytes(png);
  bool named = false;
  {
    auto status = s.feed.status.lock();
    auto icons = s.feed.note_icons.lock();
    auto& sent = icons->sent[from];
    if (!sent.contains(digest)) {
      if (sent.size() >= kMaxIconsPerPhone) return;
      sent.insert(digest);
    }
    icons->store.try_emplace(digest, std::make_shared<const std::vector<uint8_t>>(std::move(png)));
    for (auto& n : status->notes) {
      if (n.from == from && n.key == key && n.icon != digest) {
        n.icon = digest;
        named = true;
      }
    }
    if (named) retain_named_icons(*status, *icons);
  }
  if (named) changed(s);
}

// Every matching note is removed. When none matches, no toast is withdrawn and nothing is marked
// changed.
void remove_note(SharedState& s, const std::string& from, const std::string& key) {
  std::vector<std::string> gone;
  {
    auto status = s.feed.status.lock();
    std::erase_if(status->notes, [&](const ipc::Note& n) {
      if (n.from != from || n.key != key) return false;
      gone.push_back(toast_key(n.from, n.key));
      return true;
    });
  }
  if (gone.empty()) return;
  s.platform->withdraw_toasts(gone);
  prune_icons(s);
  changed(s);
}

// The dismissal goes to the phone first, and the note is removed here even with no network.
void dismiss_note(SharedState& s, const std::string& from, const std::string& key) {
  if (s.net) s.net->peers().send(from, mc::protocol::Message(mc::protocol::Message::NotificationDismiss{key}));
  remove_note(s, from, key);
}

// Blank replies are dropped; a reply is sent only for a listed note that allows replies.
void reply_to_note(SharedState& s, const std::string& from, const std::string& key, const std::string& text) {
  if (blank(text)) return;
  bool can = false;
  {
    auto status = s.feed.status.lock();
    can = std::any_of(status->notes.begin(), status->notes.end(),
                      [&](const ipc::Note& n) { return n.from == from && n.key == key && n.can_reply; });
  }
  if (can && s.net) s.net->peers().send(from, mc::protocol::Message(mc::protocol::Message::NotificationReply{key, text}));
}

void prune_icons(SharedState& s) {
  auto status = s.feed.status.lock();
  auto icons = s.feed.note_icons.lock();
  retain_named_icons(*status, *icons);
}

// Gives the stored picture or nullptr; the shared pointer keeps the bytes alive after a later
// prune.
std::shared_ptr<const std::vector<uint8_t>> icon(SharedState& s, const std::string& digest) {
  auto icons = s.feed.note_icons.lock();
  auto it = icons->store.find(digest);
  return it == icons->store.end() ? nullptr : it->second;
}

}  // namespace marrowvane::runtime::notes
