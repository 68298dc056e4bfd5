/*
 * Keeps every expected item as a Partial keyed by (peer, seq, item), filled either in memory with
 * a running hash or through writer jobs that name the file by a numeric key of its own. on_chunk
 * holds each item to strict chunk order and its announced length; on the last chunk it checks the
 * memory hash, or queues Finish and notes the key in finishing_ until the writer's report comes
 * back through written. The peer operations walk that peer's run of the map, and expire drops
 * stalled items. Each removal of a file partial goes through discard, so the writer deletes the
 * file.
 */
#include "core/transfer/reassembler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/hex.h"

namespace marrowvane_core::transfer {

namespace {

Outcome failed(std::string reason) { return Outcome{Outcome::Failed{std::move(reason), false}}; }

// A later instant than `now` counts as no time at all.
clock::Duration since(clock::Instant now, clock::Instant then) {
  return then > now ? clock::Duration::zero() : now - then;
}

}  // namespace

// Memory partials need nothing; a file partial gets a Discard job, which closes it, forgets its
// hash and deletes the path.
void Reassembler::discard(Partial& partial) {
  if (auto* file = std::get_if<Partial::File>(&partial.sink))
    writer_.send(writer::Job{writer::Job::Discard{file->path, file->key}});
}

void Reassembler::expect(const std::string& peer, uint64_t seq, uint16_t item, protocol::ClipItem offered) {
  Partial p{Partial::Memory{}, std::move(offered), clock::now()};
  // An announced length cannot force a huge allocation up front: a 100 MB item reserves 16 MiB and
  // grows as chunks arrive.
  std::get<Partial::Memory>(p.sink).bytes.reserve(static_cast<size_t>(std::min(p.item.len(), kMemoryReserve)));
  ItemKey key{peer, seq, item};
  // A partial already under the key is discarded first, so its file is deleted too.
  if (auto it = partials_.find(key); it != partials_.end()) {
    discard(it->second);
    partials_.erase(it);
  }
  partials_.emplace(std::move(key), std::move(p));
}

Status Reassembler::expect_file(const std::string& peer, uint64_t seq, uint16_t item, protocol::ClipItem offered,
                                const fs::path& path) {
  // Owner-only while it arrives: the sender's mode is given to it once it is whole.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_EXCL makes an existing path fail instead of being reused, and O_NOFOLLOW refuses a symbolic
  // link there.
  if (fd < 0) return fail(Error::from_errno(errno));
  ::close(fd);
  // A key of its own for each file, so written() can tell a report about a replaced file from one
  // about its successor under the same ItemKey.
  const uint64_t key = next_key_++;
  // Queued before any chunk of this file, so the writer has the slot when chunks come.
  writer_.send(writer::Job{writer::Job::Start{path, key}});
  ItemKey id{peer, seq, item};
  if (auto it = partials_.find(id); it != partials_.end()) {
    discard(it->second);
    partials_.erase(it);
  }
  partials_.emplace(std::move(id), Partial{Partial::File{path, key}, std::move(offered), clock::now()});
  return {};
}

Outcome Reassembler::on_chunk(const std::string& peer, protocol::Blob blob, async::Permit permit) {
  const clock::Instant now = clock::now();
  // Noted for every chunk, ignored ones too, so expire sees the peer is still sending.
  last_chunk_[peer] = now;
  auto it = partials_.find(ItemKey{peer, blob.seq, blob.item});
  if (it == partials_.end() || it->second.parked) return Outcome{Outcome::Ignored{}};
  Partial& p = it->second;
  // After a resume the sender may send earlier chunks again: parked at next 7, chunks 5 and 6 are
  // ignored and 7 is taken.
  if (p.resumed && blob.chunk < p.next) return Outcome{Outcome::Ignored{}};
  // Any other gap or repeat fails the item and discards what arrived.
  if (blob.chunk != p.next) {
    auto reason = fmt::format("chunk {} arrived where {} was expected", blob.chunk, p.next);
    discard(p);
    partials_.erase(it);
    return failed(std::move(reason));
  }
  const uint64_t len = p.item.len();
  // Room left, which cannot wrap: with len 100 and 90 received, a 20-byte chunk fails because 20 >
  // 10.
  if (blob.data.size() > len - std::min(len, p.received)) {
    discard(p);
    partials_.erase(it);
    return failed(fmt::format("sender exceeded the {} bytes it announced", len));
  }
  // Taken before received grows: it is where this chunk starts in the file.
  const uint64_t offset = p.received;
  p.received += blob.data.size();
  p.next = blob.chunk + 1;
  p.last = now;
  if (auto* file = std::get_if<Partial::File>(&p.sink)) {
    writer_.send(writer::Job{writer::Job::Chunk{peer, blob.seq, blob.item, std::move(blob.data), file->key, offset,
                                                std::move(permit)}});
  } else {
    auto& memory = std::get<Partial::Memory>(p.sink);
    memory.hash.update(blob.data);
    memory.bytes.insert(memory.bytes.end(), blob.data.begin(), blob.data.end());
  }
  // The item is done once next reaches chunk_count(len); until then each chunk reports progress.
  if (p.next < chunk_count(len)) return Outcome{Outcome::Progress{p.received, len}};

  Partial done = std::move(p);
  partials_.erase(it);
  // All chunks came but their bytes fall short of the announced length.
  if (done.received != len) {
    discard(done);
    return failed(fmt::format("got {} bytes, expected {}", done.received, len));
  }
  if (auto* file = std::get_if<Partial::File>(&done.sink)) {
    // Remembered until the writer reports, so written() still passes on the outcome after the
    // partial has gone.
    finishing_[file->key] = ItemKey{peer, blob.seq, blob.item};
    writer_.send(writer::Job{writer::Job::Finish{peer, blob.seq, blob.item, done.item, file->key}});
    // Only progress for now; the saved or failed outcome comes later through written().
    return Outcome{Outcome::Progress{len, len}};
  }
  auto& memory = std::get<Partial::Memory>(done.sink);
  if (hex::lower(memory.hash.finish()) != done.item.hash())
    return failed("content does not match the hash it was offered under");
  return Outcome{Outcome::Arrived{std::move(memory.bytes), std::move(done.item)}};
}

// A finished report is passed on only when its key was awaiting one; otherwise its file is
// deleted. A failed write removes the partial only when that partial still holds the same file
// key, and the file is deleted either way.
std::optional<Outcome> Reassembler::written(writer::Written report) {
  const bool was_finishing = finishing_.erase(report.key) > 0;
  if (report.finished) {
    if (was_finishing) return std::move(report.outcome);
    writer_.send(writer::Job{writer::Job::Discard{report.path, report.key}});
    return std::nullopt;
  }
  bool found = false;
  auto it = partials_.find(ItemKey{report.peer, report.seq, report.item});
  if (it != partials_.end()) {
    auto* file = std::get_if<Partial::File>(&it->second.sink);
    if (file && file->key == report.key) {
      partials_.erase(it);
      found = true;
    }
  }
  writer_.send(writer::Job{writer::Job::Discard{report.path, report.key}});
  if (was_finishing || found) return std::move(report.outcome);
  return std::nullopt;
}

void Reassembler::sender_done(const std::string& peer, uint64_t seq, uint16_t item) {
  auto it = partials_.find(ItemKey{peer, seq, item});
  if (it == partials_.end() || it->second.parked) return;
  // last restarts here, so the short quiet limit in expire counts from this moment.
  it->second.sender_done = true;
  it->second.last = clock::now();
}

bool Reassembler::cancel(const std::string& peer, uint64_t seq, uint16_t item) {
  auto it = partials_.find(ItemKey{peer, seq, item});
  if (it == partials_.end()) return false;
  discard(it->second);
  partials_.erase(it);
  return true;
}

void Reassembler::park_peer(const std::string& peer, const std::set<uint64_t>& keep) {
  const clock::Instant now = clock::now();
  // (peer, 0, 0) is the smallest key for the peer, so the loop covers exactly its items.
  for (auto it = partials_.lower_bound(ItemKey{peer, 0, 0}); it != partials_.end() && std::get<0>(it->first) == peer;) {
    Partial& p = it->second;
    auto* file = std::get_if<Partial::File>(&p.sink);
    // Memory items always go; a file item stays only when its send's seq is in keep.
    if (!file || !keep.contains(std::get<1>(it->first))) {
      discard(p);
      it = partials_.erase(it);
      continue;
    }
    p.parked = true;
    // Cleared so a parked item falls only under the day limit.
    p.sender_done = false;
    p.last = now;
    // Lets the file descriptor go; the file and its writer slot stay for a resume.
    writer_.send(writer::Job{writer::Job::Close{file->key}});
    ++it;
  }
}

std::vector<Resume> Reassembler::resume_peer(const std::string& peer) {
  const clock::Instant now = clock::now();
  std::vector<Resume> out;
  for (auto it = partials_.lower_bound(ItemKey{peer, 0, 0}); it != partials_.end() && std::get<0>(it->first) == peer;
       ++it) {
    Partial& p = it->second;
    if (!p.parked) continue;
    p.parked = false;
    p.resumed = true;
    p.last = now;
    // from is next, the first chunk not yet taken; resumed lets on_chunk ignore earlier chunks
    // sent again.
    out.push_back(Resume{p.item.hash(), std::get<1>(it->first), p.next, std::get<2>(it->first)});
  }
  return out;
}

std::vector<std::pair<uint64_t, uint16_t>> Reassembler::forget_peer_except(const std::string& peer,
                                                                           const std::set<uint64_t>& keep) {
  std::vector<std::pair<uint64_t, uint16_t>> dropped;
  for (auto it = partials_.lower_bound(ItemKey{peer, 0, 0}); it != partials_.end() && std::get<0>(it->first) == peer;) {
    // Memory and file items of other sends alike are dropped and their (seq, item) returned.
    if (keep.contains(std::get<1>(it->first))) {
      ++it;
      continue;
    }
    dropped.emplace_back(std::get<1>(it->first), std::get<2>(it->first));
    discard(it->second);
    it = partials_.erase(it);
  }
  return dropped;
}

std::vector<Expired> Reassembler::expire(clock::Instant now) {
  std::vector<Expired> out;
  for (auto it = partials_.begin(); it != partials_.end();) {
    const auto& [peer, seq, item] = it->first;
    Partial& p = it->second;
    const clock::Duration idle = since(now, p.last);
    clock::Duration quiet = idle;
    // Quiet is the shorter of the item's idle time and the time since any chunk from its peer:
    // done 20 seconds ago but a chunk 5 seconds ago gives 5, so it is kept while the peer still
    // sends.
    if (auto chunk = last_chunk_.find(peer); chunk != last_chunk_.end()) quiet = std::min(idle, since(now, chunk->second));
    const char* reason = nullptr;
    if (p.sender_done && quiet > kDoneQuiet) {
      reason = "the sender finished with chunks missing";
    } else if (idle > kIdleLimit) {
      reason = p.parked ? "the sender never came back to finish it" : "nothing arrived for it for a day";
    }
    if (!reason) {
      ++it;
      continue;
    }
    out.push_back(Expired{peer, reason, seq, item});
    discard(p);
    it = partials_.erase(it);
  }
  // Drops last-chunk times of peers with no partial left, so the map does not grow with every peer
  // seen.
  std::erase_if(last_chunk_, [this](const auto& entry) {
    auto it = partials_.lower_bound(ItemKey{entry.first, 0, 0});
    return it == partials_.end() || std::get<0>(it->first) != entry.first;
  });
  return out;
}

}  // namespace marrowvane_core::transfer
