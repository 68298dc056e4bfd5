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

}  // namespace marrowvane::clipboard
