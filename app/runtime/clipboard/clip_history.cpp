/*
 * Keeps the clipboard history: a bounded list of entries, each a published row with the offer it
 * belongs to and, optionally, a stored copy of its content. New entries are appended with rising
 * ids and the oldest is dropped at `kMaxEntries`. Transfer results find their entry later, newest
 * first, by direction, peer, offer sequence and item, and move it out of offered or moving. Stored
 * copies are trimmed oldest first whenever their total size passes `kMaxKept`, and `publish` turns
 * the list into the rows windows show.
 */
#include "app/runtime/clipboard/clip_history.h"

#include <fmt/format.h>

#include "core/log.h"

namespace marrowvane::clip_history {

namespace mc = ::marrowvane_core;

namespace {

constexpr std::string_view kTarget = "marrowvane::clip_history";
// How many of the newest entries are checked for a repeat.
constexpr size_t kRepeatLookBack = 8;
using Kind = TransferState::Kind;

}  // namespace

bool open_entry(const HistoryEntry& e) { return e.row.state.kind == Kind::offered || e.row.state.kind == Kind::moving; }

// For files this counts path and hash lengths, not the files' contents.
uint64_t StoredCopy::size() const {
  return std::visit(
      [](const auto& c) -> uint64_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Text>) {
          return c.text ? c.text->size() : 0;
        } else if constexpr (std::is_same_v<T, Rich>) {
          return (c.html ? c.html->size() : 0) + (c.plain ? c.plain->size() : 0);
        } else if constexpr (std::is_same_v<T, Image>) {
          return c.png ? c.png->size() : 0;
        } else {
          uint64_t sum = 0;
          for (const auto& [path, hash] : c.files) sum += path.size() + hash.size();
          return sum;
        }
      },
      kind);
}

bool find_same_entry(const ClipHistory& h, const NewEntry& entry) {
  size_t looked = 0;
  // Only the newest entries are scanned: with 20 entries, just the last 8 are compared.
  for (auto it = h.entries.rbegin(); it != h.entries.rend() && looked < kRepeatLookBack; ++it, ++looked) {
    const ClipEntry& row = it->row;
    if (row.direction == entry.direction && row.peer == entry.peer && row.what == entry.what &&
        row.detail == entry.detail && row.state == entry.state)
      return true;
  }
  return false;
}

bool entry_for_items(ClipHistory& h, NewEntry entry, uint64_t when_ms) {
  // Only skipped entries are deduplicated, so the same skip repeated adds one row.
  if (entry.state.kind == Kind::skipped && find_same_entry(h, entry)) return false;
  HistoryEntry made;
  made.row = ClipEntry{.id = h.next_id,
                       .when_ms = when_ms,
                       .direction = entry.direction,
                       .peer = std::move(entry.peer),
                       .peer_name = std::move(entry.peer_name),
                       .what = std::move(entry.what),
                       .detail = std::move(entry.detail),
                       .state = std::move(entry.state)};
  made.hashes = std::move(entry.hashes);
  made.link = std::move(entry.link);
  mc::log::info(kTarget, "clipboard history: {} {} {} ({}) -- {}", made.row.what,
                made.row.direction == ClipDirection::out ? "to" : "from", made.row.peer_name, made.row.id,
                made.row.state.readable());
  ++h.next_id;
  // At capacity the oldest entry is dropped first, so the list never exceeds `kMaxEntries`.
  if (h.entries.size() >= kMaxEntries) h.entries.pop_front();
  h.entries.push_back(std::move(made));
  return true;
}

bool entry_with_label(ClipHistory& h, NewEntry entry, std::string_view label, uint64_t when_ms) {
  entry.what = std::string(label);
  return entry_for_items(h, std::move(entry), when_ms);
}

void push(ClipHistory& h, StoredCopy copy) {
  // The copy goes to the newest entry; with an empty history it is dropped.
  if (!h.entries.empty()) h.entries.back().copy = std::move(copy);
  trim(h);
}

