/*
 * Implements the in-memory pasteboard, the choice between the X11 and in-memory pasteboards, and
 * the conversion between file paths and text/uri-list. MemoryPasteboard keeps one Copy behind a
 * mutex, and every member takes that lock. Writes and copy_elsewhere both raise the change count,
 * while reads keep a count of their own. create_pasteboard falls back to memory when X11 cannot
 * open. uri_list_of percent-escapes each byte of a path, and paths_of_uri_list splits the lines
 * and leaves decoding each entry to path_from_file_uri.
 */
#include "platform/pasteboard.h"

#include <cstdlib>

#include "core/hex.h"
#include "core/log.h"
#include "platform/linux/file_chooser.h"
#include "platform/x11/pasteboard.h"

namespace marrowvane_platform {

namespace {

// Characters a path keeps in a file URL as they are.
bool plain(unsigned char c) {
  // Letters, digits and - _ . ~ stay as they are, and so does '/', so that path separators
  // survive; every other byte is percent-escaped, including each byte of a multi-byte UTF-8
  // character.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

uint64_t MemoryPasteboard::change_count() {
  std::lock_guard lock(mutex_);
  return changes_;
}

Copy MemoryPasteboard::read(const Wanted& wanted) {
  std::lock_guard lock(mutex_);
  ++reads_;
  Copy out;
  // A form is passed on only when it is asked for and fits its limit; an oversized form reads as
  // absent rather than cut. The read count grows even when nothing comes back.
  if (wanted.text && copy_.text && copy_.text->size() <= wanted.max_text) out.text = copy_.text;
  if (wanted.html && copy_.html && copy_.html->size() <= wanted.max_html) out.html = copy_.html;
  if (wanted.png && copy_.png && copy_.png->size() <= wanted.max_png) out.png = copy_.png;
  // Decoded pixels stand in whenever no PNG is returned, whether the PNG was missing or larger
  // than max_png; max_pixels is not checked here.
  if (wanted.png && !out.png) {
    out.pixels = copy_.pixels;
    out.image_unread = copy_.image_unread;
  }
  // The files limit is measured on the length of their uri-list text, not on how many files there
  // are; files_unread is passed whenever files are asked for, even when the list was too long.
  if (wanted.files && uri_list_of(copy_.files).size() <= wanted.max_files) out.files = copy_.files;
  if (wanted.files) out.files_unread = copy_.files_unread;
  return out;
}

marrowvane_core::Status MemoryPasteboard::write(Copy copy) {
  std::lock_guard lock(mutex_);
  if (refuse_) return marrowvane_core::fail(*refuse_);
  copy_ = std::move(copy);
  ++changes_;
  return {};
}

uint64_t MemoryPasteboard::reads() {
  std::lock_guard lock(mutex_);
  return reads_;
}

void MemoryPasteboard::copy_elsewhere(Copy copy) {
  std::lock_guard lock(mutex_);
  copy_ = std::move(copy);
  ++changes_;
}

void MemoryPasteboard::refuse_writes(std::optional<std::string> why) {
  std::lock_guard lock(mutex_);
  refuse_ = std::move(why);
}

void MemoryPasteboard::set_private(bool on) {
  std::lock_guard lock(mutex_);
  private_ = on;
}

bool MemoryPasteboard::is_private() {
  std::lock_guard lock(mutex_);
  return private_;
}

Copy MemoryPasteboard::current() {
  std::lock_guard lock(mutex_);
  return copy_;
}

std::shared_ptr<Pasteboard> create_pasteboard(const std::string& display) {
  const char* env = std::getenv("DISPLAY");
  // An explicit display is tried even when $DISPLAY is unset. With neither one, X11 is not tried
  // at all. A failed open is logged and falls back to memory.
  if (!display.empty() || (env && *env)) {
    if (auto x11 = x11::X11Pasteboard::open(display)) return *x11;
    else marrowvane_core::log::warn("marrowvane_platform::x11", "{}; the clipboard stays on this computer", x11.error().chain());
  }
  return std::make_shared<MemoryPasteboard>();
}

std::vector<std::filesystem::path> paths_of_uri_list(std::string_view list) {
  std::vector<std::filesystem::path> out;
  while (!list.empty()) {
    const size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Other hosts' files, malformed escapes and NULs are not files of this computer.
    if (auto path = linux_::path_from_file_uri(line)) out.push_back(std::move(*path));
  }
  return out;
}

std::string uri_list_of(const std::vector<std::filesystem::path>& paths) {
  constexpr auto kHex = marrowvane_core::hex::kUpperDigits;
  std::string out;
  for (const auto& p : paths) {
    out += "file://";
    for (unsigned char c : p.native()) {
      if (plain(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        // Each escaped byte becomes two digits from kHex, high nibble first: a space, 0x20,
        // becomes %20.
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace marrowvane_platform
