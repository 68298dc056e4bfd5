// The shared clipboard family (shared_clipboard.h): copies offered as items. Sending reads the
// clipboard into a copy fit for one peer (long text, formatted text, files, a picture) and
// offers it; receiving asks for the items this computer takes, and puts what arrives on the
// clipboard only while it is still the newest copy wanted.
#include <sys/stat.h>

#include <fmt/format.h>

#include "app/clipboard.h"
#include "app/runtime/shared_clipboard.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/transfers.h"
#include "app/runtime/transfers_exchange.h"
#include "core/async/pool.h"
#include "core/transfer/hash.h"
#include "core/utf8.h"
#include "platform/linux/png.h"

namespace marrowvane::runtime::shared_clipboard {

namespace fs = std::filesystem;

namespace {

using mc::protocol::ClipItem;
using mc::protocol::Message;
constexpr std::string_view kClip = "marrowvane::runtime::shared_clipboard";
// A longer plain text goes as an item to peers that take one, not inline.
constexpr size_t kInlineText = 32'768;
// Offered HTML is capped at 8 MiB after unwrapping. The read at 533 allows twice that, so a
// wrapped copy whose unwrapped body fits still comes through.
constexpr size_t kMaxHtml = 8'388'608;
// A setting of this many megabytes or more means no limit. 2^44 MB × 1,048,576 would be 2^64 and
// wrap a uint64_t, so `allowed` gives UINT64_MAX instead; any smaller setting multiplies without
// overflow.
constexpr uint64_t kNoLimitMb = uint64_t{1} << 44;

// What a peer's engine says it takes: formatted text, a long text as an item, folders among files.
struct Peer {
  bool rich = false, long_text = false, folders = false;
};

// Read under the engine lock. With no engine, or an unknown peer, every flag is false, so that
// peer gets no formatted text, no long-text item and no folders.
Peer peer_takes(SharedState& s, const std::string& peer) {
  auto engine = s.pointer.engine.lock();
  if (!*engine) return {};
  auto it = (*engine)->peers.find(peer);
  if (it == (*engine)->peers.end()) return {};
  return Peer{it->second.rich_clipboard, it->second.long_text, it->second.copies_folders};
}

// Images and files are allowed only while clipboard sharing itself is on. `limit` is in bytes,
// e.g. a setting of 10 MB gives 10,485,760.
struct Allowed {
  bool images = false, files = false;
  uint64_t limit = 0;
};

Allowed allowed(SharedState& s) {
  auto config = s.config.lock();
  const uint64_t mb = config->max_clipboard_mb;
  return Allowed{config->share_clipboard && config->share_clipboard_images,
                 config->share_clipboard && config->share_clipboard_files,
                 mb >= kNoLimitMb ? UINT64_MAX : mb * 1'048'576};
}

// Copies the bytes into a buffer the offer item owns, so the item outlives the clipboard read it
// came from.
mc::transfer::Bytes shared_bytes(std::string_view bytes) {
  return std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

bool only_white_space(std::string_view text) { return mc::utf8::trim(text).empty(); }

// Item hashes in item order. Two offers with the same items in the same order count as the same
// copy.
std::vector<std::string> hashes(const mc::transfer::OutgoingClipboard& offer) {
  std::vector<std::string> out;
  for (const auto& [_, item] : offer.items) out.push_back(item.hash());
  return out;
}

// Writes to the clipboard are counted on both sides, so the watch tells them from the user's.
template <class F>
mc::Status counted_write(SharedState& s, F&& write) {
  // Each write adds two: the count is odd while the write runs and even after. `look_at_clipboard`
  // reads an odd count as one of this program's writes under way.
  ++s.clipboard_writes;
  auto written = write(*s.pasteboard);
  ++s.clipboard_writes;
  return written;
}

}  // namespace

// The pause is checked first. Any other cause, including sharing stopped for the peers, reads as
// "off".
std::string not_shared_reason(SharedState& s) {
  return clipboard_paused(s) ? "clipboard sharing is paused on this computer" : "clipboard sharing is off on this computer";
}

// Noting the text as this peer's last one keeps the watch from sending it back. The text is also
// kept so that an HTML item from the same peer is placed with it as its plain form (see 666).
void text_received(SharedState& s, const std::string& peer, const std::string& text) {
  note_peer_clipboard(s, peer, text);
  (*s.exchange->text_in.lock())[peer] = text;
}

// Without a pasteboard this succeeds and sends nothing. A private copy fails with the text to
// show.
tl::expected<void, std::string> offer_clipboard(SharedState& s, const std::string& peer) {
  if (!s.pasteboard) return {};
  if (s.pasteboard->is_private()) {
    mc::log::debug(kClip, "not offering the clipboard: what is on it was marked private");
    return tl::unexpected(std::string("The app it was copied from marked the clipboard private, so it stays on this computer"));
  }
  const Peer takes = peer_takes(s, peer);
  const Allowed allow = allowed(s);
  // HTML is read only for a peer that takes it. Pictures and files are read only when they are
  // allowed.
  const auto copy = s.pasteboard->read(marrowvane_platform::Wanted{
      .text = true, .html = takes.rich, .png = allow.images, .files = allow.files, .max_html = kMaxHtml * 2});
  mc::transfer::OutgoingClipboard offer;
  bool text_as_item = false;
  if (copy.text && !copy.text->empty()) {
    // Text over 32,768 bytes goes as one Rich Text item to a peer that takes long text. Otherwise
    // it goes inline, and only when it differs from the last text sent to or taken from that peer.
    // The inline send happens whether or not anything is offered later.
    if (copy.text->size() > kInlineText && takes.long_text) {
      offer.items.emplace_back(shared_bytes(*copy.text),
                               ClipItem(ClipItem::Rich{.format = mc::protocol::RichFormat::Text,
                                                       .len = copy.text->size(),
                                                       .hash = mc::transfer::hash_bytes(*copy.text)}));
      text_as_item = true;
    } else if (note_peer_clipboard(s, peer, *copy.text)) {
      const bool sent = s.net && s.net->peers().send(peer, Message::clipboard(*copy.text));
      note_copy_sent(s, peer, *copy.text, sent);
    }
  }
  // When the text went as an item, the HTML is left out.
  if (!text_as_item && takes.rich && copy.html) {
    const std::string_view html = clipboard::unwrap_html(*copy.html);
    if (html.size() <= kMaxHtml && !only_white_space(html))
      offer.items.emplace_back(shared_bytes(html), ClipItem(ClipItem::Rich{.format = mc::protocol::RichFormat::Html,
                                                                          .len = html.size(),
                                                                          .hash = mc::transfer::hash_bytes(html)}));
  }
  bool has_files = false;
  if (allow.files && !copy.files.empty()) {
    std::vector<std::string> paths;
    for (const auto& path : copy.files) {
      struct stat meta {};
      // A path that cannot be stat'ed is kept; `collect_files` decides about it.
      if (!takes.folders && ::stat(path.c_str(), &meta) == 0 && S_ISDIR(meta.st_mode)) {
        mc::log::info(kClip, "not copying a folder: that computer's Marrowvane cannot take one");
        continue;
      }
      paths.push_back(path.string());
    }
    for (auto& file : transfers::collect_files(s, paths, allow.limit).files) {
      ClipItem::File item{.name = file.path.has_filename() ? mc::utf8::lossy(file.path.filename().native()) : std::string(),
                          .len = file.len,
                          .hash = std::move(file.hash),
                          .folder = std::move(file.folder)};
      offer.items.emplace_back(mc::transfer::Source(file.path), ClipItem(std::move(item)));
      has_files = true;
    }
  }
  // A picture goes only when no files went. It must parse as PNG, stay within the pixel limit and
  // stay within the byte limit.
  if (allow.images && !has_files && copy.png) {
    if (auto size = marrowvane_platform::linux_::png_size(*copy.png);
        size && uint64_t{size->first} * size->second <= clipboard::kPixelLimit && copy.png->size() <= allow.limit) {
      const std::string hash = mc::transfer::hash_bytes(std::span<const uint8_t>(*copy.png));
      offer.items.emplace_back(std::make_shared<const std::vector<uint8_t>>(*copy.png),
                               ClipItem(ClipItem::Image{.format = mc::protocol::ImageFormat::Png,
                                                        .width = size->first,
                                                        .height = size->second,
                                                        .len = copy.png->size(),
                                                        .hash = hash}));
    } else {
      mc::log::debug("marrowvane::clipboard", "clipboard image not shareable");
    }
  }
  // An empty copy is not an error: nothing is offered and no notice is shown.
  if (offer.items.empty()) return {};
  {
    // The same copy is not offered to the same peer twice while its offer stands.
    auto offers = s.exchange->offers.lock();
    // Equal item hashes mean the standing offer already covers this copy.
    if (auto it = offers->find(peer); it != offers->end() && hashes(it->second) == hashes(offer)) return {};
  }
  offer.seq = s.clipboard_offer_seq.fetch_add(1);
  auto manifest = offer.manifest();
  const uint64_t seq = offer.seq;
  (*s.exchange->offers.lock())[peer] = std::move(offer);
  if (!s.net || !s.net->peers().send(peer, Message(Message::ClipboardOffer{.seq = seq, .items = std::move(manifest)}))) {
    s.exchange->offers.lock()->erase(peer);
    return tl::unexpected(fmt::format("{} is not connected", peer_name(s, peer)));
  }
  return {};
}

// `as_asked` is not used here. The task holds the state alive through `shared_from_this`, and any
// failure becomes a notice.
void spawn_send(SharedState& s, const std::string& peer, bool) {
  if (!clipboard_shared(s)) return;
  mc::async::run_blocking([state = s.shared_from_this(), peer] {
    if (auto offered = offer_clipboard(*state, peer); !offered) show_notice(*state, offered.error());
  });
}

void receive_clipboard_offer(SharedState& s, const std::string& peer, uint64_t seq, const std::vector<ClipItem>& items) {
  auto* incoming = s.exchange->incoming.get();
  if (!incoming) return;
  if (!clipboard_shared(s)) {
    mc::log::debug(kClip, "not taking a copy from {}: {}", peer_name(s, peer), not_shared_reason(s));
    return;
  }
  // The peer's earlier copy is dropped before choosing, even when nothing of this offer is taken.
  incoming->clipboard_replaced(peer);
  const Allowed allow = allowed(s);
  std::vector<std::pair<uint16_t, ClipItem>> chosen;
  bool files = false;
  // Item numbers are uint16_t, so items beyond index 65,535 are never looked at.
  for (size_t i = 0; i < items.size() && i <= UINT16_MAX; ++i) {
    const ClipItem& item = items[i];
    bool take = false;
    // Any known rich format is taken, with no size check; pictures and files must fit the byte
    // limit.
    if (const auto* rich = std::get_if<ClipItem::Rich>(&item.kind)) take = rich->format != mc::protocol::RichFormat::Unknown;
    else if (const auto* image = std::get_if<ClipItem::Image>(&item.kind))
      take = allow.images && image->format == mc::protocol::ImageFormat::Png && image->len <= allow.limit;
    else if (std::holds_alternative<ClipItem::File>(item.kind))
      files |= take = allow.files && item.len() <= allow.limit;
    if (take) chosen.emplace_back(static_cast<uint16_t>(i), item);
  }
  if (chosen.empty()) return;
  std::optional<fs::path> folder;
  // A staging folder is made only when a file was chosen. If it cannot be made, the whole offer is
  // dropped.
  if (files) {
    if (!s.exchange->staging) return;
    auto made = staging::new_folder(*s.exchange->staging);
    if (!made) {
      mc::log::warn(kClip, "not taking the files from {}: {:#}", peer_name(s, peer), made.error());
      return;
    }
    folder = *made;
  }
  *s.exchange->newest_wanted.lock() = std::make_pair(peer, seq);
  incoming->receive(peer, seq, false, chosen, folder, {});
}

namespace {

// Both the peer and the sequence number must match the newest copy wanted.
bool still_wanted(SharedState& s, const std::string& peer, uint64_t seq) {
  if (*s.exchange->newest_wanted.lock() == std::make_pair(peer, seq)) return true;
  mc::log::info(kClip, "not putting a copy from {} on the clipboard: something newer is there", peer_name(s, peer));
  return false;
}

}  // namespace

void place_item(SharedState& s, const std::string& peer, uint64_t seq, const ClipItem& item, std::vector<uint8_t> bytes) {
  if (!s.pasteboard || !still_wanted(s, peer, seq)) return;
  mc::Status placed;
  // An HTML item is written together with the peer's last inline text as its plain form. A Text
  // item is written as plain text. File items are not written here.
  if (const auto* rich = std::get_if<ClipItem::Rich>(&item.kind)) {
    std::string text(bytes.begin(), bytes.end());
    if (rich->format == mc::protocol::RichFormat::Html) {
      std::optional<std::string> plain;
      if (auto known = s.exchange->text_in.lock(); known->contains(peer)) plain = known->at(peer);
      placed = counted_write(s, [&](auto& board) { return clipboard::set_formatted_text(board, text, plain); });
    } else {
      placed = counted_write(s, [&](auto& board) { return clipboard::set_text(board, std::move(text)); });
    }
  } else if (std::holds_alternative<ClipItem::Image>(item.kind)) {
    placed = counted_write(s, [&](auto& board) { return clipboard::set_image(board, std::move(bytes)); });
  }
  if (!placed) mc::log::warn(kClip, "could not set clipboard: {:#}", placed.error());
}

}  // namespace marrowvane::runtime::shared_clipboard
