// The transfers family (transfers.h): the sending half of every transfer. A peer asks for one
// item at a time, or to carry one on from a chunk; each item goes out on a task of the runtime
// that streams its chunks into the peer's bounded bulk channel.
#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/runtime/history/connection_history.h"
#include "app/runtime/loop.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/transfers/transfers.h"
#include "app/runtime/transfers/transfers_exchange.h"
#include "core/async/channel.h"
#include "core/async/pool.h"
#include "core/async/task.h"

namespace marrowvane::runtime::transfers {

namespace {

using mc::protocol::Message;
using Kind = Message::Kind;

void tell(SharedState& s, const std::string& peer, Message m) {
  // A peer gone meanwhile misses nothing it could use.
  if (s.net) s.net->peers().send(peer, std::move(m));
}

void cancel(SharedState& s, const std::string& peer, SendKind kind, uint64_t seq, uint16_t item, std::string reason) {
  if (kind == SendKind::Files)
    tell(s, peer, Message(Message::FileCancel{.seq = seq, .item = item, .reason = std::move(reason), .from_sender = true}));
  else
    tell(s, peer,
         Message(Message::ClipboardCancel{.seq = seq, .item = item, .reason = std::move(reason), .from_sender = true}));
}

bool peer_resumes(SharedState& s, const std::string& peer) {
  auto engine = s.pointer.engine.lock();
  if (!*engine) return false;
  auto it = (*engine)->peers.find(peer);
  return it != (*engine)->peers.end() && it->second.resumes_files;
}

struct SendJob {
  // Shared with a chunk's read on the files lane, which may end after an abandoned send.
  std::shared_ptr<mc::transfer::ChunkReader> reader;
  std::string peer;
  mc::async::Sender<marrowvane_net::Blob> bulk;
  uint64_t seq = 0;
  uint32_t from = 0;
  uint16_t item = 0;
  SendKind kind = SendKind::Files;
  bool resumes = false;
};

bool still_wanted(SharedState& s, const SendJob& job) {
  if (job.kind != SendKind::Files) return true;
  auto sends = s.sends.lock();
  auto it = sends->find(job.seq);
  return it != sends->end() && it->second.peer == job.peer && !it->second.cancelled.contains(job.item);
}

void reading_failed(SharedState& s, const SendJob& job, const mc::Error& failure) {
  mc::log::warn(kTransfersLog, "transfer to {} failed: {:#}", peer_name(s, job.peer), failure);
  note_send_state(s, job.peer, job.kind, job.seq, job.item, fmt::format("reading it failed part of the way: {:#}", failure));
  cancel(s, job.peer, job.kind, job.seq, job.item, fmt::format("{:#}", failure));
  send_ended(s, job.peer, job.kind, job.seq, job.item);
}

// The peer's bulk stream ended under the send.
void bulk_closed(SharedState& s, const SendJob& job) {
  if (auto stopped = s.net ? s.net->peers().sharing_stopped() : std::nullopt) {
    note_send_state(s, job.peer, job.kind, job.seq, job.item, *stopped);
    cancel(s, job.peer, job.kind, job.seq, job.item, *stopped);
    send_ended(s, job.peer, job.kind, job.seq, job.item);
    return;
  }
  // A peer that resumes asks for the rest of a file when it is back; its record stays.
  if (job.kind == SendKind::Files && job.resumes) return;
  note_send_state(s, job.peer, job.kind, job.seq, job.item, "the connection it was going over closed");
  if (job.resumes) return;
  cancel(s, job.peer, job.kind, job.seq, job.item, "the connection it was going over closed");
  send_ended(s, job.peer, job.kind, job.seq, job.item);
}

void send_finished(SharedState& s, const SendJob& job) {
  if (job.kind == SendKind::Files) {
    tell(s, job.peer, Message(Message::FileDone{.seq = job.seq, .item = job.item}));
    connection_history::note_files(s, job.peer, 0, job.reader->len());
  } else {
    tell(s, job.peer, Message(Message::ClipboardDone{.seq = job.seq, .item = job.item}));
    note_item_sent(s, job.peer, job.seq, job.item);
  }
  send_ended(s, job.peer, job.kind, job.seq, job.item);
}

// Chunks read in one trip to the files lane. Each trip is two hand-overs between threads, which
// on a busy machine take far longer than reading the chunks from the page cache: one chunk a trip
// held a file at a third of what the link carries.
constexpr uint32_t kChunksPerRead = 16;

// Chunks read in order from `from`: as many as were read before the item ran out (`ended`) or a
// read failed (`failure`, after the chunks before it).
struct ReadChunks {
  std::vector<mc::protocol::Blob> blobs;
  std::optional<mc::Error> failure;
  bool ended = false;
};

ReadChunks read_chunks(mc::transfer::ChunkReader& reader, uint32_t from) {
  ReadChunks got;
  const uint32_t to = from + std::min(kChunksPerRead, reader.chunks() - from);
  got.blobs.reserve(to - from);
  for (uint32_t n = from; n < to; ++n) {
    auto chunk = reader.chunk(n);
    if (!chunk) {
      got.failure = std::move(chunk.error());
      break;
    }
    if (!*chunk) {
      got.ended = true;
      break;
    }
    got.blobs.push_back(std::move(**chunk));
  }
  return got;
}

// Reads the item's chunks from `from` on the files lane, several a trip, into `out`; ends after a
// batch that ran out or failed, when the sending side has gone, or when its wait is cancelled.
// It runs one batch ahead of the sending: the next chunks come off the disk while these go into
// the bulk channel, so a trip to the lane, slow on a busy machine, is no gap in the stream.
mc::async::Task<void> read_ahead_task(std::shared_ptr<mc::transfer::ChunkReader> reader, uint32_t from,
                                      mc::async::Sender<ReadChunks> out) {
  for (uint32_t n = from; n < reader->chunks();) {
    auto read = co_await mc::async::blocking(mc::async::Lane::Files, [reader, n] {
      return mc::Result<ReadChunks>(read_chunks(*reader, n));
    });
    if (!read) co_return;  // the wait was cancelled: the core is stopping
    const bool last = read->failure || read->ended;
    n += static_cast<uint32_t>(read->blobs.size());
    auto handed = co_await out.send(std::move(*read));
    if (!handed || last) co_return;
  }
}

// Streams one item into the peer's bounded bulk channel, whose fullness is the only pacing. The
// chunks are read ahead on the files lane (read_ahead_task); the wait for room in the channel
// takes no thread, so a peer that reads slowly, or asks for everything and never reads, holds
// none of the blocking pool. The record is held only between waits: a send left waiting never
// keeps it alive.
mc::async::Task<void> send_transfer_task(std::weak_ptr<SharedState> weak, SendJob job) {
  // One batch waits here while the next is read; dropping the receiver ends the reading.
  auto [batches_out, batches] = mc::async::channel<ReadChunks>(1);
  mc::async::spawn(co_await asio::this_coro::executor, read_ahead_task(job.reader, job.from, std::move(batches_out)));
  for (uint32_t n = job.from; n < job.reader->chunks();) {
    if (auto s = weak.lock(); !s || !still_wanted(*s, job)) co_return;
    auto read = co_await batches.recv();
    if (!read) co_return;  // the reading was cancelled: the core is stopping
    for (auto& blob : read->blobs) {
      auto queued = co_await job.bulk.send(std::move(blob));
      if (!queued) {
        if (queued.error().kind() == mc::ErrorKind::Interrupted) co_return;
        if (auto s = weak.lock()) bulk_closed(*s, job);
        co_return;
      }
      ++n;
      if (auto s = weak.lock(); !s || !still_wanted(*s, job)) co_return;
    }
    if (read->failure) {
      if (read->failure->kind() == mc::ErrorKind::Interrupted) co_return;
      if (auto s = weak.lock()) reading_failed(*s, job, *read->failure);
      co_return;
    }
    if (read->ended) break;
  }
  if (auto s = weak.lock()) send_finished(*s, job);
}

void start_send(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item, uint32_t from, SendKind kind,
                mc::Result<mc::transfer::ChunkReader> opened) {
  auto bulk = s.net ? s.net->peers().bulk_sender(peer) : std::nullopt;
  if (!bulk) return;
  if (!opened) {
    mc::log::warn(kTransfersLog, "cannot send an item to {}: {:#}", peer_name(s, peer), opened.error());
    note_send_state(s, peer, kind, seq, item, fmt::format("it could not be read: {:#}", opened.error()));
    cancel(s, peer, kind, seq, item, fmt::format("{:#}", opened.error()));
    send_ended(s, peer, kind, seq, item);
    return;
  }
  // Sends run on the runtime's task runtime; without one (the core is stopping) nothing can go.
  auto ex = runtime_handle(s);
  if (!ex) return;
  SendJob job{std::make_shared<mc::transfer::ChunkReader>(std::move(*opened)), peer, std::move(*bulk), seq, from, item,
              kind, peer_resumes(s, peer)};
  mc::async::spawn(*ex, send_transfer_task(s.weak_from_this(), std::move(job)));
}

}  // namespace

bool on_transfer_message(SharedState& s, const std::string& from, const Message& m) {
  auto* incoming = s.exchange->incoming.get();
  switch (m.kind()) {
    case Kind::ClipboardRequest: {
      const auto& r = *m.get_if<Kind::ClipboardRequest>();
      serve_item_request(s, from, r.seq, r.item, SendKind::Clipboard);
      return true;
    }
    case Kind::FileRequest: {
      const auto& r = *m.get_if<Kind::FileRequest>();
      serve_item_request(s, from, r.seq, r.item, SendKind::Files);
      return true;
    }
    case Kind::FileResume: {
      const auto& r = *m.get_if<Kind::FileResume>();
      on_file_resume(s, from, r.seq, r.item, r.from, r.hash);
      return true;
    }
    case Kind::FileOffer: {
      const auto& r = *m.get_if<Kind::FileOffer>();
      on_file_offer(s, from, r.seq, r.items);
      return true;
    }
    case Kind::ClipboardDone: {
      const auto& r = *m.get_if<Kind::ClipboardDone>();
      if (incoming) incoming->sender_done(from, r.seq, r.item);
      return true;
    }
    case Kind::FileDone: {
      const auto& r = *m.get_if<Kind::FileDone>();
      if (incoming) incoming->sender_done(from, r.seq, r.item);
      return true;
    }
    case Kind::ClipboardOffer: {
      const auto& r = *m.get_if<Kind::ClipboardOffer>();
      shared_clipboard::receive_clipboard_offer(s, from, r.seq, r.items);
      return true;
    }
    default:
      return false;
  }
}

void serve_item_request(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item, SendKind kind) {
  if (kind == SendKind::Clipboard) {
    if (!shared_clipboard::clipboard_shared(s)) {
      const std::string reason = shared_clipboard::not_shared_reason(s);
      note_send_state(s, peer, kind, seq, item, reason);
      shared_clipboard::forget_offers(s);
      cancel(s, peer, kind, seq, item, reason);
      return;
    }
    std::optional<mc::transfer::Opening> opening;
    {
      auto offers = s.exchange->last_offer.lock();
      if (auto it = offers->find(peer); it != offers->end()) opening = it->second.opening(seq, item);
    }
    if (!opening) {
      note_send_state(s, peer, kind, seq, item,
                      fmt::format("something else was copied here before {} asked for it", peer_name(s, peer)));
      cancel(s, peer, kind, seq, item, "that clipboard has been replaced");
      return;
    }
    note_item_asked(s, peer, seq, item);
    start_send(s, peer, seq, item, 0, kind, mc::transfer::ChunkReader::open(std::move(*opening)));
    return;
  }
  std::optional<mc::transfer::Opening> opening;
  {
    auto sends = s.sends.lock();
    auto it = sends->find(seq);
    if (it != sends->end() && it->second.peer == peer) {
      it->second.idle_since.reset();
      it->second.requested = true;
      opening = it->second.offer.opening(seq, item);
    }
  }
  if (!opening) {
    cancel(s, peer, kind, seq, item, "that transfer is over");
    return;
  }
  start_send(s, peer, seq, item, 0, kind, mc::transfer::ChunkReader::open(std::move(*opening)));
}

void on_file_resume(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item, uint32_t from,
                    const std::string& hash) {
  std::optional<mc::transfer::Opening> opening;
  {
    auto sends = s.sends.lock();
    auto it = sends->find(seq);
    if (it != sends->end() && it->second.peer == peer && it->second.offer.seq == seq &&
        item < it->second.offer.items.size() && it->second.offer.items[item].second.hash() == hash) {
      auto& send = it->second;
      send.idle_since.reset();
      send.gone_at.reset();
      send.requested = true;
      send.unfinished.insert(item);
      send.cancelled.erase(item);
      opening = send.offer.opening(seq, item);
    }
  }
  if (!opening) {
    mc::log::info(kTransfersLog, "{} asked to carry on with a send that is over", peer_name(s, peer));
    cancel(s, peer, SendKind::Files, seq, item, "that transfer is over; send it again");
    return;
  }
  mc::log::info(kTransfersLog, "carrying on with a send to {} from chunk {}", peer_name(s, peer), from);
  start_send(s, peer, seq, item, from, SendKind::Files, mc::transfer::ChunkReader::open(std::move(*opening)));
}

void cancel_item(SharedState& s, const std::string& peer, uint64_t seq, uint16_t item) {
  auto sends = s.sends.lock();
  auto it = sends->find(seq);
  if (it != sends->end() && it->second.peer == peer) it->second.cancelled.insert(item);
}

void send_ended(SharedState& s, const std::string& peer, SendKind kind, uint64_t seq, uint16_t item) {
  if (kind != SendKind::Files) return;
  std::optional<std::string> line;
  {
    auto sends = s.sends.lock();
    auto it = sends->find(seq);
    if (it == sends->end() || it->second.peer != peer) return;
    auto& send = it->second;
    send.unfinished.erase(item);
    if (!send.unfinished.empty()) return;
    line = send.line;
    // A peer that resumes may still ask for an item again for a while.
    if (send.resumes) send.idle_since = s.now();
    else sends->erase(it);
  }
  if (line) shared_clipboard::clear_transfer_line(s, *line);
}

std::vector<std::string> hold(Sends& sends, const std::string& peer, mc::clock::Instant now) {
  std::vector<std::string> lines;
  for (auto it = sends.begin(); it != sends.end();) {
    auto& send = it->second;
    if (send.peer != peer) {
      ++it;
      continue;
    }
    if (send.line) lines.push_back(*send.line);
    if (!send.resumes) {
      it = sends.erase(it);
      continue;
    }
    send.gone_at = now;
    send.idle_since.reset();
    ++it;
  }
  std::vector<std::pair<mc::clock::Instant, uint64_t>> away;
  for (const auto& [seq, send] : sends)
    if (send.gone_at) away.emplace_back(*send.gone_at, seq);
  if (away.size() > kAwayKept) {
    std::sort(away.begin(), away.end());
    for (size_t i = 0; i < away.size() - kAwayKept; ++i) sends.erase(away[i].second);
  }
  return lines;
}

void hold_sends(SharedState& s, const std::string& peer) {
  std::vector<std::string> lines;
  {
    auto sends = s.sends.lock();
    lines = hold(*sends, peer, s.now());
  }
  for (const auto& line : lines) shared_clipboard::clear_transfer_line(s, line);
}

void restart_sends(SharedState& s, const std::string& peer) {
  auto sends = s.sends.lock();
  // A send the peer already carries on (its resume may come before this) is left running.
  for (auto& [_, send] : *sends)
    if (send.peer == peer && send.resumes && send.gone_at) {
      send.gone_at.reset();
      send.idle_since = s.now();
    }
}

void expire_sends(SharedState& s) {
  std::vector<std::pair<uint64_t, std::string>> lines;
  {
    auto sends = s.sends.lock();
    lines = remove_sends(*sends, expired_sends(*sends, s.now()));
  }
  for (const auto& [seq, line] : lines) {
    mc::log::debug(kTransfersLog, "the file offer {} ran out of time", seq);
    shared_clipboard::clear_transfer_line(s, line);
  }
}

}  // namespace marrowvane::runtime::transfers
