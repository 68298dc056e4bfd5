// How the clipboard history, notices and logs describe copies: sizes, a text's beginning and
// the rows in which the items of a copy are shown. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/clipboard.h"

namespace marrowvane::clipboard {

// "{} bytes", then KB with no decimals, MB and GB with one, in steps of 1,024.
std::string byte_size(uint64_t bytes);
// Bytes ÷ 1,048,576 with one decimal and " MB", for any size.
std::string megabytes(uint64_t bytes);

// One row of a copy as the history shows it.
struct ItemRow {
  std::string what;
  std::string detail;
  std::set<uint16_t> items;
  // The row that gathers the copy's files.
  bool files = false;
  std::vector<std::string> hashes;
  bool operator==(const ItemRow&) const = default;
};

// (what, detail) of one item: "Text", "Formatted text", "Image" or "1 file".
std::pair<std::string, std::string> item_size(const marrowvane_core::protocol::ClipItem& item);
// One row per item that is not a file, in item order, then one row for every file.
std::vector<ItemRow> describe_items(const std::vector<marrowvane_core::protocol::ClipItem>& items);
// The same for items with their numbers in the copy.
std::vector<ItemRow> describe_items(const std::vector<std::pair<uint16_t, marrowvane_core::protocol::ClipItem>>& items);
// “first line…” · N characters
std::string text_label(std::string_view text);
// "1 file", "{} files".
std::string files_count(uint64_t n);
// How long a pause lasts: "for a minute", "for 90 minutes", "for an hour", "for 2 hours"; "for no
// time" for none.
std::string pause_length(uint32_t minutes);
// "Clipboard sharing is paused here until 14:05" for a pause ending at that moment (ms since 1970).
std::string paused_here_until(uint64_t until_ms);
// The notice of a send: to whom the clipboard went, and why it did not go elsewhere (each reason
// once); with no computer it went to, the reasons alone, or that no computer is connected.
std::string sent_notice(const std::vector<std::string>& names, const std::vector<std::string>& notes);

}  // namespace marrowvane::clipboard
