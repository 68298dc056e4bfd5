// The transfers family (transfers.h): the user sends chosen files and folders to one computer.
// Folders are walked in name order, at most 16 levels and 200 files deep; each file is hashed
// once while its size and change time stay the same; the send is recorded before its offer goes.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/clipboard_texts.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/transfers/transfers.h"
#include "app/runtime/transfers/transfers_exchange.h"
#include "core/transfer/hash.h"
#include "core/utf8.h"

namespace marrowvane::runtime::transfers {

namespace {

using mc::protocol::ClipItem;
using mc::protocol::Message;
// The log channel used for hashing messages, separate from kRuntime.
constexpr std::string_view kClipboard = "marrowvane::runtime::shared_clipboard";
// A folder path with more than 15 slashes is not read: "top" has 0, so folders down to 16 levels
// are walked, and deeper ones are counted as left out.
constexpr size_t kMaxSlashes = 15;
// 2^40 bytes, 1 TiB, is the size limit for each file when sending.
constexpr uint64_t kSendLimit = uint64_t{1} << 40;

using clipboard::megabytes;

// A name as text, with byte sequences that are not UTF-8 replaced.
std::string name_text(const fs::path& name) { return mc::utf8::lossy(name.native()); }

// Counted under the chosen top folder: "photos/2023/a" counts under "photos".
void count_left_out(CollectedFiles& out, const std::string& relative) {
  ++out.left_out[relative.substr(0, relative.find('/'))];
}

bool prepare_file(SharedState& s, const fs::path& path, const struct stat& meta, const std::string& folder,
                  uint64_t limit, CollectedFiles& out) {
  // Only regular files; callers count a false result as left out where that applies.
  if (!S_ISREG(meta.st_mode)) return false;
  const auto size = static_cast<uint64_t>(meta.st_size);
  if (size > limit) {
    mc::log::info(kRuntime, "not sharing {}: {} is over the {} limit", path.string(), megabytes(size), megabytes(limit));
    return false;
  }
  const std::optional<int64_t> modified = int64_t{meta.st_mtim.tv_sec} * 1'000'000'000 + meta.st_mtim.tv_nsec;
  std::optional<std::string> hash;
  {
    auto known = s.exchange->shared_files.lock();
    auto it = known->find(path);
    // The stored hash is reused only when both the size and the nanosecond change time match what
    // stat just gave.
    if (it != known->end() && it->second.size == size && it->second.modified_ns == modified) hash = it->second.hash;
  }
  if (!hash) {
    auto hashed = mc::transfer::hash_file(path);
    if (!hashed) {
      mc::log::warn(kClipboard, "not sharing {}: {}", path.string(), hashed.error().message());
      return false;
    }
    // A hashed length that differs from the stat size means the file changed during the read, so
    // it is skipped rather than sent with a mismatched hash.
    if (hashed->size != size) {
      mc::log::info(kClipboard, "not sharing {}: it changed while being read", path.string());
      return false;
    }
    hash = hashed->hash;
    shared_clipboard::record_shared_file(s, path, size, modified, *hash);
  }
  // Only the permission bits (& 0777) travel with the file.
  out.files.push_back(PreparedFile{path, folder, std::move(*hash), size, static_cast<uint32_t>(meta.st_mode & 0777)});
  return true;
}

void walk_folder(SharedState& s, const fs::path& folder, const std::string& relative, uint64_t limit,
                 CollectedFiles& out) {
  if (static_cast<size_t>(std::count(relative.begin(), relative.end(), '/')) > kMaxSlashes) {
    mc::log::info(kRuntime, "not going deeper than {} folders into {}", kMaxSlashes + 1, folder.string());
    count_left_out(out, relative);
    return;
  }
  std::error_code ec;
  fs::directory_iterator listing(folder, ec);
  if (ec) {
    mc::log::info(kRuntime, "could not read {}", folder.string());
    count_left_out(out, relative);
    return;
  }
  std::vector<fs::path> entries;
  // A read error partway through ends the listing, and the entries gathered so far are still
  // walked.
  for (; !ec && listing != fs::directory_iterator(); listing.increment(ec)) entries.push_back(listing->path());
  // Sorting gives the name order, so the same folder always yields the same files up to the file
  // limit.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    // Stops this level only; each parent level checks the limit again before its next entry.
    if (out.files.size() >= kMaxFiles) {
      out.limit_hit = true;
      return;
    }
    struct stat meta {};
    // lstat does not follow links, so a symlink is neither a regular file nor a folder and is
    // skipped without being counted.
    if (::lstat(entry.c_str(), &meta) != 0 || !entry.has_filename()) continue;
    if (S_ISREG(meta.st_mode)) {
      if (!prepare_file(s, entry, meta, relative, limit, out)) count_left_out(out, relative);
    } else if (S_ISDIR(meta.st_mode)) {
      walk_folder(s, entry, fmt::format("{}/{}", relative, name_text(entry.filename())), limit, out);
    }
  }
}

}  // namespace

