// The readers of what other programs put on the clipboard: the file list ("text/uri-list"),
// formatted text (UTF-16 or UTF-8 HTML, and the wrapper this program adds), PNG pictures and
// pictures offered only as BMP, TIFF or JPEG.
// The first byte picks the reader. Whatever the bytes, none crashes, a file list reads back
// the same after writing it, and a decoded picture is exactly what its header says.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "app/runtime/clipboard/clipboard.h"
#include "core/utf8.h"
#include "core/png.h"
#include "platform/pasteboard.h"
#include "platform/video/still.h"
#include "platform/x11/pasteboard.h"

namespace {

namespace clipboard = marrowvane::clipboard;
namespace pb = marrowvane_platform;

void uri_list(std::string_view bytes) {
  const auto paths = pb::paths_of_uri_list(bytes);
  for (const auto& p : paths)
    if (!p.is_absolute() || p.native().find('\0') != std::string::npos) std::abort();
  if (pb::paths_of_uri_list(pb::uri_list_of(paths)) != paths) std::abort();
}

void html(std::string_view bytes) {
  const std::string text = pb::x11::html_as_utf8(std::string(bytes));
  const bool marked = bytes.starts_with("\xff\xfe") || bytes.starts_with("\xfe\xff");
  if (marked && !marrowvane_core::utf8::is_valid(text)) std::abort();
  if (clipboard::unwrap_html(clipboard::wrap_html(text)) != text) std::abort();
  const std::string_view inner = clipboard::unwrap_html(text);
  if (inner.size() > text.size()) std::abort();
}

void png(std::span<const uint8_t> bytes) {
  // A small header may claim a huge picture: only those past the limit (refused before any
  // pixel is read) or small enough to decode quickly are decoded.
  auto size = marrowvane_core::png::size(bytes);
  if (!size) {
    if (clipboard::decode_png(bytes)) std::abort();
    return;
  }
  const uint64_t pixels = uint64_t{size->first} * size->second;
  if (pixels > 4'000'000 && pixels <= clipboard::kPixelLimit) return;
  auto picture = clipboard::decode_png(bytes);
  if (!picture) return;
  if (pixels > clipboard::kPixelLimit || picture->width != size->first || picture->height != size->second ||
      picture->pixels.size() != pixels * 4)
    std::abort();
}

// A picture another program offers as BMP, TIFF or JPEG: refused, or pixels that match its size
// within the limit.
void still(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  constexpr uint64_t kLimit = 1'000'000;
  const auto format = static_cast<pb::video::StillFormat>(bytes[0] % 3);
  const auto pixels = pb::video::decode_still(format, bytes.subspan(1), kLimit);
  if (!pixels) return;
  const uint64_t area = uint64_t{pixels->width} * pixels->height;
  if (area == 0 || area > kLimit || pixels->rgba.size() != area * 4) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0: uri_list(text); break;
    case 1: html(text); break;
    case 2: png(rest); break;
    default: still(rest); break;
  }
  return 0;
}
