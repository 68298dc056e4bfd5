// QUIC streams: the send and receive handles, handing arrived bytes to readers, and the send
// scheduler that fills packets by stream priority.
#include "transport/detail/quic_core.h"

#include <cstring>

#include <asio/this_coro.hpp>

namespace marrowvane_transport::quic_detail {

// Coroutines stay in this file's own namespace: clang 14 cannot emit them with external
// linkage in the fuzz build.
namespace {
class QuicSendStream final : public SendStream {
 public:
  QuicSendStream(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn, std::shared_ptr<Stream> s)
      : core_(std::move(core)), conn_(std::move(conn)), s_(std::move(s)) {}
  ~QuicSendStream() override {
    if (!s_) return;
    core_->run_in_order(posted_, [c = conn_, s = s_, core = core_.get()] {
      if (!s->fin_requested && !s->send_done && c->conn && !s->ng_closed) {
        s->fin_requested = true;
        core->write_conn(*c);
      }
    });
  }
  int64_t id() const override { return s_->id; }
  // Lets go of the stream without finishing it; on the endpoint's thread.
  std::shared_ptr<Stream> release() { return std::move(s_); }

  asio::awaitable<Status> write_all(std::span<const uint8_t> data) override {
    std::vector<SharedBytes> chunks;
    chunks.push_back(std::make_shared<const Bytes>(data.begin(), data.end()));
    // Awaited as a named local, not a temporary: g++ 12 destroyed such a temporary twice.
    auto written = write_chunks(std::move(chunks));
    co_return co_await std::move(written);
  }

  asio::awaitable<Status> write_chunks(std::vector<SharedBytes> chunks) override {
    auto core = core_;
    // A named local for the same reason as above.
    auto within_window = detail::suspend<Status>(
        [core, posted = posted_](std::function<void()> f) { core->run_in_order(posted, std::move(f)); },
        [core, c = conn_, s = s_, chunks = std::move(chunks)](WaiterPtr<Status> w) mutable {
          if (s->send_error) return void(w->complete(tl::unexpected<Error>(*s->send_error)));
          if (s->fin_requested) return void(w->complete(fail("stream already finished", ErrorKind::Closed)));
          if (!c->conn || c->state != ConnState::Established) return void(w->complete(tl::unexpected<Error>(c->error())));
          for (auto& ch : chunks) {
            if (!ch || ch->empty()) continue;
            s->queued_end += ch->size();
            s->chunks.push_back(std::move(ch));
          }
          const uint64_t low_water = core->write_low_water(*s);
          uint64_t target = s->queued_end > low_water ? s->queued_end - low_water : 0;
          if (s->sent >= target) {
            w->complete({});
          } else {
            s->write_waiters.emplace_back(target, std::move(w));
          }
          core->write_conn(*c);
        });
    co_return co_await std::move(within_window);
  }

  Status finish() override {
    if (core_->stopped()) return fail("endpoint closed", ErrorKind::Closed);
    core_->run_in_order(posted_, [core = core_.get(), c = conn_, s = s_] {
      if (s->fin_requested || s->send_done || !c->conn) return;
      s->fin_requested = true;
      core->write_conn(*c);
    });
    return {};
  }

  Status reset(uint64_t code) override {
    core_->run_in_order(posted_, [core = core_.get(), c = conn_, s = s_, code] {
      if (s->send_done || !c->conn) return;
      s->send_done = true;
      s->send_error = Error(fmt::format("stream reset (code {})", code), ErrorKind::Closed);
      if (!s->ng_closed) ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
      for (auto& [_, w] : s->write_waiters) w->complete(tl::unexpected<Error>(*s->send_error));
      s->write_waiters.clear();
      s->stopped_result = tl::unexpected<Error>(*s->send_error);
      s->stopped_waiters.complete_all(*s->stopped_result);
      core->write_conn(*c);
    });
    return {};
  }

