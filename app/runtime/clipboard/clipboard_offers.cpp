// The shared clipboard family (shared_clipboard.h): copies offered as items. Sending reads the
// clipboard into a copy fit for one peer (long text, formatted text, files, a picture) and
// offers it; receiving asks for the items this computer takes, and puts what arrives on the
// clipboard only while it is still the newest copy wanted.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/runtime/clipboard/clip_history.h"
#include "app/runtime/clipboard/clipboard.h"
#include "app/clipboard_texts.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/transfers/transfers.h"
#include "app/runtime/transfers/transfers_exchange.h"
#include "core/async/pool.h"
#include "core/png.h"
#include "core/transfer/hash.h"
#include "core/utf8.h"

namespace marrowvane::runtime::shared_clipboard {

namespace fs = std::filesystem;

namespace {

using mc::protocol::ClipItem;
using mc::protocol::Message;
// A longer plain text goes as an item to peers that take one, not inline.
constexpr size_t kInlineText = 32'768;
// The cap on formatted text in either direction: the unwrapped HTML offered must fit within it,
// and an incoming HTML item longer than it is declined. The read itself asks for up to twice this,
// before unwrapping.
constexpr size_t kMaxHtml = 8'388'608;
// A setting of 2^44 MB or more means no limit (UINT64_MAX). Below it, mb * 1'048'576 stays under
// 2^64, so the byte count cannot wrap; 2^44 MB times 2^20 would be exactly 2^64.
constexpr uint64_t kNoLimitMb = uint64_t{1} << 44;
// What reading the clipboard itself logs.
constexpr std::string_view kPasteboardLog = "marrowvane::clipboard";

// What a peer's entry in the engine says it takes; screens is set when the peer lists at least one
// monitor.
struct Peer {
  bool rich = false, long_text = false, folders = false, screens = false;
};

// An engine that is gone or a peer it does not list gives all-false, which recipient then treats
// like a computer without screens: inline text only.
Peer peer_takes(SharedState& s, const std::string& peer) {
  auto engine = s.pointer.engine.lock();
  if (!*engine) return {};
  auto it = (*engine)->peers.find(peer);
  if (it == (*engine)->peers.end()) return {};
  return Peer{it->second.rich_clipboard, it->second.long_text, it->second.copies_folders, !it->second.monitors.empty()};
}

// What this computer's Settings let through, with the size limit in bytes.
struct Allowed {
  bool images = false, files = false;
  uint64_t limit = 0;
};

// Images and files each need sharing switched on as well as their own setting. For example,
// max_clipboard_mb = 100 gives a limit of 104,857,600 bytes. A setting of 0 gives a limit of 0, so
// on receiving any item longer than zero bytes is over it.
Allowed allowed(SharedState& s) {
  auto config = s.config.lock();
  const uint64_t mb = config->max_clipboard_mb;
  return Allowed{config->share_clipboard && config->share_clipboard_images,
                 config->share_clipboard && config->share_clipboard_files,
                 mb >= kNoLimitMb ? UINT64_MAX : mb * 1'048'576};
}

// Copies the bytes once into an immutable shared buffer, so the offer, its copy in the history and
// the serving of it can all hold the same bytes.
mc::transfer::Bytes shared_bytes(std::string_view bytes) {
  return std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

// True for empty text as well as text of nothing but white space; such HTML is not offered.
bool only_white_space(std::string_view text) { return mc::utf8::trim(text).empty(); }

// The picture on the clipboard as offered: a PNG as it came, or pixels encoded once. What cannot
// be read or shared is logged and left out.
std::optional<clipboard::Image> current_image(const marrowvane_platform::Copy& copy) {
  // The reason the image could not be read is only traced; a PNG or pixels may still be present
  // and are tried next.
  if (copy.image_unread) mc::log::trace(kPasteboardLog, "no clipboard image: {}", *copy.image_unread);
  if (!copy.png && !copy.pixels) return std::nullopt;
  // The size limit of Settings is the receiver's to apply: it knows its own.
  auto image = copy.png ? clipboard::image_of_png(*copy.png) : clipboard::image_of_pixels(*copy.pixels);
  // A picture that cannot be made into a shareable image is logged with its reason and treated as
  // no picture.
  if (!image) {
    mc::log::debug(kPasteboardLog, "clipboard image not shareable: {:#}", image.error());
    return std::nullopt;
  }
  return std::move(*image);
}

// The item hashes in offer order, so the same items in another order compare as a different offer.
std::vector<std::string> hashes(const mc::transfer::OutgoingClipboard& offer) {
  std::vector<std::string> out;
  for (const auto& [_, item] : offer.items) out.push_back(item.hash());
  return out;
}

// What the clipboard holds now, so that the peer's offer of it back is not fetched again.
Placed placed_of(const mc::transfer::OutgoingClipboard& offer) {
  // File items are remembered with their local path, so a file the peer offers back can be matched
  // by hash to a path here. Every other item is kept by hash only.
  Placed now;
  for (const auto& [source, item] : offer.items) {
    if (const auto* path = std::get_if<fs::path>(&source)) remember_entry(now, item.hash(), path->string());
    else now.hashes.insert(item.hash());
  }
  return now;
}

// Writes to the clipboard are counted on both sides, so the watch tells them from the user's.
template <class F>
mc::Status counted_write(SharedState& s, F&& write) {
  // The counter moves on both sides of the write, so each write adds two to it, whether or not the
  // write succeeds.
  ++s.clipboard_writes;
  auto written = write(*s.pasteboard);
  ++s.clipboard_writes;
  return written;
}

// Adds an outgoing history entry marked skipped with the given note, timed by wall_ms.
void skipped_entry(SharedState& s, const std::string& peer, std::string what, std::string note) {
  clip_history::NewEntry entry{.direction = clip_history::ClipDirection::out,
                               .peer = peer,
                               .peer_name = peer_name(s, peer),
                               .what = std::move(what),
                               .state = ipc::TransferState::skipped(std::move(note))};
  const uint64_t now = s.wall_ms();
  change_history(s, [&](clip_history::ClipHistory& h) { return clip_history::entry_for_items(h, std::move(entry), now); });
}

// What of the copied files stays behind: paths dropped or giving no file, and files left out
// inside folders that still sent something, as one skipped entry.
void note_files_left_out(SharedState& s, const std::string& peer, bool folders, uint64_t limit, size_t listed,
                         const transfers::CollectedFiles& collected) {
  // Counts the loose files and the distinct top-level folders that produced something. Each listed
  // path that produced neither gave nothing. For example, 5 listed paths yielding 2 loose files
  // and files under folders "A" and "B" leave 5 - 2 - 2 = 1 path without anything sent.
  size_t loose = 0;
  std::set<std::string> tops;
  for (const auto& file : collected.files) {
    if (file.folder.empty()) ++loose;
    else tops.insert(file.folder.substr(0, file.folder.find('/')));
  }
  // If more was produced than was listed, this stays at zero instead of wrapping.
  uint64_t left = listed > loose + tops.size() ? listed - loose - tops.size() : 0;
  // Files left out inside folders that still sent something are added on top of the paths that
  // gave nothing.
  for (const auto& top : tops)
    if (auto it = collected.left_out.find(top); it != collected.left_out.end()) left += it->second;
  // Nothing is noted when nothing was left out and the per-copy file cap was not reached.
  if (left == 0 && !collected.limit_hit) return;
  const std::string limit_text = limit == UINT64_MAX ? std::string("no") : clipboard::megabytes(limit);
  // For a peer that takes no folders, the note also names the folders that offer_read dropped
  // before collecting.
  std::string note =
      folders ? fmt::format("files over the {} limit in Settings → Clipboard, and files that cannot be read, are left out",
                            limit_text)
              : fmt::format("folders, files over the {} limit in Settings → Clipboard, and files that cannot be read are "
                            "left out; a folder goes by dropping it on a computer's row, or by copying it once {} is on "
                            "a newer Marrowvane",
                            limit_text, peer_name(s, peer));
  if (collected.limit_hit) note += fmt::format("; no more than {} files go in one copy", transfers::kMaxFiles);
  std::string what;
  // The label is a count of files, with "and more" when the cap was also hit. When only the cap
  // was hit, the label names the files past it.
  if (left > 0) {
    what = clipboard::files_count(left);
    if (collected.limit_hit) what = fmt::format("{} and more", what);
  } else {
    what = fmt::format("files after the first {}", transfers::kMaxFiles);
  }
  skipped_entry(s, peer, std::move(what), std::move(note));
}

// What the history keeps of a row of an offer, for putting it back later.
std::optional<clip_history::StoredCopy> row_copy(const clipboard::ItemRow& row,
                                                 const std::vector<std::pair<mc::transfer::Source, ClipItem>>& items,
                                                 const std::optional<std::string>& plain) {
  using clip_history::StoredCopy;
  // A files row is kept only if every item in it is in range and comes from a local path. One bad
  // item means the whole row is not kept.
  if (row.files) {
    StoredCopy::Files files;
    for (uint16_t n : row.items) {
      if (n >= items.size()) return std::nullopt;
      const auto* path = std::get_if<fs::path>(&items[n].first);
      if (!path) return std::nullopt;
      files.files.emplace_back(path->string(), items[n].second.hash());
    }
    return StoredCopy{std::move(files)};
  }
  // Any other row is kept from the first item it lists alone.
  const uint16_t n = *row.items.begin();
  if (n >= items.size()) return std::nullopt;
  const auto* bytes = std::get_if<mc::transfer::Bytes>(&items[n].first);
  if (!bytes || !*bytes) return std::nullopt;
  const ClipItem& item = items[n].second;
  // HTML is kept with the clipboard's plain text as its alternative, when there is any. Text is
  // kept as lossy-decoded UTF-8. Other rich formats are not kept.
  if (const auto* rich = std::get_if<ClipItem::Rich>(&item.kind)) {
    if (rich->format == mc::protocol::RichFormat::Html)
      return StoredCopy{StoredCopy::Rich{*bytes, plain ? std::make_shared<const std::string>(*plain) : nullptr}};
    if (rich->format == mc::protocol::RichFormat::Text)
      return StoredCopy{StoredCopy::Text{std::make_shared<const std::string>(
          mc::utf8::lossy({reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()}))}};
    return std::nullopt;
  }
  // A picture is kept by its hash together with its PNG bytes.
  if (std::holds_alternative<ClipItem::Image>(item.kind)) return StoredCopy{StoredCopy::Image{item.hash(), *bytes}};
  return std::nullopt;
}

// An offer made: one entry per row, offered. A row that came from this very peer is kept
// hidden until the peer asks for it, and only the newest such entry of a peer stays.
void record_offer(SharedState& s, const std::string& peer, uint64_t seq, const std::vector<ClipItem>& manifest,
                  const std::vector<std::pair<mc::transfer::Source, ClipItem>>& items, const std::optional<std::string>& plain) {
  // A row counts as seen when an incoming entry from the same peer shares any of its hashes, that
  // is, the copy first came from that peer.
  const std::string name = peer_name(s, peer);
  const uint64_t now = s.wall_ms();
  change_history(s, [&](clip_history::ClipHistory& h) {
    bool changed = false;
    for (auto& row : clipboard::describe_items(manifest)) {
      const bool seen = std::any_of(h.entries.begin(), h.entries.end(), [&](const clip_history::HistoryEntry& e) {
        return e.row.direction == clip_history::ClipDirection::in && e.row.peer == peer &&
               std::any_of(row.hashes.begin(), row.hashes.end(), [&](const std::string& hash) {
                 return std::find(e.hashes.begin(), e.hashes.end(), hash) != e.hashes.end();
               });
      });
      // The stored copy is made before the entry, but it is pushed only when the entry is really
      // added.
      auto copy = row_copy(row, items, plain);
      const bool added = clip_history::entry_for_items(
          h,
          {.direction = clip_history::ClipDirection::out,
           .peer = peer,
           .peer_name = name,
           .what = row.what,
           .detail = row.detail,
           .state = {},
           .link = {clip_history::EntryLink::Offer{row.files, seq, row.items}},
           .hashes = row.hashes},
          now);
      if (added && copy) clip_history::push(h, std::move(*copy));
      // Uses back() as the entry just added. Every other hidden entry of this peer is then erased,
      // so at most one hidden entry per peer remains.
      if (added && seen) {
        h.entries.back().hidden = true;
        const uint64_t keep = h.entries.back().row.id;
        std::erase_if(h.entries, [&](const clip_history::HistoryEntry& e) {
          return e.hidden && e.row.peer == peer && e.row.id != keep;
        });
      }
      // Adding only a hidden entry is not reported as a change of the history.
      changed |= added && !seen;
    }
    return changed;
  });
}

}  // namespace

// Tells paused apart from switched off, for skipped notes and logs.
std::string not_shared_reason(SharedState& s) {
  return clipboard_paused(s) ? "clipboard sharing is paused on this computer" : "clipboard sharing is off on this computer";
}

// text_in keeps the newest full text from each peer. place_item uses it as the plain alternative
// when formatted text from that peer is placed.
void text_received(SharedState& s, const std::string& peer, const std::string& text) {
  note_peer_clipboard(s, peer, text);
  (*s.exchange->text_in.lock())[peer] = text;
  // A text taken in full replaces any copy still on its way.
  if (clipboard_shared(s)) s.exchange->newest_wanted.lock()->reset();
  note_text_received(s, peer, text);
}

namespace {

// The clipboard as read once for a send: each peer's offer is cut from it, so a send to every
// computer reads the clipboard (decoding a picture offered as JPEG, TIFF or BMP) and walks its
// files once, however many computers it goes to.
struct ReadClipboard {
  // When set, copy stays default-constructed: the clipboard was not read.
  bool private_copy = false;
  marrowvane_platform::Copy copy;
  // The picture as offered, made on first need; empty inside when there is none to share.
  std::optional<std::optional<clipboard::Image>> image;
  // The files gathered for each list of paths (a peer that takes no folders gets a shorter one).
  std::map<std::vector<std::string>, transfers::CollectedFiles> collected;
};

// Privacy is checked before reading, so a private clipboard's contents are never read.
ReadClipboard read_clipboard(SharedState& s, const marrowvane_platform::Wanted& wanted) {
  ReadClipboard read;
  read.private_copy = s.pasteboard->is_private();
  if (!read.private_copy) read.copy = s.pasteboard->read(wanted);
  return read;
}

// What a peer takes, and what this computer lets it have: a computer without screens (a phone
// on a cable) takes only the text sent inline, so nothing else on the clipboard is read for it
// and copied folders are neither walked nor hashed.
struct Recipient {
  // What the peer can take, together with what this computer lets it have.
  Peer takes;
  Allowed allow;
};

// A peer without screens gets Allowed{}: no images, no files and a limit of 0. The read then asks
// no extra forms for it.
Recipient recipient(SharedState& s, const std::string& peer) {
  const Peer takes = peer_takes(s, peer);
  return {takes, takes.screens ? allowed(s) : Allowed{}};
}

tl::expected<void, std::string> offer_read(SharedState& s, const std::string& peer, const Recipient& to,
                                           ReadClipboard& read) {
  // A private clipboard clears placed, logs a skipped entry and fails. It happens once per peer,
  // even though the read was shared.
  if (read.private_copy) {
    mc::log::debug(kClip, "not offering the clipboard: what is on it was marked private");
    *s.exchange->placed.lock() = Placed{};
    skipped_entry(s, peer, "Private copy", "the app it was copied from marked it private, so it stays on this computer");
    return tl::unexpected(std::string("The app it was copied from marked the clipboard private, so it stays on this computer"));
  }
  const Peer& takes = to.takes;
  const Allowed& allow = to.allow;
  const auto& copy = read.copy;
  mc::transfer::OutgoingClipboard offer;
  bool text_as_item = false, text_sent = false;
  if (copy.text && !copy.text->empty()) {
    // Text over 32,768 bytes becomes an item only for peers that take long text. Any other text,
    // long or not, goes inline, and only when note_peer_clipboard returns true for it.
    if (copy.text->size() > kInlineText && takes.long_text) {
      offer.items.emplace_back(shared_bytes(*copy.text),
                               ClipItem(ClipItem::Rich{.format = mc::protocol::RichFormat::Text,
                                                       .len = copy.text->size(),
                                                       .hash = mc::transfer::hash_bytes(*copy.text)}));
      text_as_item = true;
    } else if (note_peer_clipboard(s, peer, *copy.text)) {
      // Counts as sent only when there is a network and the send succeeds.
      text_sent = s.net && s.net->peers().send(peer, Message::clipboard(*copy.text));
      note_copy_sent(s, peer, *copy.text, text_sent);
    }
  }
  // A peer without screens gets at most the inline text. placed is set from an offer that holds no
  // more than a text item.
  if (!takes.screens) {
    // What the clipboard holds besides was not read: none of it is known to be here.
    *s.exchange->placed.lock() = placed_of(offer);
    if (text_sent) return {};
    return tl::unexpected(fmt::format("{} takes only text, and there is none on the clipboard", peer_name(s, peer)));
  }
  // HTML is left out when the text already went as an item, when the peer takes no formatting, or
  // when there is none.
  if (!text_as_item && takes.rich && copy.html) {
    const std::string_view html = clipboard::unwrap_html(*copy.html);
    // The unwrapped HTML must fit in 8,388,608 bytes and must hold more than white space.
    if (html.size() <= kMaxHtml && !only_white_space(html))
      offer.items.emplace_back(shared_bytes(html), ClipItem(ClipItem::Rich{.format = mc::protocol::RichFormat::Html,
                                                                          .len = html.size(),
                                                                          .hash = mc::transfer::hash_bytes(html)}));
  }
  bool has_files = false;
  // The reason the files could not be read is traced only when files would be shared.
  if (allow.files && copy.files_unread) mc::log::trace(kPasteboardLog, "no clipboard files: {}", *copy.files_unread);
  if (allow.files && !copy.files.empty()) {
    std::vector<std::string> paths;
    for (const auto& path : copy.files) {
      struct stat meta {};
      // A folder is dropped only for peers without folder support. A path stat cannot read is kept
      // and left to collect_files.
      if (!takes.folders && ::stat(path.c_str(), &meta) == 0 && S_ISDIR(meta.st_mode)) {
        mc::log::info(kClip, "not copying a folder: that computer's Marrowvane cannot take one");
        continue;
      }
      paths.push_back(path.string());
    }
    // The first peer to need this list of paths walks and hashes it; later peers reuse the result.
    auto known = read.collected.find(paths);
    if (known == read.collected.end())
      known = read.collected.emplace(paths, transfers::collect_files(s, paths, allow.limit)).first;
    const auto& collected = known->second;
    // Each peer gets its own skipped entry, even when the collected files are shared.
    note_files_left_out(s, peer, takes.folders, allow.limit, copy.files.size(), collected);
    for (const auto& file : collected.files) {
      // A path with no file name is offered under an empty name.
      ClipItem::File item{.name = file.path.has_filename() ? mc::utf8::lossy(file.path.filename().native()) : std::string(),
                          .len = file.len,
                          .hash = file.hash,
                          .folder = file.folder,
                          .mode = file.mode};
      offer.items.emplace_back(mc::transfer::Source(file.path), ClipItem(std::move(item)));
      has_files = true;
    }
  }
  // A picture is offered only when no files are. It is decoded on the first peer that wants it and
  // cached for the rest, including when there is none.
  if (allow.images && !has_files) {
    if (!read.image) read.image = current_image(copy);
    if (const auto& image = *read.image)
      offer.items.emplace_back(image->png, ClipItem(ClipItem::Image{.format = mc::protocol::ImageFormat::Png,
                                                                    .width = image->width,
                                                                    .height = image->height,
                                                                    .len = image->png->size(),
                                                                    .hash = image->hash}));
  }
  *s.exchange->placed.lock() = placed_of(offer);
  // An empty offer still succeeds if the text went inline.
  if (offer.items.empty()) {
    if (text_sent) return {};
    return tl::unexpected(std::string("There is nothing on the clipboard to send"));
  }
  {
    // The same copy is not offered to the same peer twice while its offer stands.
    auto offers = s.exchange->last_offer.lock();
    // An offer with the same hash list as the peer's standing offer succeeds without sending, and
    // takes no new sequence number.
    if (auto it = offers->find(peer); it != offers->end() && hashes(it->second) == hashes(offer)) return {};
  }
  // An atomic fetch_add, so concurrent offers never share a seq.
  offer.seq = s.transfer_seq.fetch_add(1);
  auto manifest = offer.manifest();
  const uint64_t seq = offer.seq;
  // The history keeps the offered buffers themselves, shared with the serving.
  auto items = offer.items;
  (*s.exchange->last_offer.lock())[peer] = std::move(offer);
  // With no network or a failed send, each row gets a failed history entry and the call fails.
  if (!s.net || !s.net->peers().send(peer, Message(Message::ClipboardOffer{.seq = seq, .items = manifest}))) {
    s.exchange->last_offer.lock()->erase(peer);
    const std::string name = peer_name(s, peer);
    const uint64_t now = s.wall_ms();
    change_history(s, [&](clip_history::ClipHistory& h) {
      bool added = false;
      for (auto& row : clipboard::describe_items(manifest))
        added |= clip_history::entry_for_items(
            h,
            {.direction = clip_history::ClipDirection::out, .peer = peer, .peer_name = name, .what = std::move(row.what),
             .detail = std::move(row.detail), .state = ipc::TransferState::failed(fmt::format("{} is not connected", name))},
            now);
      return added;
    });
    return tl::unexpected(fmt::format("{} is not connected, so the clipboard was not sent", name));
  }
  // Recorded only after a successful send, with the clipboard's plain text as the HTML
  // alternative.
  record_offer(s, peer, seq, manifest, items, copy.text);
  return {};
}

}  // namespace

// The result vector always has one element here, so front() is present.
tl::expected<void, std::string> offer_clipboard(SharedState& s, const std::string& peer) {
  return offer_clipboard_to(s, {peer}).front();
}

std::vector<tl::expected<void, std::string>> offer_clipboard_to(SharedState& s, const std::vector<std::string>& peers) {
  // Results start as success. With no pasteboard every result stays success, and with no peers the
  // vector is empty.
  std::vector<tl::expected<void, std::string>> results(peers.size());
  if (!s.pasteboard || peers.empty()) return results;
  // One read asks for every form any of the peers takes.
  std::vector<Recipient> recipients;
  // Text is always asked for; HTML is asked for up to twice kMaxHtml, since it is cut down by
  // unwrapping afterwards.
  marrowvane_platform::Wanted wanted{.text = true, .max_html = kMaxHtml * 2};
  for (const auto& peer : peers) {
    const Recipient& to = recipients.emplace_back(recipient(s, peer));
    // Each form is read only if at least one recipient takes it. Screenless peers add nothing
    // beyond text.
    wanted.html |= to.takes.rich && to.takes.screens;
    wanted.png |= to.allow.images;
    wanted.files |= to.allow.files;
  }
  ReadClipboard read = read_clipboard(s, wanted);
  // Peers are handled in order against the one read, so its caches are filled by the first peer
  // that needs each part.
  for (size_t n = 0; n < peers.size(); ++n) results[n] = offer_read(s, peers[n], recipients[n], read);
  return results;
}


namespace {

// An incoming offer is cut to this many items; the rest are counted as extra.
constexpr size_t kMostItems = 202;
// At most 1,000,000 bytes of text, and pictures of at most 32,000,000 pixels, are taken.
constexpr uint64_t kMostText = 1'000'000;
constexpr uint64_t kMostPixels = 32'000'000;

// Says either that the item alone is over the limit, or that earlier items of the copy used up the
// budget. For example, with a 10 MB limit and two 6 MB items, the second is within the limit but
// over the 4 MB left, so it gets the second note.
std::string limit_note(uint64_t limit, uint64_t len) {
  if (len > limit)
    return fmt::format("{} is over the {} limit set in Settings → Clipboard", clipboard::megabytes(len),
                       clipboard::megabytes(limit));
  return "everything else in the same copy fills the limit set in Settings → Clipboard";
}

// Entries of a copy from a peer, one per row, in one change of the history.
void entries_in(SharedState& s, const std::string& peer, const std::string& name, std::vector<clipboard::ItemRow> rows,
                const ipc::TransferState& state, std::optional<uint64_t> seq) {
  const uint64_t now = s.wall_ms();
  change_history(s, [&](clip_history::ClipHistory& h) {
    bool added = false;
    for (auto& row : rows) {
      clip_history::EntryLink link;
      if (seq) link.kind = clip_history::EntryLink::Offer{row.files, *seq, row.items};
      added |= clip_history::entry_for_items(h,
                                             {.direction = clip_history::ClipDirection::in,
                                              .peer = peer,
                                              .peer_name = name,
                                              .what = std::move(row.what),
                                              .detail = std::move(row.detail),
                                              .state = state,
                                              .link = std::move(link),
                                              .hashes = std::move(row.hashes)},
                                             now);
    }
    return added;
  });
}

}  // namespace

void receive_clipboard_offer(SharedState& s, const std::string& peer, uint64_t seq, const std::vector<ClipItem>& offered) {
  auto* incoming = s.exchange->incoming.get();
  if (!incoming) return;
  const std::string name = peer_name(s, peer);
  // For example, an offer of 210 items keeps the first 202 and counts 8 as extra.
  const size_t extra = offered.size() > kMostItems ? offered.size() - kMostItems : 0;
  const std::vector<ClipItem> items(offered.begin(), offered.begin() + static_cast<ptrdiff_t>(offered.size() - extra));
  // With sharing off or paused, every kept item is logged as skipped and nothing is fetched.
  if (!clipboard_shared(s)) {
    mc::log::debug(kClip, "not taking a copy from {}: {}", name, not_shared_reason(s));
    entries_in(s, peer, name, clipboard::describe_items(items), ipc::TransferState::skipped(not_shared_reason(s)),
               std::nullopt);
    return;
  }
  // Entries of earlier copies from this peer that are still open are marked skipped, as replaced
  // by this one.
  if (auto replaced = incoming->clipboard_replaced(peer); !replaced.empty()) {
    const std::string note = fmt::format("a newer copy from {} took its place", name);
    change_history(s, [&](clip_history::ClipHistory& h) {
      bool changed = false;
      for (const auto& [old_seq, item] : replaced) {
        auto* e = clip_history::find(h, clip_history::ClipDirection::in, peer, old_seq, item);
        if (!e || !clip_history::open_entry(*e)) continue;
        e->row.state = ipc::TransferState::skipped(note);
        changed = true;
      }
      return changed;
    });
  }
  const Allowed allow = allowed(s);
  const Placed here = *s.exchange->placed.lock();
  // Only items that are accepted draw from the budget, in offer order. Items skipped or held cost
  // nothing.
  uint64_t budget = allow.limit;
  std::vector<std::pair<uint16_t, ClipItem>> chosen;
  std::vector<std::pair<clipboard::ItemRow, std::string>> declined;
  // Files of the copy that this computer already has where it put or offered them.
  std::map<uint16_t, mc::transfer::incoming::Held> held;
  bool files = false;
  for (size_t i = 0; i < items.size() && i <= UINT16_MAX; ++i) {
    const ClipItem& item = items[i];
    const auto number = static_cast<uint16_t>(i);
    // What is on this clipboard already is not fetched again.
    if (!std::holds_alternative<ClipItem::File>(item.kind) && here.hashes.contains(item.hash())) continue;
    // A file counts as held only if the path remembered for its hash is still a regular file. A
    // path that is gone or has become a folder makes the file be fetched again.
    if (const auto* file = std::get_if<ClipItem::File>(&item.kind)) {
      struct stat meta {};
      if (auto it = here.files.find(file->hash);
          it != here.files.end() && ::stat(it->second.c_str(), &meta) == 0 && S_ISREG(meta.st_mode)) {
        held.emplace(number, mc::transfer::incoming::Held{it->second, file->hash, file->name, file->folder});
        continue;
      }
    }
    std::optional<std::string> no;
    if (const auto* image = std::get_if<ClipItem::Image>(&item.kind)) {
      // The checks run in order, and the first one that fails gives the note.
      if (!allow.images) no = "images are not shared on this computer (Settings → Clipboard)";
      else if (image->format != mc::protocol::ImageFormat::Png) no = "a kind of image this version cannot read";
      else if (image->len > budget) {
        mc::log::info(kClip, "declining a {} clipboard image from {}: over the limit", clipboard::megabytes(image->len), name);
        no = limit_note(allow.limit, image->len);
      } else if (uint64_t{image->width} * image->height > kMostPixels) {
        no = fmt::format("more than {} megapixels, the most a picture on the clipboard can have", kMostPixels / 1'000'000);
      }
    } else if (std::holds_alternative<ClipItem::File>(item.kind)) {
      if (!allow.files) no = "files are not shared on this computer (Settings → Clipboard)";
      else if (item.len() > budget) {
        mc::log::info(kClip, "declining a {} clipboard file from {}: over the limit", clipboard::megabytes(item.len()), name);
        no = limit_note(allow.limit, item.len());
      }
    } else {
      // Any kind that is neither image nor file is read as Rich; std::get would throw if it were
      // not.
      const auto& rich = std::get<ClipItem::Rich>(item.kind);
      if (rich.format == mc::protocol::RichFormat::Html && (rich.len > budget || rich.len > kMaxHtml))
        no = fmt::format("{} of formatting is too much to take; the plain text came", clipboard::megabytes(rich.len));
      else if (rich.format == mc::protocol::RichFormat::Text && (rich.len > budget || rich.len > kMostText))
        no = fmt::format("{} of text is too much to take", clipboard::megabytes(rich.len));
      else if (rich.format == mc::protocol::RichFormat::Unknown)
        no = "a kind of formatting this version cannot read; the plain text came";
    }
    // Each declined item becomes a row of its own with its note, written to the history below.
    if (no) {
      auto rows = clipboard::describe_items(std::vector<std::pair<uint16_t, ClipItem>>{{number, item}});
      declined.emplace_back(std::move(rows.front()), std::move(*no));
      continue;
    }
    // The kinds checked above compare their length with what remains, so each accepted length fits
    // the budget.
    budget -= item.len();
    files |= std::holds_alternative<ClipItem::File>(item.kind);
    chosen.emplace_back(number, item);
  }
  // The extra items get a single labelled entry, and each declined row gets a skipped one, all in
  // one change of the history.
  if (extra > 0 || !declined.empty()) {
    const uint64_t now = s.wall_ms();
    change_history(s, [&](clip_history::ClipHistory& h) {
      bool added = false;
      if (extra > 0)
        added |= clip_history::entry_with_label(
            h,
            {.direction = clip_history::ClipDirection::in,
             .peer = peer,
             .peer_name = name,
             .detail = fmt::format("{} more item{}", extra, extra == 1 ? "" : "s"),
             .state = ipc::TransferState::skipped(fmt::format("no more than {} files go in one copy", transfers::kMaxFiles))},
            "The rest of the copy", now);
      for (auto& [row, note] : declined)
        added |= clip_history::entry_for_items(h,
                                               {.direction = clip_history::ClipDirection::in,
                                                .peer = peer,
                                                .peer_name = name,
                                                .what = row.what,
                                                .detail = row.detail,
                                                .state = ipc::TransferState::skipped(note)},
                                               now);
      return added;
    });
  }
  std::optional<fs::path> folder;
  // A staging folder is made only when at least one file is fetched. If none can be made, the file
  // items get failed entries and are dropped from chosen.
  if (files) {
    mc::Result<fs::path> made = s.exchange->staging ? staging::new_folder(*s.exchange->staging)
                                                   : mc::Result<fs::path>(mc::fail("there is no folder to gather received files in"));
    if (made) {
      folder = *made;
    } else {
      mc::log::warn(kClip, "cannot receive files from {}: {:#}", name, made.error());
      std::vector<std::pair<uint16_t, ClipItem>> file_items;
      for (const auto& c : chosen)
        if (std::holds_alternative<ClipItem::File>(c.second.kind)) file_items.push_back(c);
      entries_in(s, peer, name, clipboard::describe_items(file_items),
                 ipc::TransferState::failed(fmt::format("there was nowhere on this computer to put them: {:#}", made.error())),
                 std::nullopt);
      std::erase_if(chosen, [](const auto& c) { return std::holds_alternative<ClipItem::File>(c.second.kind); });
    }
  }
  // Held files share the files row with the ones fetched; a row of held files alone is no news.
  std::vector<std::pair<uint16_t, ClipItem>> described = chosen;
  // Held files are described alongside the fetched ones, so they join the same files row.
  for (const auto& [number, _] : held) described.emplace_back(number, items[number]);
  auto rows = clipboard::describe_items(described);
  // Rows made only of held items are dropped.
  std::erase_if(rows, [&](const clipboard::ItemRow& row) {
    return std::all_of(row.items.begin(), row.items.end(), [&](uint16_t n) { return held.contains(n); });
  });
  entries_in(s, peer, name, std::move(rows), ipc::TransferState{ipc::TransferState::Kind::moving, {}}, seq);
  // newest_wanted is set only when something will actually be fetched. The transfer line names the
  // last chosen item.
  if (!chosen.empty()) {
    set_transfer_line(s, fmt::format("Receiving {} from {}", chosen.back().second.label(), name));
    *s.exchange->newest_wanted.lock() = std::make_pair(peer, seq);
  }
  // Without files being fetched there is no set to place held files with.
  if (!folder) held.clear();
  // Held files are passed on only with a folder for them; otherwise they were cleared just above.
  incoming->receive(peer, seq, false, chosen, folder, held);
}

void place_item(SharedState& s, const std::string& peer, uint64_t seq, uint16_t number, const ClipItem& item,
                std::vector<uint8_t> bytes) {
  // With no pasteboard the item is dropped and the transfer line is left as it is.
  if (!s.pasteboard) return;
  // When place_copy refuses, only the transfer line is removed.
  if (!place_copy(s, peer, seq, number)) return remove_transfer_line(s);
  // Sharing switched off while the item was on its way: its open entry is marked skipped instead
  // of being placed.
  if (!clipboard_shared(s)) {
    remove_transfer_line(s);
    const std::string note = not_shared_reason(s);
    change_history(s, [&](clip_history::ClipHistory& h) {
      auto* e = clip_history::find(h, clip_history::ClipDirection::in, peer, seq, number);
      if (!e || !clip_history::open_entry(*e)) return false;
      e->row.state = ipc::TransferState::skipped(note);
      return true;
    });
    return;
  }
  mc::Status placed;
  std::optional<clip_history::StoredCopy> kept;
  // What the log says of the item once it is on the clipboard, and what it says when it is not.
  std::string what, not_put;
  if (const auto* rich = std::get_if<ClipItem::Rich>(&item.kind)) {
    // Formatting of an unknown kind is dropped, with no history change.
    if (rich->format == mc::protocol::RichFormat::Unknown) {
      mc::log::warn(transfers::kTransfersLog, "dropped formatting from {} that this version cannot read", peer);
      return remove_transfer_line(s);
    }
    const uint64_t received = bytes.size();
    auto text = std::make_shared<const std::string>(mc::utf8::lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
    if (rich->format == mc::protocol::RichFormat::Html) {
      what = "formatted text";
      not_put = "formatted text";
      std::optional<std::string> plain;
      // The newest full text from this peer, if any, goes along as the plain alternative of the
      // HTML.
      if (auto known = s.exchange->text_in.lock(); known->contains(peer)) plain = known->at(peer);
      if (plain) note_placed_text(s, mc::transfer::hash_bytes(*plain), peer);
      placed = counted_write(s, [&](auto& board) { return clipboard::set_formatted_text(board, *text, plain); });
      kept = clip_history::StoredCopy{clip_history::StoredCopy::Rich{
          std::make_shared<const std::vector<uint8_t>>(std::move(bytes)),
          plain ? std::make_shared<const std::string>(std::move(*plain)) : nullptr}};
    } else {
      // Text arriving as an item is also stored as the peer's full text, like text received
      // inline.
      what = fmt::format("{} of text", clipboard::megabytes(received));
      not_put = "text";
      // The peer's plain text, taken in full: not sent back, and the alternative of its formatting.
      note_peer_clipboard(s, peer, *text);
      (*s.exchange->text_in.lock())[peer] = *text;
      note_placed_text(s, mc::transfer::hash_bytes(*text), peer);
      placed = counted_write(s, [&](auto& board) { return clipboard::set_text(board, *text); });
      kept = clip_history::StoredCopy{clip_history::StoredCopy::Text{std::move(text)}};
    }
  } else if (std::holds_alternative<ClipItem::Image>(item.kind)) {
    what = item.label();
    not_put = "image";
    auto png = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    placed = counted_write(s, [&](auto& board) { return clipboard::set_image(board, *png); });
    kept = clip_history::StoredCopy{clip_history::StoredCopy::Image{item.hash(), std::move(png)}};
  }
  // Only rich text and images are placed here; for any other kind only the transfer line is
  // removed.
  if (!kept) return remove_transfer_line(s);
  std::optional<std::string> failure;
  // A failed write is recorded on the entry as a failure, while the copy is still kept.
  if (!placed) {
    mc::log::warn(transfers::kTransfersLog, "could not put the {} on the clipboard: {:#}", not_put, placed.error());
    failure = fmt::format("{:#}", placed.error());
  } else {
    mc::log::info(transfers::kTransfersLog, "clipboard: {} from {}", what, peer_name(s, peer));
    // Success replaces placed with just this item's hash, so the peer's offer of it back is not
    // fetched. For HTML only the HTML hash is recorded.
    Placed now;
    now.hashes.insert(item.hash());
    *s.exchange->placed.lock() = std::move(now);
  }
  change_history(s, [&](clip_history::ClipHistory& h) {
    return clip_history::note_paste_failure(h, peer, seq, number, std::move(failure), std::move(*kept));
  });
  // A placed image shows a notice instead of having its transfer line removed; any other outcome
  // removes the line.
  if (placed && std::holds_alternative<ClipItem::Image>(item.kind))
    show_notice(s, fmt::format("Image from {} ready to paste", peer_name(s, peer)));
  else
    remove_transfer_line(s);
}

}  // namespace marrowvane::runtime::shared_clipboard
