/*
 * Converts copies between the system clipboard and the forms peers exchange, and writes them back
 * to the pasteboard. The HTML helpers add and remove a fixed head and tail. The PNG paths read
 * only the header to check the size against the pixel limit before any decoding or hashing.
 * image_of_pixels encodes raw RGBA pixels to PNG and keeps the last result in one cache, guarded
 * by a mutex that every caller shares. Each set_ function writes one Copy to the pasteboard and
 * adds a context to its error.
 */
#include "app/runtime/clipboard/clipboard.h"

#include <mutex>

#include <fmt/format.h>

#include "core/png.h"
#include "core/transfer/hash.h"

namespace marrowvane::clipboard {

namespace mc = marrowvane_core;

namespace {

// The product is taken in 64 bits so a large width times height cannot wrap. Example: 8000x4000 is
// exactly 32,000,000 and passes, while 8001x4000 fails.
mc::Status within_pixel_limit(uint32_t width, uint32_t height) {
  if (uint64_t{width} * height > kPixelLimit)
    return mc::failf("bitmap is {}x{}, past the {} pixel limit", width, height, kPixelLimit);
  return {};
}

}  // namespace

std::string wrap_html(std::string_view html) {
  std::string out;
  out.reserve(kHtmlHead.size() + html.size() + kHtmlTail.size());
  out.append(kHtmlHead).append(html).append(kHtmlTail);
  return out;
}

std::string_view unwrap_html(std::string_view html) {
  // A text shorter than head plus tail, or missing either one, comes back unchanged, so text from
  // another program is never cut. The size check also keeps the substr length from going below
  // zero.
  if (html.size() < kHtmlHead.size() + kHtmlTail.size() || !html.starts_with(kHtmlHead) || !html.ends_with(kHtmlTail))
    return html;
  return html.substr(kHtmlHead.size(), html.size() - kHtmlHead.size() - kHtmlTail.size());
}

mc::Result<Picture> decode_png(std::span<const uint8_t> png) {
  auto size = marrowvane_core::png::size(png);
  if (!size) return tl::unexpected(size.error().context("reading PNG header"));
  const auto [width, height] = *size;
  if (auto within = within_pixel_limit(width, height); !within) return tl::unexpected(within.error());
  auto decoded = marrowvane_core::png::decode_rgba(png, std::max(width, height));
  if (!decoded) return tl::unexpected(decoded.error().context("decoding PNG"));
  return Picture{decoded->width, decoded->height, std::move(decoded->pixels)};
}

mc::Result<Image> image_of_png(std::vector<uint8_t> png) {
  auto size = marrowvane_core::png::size(png);
  if (!size) return tl::unexpected(size.error().context("reading PNG header"));
  const auto [width, height] = *size;
  if (auto within = within_pixel_limit(width, height); !within) return tl::unexpected(within.error());
  // The hash covers the PNG bytes exactly as they came, and it is taken before they move into the
  // shared buffer.
  std::string hash = mc::transfer::hash_bytes(std::span<const uint8_t>(png));
  return Image{std::make_shared<const std::vector<uint8_t>>(std::move(png)), std::move(hash), width, height};
}

namespace {

// The last picture encoded, by the digest of its size and pixels.
struct LastImage {
  // From pixel_hash: the width, height, byte count and pixels of the picture that was encoded.
  mc::transfer::Digest pixel_hash{};
  Image image;
};
std::mutex last_image_mutex;
std::optional<LastImage> last_image;

// Width, height and the RGBA byte count each go in as 8 little-endian bytes ahead of the pixels.
// So 2x8 and 4x4 pictures with the same 64 bytes still hash apart.
mc::transfer::Digest pixel_hash(const marrowvane_platform::Pixels& pixels) {
  mc::transfer::Sha256 sha;
  for (uint64_t n : {uint64_t{pixels.width}, uint64_t{pixels.height}, uint64_t{pixels.rgba.size()}}) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(n >> (8 * i));
    sha.update(std::span<const uint8_t>(le));
  }
  sha.update(std::span<const uint8_t>(pixels.rgba));
  return sha.finish();
}

}  // namespace

mc::Result<Image> image_of_pixels(const marrowvane_platform::Pixels& pixels) {
  const mc::transfer::Digest digest = pixel_hash(pixels);
  {
    std::lock_guard lock(last_image_mutex);
    // On a hit the cached Image is returned with its PNG buffer shared, so nothing is encoded
    // again. Only pictures that passed the checks below are ever cached.
    if (last_image && last_image->pixel_hash == digest) return last_image->image;
  }
  // Encoded outside the lock: two reads of one new picture may both encode it, and the later
  // one's stays.
  const uint64_t area = uint64_t{pixels.width} * pixels.height;
  // The checks run in order: no pixels, then the pixel limit, then exactly 4 bytes per pixel. For
  // example, 10x10 needs 400 bytes.
  if (area == 0) return mc::fail("bitmap has no pixels");
  if (auto within = within_pixel_limit(pixels.width, pixels.height); !within) return tl::unexpected(within.error());
  if (pixels.rgba.size() != area * 4) return mc::failf("bitmap is {} bytes, expected {}", pixels.rgba.size(), area * 4);
  auto png = marrowvane_core::png::encode_rgba(pixels.rgba, pixels.width, pixels.height);
  if (!png) return tl::unexpected(png.error().context("encoding PNG"));
  std::string hash = mc::transfer::hash_bytes(std::span<const uint8_t>(*png));
  Image image{std::make_shared<const std::vector<uint8_t>>(std::move(*png)), std::move(hash), pixels.width, pixels.height};
  std::lock_guard lock(last_image_mutex);
  // Only the newest picture is kept, and it replaces whatever was cached.
  last_image = LastImage{digest, image};
  return image;
}

mc::Status set_text(marrowvane_platform::Pasteboard& board, std::string text) {
  auto written = board.write(marrowvane_platform::Copy{.text = std::move(text)});
  if (!written) return tl::unexpected(written.error().context("setting clipboard text"));
  return {};
}

mc::Status set_formatted_text(marrowvane_platform::Pasteboard& board, std::string_view html,
                              std::optional<std::string> plain) {
  // The HTML is wrapped here so unwrap_html can take the wrapping off when it is read back. The
  // plain text goes along only when one is given.
  auto written = board.write(marrowvane_platform::Copy{.text = std::move(plain), .html = wrap_html(html)});
  if (!written) return tl::unexpected(written.error().context("setting formatted clipboard text"));
  return {};
}

mc::Status set_image(marrowvane_platform::Pasteboard& board, std::vector<uint8_t> png) {
  // The PNG is fully decoded and then dropped, only to check it, so a bad PNG fails before the
  // clipboard is touched.
  if (auto decoded = decode_png(png); !decoded) return tl::unexpected(decoded.error());
  auto written = board.write(marrowvane_platform::Copy{.png = std::move(png)});
  if (!written) return tl::unexpected(written.error().context("setting clipboard image"));
  return {};
}

mc::Status set_files(marrowvane_platform::Pasteboard& board, const std::vector<fs::path>& paths) {
  std::vector<fs::path> kept;
  for (const auto& p : paths) {
    std::error_code ec;
    // canonical fails for a path that no longer exists, which leaves it out. Each path that is
    // kept is absolute, with links resolved.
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