  Status set_priority(int32_t priority) override {
    core_->run_in_order(posted_, [s = s_, priority] { s->priority = priority; });
    return {};
  }

  void set_write_ahead(uint64_t bytes) override {
    core_->run([s = s_, bytes] { s->write_ahead = bytes; });
  }

  asio::awaitable<Result<std::optional<uint64_t>>> stopped() override {
    auto core = core_;
    auto until_stopped = detail::suspend<Result<std::optional<uint64_t>>>(
        [core, posted = posted_](std::function<void()> f) { core->run_in_order(posted, std::move(f)); },
        [c = conn_, s = s_](WaiterPtr<Result<std::optional<uint64_t>>> w) {
          if (s->stopped_result) return void(w->complete(*s->stopped_result));
          if (!c->conn) return void(w->complete(tl::unexpected<Error>(c->error())));
          s->stopped_waiters.push(std::move(w));
        });
    co_return co_await std::move(until_stopped);
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> s_;
  std::shared_ptr<std::atomic<uint32_t>> posted_ = std::make_shared<std::atomic<uint32_t>>(0);
};

void consume(Core& core, Conn& c, Stream& s, size_t n) {
  uint64_t ahead = std::min<uint64_t>(n, s.credited_ahead);
  s.credited_ahead -= ahead;
  n -= static_cast<size_t>(ahead);
  if (!c.conn || n == 0) return;
  if (!s.ng_closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  core.touch(c);
}

// Whether a read that needs `min` bytes would be answered at once: that many buffered, or the
// stream's end or failure.
bool read_is_ready(const Stream& s, size_t min = 1) {
  return s.inbox_bytes >= std::max<size_t>(min, 1) || s.reset_code || s.fin_received || s.recv_error;
}

// The most a reader may wait for: well within what the peer may send before this side reads,
// so the bytes it waits for can always arrive.
size_t read_min_cap(const Core& core, const Conn& c) {
  const uint64_t window = std::min<uint64_t>(core.cfg().settings.stream_receive_window, c.recv_window);
  return static_cast<size_t>(std::max<uint64_t>(window / 4, 1));
}

// What a read of at most max bytes gets now; only when read_is_ready.
Result<std::optional<Bytes>> take_ready(Core& core, Conn& c, Stream& s, size_t max) {
  s.last_read_max = max;
  if (s.inbox_bytes > 0) {
    Bytes out;
    size_t want = std::min<uint64_t>(max, s.inbox_bytes);
    auto& front = s.inbox.front();
    if (s.inbox_skip == 0 && front.size() <= want && front.size() >= kInboxHandOver) {
      out = std::move(front);
      s.inbox.pop_front();
    } else {
      out.reserve(want);
      while (out.size() < want) {
        auto& f = s.inbox.front();
        size_t take = std::min(want - out.size(), f.size() - s.inbox_skip);
        out.insert(out.end(), f.begin() + s.inbox_skip, f.begin() + s.inbox_skip + take);
        s.inbox_skip += take;
        if (s.inbox_skip == f.size()) {
          s.inbox.pop_front();
          s.inbox_skip = 0;
        }
      }
    }
    s.inbox_bytes -= out.size();
    s.handed_out += out.size();
    consume(core, c, s, out.size());
    return std::optional<Bytes>(std::move(out));
  }
  if (s.reset_code) return failf("stream reset by peer (code {})", *s.reset_code);
  if (s.fin_received) return std::optional<Bytes>();
  return tl::unexpected<Error>(*s.recv_error);
}

}  // namespace
// Hands buffered bytes to a waiting reader; true when the waiter was completed.
bool serve_read(Core& core, Conn& c, Stream& s) {
  if (!s.read_waiter || s.read_waiter->done()) {
    s.read_waiter.reset();
    return false;
  }
  if (!read_is_ready(s, s.read_min)) return false;
  auto w = std::move(s.read_waiter);
  w->complete(take_ready(core, c, s, s.read_max));
  return true;
}

namespace {
class QuicRecvStream final : public RecvStream {
 public:
  QuicRecvStream(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn, std::shared_ptr<Stream> s)
      : core_(std::move(core)), conn_(std::move(conn)), s_(std::move(s)) {}
  ~QuicRecvStream() override {
    if (s_) (void)stop(0);
  }
  int64_t id() const override { return s_->id; }
  // Lets go of the stream without stopping it; on the endpoint's thread.
  std::shared_ptr<Stream> release() { return std::move(s_); }
  const std::shared_ptr<Stream>& stream() const { return s_; }

