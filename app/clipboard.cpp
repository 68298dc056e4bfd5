/*
 * Prepares what goes onto the pasteboard. HTML is framed between kHtmlHead and kHtmlTail, and
 * unwrap_html strips that frame again. PNG bytes are checked by decoding them within a pixel limit
 * before they are written. File lists are cut down to paths that still resolve. Each writer
 * returns a Status whose error carries a context naming the step that failed.
 */
#include "app/clipboard.h"

#include <fmt/format.h>

#include "core/png.h"

namespace marrowvane::clipboard {

namespace mc = marrowvane_core;

std::string wrap_html(std::string_view html) {
  std::string out;
  out.reserve(kHtmlHead.size() + html.size() + kHtmlTail.size());
  out.append(kHtmlHead).append(html).append(kHtmlTail);
  return out;
}

std::string_view unwrap_html(std::string_view html) {
  // Only a string that begins with the head, ends with the tail and is long enough that the two
  // cannot overlap is unwrapped; anything else comes back unchanged.
  if (html.size() < kHtmlHead.size() + kHtmlTail.size() || !html.starts_with(kHtmlHead) || !html.ends_with(kHtmlTail))
    return html;
  return html.substr(kHtmlHead.size(), html.size() - kHtmlHead.size() - kHtmlTail.size());
}

mc::Result<Picture> decode_png(std::span<const uint8_t> png) {
  auto size = marrowvane_core::png::size(png);
  if (!size) return tl::unexpected(size.error().context("reading PNG header"));
  const auto [width, height] = *size;
  // Widened to 64 bits before multiplying, so a large width and height cannot wrap around and slip
  // under the limit.
  if (uint64_t{width} * height > kPixelLimit)
    return mc::failf("bitmap is {}x{}, past the {} pixel limit", width, height, kPixelLimit);
  auto decoded = marrowvane_core::png::decode_rgba(png, std::max(width, height));
  if (!decoded) return tl::unexpected(decoded.error().context("decoding PNG"));
  return Picture{decoded->width, decoded->height, std::move(decoded->pixels)};
}

mc::Status set_text(marrowvane_platform::Pasteboard& board, std::string text) {
  auto written = board.write(marrowvane_platform::Copy{.text = std::move(text)});
  if (!written) return tl::unexpected(written.error().context("setting clipboard text"));
  return {};
}

mc::Status set_formatted_text(marrowvane_platform::Pasteboard& board, std::string_view html,
                              std::optional<std::string> plain) {
  auto written = board.write(marrowvane_platform::Copy{.text = std::move(plain), .html = wrap_html(html)});
  if (!written) return tl::unexpected(written.error().context("setting formatted clipboard text"));
  return {};
}

mc::Status set_image(marrowvane_platform::Pasteboard& board, std::vector<uint8_t> png) {
  // The PNG is decoded only as a check: a bad or oversized image is rejected before the pasteboard
  // is touched, and the original bytes are written, not the decoded pixels.
  if (auto decoded = decode_png(png); !decoded) return tl::unexpected(decoded.error());
  auto written = board.write(marrowvane_platform::Copy{.png = std::move(png)});
  if (!written) return tl::unexpected(written.error().context("setting clipboard image"));
  return {};
}

mc::Status set_files(marrowvane_platform::Pasteboard& board, const std::vector<fs::path>& paths) {
  std::vector<fs::path> kept;
  for (const auto& p : paths) {
    std::error_code ec;
    // A path that cannot be resolved is dropped without a word; the rest are written in canonical
    // form.
    auto canonical = fs::canonical(p, ec);
    if (!ec) kept.push_back(std::move(canonical));
  }
  if (kept.empty()) {
    // What was on the clipboard goes all the same: it was not what the user asked to paste.
    [[maybe_unused]] auto cleared = board.write(marrowvane_platform::Copy{});
    return tl::unexpected(mc::Error("none of the files is there any more").context("setting clipboard files"));
  }
  auto written = board.write(marrowvane_platform::Copy{.files = std::move(kept)});
  if (!written) return tl::unexpected(written.error().context("setting clipboard files"));
  return {};
}

}  // namespace marrowvane::clipboard
