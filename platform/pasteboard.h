// The system clipboard as this program reads and writes it: one copy in up to four forms (plain
// text, HTML, a PNG picture, a list of files); a picture that another program offers only as
// BMP, TIFF or JPEG is read as its pixels. The X11 pasteboard serves the CLIPBOARD selection
// from a thread of its own; the in-memory one stands in for tests and for a core without a
// display.
//
// Threads: every operation may be called from any thread; reads and writes block (a read for at
// most about a second per form the owner is asked for), so callers use the blocking pool. A
// copy written stays on the clipboard until another program takes it or the pasteboard goes;
// at that point the X11 one hands it to a running clipboard manager, if there is one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace marrowvane_platform {

// A picture as 8-bit RGBA, straight alpha, rows from the top without padding.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const Pixels&) const = default;
};

struct Copy {
  // UTF-8.
  std::optional<std::string> text;
  // An HTML document, UTF-8.
  std::optional<std::string> html;
  std::optional<std::vector<uint8_t>> png;
  // Absolute paths of local files, in the order copied.
  std::vector<std::filesystem::path> files;
  // Read only (writes leave it out): a picture offered without PNG, decoded.
  std::optional<Pixels> pixels;
  // Read only: why a picture, or a list of files, that the clipboard offered could not be read.
  std::optional<std::string> image_unread;
  std::optional<std::string> files_unread;

  bool empty() const { return !text && !html && !png && files.empty() && !pixels; }
  bool operator==(const Copy&) const = default;
};

// Which forms a read asks for, and how large each may be: a larger form reads as absent.
struct Wanted {
  bool text = true;
  bool html = false;
  // A picture: PNG as it is, or the pixels of one offered only as BMP, TIFF or JPEG.
  bool png = false;
  bool files = false;
  size_t max_text = 1'000'000;
  size_t max_html = 16u << 20;
  size_t max_png = 64u << 20;
  size_t max_files = 1u << 20;
  // A picture of more pixels reads as unreadable, before its pixels are made.
  uint64_t max_pixels = 32'000'000;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Grows each time the clipboard gets a new owner (or, in memory, a new copy).
  virtual uint64_t change_count() = 0;
  // The forms of the copy on the clipboard now; an empty copy when there is none or the owner
  // does not answer.
  virtual Copy read(const Wanted& wanted) = 0;
  // Puts the copy on the clipboard in place of whatever was there.
  [[nodiscard]] virtual marrowvane_core::Status write(Copy copy) = 0;
  // The copy's owner marked it as not to be shared (a password manager's).
  virtual bool is_private() { return false; }
};

class MemoryPasteboard final : public Pasteboard {
 public:
  uint64_t change_count() override;
  Copy read(const Wanted& wanted) override;
  marrowvane_core::Status write(Copy copy) override;
  // Another program copies: tests.
  void copy_elsewhere(Copy copy);
  // Every write refused with this text: tests.
  void refuse_writes(std::optional<std::string> why);
  void set_private(bool on);
  bool is_private() override;
  // What was written last, in full.
  Copy current();
  // How many times the clipboard was read: tests.
  uint64_t reads();

 private:
  std::mutex mutex_;
  Copy copy_;
  uint64_t changes_ = 0;
  uint64_t reads_ = 0;
  std::optional<std::string> refuse_;
  bool private_ = false;
};

// The X11 pasteboard when `display` (or $DISPLAY when empty) opens, else an in-memory one.
std::shared_ptr<Pasteboard> create_pasteboard(const std::string& display = {});

// Lines of "text/uri-list": its file:// entries as paths, percent-escapes undone; other
// schemes, comments and entries that are not absolute paths are left out.
std::vector<std::filesystem::path> paths_of_uri_list(std::string_view list);
// The list for these paths, each line ended by CR LF.
std::string uri_list_of(const std::vector<std::filesystem::path>& paths);

}  // namespace marrowvane_platform