  std::optional<Result<std::optional<Bytes>>> read_ready(size_t max_bytes) override { return take_at_once(1, max_bytes); }

  asio::awaitable<Result<std::optional<Bytes>>> read_chunk(size_t max_bytes) override {
    auto read = read_some(1, max_bytes);
    co_return co_await std::move(read);
  }

  asio::awaitable<Result<std::optional<Bytes>>> read_at_least(size_t min_bytes, size_t max_bytes) override {
    auto read = read_some(min_bytes, max_bytes);
    co_return co_await std::move(read);
  }

  // read_ready may not know (the endpoint's thread is busy, or bytes a cancelled read gave back
  // are still on their way there): this asks that thread, in order behind them.
  asio::awaitable<Result<std::optional<Bytes>>> read_arrived(size_t max_bytes) override {
    auto read = read_some(1, max_bytes, true);
    co_return co_await std::move(read);
  }

  Status stop(uint64_t code) override {
    core_->run_in_order(posted_, [core = core_.get(), c = conn_, s = s_, code] {
      if (s->recv_stopped) return;
      s->recv_stopped = true;
      bool ended = s->fin_received || s->reset_code || s->recv_error;
      // Unread bytes still count against the connection's window: give them back.
      if (c->conn && s->uncredited()) ngtcp2_conn_extend_max_offset(c->conn, s->uncredited());
      s->inbox.clear();
      s->inbox_bytes = 0;
      s->credited_ahead = 0;
      if (s->read_waiter) s->read_waiter->complete(fail("stream stopped", ErrorKind::Closed));
      s->read_waiter.reset();
      if (!ended && c->conn && !s->ng_closed) {
        ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
        core->write_conn(*c);
      }
    });
    return {};
  }

 private:
  // What a read needing `min_bytes` gets without waiting, taken on this thread; nothing when it
  // would have to wait or the endpoint's thread is busy.
  std::optional<Result<std::optional<Bytes>>> take_at_once(size_t min_bytes, size_t max_bytes) {
    // A waiting read that was cancelled may have bytes on their way back to the stream's
    // front: until a waiting read ends normally, reads queue behind that give-back.
    if (waited_read_open_.load()) return std::nullopt;
    if (max_bytes == 0) max_bytes = 1;
    std::optional<Result<std::optional<Bytes>>> out;
    core_->run_here([&] {
      auto& s = *s_;
      const size_t min = std::min({min_bytes, max_bytes, read_min_cap(*core_, *conn_)});
      if (s.recv_stopped || (s.read_waiter && !s.read_waiter->done()) || !read_is_ready(s, min)) return;
      out = take_ready(*core_, *conn_, s, max_bytes);
      // The credit the read gave the peer leaves now: the endpoint's thread may be idle.
      core_->flush_touched();
    });
    return out;
  }

