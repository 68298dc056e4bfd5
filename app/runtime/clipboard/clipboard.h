// Putting copies on the system clipboard and reading them back in the forms peers exchange:
// plain text, formatted text wrapped in a fixed HTML document (taken off again when read, so a
// formatted text makes the round trip unchanged), PNG pictures checked by decoding them first,
// and lists of files. Every operation blocks: call from the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/pasteboard.h"

namespace marrowvane::clipboard {

namespace fs = std::filesystem;

inline constexpr uint64_t kPixelLimit = 32'000'000;
inline constexpr std::string_view kHtmlHead =
    "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"></head><body>";
inline constexpr std::string_view kHtmlTail = "</body></html>";

std::string wrap_html(std::string_view html);
// The formatted text as it first came: the wrapping this program adds is taken off.
std::string_view unwrap_html(std::string_view html);

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};
// Decodes a PNG into 8-bit RGBA within the pixel limit.
marrowvane_core::Result<Picture> decode_png(std::span<const uint8_t> png);

// A picture of the clipboard as it is offered: PNG bytes (shared, never changed), their hash
// text and the picture's size.
struct Image {
  std::shared_ptr<const std::vector<uint8_t>> png;
  std::string hash;
  uint32_t width = 0, height = 0;
};
// A PNG that another program put on the clipboard, as it came; fails past the pixel limit or
// when its header cannot be read.
marrowvane_core::Result<Image> image_of_png(std::vector<uint8_t> png);
// A picture read as pixels, encoded as PNG: while the pixels stay the same the last encoding is
// used again (a send to every computer reads the picture once for each). Fails for a picture
// with no pixels, past the pixel limit or with too few or too many bytes, or when encoding fails.
marrowvane_core::Result<Image> image_of_pixels(const marrowvane_platform::Pixels& pixels);

marrowvane_core::Status set_text(marrowvane_platform::Pasteboard& board, std::string text);
marrowvane_core::Status set_formatted_text(marrowvane_platform::Pasteboard& board, std::string_view html,
                                           std::optional<std::string> plain);
marrowvane_core::Status set_image(marrowvane_platform::Pasteboard& board, std::vector<uint8_t> png);
// Paths that no longer exist are left out; none left fails.
marrowvane_core::Status set_files(marrowvane_platform::Pasteboard& board, const std::vector<fs::path>& paths);

}  // namespace marrowvane::clipboard
