// Notifications passed on by phones: kept as notes in the status (at most 50, oldest first),
// shown as system notifications, dismissed or replied to from the window; the pictures of the
// notifying apps stored once per SHA-256 digest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc/records.h"

namespace marrowvane::runtime {

struct SharedState;

namespace notes {

inline constexpr size_t kMaxNotes = 50;
inline constexpr size_t kMaxIconBytes = 65'536;
inline constexpr uint32_t kMaxIconSide = 256;
inline constexpr size_t kMaxIconsPerPhone = 128;

void on_notification(SharedState& s, const std::string& from, ipc::Note note, std::optional<std::string> icon);
void on_note_icon(SharedState& s, const std::string& from, const std::string& key, std::vector<uint8_t> png);
void remove_note(SharedState& s, const std::string& from, const std::string& key);
void dismiss_note(SharedState& s, const std::string& from, const std::string& key);
void reply_to_note(SharedState& s, const std::string& from, const std::string& key, const std::string& text);
// Drops stored pictures that no note names.
void prune_icons(SharedState& s);
std::shared_ptr<const std::vector<uint8_t>> icon(SharedState& s, const std::string& digest);

}  // namespace notes
}  // namespace marrowvane::runtime