  // A read answered once `min_bytes` have arrived (within the cap), or at the stream's end;
  // `only_arrived`: answered at once, with an empty buffer when nothing is there.
  asio::awaitable<Result<std::optional<Bytes>>> read_some(size_t min_bytes, size_t max_bytes,
                                                          bool only_arrived = false) {
    // A reader already told to stop takes nothing: it goes the waiting way, which gives up.
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() == asio::cancellation_type::none)
      if (auto ready = take_at_once(min_bytes, max_bytes)) co_return std::move(*ready);
    auto core = core_;
    if (max_bytes == 0) max_bytes = 1;
    waited_read_open_ = true;
    auto read_done = detail::suspend<Result<std::optional<Bytes>>>(
        [core, posted = posted_](std::function<void()> f) { core->run_in_order(posted, std::move(f)); },
        [core, c = conn_, s = s_, min_bytes, max_bytes, only_arrived](WaiterPtr<Result<std::optional<Bytes>>> w) {
          if (s->recv_stopped) return void(w->complete(fail("stream stopped", ErrorKind::Closed)));
          if (s->read_waiter && !s->read_waiter->done())
            return void(w->complete(fail("another read is waiting on this stream")));
          // Bytes that reached a reader who had given up go back to the front of the stream.
          w->on_give_back([s](Result<std::optional<Bytes>> r) {
            if (s->recv_stopped || !*r || (*r)->empty()) return;
            if (s->inbox_skip) {
              auto& f = s->inbox.front();
              f.erase(f.begin(), f.begin() + static_cast<ptrdiff_t>(s->inbox_skip));
              s->inbox_skip = 0;
            }
            s->inbox_bytes += (*r)->size();
            s->credited_ahead += (*r)->size();
            s->handed_out -= std::min<uint64_t>(s->handed_out, (*r)->size());
            s->inbox.push_front(std::move(**r));
          });
          s->read_waiter = std::move(w);
          s->read_max = max_bytes;
          s->read_min = std::min({min_bytes, max_bytes, read_min_cap(*core, *c)});
          if (serve_read(*core, *c, *s)) {
            core->flush_touched();
          } else if (only_arrived) {
            auto nothing_yet = std::move(s->read_waiter);
            nothing_yet->complete(std::optional<Bytes>(Bytes{}));
          }
        });
    auto got = co_await std::move(read_done);
    if (!marrowvane_core::async::looks_interrupted(got)) waited_read_open_ = false;
    co_return got;
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> s_;
  std::atomic<bool> waited_read_open_{false};
  std::shared_ptr<std::atomic<uint32_t>> posted_ = std::make_shared<std::atomic<uint32_t>>(0);
};

}  // namespace
std::unique_ptr<SendStream> send_handle(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c,
                                        const std::shared_ptr<Stream>& s) {
  return std::make_unique<QuicSendStream>(core, c, s);
}
std::unique_ptr<RecvStream> recv_handle(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c,
                                        const std::shared_ptr<Stream>& s) {
  return std::make_unique<QuicRecvStream>(core, c, s);
}
std::shared_ptr<Stream> release(SendStream& h) { return static_cast<QuicSendStream&>(h).release(); }
std::shared_ptr<Stream> release(RecvStream& h) { return static_cast<QuicRecvStream&>(h).release(); }
std::shared_ptr<Stream> stream_of(const RecvStream& h) {
  auto* q = dynamic_cast<const QuicRecvStream*>(&h);
  return q ? q->stream() : nullptr;
}

BiStream bi_handles(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s) {
  return BiStream{std::make_unique<QuicSendStream>(core, c, s), std::make_unique<QuicRecvStream>(core, c, s)};
}

// Picks the stream to send next: highest priority first, round-robin among equals.
Stream* pick_stream(Conn& c) {
  Stream* best = nullptr;
  for (auto& [_, s] : c.streams) {
    if (!s->has_pending_send()) continue;
    if (!best || s->priority > best->priority || (s->priority == best->priority && s->turn < best->turn)) best = s.get();
  }
  return best;
}

void complete_writes(Stream& s) {
  while (!s.write_waiters.empty() && s.sent >= s.write_waiters.front().first) {
    s.write_waiters.front().second->complete({});
    s.write_waiters.pop_front();
  }
}

size_t Core::extra_room(const Conn& c) {
  auto idx = extra_index(c.remote.sa());
  if (!cfg_.extra || !idx || *idx == 0 || *idx > extra_names_.size()) return SIZE_MAX;
  const std::string& to = extra_names_[*idx - 1];
  size_t room = cfg_.extra->room(to);
  if (room == 0 && extra_waiting_.insert(*idx).second) {
    std::weak_ptr<Core> weak = shared_from_this();
    cfg_.extra->when_room(to, [weak, id = *idx] {
      auto self = weak.lock();
      if (!self) return;
      self->run([self, id] {
        self->extra_waiting_.erase(id);
        auto all = self->conns_;
        for (auto& conn : all) self->write_conn(*conn);
      });
    });
  }
  return room;
}

// Whether a datagram of `size` bytes fits an otherwise empty packet on the connection's path.
static bool datagram_fits(Conn& c, size_t size, size_t max_pkt) {
  size_t room = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn), max_pkt);
  return size + kDatagramOverhead <= room;
}

void Core::write_conn(Conn& c) {
  if (!c.conn || c.state == ConnState::Closing || c.state == ConnState::Gone) return;
  if (send_blocked_) return;  // the socket is full: everything resumes when it drains
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto ts = timestamp();
  size_t max_pkt = std::min<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), kMaxBatchBytes);
  // Datagrams that carry Initial packets are padded to their full room: the handshake's stay
  // at the size every path carries even where later packets may be larger.
  if (c.state == ConnState::Handshaking) max_pkt = std::min<size_t>(max_pkt, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(c.conn), max_pkt);
  bool extra_path = extra_index(c.remote.sa()).has_value();
  size_t max_segs = (gso_ && !extra_path) ? std::min(kMaxSegments, std::max<size_t>(1, kMaxBatchBytes / max_pkt)) : 1;
  // An extra transport that would drop what it cannot queue is written no more than it takes,
  // so that its overflow is not read as loss by congestion control.
  size_t room = extra_path ? extra_room(c) : SIZE_MAX;
  if (room == 0) return;
  // The handshake's flights are not paced: they are a few packets, held to the congestion
  // window and the anti-amplification limit anyway, and a pace taken before the first round
  // trip was measured is the configured first estimate's, milliseconds for a handful of packets
  // that would hold back the server's HANDSHAKE_DONE and with it the client's confirmation.
  const bool paced = c.state != ConnState::Handshaking;

  size_t batch_len = 0, seg = 0, count = 0, total = 0, written = 0, on_this_reading = 0;
  bool budget_spent = false;
  uint8_t batch_ecn = 0;
  auto flush = [&] {
    if (count) send_batch(c, ps.path, batch_ecn, txbuf_.get(), batch_len, seg);
    batch_len = seg = count = 0;
  };

  for (;;) {
    uint8_t* out = txbuf_.get() + batch_len;
    ngtcp2_ssize n = 0;
    bool wrote_datagram = false;
    Stream* s = nullptr;
    ngtcp2_ssize ndatalen = -1;

    // A datagram never overtakes the order stream's bytes queued before it (a key sent before a
    // move, held back by congestion or pacing): they go first, in this packet if they fit.
    Stream* ahead = c.datagrams_out.empty() ? nullptr : c.datagrams_wait_for();
    if (!c.datagrams_out.empty() && c.state == ConnState::Established && !ahead) {
      auto& d = c.datagrams_out.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, out, max_pkt, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0,
                                      &v, 1, ts);
      if (accepted) {
        c.datagrams_out.pop_front();
        wrote_datagram = true;
      } else if (n == 0 && !datagram_fits(c, d.size(), max_pkt)) {
        c.datagrams_out.pop_front();  // it cannot fit this path; it will never go
        continue;
      }
      // Otherwise nothing went because congestion control or the pacer holds the connection
      // (ngtcp2 says 0 for those as for a datagram too large): it stays first in the queue,
      // and the acknowledgements or the pacing timer that free the connection write it.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
        c.datagrams_out.pop_front();
        continue;
      }
    } else {
      s = c.state == ConnState::Established ? (ahead ? ahead : pick_stream(c)) : nullptr;
      ngtcp2_vec vec[16];
      size_t nvec = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      int64_t sid = -1;
      if (s) {
        sid = s->id;
        size_t at = s->unsent_at;
        uint64_t off = s->unsent_off;
        while (at < s->chunks.size() && off + s->chunks[at]->size() <= s->sent) off += s->chunks[at++]->size();
        s->unsent_at = at;
        s->unsent_off = off;
        for (; at < s->chunks.size() && nvec < 16; ++at) {
          const auto& ch = s->chunks[at];
          size_t from = static_cast<size_t>(s->sent > off ? s->sent - off : 0);
          vec[nvec++] = ngtcp2_vec{const_cast<uint8_t*>(ch->data()) + from, ch->size() - from};
          off += ch->size();
        }
        bool all = true;
        {
          uint64_t covered = s->sent;
          for (size_t i = 0; i < nvec; ++i) covered += vec[i].len;
          all = covered >= s->queued_end;
        }
        if (s->fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, out, max_pkt, &ndatalen, flags, sid, vec, nvec, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) {
          s->sent += static_cast<uint64_t>(ndatalen);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent >= s->queued_end) s->fin_sent = true;
          s->turn = ++c.turn_counter;
          complete_writes(*s);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // Stopped by the peer; the code arrives when the stream closes.
          s->send_done = true;
          if (!s->send_error) s->send_error = Error("stream stopped by peer", ErrorKind::Closed);
          for (auto& [_, w] : s->write_waiters) w->complete(tl::unexpected<Error>(*s->send_error));
          s->write_waiters.clear();
          continue;
        }
      } else if (s && ndatalen >= 0) {
        s->sent += static_cast<uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent >= s->queued_end) s->fin_sent = true;
        s->turn = ++c.turn_counter;
        complete_writes(*s);
      }
    }
    (void)wrote_datagram;
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      flush();
      close_conn(c, NGTCP2_INTERNAL_ERROR, "", false);
      return;
    }
    if (n == 0) break;
    size_t len = static_cast<size_t>(n);
    if (count > 0 && (len > seg || pi.ecn != batch_ecn)) {
      // This packet cannot join the batch: send the batch and start a new one with it.
      flush();
      std::memmove(txbuf_.get(), out, len);
      out = txbuf_.get();
    }
    if (count == 0) {
      seg = len;
      batch_ecn = pi.ecn;
    }
    batch_len += len;
    ++count;
    total += len;
    if (len < seg || count >= max_segs) flush();
    if (send_blocked_) break;
    written += len;
    if (room != SIZE_MAX && --room == 0) {
      flush();
      if ((room = extra_room(c)) == 0) break;
    }
    // Each packet carries about the time it was built: one time for a whole pass would add the
    // pass's length to the round-trip samples, and the congestion controllers size the window by
    // them. The clock is read after each send and every few packets between, so a stamp is a few
    // microseconds old at most, where a reading per packet cost a bulk sender a few per cent.
    if (count == 0 || ++on_this_reading == kPacketsPerClockReading) {
      ts = timestamp();
      on_this_reading = 0;
    }
    if (total >= quantum) {
      // One pacing quantum is out. ngtcp2 lets the next one go at once when its pacing delay
      // is short, and returns 0 when it is not; sleeping on the timer here instead would idle
      // the link for a timer wake-up per quantum. The batch stays open across quanta, so each
      // system call carries as many packets as a segmented send takes.
      if (paced) {
        ts = timestamp();
        on_this_reading = 0;
        ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
      }
      total = 0;
      if (written >= kWriteBudget) {
        budget_spent = true;
        break;
      }
    }
  }
  flush();
  if (paced) ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  arm_timer(c);
  if (budget_spent && !send_blocked_) {
    // More may be ready: carry on after the packets that arrived meanwhile were read.
    if (!c.write_posted) {
      c.write_posted = true;
      asio::post(*io_, guarded([this, weak = std::weak_ptr<Conn>(c.shared_from_this())] {
        auto cp = weak.lock();
        if (!cp) return;
        cp->write_posted = false;
        write_conn(*cp);
      }));
    }
  }
  {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c.conn, &st);
    std::lock_guard lk(c.info_mu);
    c.rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(st.smoothed_rtt));
  }
  if (ts - c.loss_sampled > 20'000'000) {
    c.loss_sampled = ts;
    uint64_t lost = 0;
    for (auto& [id, s] : c.streams)
      if (!s->ng_closed) lost += ngtcp2_conn_get_stream_loss_count(c.conn, id);
    c.lost_in_open_streams = lost;
  }
}