void trim(ClipHistory& h) {
  uint64_t total = 0;
  for (const auto& e : h.entries)
    if (e.copy) total += e.copy->size();
  // Drops copies oldest first until the total fits. With copies of 5, 3 and 4 and a limit of 8,
  // the total is 12; dropping the 5 leaves 7 and stops.
  for (auto& e : h.entries) {
    if (total <= kMaxKept) break;
    if (!e.copy) continue;
    total -= e.copy->size();
    e.copy.reset();
  }
}

HistoryEntry* find(ClipHistory& h, ClipDirection direction, std::string_view peer, uint64_t seq, uint16_t item) {
  for (auto it = h.entries.rbegin(); it != h.entries.rend(); ++it) {
    if (it->row.direction != direction || it->row.peer != peer) continue;
    const auto* offer = std::get_if<EntryLink::Offer>(&it->link.kind);
    if (offer && offer->seq == seq && offer->items.contains(item)) return &*it;
  }
  return nullptr;
}

bool set_entry_state(ClipHistory& h, ClipDirection direction, std::string_view peer, uint64_t seq, uint16_t item,
                     std::string note) {
  HistoryEntry* e = find(h, direction, peer, seq, item);
  if (!e) return false;
  // An outgoing entry already done still takes a note.
  const bool open = open_entry(*e) || (direction == ClipDirection::out && e->row.state.kind == Kind::done);
  if (!open) return false;
  // The note is kept even when the state is left as it is.
  e->transfer_note = note;
  const auto& offer = std::get<EntryLink::Offer>(e->link.kind);
  // An incoming file offer keeps its state; `note_files_placed` settles it later using this note.
  if (direction == ClipDirection::in && offer.files) return false;
  e->row.state = TransferState::failed(std::move(note));
  return true;
}

bool note_paste_failure(ClipHistory& h, std::string_view peer, uint64_t seq, uint16_t item,
                        std::optional<std::string> failure, StoredCopy copy) {
  HistoryEntry* e = find(h, ClipDirection::in, peer, seq, item);
  if (!e || !open_entry(*e)) return false;
  e->row.state = failure ? TransferState::failed(fmt::format("could not put it on the clipboard: {}", *failure))
                         : TransferState{Kind::done, {}};
  e->copy = std::move(copy);
  trim(h);
  return true;
}

bool note_files_placed(ClipHistory& h, std::string_view peer, uint64_t seq,
                       std::vector<std::pair<std::string, std::string>> files, uint64_t missing,
                       std::optional<std::string> failure) {
  HistoryEntry* e = nullptr;
  // Incoming file entries are matched by sequence alone, whatever the item.
  for (auto it = h.entries.rbegin(); it != h.entries.rend() && !e; ++it) {
    const auto* offer = std::get_if<EntryLink::Offer>(&it->link.kind);
    if (it->row.direction == ClipDirection::in && it->row.peer == peer && offer && offer->files && offer->seq == seq)
      e = &*it;
  }
  if (!e) return false;
  const uint64_t placed = files.size();
  // Files are stored only on an entry still open.
  if (placed > 0 && !open_entry(*e)) return false;
  if (placed > 0) e->copy = StoredCopy{StoredCopy::Files{std::move(files)}};
  if (!open_entry(*e)) return false;
  // The note set earlier by `set_entry_state` gives the cause, when there is one.
  const std::string cause = e->transfer_note.value_or("it did not arrive");
  if (placed == 0) e->row.state = TransferState::failed(cause);
  else if (failure) e->row.state = TransferState::failed(fmt::format("could not put them on the clipboard: {}", *failure));
  else if (missing == 0) e->row.state = TransferState{Kind::done, {}};
  else
    e->row.state = TransferState::failed(
        fmt::format("only {} of {} arrived ({}); those are ready to paste", placed, placed + missing, cause));
  trim(h);
  return true;
}

std::vector<ClipEntry> publish(const ClipHistory& h) {
  std::vector<ClipEntry> rows;
  for (const auto& e : h.entries) {
    if (e.hidden) continue;
    rows.push_back(e.row);
    // A row can be copied only while its entry still holds a stored copy.
    rows.back().can_copy = e.copy.has_value();
  }
  return rows;
}

}  // namespace marrowvane::clip_history
