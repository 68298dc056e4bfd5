/*
 * Turns clipboard items into the strings that the history and notices show: sizes, item rows, a
 * text's first line, pause lengths and send notices. describe_items gives each item that is not a
 * file its own row, then gathers every file of the copy into one trailing row. The other functions
 * only format their arguments.
 */
#include "app/clipboard_texts.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/ui/texts.h"
#include "core/prose.h"
#include "core/utf8.h"

namespace marrowvane::clipboard {

namespace mc = ::marrowvane_core;
using mc::protocol::ClipItem;

std::string byte_size(uint64_t n) {
  const double d = static_cast<double>(n);
  // Each threshold is a power of 1,024, so 1,600 bytes gives "2 KB" (1.5625 rounded by {:.0f}) and
  // 1,572,864 gives "1.5 MB".
  if (n < 1024) return fmt::format("{} bytes", n);
  if (n < 1'048'576) return fmt::format("{:.0f} KB", d / 1024.0);
  if (n < 1'073'741'824) return fmt::format("{:.1f} MB", d / 1'048'576.0);
  return fmt::format("{:.1f} GB", d / 1'073'741'824.0);
}

std::string megabytes(uint64_t n) { return fmt::format("{:.1f} MB", static_cast<double>(n) / 1'048'576.0); }

std::pair<std::string, std::string> item_size(const ClipItem& item) {
  if (std::holds_alternative<ClipItem::File>(item.kind))
    return {files_count(1), fmt::format("{} · {}", item.label(), byte_size(item.len()))};
  if (const auto* image = std::get_if<ClipItem::Image>(&item.kind))
    return {"Image", fmt::format("{} × {} · {}", image->width, image->height, byte_size(image->len))};
  const auto& rich = std::get<ClipItem::Rich>(item.kind);
  return {rich.format == mc::protocol::RichFormat::Text ? "Text" : "Formatted text", byte_size(rich.len)};
}

std::vector<ItemRow> describe_items(const std::vector<std::pair<uint16_t, ClipItem>>& items) {
  std::vector<ItemRow> rows;
  std::vector<const std::pair<uint16_t, ClipItem>*> files;
  for (const auto& entry : items) {
    const ClipItem& item = entry.second;
    if (std::holds_alternative<ClipItem::File>(item.kind)) {
      files.push_back(&entry);
      continue;
    }
    auto [what, detail] = item_size(item);
    // A row for an item that is not a file carries that item's own number and hash; files are set
    // aside so that all of them fall into the single row built below.
    rows.push_back(ItemRow{std::move(what), std::move(detail), {entry.first}, false, {item.hash()}});
  }
  if (files.empty()) return rows;
  ItemRow row{files_count(files.size()), {}, {}, true, {}};
  uint64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const ClipItem& item = files[i]->second;
    // Only the first three file labels are named, so five files read "a, b, c, and 2 more · <total
    // size>".
    if (i < 3) row.detail += (i ? ", " : "") + item.label();
    total += item.len();
    row.items.insert(files[i]->first);
    row.hashes.push_back(item.hash());
  }
  if (files.size() > 3) row.detail += fmt::format(", and {} more", files.size() - 3);
  row.detail += fmt::format(" · {}", byte_size(total));
  rows.push_back(std::move(row));
  return rows;
}

std::vector<ItemRow> describe_items(const std::vector<ClipItem>& items) {
  std::vector<std::pair<uint16_t, ClipItem>> numbered;
  // Each item's number is its position; items past index 65,535 are left out because their number
  // would not fit in uint16_t.
  for (size_t i = 0; i < items.size() && i <= UINT16_MAX; ++i) numbered.emplace_back(static_cast<uint16_t>(i), items[i]);
  return describe_items(numbered);
}

std::string text_label(std::string_view text) {
  std::string_view line;
  // Finds the first line that is not empty after trimming; if there is none, line stays empty and
  // the preview is "".
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view candidate = mc::utf8::trim(text.substr(at, end - at));
    if (!candidate.empty()) {
      line = candidate;
      break;
    }
    at = end + 1;
  }
  std::string preview;
  size_t i = 0, taken = 0;
  // Counts characters as mc::utf8::next reads them rather than bytes, and stops after 80.
  while (i < line.size() && taken < 80) {
    mc::utf8::append(preview, mc::utf8::next(line, i));
    ++taken;
  }
  // The ellipsis marks a line that was cut short, or further lines in the trimmed text:
  // "hi\nthere" previews as “hi…”.
  if (i < line.size() || mc::utf8::trim(text).find('\n') != std::string_view::npos) preview += "…";
  const size_t count = mc::utf8::length(text);
  return fmt::format("“{}” · {} character{}", preview, count, count == 1 ? "" : "s");
}

std::string files_count(uint64_t n) { return n == 1 ? std::string("1 file") : fmt::format("{} files", n); }

std::string pause_length(uint32_t minutes) {
  // Whole hours are tested before the single minute, so 60 gives "an hour", 120 gives "2 hours"
  // and 90 stays "90 minutes".
  if (minutes == 0) return "for no time";
  if (minutes == 60) return "for an hour";
  if (minutes % 60 == 0) return fmt::format("for {} hours", minutes / 60);
  if (minutes == 1) return "for a minute";
  return fmt::format("for {} minutes", minutes);
}

std::string paused_here_until(uint64_t until_ms) {
  return fmt::format("Clipboard sharing is paused here until {}", ui::clock_time_of(until_ms));
}

std::string sent_notice(const std::vector<std::string>& names, const std::vector<std::string>& notes) {
  std::vector<std::string> once;
  // Duplicate notes are dropped, and the first occurrences keep their order.
  for (const auto& note : notes)
    if (std::find(once.begin(), once.end(), note) == once.end()) once.push_back(note);
  const std::string reasons = fmt::format("{}", fmt::join(once, ". "));
  // With no names the notice is the reasons alone; with no names and no reasons it says no
  // computer is connected.
  if (names.empty()) return reasons.empty() ? "No computer is connected, so the clipboard was not sent" : reasons;
  const std::string who = marrowvane_core::prose::names_with_and(names);
  return reasons.empty() ? fmt::format("Clipboard sent to {}", who) : fmt::format("Clipboard sent to {}. {}", who, reasons);
}

}  // namespace marrowvane::clipboard