bool Core::sends_elsewhere(const Conn& c) const {
  return extra_index(c.remote.sa()) || (c.conn && extra_index(ngtcp2_conn_get_path(c.conn)->remote.addr));
}

bool Core::send_datagram_now(Conn& c, Bytes& d) {
  if (holding_loop == this) {
    // A handler answering a packet being read (a datagram hook): the datagram joins the write
    // that ends the read pass, beside the acknowledgement of what was read, instead of waiting
    // in the endpoint's queue of work for a pass of its own. Other handlers queue as before.
    if (packets_in_hand_ == 0 || c.datagrams_posted.load() != 0 || !c.conn || c.state != ConnState::Established)
      return false;
    if (c.datagrams_out.size() < kMaxDatagramQueue) c.queue_datagram(std::move(d));  // unreliable: dropped under pressure
    touch(c);
    return true;
  }
  if (c.datagrams_posted.load() != 0) return false;
  std::unique_lock lk(loop_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return false;
  Core* prev = std::exchange(holding_loop, this);
  struct Restore {
    Core* prev;
    ~Restore() { holding_loop = prev; }
  } restore{prev};
  // Only the plain case: an established connection on our own socket, the socket not full,
  // nothing queued before it and the endpoint not winding down.
  if (stopped_.load() || shutting_down_ || send_blocked_ || !c.conn || c.state != ConnState::Established ||
      !c.datagrams_out.empty() || c.datagrams_posted.load() != 0)
    return false;
  // Another transport's path keeps its sends on the endpoint's thread.
  if (sends_elsewhere(c)) return false;
  c.queue_datagram(std::move(d));
  // Bytes of the order stream queued before it go first, with the whole write pass.
  if (c.datagrams_wait_for()) {
    write_conn(c);
    return true;
  }
  write_datagram_packet(c);
  return true;
}

// One short packet for the datagram queued alone, on the sender's thread: whatever else the
// connection has to send (streams of other callers, a bulk transfer) waits for the endpoint's
// own write pass rather than for this sender. The socket is written last, so a reply that comes
// at once rarely finds the loop lock still held.
void Core::write_datagram_packet(Conn& c) {
  auto& d = c.datagrams_out.front();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = timestamp();
  const size_t max_pkt = std::min<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), kMaxBatchBytes);
  ngtcp2_vec v{d.data(), d.size()};
  int accepted = 0;
  auto n = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, txbuf_.get(), max_pkt, &accepted, 0, 0, &v, 1, ts);
  if (n <= 0 || !accepted) {
    // Held back by congestion control or the pacer, too large, or a failure: the write pass
    // decides, as for any queued datagram.
    if (n > 0) send_batch(c, ps.path, pi.ecn, txbuf_.get(), static_cast<size_t>(n), static_cast<size_t>(n));
    write_conn(c);
    return;
  }
  c.datagrams_out.pop_front();
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  arm_timer(c);
  send_batch(c, ps.path, pi.ecn, txbuf_.get(), static_cast<size_t>(n), static_cast<size_t>(n));
}

}  // namespace marrowvane_transport::quic_detail
