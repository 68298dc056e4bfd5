// The clipboard history: every copy that went to a peer or came from one, and every copy held
// back, with its progress. It lives in memory only, at most 100 entries and 64 MiB of copies
// kept for putting back on the clipboard. Callers hold the history's lock around every call;
// nothing here locks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/ipc/records.h"

namespace marrowvane::clip_history {

using ipc::ClipDirection;
using ipc::ClipEntry;
using ipc::TransferState;

inline constexpr size_t kMaxEntries = 100;
inline constexpr uint64_t kMaxKept = 67'108'864;

using SharedText = std::shared_ptr<const std::string>;
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// A copy kept with an entry; its buffers are shared, never copied.
struct StoredCopy {
  struct Text {
    SharedText text;
  };
  struct Rich {
    SharedBytes html;
    SharedText plain;
  };
  struct Image {
    std::string hash;
    SharedBytes png;
  };
  struct Files {
    // (path, hash) of each file put in place.
    std::vector<std::pair<std::string, std::string>> files;
  };
  std::variant<Text, Rich, Image, Files> kind;
  // What counts against the bound on kept copies.
  uint64_t size() const;
};

// What an entry stands for, for finding it again.
struct EntryLink {
  struct None {};
  // A text taken in full from a peer, by its hash.
  struct Identity {
    std::string hash;
  };
  struct Offer {
    bool files = false;
    uint64_t seq = 0;
    std::set<uint16_t> items;
  };
  std::variant<None, Identity, Offer> kind;
};

struct HistoryEntry {
  ClipEntry row;
  std::vector<std::string> hashes;
  // The last reason reported for the transfer of one of its items.
  std::optional<std::string> transfer_note;
  std::optional<StoredCopy> copy;
  EntryLink link;
  std::set<uint16_t> sent_items;
  // Kept but not shown until the peer asks for one of its items.
  bool hidden = false;
};

struct ClipHistory {
  std::deque<HistoryEntry> entries;
  // Only grows: emptying the history keeps it.
  uint64_t next_id = 1;
};

// The fields of a new entry.
struct NewEntry {
  ClipDirection direction = ClipDirection::out;
  std::string peer;
  std::string peer_name;
  std::string what;
  std::string detail;
  TransferState state;
  EntryLink link;
  std::vector<std::string> hashes;
};

// Adds an entry made at `when_ms`; a skipped entry equal to one of the newest 8 is dropped
// (false).
bool entry_for_items(ClipHistory& h, NewEntry entry, uint64_t when_ms);
bool entry_with_label(ClipHistory& h, NewEntry entry, std::string_view label, uint64_t when_ms);
// Keeps the copy with the newest entry, then trims.
void push(ClipHistory& h, StoredCopy copy);
// Drops the oldest kept copies until at most 64 MiB are kept.
void trim(ClipHistory& h);
HistoryEntry* find(ClipHistory& h, ClipDirection direction, std::string_view peer, uint64_t seq, uint16_t item);
// Whether the entry's copy is still offered or moving: its outcome is not known yet.
bool open_entry(const HistoryEntry& e);
bool find_same_entry(const ClipHistory& h, const NewEntry& entry);
// Notes a failure on an open entry: true when it became failed (an incoming files entry only
// keeps the note).
bool set_entry_state(ClipHistory& h, ClipDirection direction, std::string_view peer, uint64_t seq, uint16_t item,
                     std::string note);
// The outcome of putting a received item on the clipboard; the copy is kept with the entry.
bool note_paste_failure(ClipHistory& h, std::string_view peer, uint64_t seq, uint16_t item,
                        std::optional<std::string> failure, StoredCopy copy);
// The outcome of putting the received files of an offer in place.
bool note_files_placed(ClipHistory& h, std::string_view peer, uint64_t seq,
                       std::vector<std::pair<std::string, std::string>> files, uint64_t missing,
                       std::optional<std::string> failure);
// The rows the window shows, oldest first; hidden entries are left out.
std::vector<ClipEntry> publish(const ClipHistory& h);

}  // namespace marrowvane::clip_history
