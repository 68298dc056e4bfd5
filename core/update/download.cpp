/*
 * Downloads an update archive into a private folder, resuming from a partial file whose name is
 * tagged with the expected digest. download_update_now deletes other partial files of the same
 * archive name, loads the matching partial file if it is no longer than expected, and asks for the
 * rest with a Range header. The reply head decides whether the server continued at the right
 * offset; otherwise the held bytes are dropped and the partial file truncated. The whole archive
 * is held in memory, and the final file is written only after length and SHA-256 match.
 * download_update runs the same work on the updates lane.
 */
#include "core/update/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/http/http.h"
#include "core/async/pool.h"
#include "core/files.h"
#include "core/transfer/hash.h"
#include "core/utf8.h"

namespace marrowvane_core::update {

namespace {

// The partial file, open for appending; closed when it goes.
class PartFile {
 public:
  ~PartFile() { close(); }
  Status open(const fs::path& path, bool append) {
    // O_NOFOLLOW refuses a symbolic link at the partial file's name. Appending continues a resumed
    // download, and truncating starts it over; mode 0600 limits it to this account.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd_ < 0) return fail(Error::from_errno(errno));
    return {};
  }
  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::write(fd_, bytes.data(), bytes.size());
      // A write interrupted by a signal is retried, and short writes loop until every byte is out.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::from_errno(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

fs::path part_path(const fs::path& folder, std::string_view name, const Artifact& artifact) {
  std::string tag;
  // The tag is the first 16 hex digits of the expected digest, other characters skipped, so a
  // changed artifact gets a different partial file.
  for (char c : artifact.sha256) {
    if (tag.size() == 16) break;
    if (hex::is_digit(c)) tag.push_back(c);
  }
  return folder / fmt::format("{}.{}.part", name, tag);
}

void forget_other_parts(const fs::path& folder, std::string_view name, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const std::string prefix = fmt::format("{}.", name);
  // A listing error ends the sweep without failing the download.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto file = utf8::lossy(it->path().filename().native());
    // Deletes every partial file of this archive name except the one for the current artifact, so
    // those of earlier offers do not pile up.
    if (file.starts_with(prefix) && file.ends_with(".part") && it->path() != keep) remove_quietly(it->path());
  }
}

std::optional<uint64_t> range_start(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (ascii::lower(name) != "content-range") continue;
    for (char c : value)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    auto text = ascii::trim(value);
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto number = ascii::trim(text.substr(0, dash));
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
    uint64_t start = 0;
    // From "bytes 500-999/1000" this returns 500; the end and the total are not read.
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), start);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return start;
  }
  return std::nullopt;
}

Status check_bytes(std::string_view bytes, const Artifact& artifact) {
  // Length is checked before hashing, and the manifest's digest is lowered before the comparison.
  if (bytes.size() != artifact.size) return failf("it is {} bytes, not {}", bytes.size(), artifact.size);
  auto digest = transfer::hash_bytes(bytes);
  if (digest != ascii::lower(artifact.sha256)) return failf("its SHA-256 is {}", digest);
  return {};
}