CollectedFiles collect_files(SharedState& s, const std::vector<std::string>& paths, uint64_t limit) {
  CollectedFiles out;
  for (const auto& chosen : paths) {
    if (out.files.size() >= kMaxFiles) {
      mc::log::info(kRuntime, "more than {} files; the rest are not sent", kMaxFiles);
      break;
    }
    const fs::path path(chosen);
    struct stat meta {};
    // Chosen paths go through stat, which follows links; a path that cannot be read is skipped
    // without a count.
    if (::stat(path.c_str(), &meta) != 0) continue;
    if (!S_ISDIR(meta.st_mode)) {
      // A chosen non-folder goes in with an empty folder name; a non-regular one is simply
      // rejected by prepare_file.
      prepare_file(s, path, meta, "", limit, out);
      continue;
    }
    // A trailing slash leaves an empty last name, so the parent's name is used: "/home/u/pics/"
    // gives "pics". A path like "/" falls back to "folder".
    const fs::path name = path.lexically_normal().filename().empty() ? path.lexically_normal().parent_path().filename()
                                                                    : path.lexically_normal().filename();
    walk_folder(s, path, name.empty() ? std::string("folder") : name_text(name), limit, out);
  }
  return out;
}

void send_files_job(SharedState& s, const std::string& peer, const std::vector<std::string>& paths) {
  const std::string name = peer_name(s, peer);
  if (!s.net || !s.net->peers().is_connected(peer)) {
    shared_clipboard::show_notice(s, fmt::format("{} is not connected", name));
    return;
  }
  bool takes = false, resumes = false;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine)
      if (auto it = (*engine)->peers.find(peer); it != (*engine)->peers.end()) {
        // A peer takes files when it has monitors or says it takes files. An unknown peer, or no
        // engine, takes none.
        takes = !it->second.monitors.empty() || it->second.takes_files;
        resumes = it->second.resumes_files;
      }
  }
  if (!takes) {
    shared_clipboard::show_notice(s, fmt::format("{} cannot take files yet", name));
    return;
  }
  shared_clipboard::set_transfer_line(s, fmt::format("Getting files ready for {}", name));
  auto collected = collect_files(s, paths, kSendLimit);
  if (collected.files.empty()) {
    shared_clipboard::show_notice(s, fmt::format("Nothing to send to {}", name));
    return;
  }
  mc::transfer::OutgoingClipboard offer;
  for (auto& file : collected.files) {
    ClipItem::File item{.name = file.path.has_filename() ? name_text(file.path.filename()) : std::string(),
                        .len = file.len,
                        .hash = std::move(file.hash),
                        .folder = std::move(file.folder),
                        .mode = file.mode};
    offer.items.emplace_back(mc::transfer::Source(file.path), ClipItem(std::move(item)));
  }
  // Each send gets a fresh seq from the shared counter; every item index starts out unfinished.
  const uint64_t seq = s.transfer_seq.fetch_add(1);
  offer.seq = seq;
  auto manifest = offer.manifest();
  const std::string line = fmt::format("Sending {} to {}", clipboard::files_count(offer.items.size()), name);
  FileSend send;
  send.peer = peer;
  send.line = line;
  // idle_since starts now, so an offer that is never requested can expire.
  send.idle_since = s.now();
  for (uint16_t i = 0; i < offer.items.size(); ++i) send.unfinished.insert(i);
  send.resumes = resumes;
  send.offer = std::move(offer);
  // In the table before the offer goes, so a request that follows at once finds it.
  s.sends.lock()->emplace(seq, std::move(send));
  shared_clipboard::set_transfer_line(s, line);
  // An offer that never arrives expires with its record.
  s.net->peers().send(peer, Message(Message::FileOffer{.seq = seq, .items = std::move(manifest)}));
}

}  // namespace marrowvane::runtime::transfers