Result<fs::path> download_update_now(http::HttpClient& client, const Artifact& artifact, const fs::path& folder,
                                     std::chrono::milliseconds limit) {
  // Only a folder of this account's alone: in one that others may write to, they could plant
  // links or files under the archive's names.
  if (auto made = files::ensure_private_folder(folder); !made)
    return fail(std::move(made.error()).context(fmt::format("the update folder {} cannot be made private", folder.string())));
  const auto final_path = folder / kArchiveName;
  const auto part = part_path(folder, kArchiveName, artifact);
  forget_other_parts(folder, kArchiveName, part);

  std::string bytes;
  // The reservation is capped, so a manifest naming a huge size does not reserve it all at once;
  // the string still grows as bytes arrive.
  bytes.reserve(static_cast<size_t>(std::min(artifact.size, kMaxFirstReservation)));
  // Asks for one byte more than expected, so an overlong partial file shows as too long and is
  // ignored; the SIZE_MAX - 1 keeps the + 1 from wrapping. An unreadable or overlong partial file
  // leaves bytes empty, and the download starts over.
  if (auto held = files::read(part, static_cast<size_t>(std::min<uint64_t>(artifact.size, SIZE_MAX - 1) + 1));
      held && held->size() <= artifact.size)
    bytes = std::move(*held);

  // A partial file already of full length skips the request and goes straight to the check.
  if (bytes.size() != artifact.size) {
    const auto part_text = part.string();
    http::HttpRequest request{"GET", artifact.url, {}, {}};
    request.timeout = limit;
    if (!bytes.empty()) request.headers.emplace_back("Range", fmt::format("bytes={}-", bytes.size()));
    PartFile file;
    bool cut_off = false;
    request.on_head = [&](const http::HttpReply& head) -> Status {
      // Only a success is written: anything else leaves the partial file as it was.
      if (head.status < 200 || head.status > 299)
        return failf("{} answered {}", artifact.url, http::status_line(head.status));
      // Resumes only on 206 with a Content-Range starting exactly at the held length. With 4096
      // bytes held, "bytes 4096-" continues, while "bytes 0-" or a 200 drops the held bytes and
      // truncates the file.
      const bool continues = !bytes.empty() && head.status == 206 && range_start(head.headers) == bytes.size();
      if (!continues) bytes.clear();
      if (auto opened = file.open(part, continues); !opened)
        return fail(opened.error().context(fmt::format("writing {}", part_text)));
      return {};
    };
    request.on_body = [&](std::string_view piece) -> Status {
      // A body longer than the manifest's size stops the transfer, and the partial file is deleted
      // afterwards since it cannot be the archive.
      if (bytes.size() + piece.size() > artifact.size) {
        cut_off = true;
        return failf("the download is longer than the {} bytes the manifest names", artifact.size);
      }
      bytes.append(piece);
      if (auto written = file.write(piece); !written)
        return fail(written.error().context(fmt::format("writing {}", part_text)));
      return {};
    };
    auto reply = client.send_now(request);
    // Closed before any removal or the final write. A failed request that was not cut off keeps
    // the partial file for the next attempt.
    file.close();
    if (cut_off) remove_quietly(part);
    if (!reply) return tl::unexpected(std::move(reply.error()));
  }

  // A mismatch deletes the partial file, so the next attempt starts from nothing instead of
  // resuming bad bytes.
  if (auto checked = check_bytes(bytes, artifact); !checked) {
    remove_quietly(part);
    return failf("the download does not match the manifest: {}", checked.error().message());
  }
  std::error_code ec;
  // The old archive is removed first because the O_EXCL open below fails on any file or link still
  // at the name.
  fs::remove(final_path, ec);
  if (ec) return fail(Error::from_code(ec).context(fmt::format("removing {}", final_path.string())));
  int fd = ::open(final_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno(errno).context(fmt::format("creating {}", final_path.string())));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is read before close, which may change it.
      auto e = Error::from_errno(errno);
      ::close(fd);
      return fail(e.context(fmt::format("writing {}", final_path.string())));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  // The partial file goes only after the archive has been written in full.
  remove_quietly(part);
  return final_path;
}

async::Task<Result<fs::path>> download_update(std::shared_ptr<http::HttpClient> client, Artifact artifact,
                                              fs::path folder, std::chrono::milliseconds limit) {
  // The blocking download runs off the calling coroutine on the updates lane. The lambda owns the
  // shared client and copies of its arguments, so they outlive the caller's frame.
  co_return co_await async::blocking(async::Lane::Updates, [client = std::move(client), artifact = std::move(artifact),
                                      folder = std::move(folder), limit]() {
    return download_update_now(*client, artifact, folder, limit);
  });
}

}  // namespace marrowvane_core::update
