// The in-memory network: every operation runs under one lock, and waiting callers are
// resumed on their own executors (see detail/suspend.h).
#include "transport/memory.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "transport/detail/suspend.h"

namespace marrowvane_transport {
namespace {

using detail::WaiterPtr;
using detail::WaitQueue;
using marrowvane_core::fail;
using marrowvane_core::failf;

// Pipe keeps raw Side pointers and Side keeps a raw Net pointer, so both names are needed before
// their definitions.
struct Net;
struct Side;

// One direction of a stream.
struct Pipe {
  // Bytes handed over to the reader and not read yet, in arrival order. skip is how much of the
  // front element serve_read has already taken, and buffered is the total still unread, so
  // buffered equals the sizes in data minus skip.
  std::deque<Bytes> data;
  size_t skip = 0;
  uint64_t buffered = 0;
  bool fin = false;        // the writer finished and everything was handed over
  // Set by finish or reset. pump turns it into fin only once the writer queue is empty and there
  // was no reset, so a finish waits behind earlier writes.
  bool fin_pending = false;
  // reset holds the writer's reset code and stop the reader's stop code. Once either is set, pump
  // moves no more bytes.
  std::optional<uint64_t> reset;
  std::optional<uint64_t> stop;
  bool reader_done = false;  // read to the end, or stopped
  // At most one pending read, answered by serve_read with up to read_max bytes. A second read
  // while this one waits is refused.
  WaiterPtr<Result<std::optional<Bytes>>> reader;
  size_t read_max = 0;
  // A write waiting to be moved into data: the chunks still to go, skip bytes already taken from
  // the front chunk, and the waiter. The waiter completes once all of them are buffered for the
  // reader, not once they are read.
  struct Pending {
    std::deque<SharedBytes> chunks;
    size_t skip = 0;
    WaiterPtr<Status> waiter;
  };
  std::deque<Pending> writers;
  // What the writer's stopped() calls get: a stop code, an empty optional once the reader saw the
  // end, or an error on reset or close. stopped_result keeps the first outcome so later calls
  // answer at once.
  WaitQueue<Result<std::optional<uint64_t>>> stopped_waiters;
  std::optional<Result<std::optional<uint64_t>>> stopped_result;
  // Raw pointers to the two Side objects, set by retry_opens. The writer is the side that sends on
  // this pipe.
  Side* writer_side = nullptr;
  Side* reader_side = nullptr;
};

// A stream shared by both sides' lists and handles. A unidirectional stream uses only out.
struct MStream {
  int64_t id = 0;
  bool bidi = false;
  Pipe out;   // opener to acceptor
  Pipe back;  // acceptor to opener
  // Whether the stream still counts in the acceptor's open_bi or open_uni. release_stream clears
  // it, so each stream lowers the count at most once.
  bool counted = true;
};

// One end of a connection. The dialer and the acceptor each get one, linked by weak peer pointers
// so neither keeps the other alive.
struct Side : std::enable_shared_from_this<Side> {
  Net* net = nullptr;
  PublicKey own{}, remote{};
  std::string alpn;
  RemoteAddr remote_addr;
  std::weak_ptr<Side> peer;
  TransportSettings settings;
  // window caps unread, summed over every stream towards this side: pump moves bytes only while
  // unread is below it.
  uint64_t window = 0;
  uint64_t unread = 0;  // bytes delivered to this side and not read yet
  // max_bi and max_uni are the limits this side grants the peer for opening streams; open_bi and
  // open_uni count those streams against them.
  uint64_t max_bi = 0, max_uni = 0;
  uint64_t open_bi = 0, open_uni = 0;  // peer-opened streams still counted against the limits
  // Next local stream ids, advanced by 4 per stream in retry_opens, starting from the values
  // connect sets.
  int64_t next_bi = 0, next_uni = 0;
  // Streams the peer opened that no accept call has taken yet.
  std::deque<std::shared_ptr<MStream>> arrived_bi, arrived_uni;
  WaitQueue<Result<BiStream>> accept_bi_waiters;
  WaitQueue<Result<std::unique_ptr<RecvStream>>> accept_uni_waiters;
  WaitQueue<Result<BiStream>> open_bi_waiters;
  WaitQueue<Result<std::unique_ptr<SendStream>>> open_uni_waiters;
  // Streams opened for callers who gave up before they got them; the next opens take them.
  std::deque<std::shared_ptr<MStream>> spare_bi, spare_uni;
  // Received datagrams nobody has read yet. hand_datagram caps this queue at 1024.
  std::deque<Bytes> datagrams;
  WaitQueue<Result<Bytes>> datagram_waiters;
  // The largest datagram send_datagram takes. It is empty when either endpoint's settings give no
  // datagram frame size, and sends then fail as unsupported.
  std::optional<size_t> dgram_max = 1150;
  // Set once by end_side. Operations on a closed side check it before doing anything else.
  std::optional<CloseReason> reason;
  WaitQueue<Result<CloseReason>> closed_waiters;
  std::vector<PathInfo> paths;
  // Every stream this side opened or was offered. Used to find the pipes towards this side to pump
  // when its window opens.
  std::vector<std::shared_ptr<MStream>> streams;
  // Updated by touch on writes and datagrams. advance closes the pair when it falls an idle
  // timeout behind now.
  std::chrono::milliseconds last_activity{0};
  bool silent = false;  // what this side sends is lost
};

// A dial waiting to be accepted: the acceptor's side, the dialer's side and the dialer's connect
// waiter. The waiter stays open until the incoming connection is completed or refused.
struct Arrival {
  std::shared_ptr<Side> side;
  std::shared_ptr<Side> dialer_side;
  WaiterPtr<Result<std::shared_ptr<Connection>>> dialer;
};

struct MEndpoint;

// The whole network: one mutex guards all sides, streams and endpoints.
struct Net : MemoryNetwork, std::enable_shared_from_this<Net> {
  // Recursive because code already holding it calls methods that lock again. For example, the
  // accept give-back runs under the runner and refuses through MIncoming::refuse.
  std::recursive_mutex mu;
  // Simulated clock, moved only by advance.
  std::chrono::milliseconds now{0};
  // Endpoints by key, not owned. Each MEndpoint removes itself on destruction, and a later
  // endpoint with the same key replaces the entry.
  std::map<PublicKey, MEndpoint*> endpoints;
  // Errors queued by refuse_next_dial. Each connect to that key takes one, oldest first.
  std::map<PublicKey, std::deque<Error>> refusals;
  // Weak, so closed connections can go away. advance and shut walk this list.
  std::vector<std::weak_ptr<Side>> sides;

  // The Run function that suspend needs. It holds the network alive and runs f under the lock, so
  // inits, cancels and give-backs never interleave with other operations.
  auto runner() {
    return [self = shared_from_this()](std::function<void()> f) {
      std::lock_guard<std::recursive_mutex> lk(self->mu);
      f();
    };
  }

  std::shared_ptr<Endpoint> endpoint(PublicKey key, std::vector<std::string> alpns, TransportSettings settings) override;
  void set_max_datagram_size(Connection& conn, std::optional<size_t> size) override;
  void set_paths(Connection& conn, std::vector<PathInfo> paths) override;
  void sever(Connection& conn, CloseReason reason) override;
  void silence(Connection& conn) override;
  void advance(std::chrono::milliseconds by) override;
  void refuse_next_dial(PublicKey key, Error error) override {
    std::lock_guard<std::recursive_mutex> lk(mu);
    refusals[key].push_back(std::move(error));
  }
  void set_relay_throttle_notices(Endpoint& endpoint, uint64_t count) override;

  // Under the lock:
  void pump(Pipe& p);
  bool serve_read(Pipe& p);
  void end_side(Side& s, CloseReason why);
  void close_pair(Side& s, CloseReason mine, CloseReason theirs);
  // Activity on either end counts for both, so one busy direction keeps the whole connection from
  // idling out.
  void touch(Side& s) {
    s.last_activity = now;
    if (auto p = s.peer.lock()) p->last_activity = now;
  }
  void release_stream(Side& acceptor, MStream& st);
  // Hand a stream, a datagram or an arrival to the first live waiter, or queue it (in front when
  // it comes back from a caller who gave up on it).
  void hand_bi(Side& acceptor, std::shared_ptr<MStream> st, bool front);
  void hand_uni(Side& acceptor, std::shared_ptr<MStream> st, bool front);
  void hand_datagram(Side& s, Bytes d, bool front);
  void retry_opens(Side& opener);
};

Side& side_of(Connection& c);

// Sending half of a stream, writing into one pipe. Dropping it finishes the stream unless release
// was called first.
class MSend final : public SendStream {
 public:
  MSend(std::shared_ptr<Net> net, std::shared_ptr<Side> side, std::shared_ptr<MStream> st, Pipe* pipe)
      : net_(std::move(net)), side_(std::move(side)), st_(std::move(st)), pipe_(pipe) {}
  ~MSend() override {
    if (st_) (void)finish();
  }
  int64_t id() const override { return st_->id; }
  // Lets go of the stream without finishing it; under the lock.
  std::shared_ptr<MStream> release() { return std::move(st_); }
  // Copies the span into a single shared chunk and goes through write_chunks, so both write paths
  // queue the same way.
  asio::awaitable<Status> write_all(std::span<const uint8_t> data) override {
    std::vector<SharedBytes> chunks;
    chunks.push_back(std::make_shared<const Bytes>(data.begin(), data.end()));
    auto op = write_chunks(std::move(chunks));
    co_return co_await std::move(op);
  }
  asio::awaitable<Status> write_chunks(std::vector<SharedBytes> chunks) override {
    auto op = detail::suspend<Status>(net_->runner(), [net = net_.get(), side = side_, st = st_, p = pipe_,
                                                        chunks = std::move(chunks)](WaiterPtr<Status> w) mutable {
      // Checked in this order: a closed connection wins over a peer's stop, which wins over a
      // reset, which wins over a finish already asked for.
      if (side->reason) return void(w->complete(tl::unexpected<Error>(side->reason->to_error())));
      if (p->stop) return void(w->complete(failf("stream stopped by peer (code {})", *p->stop)));
      if (p->reset) return void(w->complete(fail("stream was reset", ErrorKind::Closed)));
      if (p->fin_pending) return void(w->complete(fail("stream already finished", ErrorKind::Closed)));
      // Null and empty chunks are dropped. A write of nothing still queues behind earlier writes
      // and completes as soon as it reaches the front.
      Pipe::Pending pend;
      for (auto& c : chunks)
        if (c && !c->empty()) pend.chunks.push_back(std::move(c));
      pend.waiter = std::move(w);
      // Writes complete in the order they were queued, since pump only serves the front writer.
      p->writers.push_back(std::move(pend));
      net->touch(*side);
      net->pump(*p);
    });
    co_return co_await std::move(op);
  }
  // Always succeeds. Repeated finishes, or a finish after a reset or a close, do nothing. The
  // stream counts as finished only after the queued writes are buffered.
  Status finish() override {
    std::lock_guard<std::recursive_mutex> lk(net_->mu);
    if (pipe_->fin_pending || pipe_->reset || side_->reason) return {};
    pipe_->fin_pending = true;
    net_->pump(*pipe_);
    return {};
  }
  // Does nothing once the stream is reset, fully finished or closed; a finish still waiting behind
  // writes can still be reset. Pending writes fail, and unread bytes are dropped and taken off the
  // reader side's unread so its window reopens. The reader then learns of the reset through
  // serve_read.
  Status reset(uint64_t code) override {
    std::lock_guard<std::recursive_mutex> lk(net_->mu);
    if (pipe_->reset || pipe_->fin || side_->reason) return {};
    pipe_->reset = code;
    pipe_->fin_pending = true;
    for (auto& pend : pipe_->writers) pend.waiter->complete(fail("stream was reset", ErrorKind::Closed));
    pipe_->writers.clear();
    pipe_->reader_side->unread -= std::min(pipe_->reader_side->unread, pipe_->buffered);
    pipe_->data.clear();
    pipe_->buffered = 0;
    pipe_->stopped_result = fail("stream was reset", ErrorKind::Closed);
    pipe_->stopped_waiters.complete_all(*pipe_->stopped_result);
    net_->serve_read(*pipe_);
    return {};
  }
  Status set_priority(int32_t) override { return {}; }
  // Answers at once when the outcome is known. Otherwise it answers with a closed error when the
  // connection is down, or waits in stopped_waiters.
  asio::awaitable<Result<std::optional<uint64_t>>> stopped() override {
    using R = Result<std::optional<uint64_t>>;
    auto op = detail::suspend<R>(net_->runner(), [side = side_, p = pipe_, st = st_](WaiterPtr<R> w) {
      if (p->stopped_result) return void(w->complete(*p->stopped_result));
      if (side->reason) return void(w->complete(tl::unexpected<Error>(side->reason->to_error())));
      p->stopped_waiters.push(std::move(w));
    });
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<Net> net_;
  std::shared_ptr<Side> side_;
  std::shared_ptr<MStream> st_;
  Pipe* pipe_;
};

// Receiving half of a stream, reading one pipe. Dropping it stops the stream with code 0 unless
// release was called first.
class MRecv final : public RecvStream {
 public:
  MRecv(std::shared_ptr<Net> net, std::shared_ptr<Side> side, std::shared_ptr<MStream> st, Pipe* pipe)
      : net_(std::move(net)), side_(std::move(side)), st_(std::move(st)), pipe_(pipe) {}
  ~MRecv() override {
    if (st_) (void)stop(0);
  }
  int64_t id() const override { return st_->id; }
  // Lets go of the stream without stopping it; under the lock.
  std::shared_ptr<MStream> release() { return std::move(st_); }
  asio::awaitable<Result<std::optional<Bytes>>> read_chunk(size_t max_bytes) override {
    auto read = read_some(max_bytes, false);
    co_return co_await std::move(read);
  }
  asio::awaitable<Result<std::optional<Bytes>>> read_arrived(size_t max_bytes) override {
    auto read = read_some(max_bytes, true);
    co_return co_await std::move(read);
  }
  // Does nothing after the stream was read to its end or already stopped. The stop code reaches
  // writers and stopped() callers only when the writer had neither finished nor reset. In every
  // case the stream stops counting against the limit.
  Status stop(uint64_t code) override {
    std::lock_guard<std::recursive_mutex> lk(net_->mu);
    auto* p = pipe_;
    if (p->reader_done) return {};
    p->reader_done = true;
    // Dropping the buffer also returns its bytes to this side's window.
    side_->unread -= std::min(side_->unread, p->buffered);
    p->data.clear();
    p->buffered = 0;
    if (p->reader) p->reader->complete(fail("stream stopped", ErrorKind::Closed));
    p->reader.reset();
    if (!p->fin && !p->reset) {
      p->stop = code;
      for (auto& pend : p->writers) pend.waiter->complete(failf("stream stopped by peer (code {})", code));
      p->writers.clear();
      p->stopped_result = std::optional<uint64_t>(code);
      p->stopped_waiters.complete_all(*p->stopped_result);
    }
    net_->release_stream(*side_, *st_);
    if (auto peer = side_->peer.lock()) net_->pump(*p);
    return {};
  }

 private:
  // `only_arrived`: answered at once, with an empty buffer when nothing is there.
  asio::awaitable<Result<std::optional<Bytes>>> read_some(size_t max_bytes, bool only_arrived) {
    using R = Result<std::optional<Bytes>>;
    // A zero limit would make serve_read hand out an empty chunk while data waits. One byte is the
    // smallest read that makes progress.
    if (max_bytes == 0) max_bytes = 1;
    auto op = detail::suspend<R>(net_->runner(), [net = net_.get(), st = st_, p = pipe_, max_bytes,
                                               only_arrived](WaiterPtr<R> w) {
      // After the end was read, reader_done and fin are both set, so the read falls through and
      // serve_read reports the end again. Only a stop gives this error.
      if (p->reader_done && !p->fin) return void(w->complete(fail("stream stopped", ErrorKind::Closed)));
      if (p->reader && !p->reader->done()) return void(w->complete(fail("another read is waiting on this stream")));
      // Bytes that reached a reader who had given up go back to the front of the stream.
      w->on_give_back([net, st, p](R r) {
        if (p->reader_done || !*r || (*r)->empty()) return;
        // skip applies to the front element, so the partly read front is trimmed before the
        // returned bytes go in front of it. Otherwise the new front would lose its first skip
        // bytes.
        if (p->skip) {
          auto& f = p->data.front();
          f.erase(f.begin(), f.begin() + static_cast<ptrdiff_t>(p->skip));
          p->skip = 0;
        }
        p->buffered += (*r)->size();
        p->reader_side->unread += (*r)->size();
        p->data.push_front(std::move(**r));
        // The next read, if one is already waiting, gets these bytes first.
        net->serve_read(*p);
      });
      p->reader = std::move(w);
      p->read_max = max_bytes;
      // serve_read returns false when nothing could answer the read. A read_arrived then completes
      // with an empty buffer instead of waiting, while a read_chunk stays registered.
      if (!net->serve_read(*p) && only_arrived) {
        auto nothing_yet = std::move(p->reader);
        nothing_yet->complete(std::optional<Bytes>(Bytes{}));
      }
    });
    co_return co_await std::move(op);
  }
  std::shared_ptr<Net> net_;
  std::shared_ptr<Side> side_;
  std::shared_ptr<MStream> st_;
  Pipe* pipe_;
};

// The opener sends on `out` and reads `back`; the acceptor the other way round.
BiStream bi_for(const std::shared_ptr<Net>& net, const std::shared_ptr<Side>& side, const std::shared_ptr<MStream>& st,
                bool opener) {
  // Both halves share the stream. For example, the acceptor's send half writes back and its
  // receive half reads out.
  return BiStream{std::make_unique<MSend>(net, side, st, opener ? &st->out : &st->back),
                  std::make_unique<MRecv>(net, side, st, opener ? &st->back : &st->out)};
}

// One side's connection handle. Dropping it closes the connection with code 0 and an empty reason.
class MConnection final : public Connection {
 public:
  MConnection(std::shared_ptr<Net> net, std::shared_ptr<Side> side) : net_(std::move(net)), side_(std::move(side)) {}
  ~MConnection() override { close(0, ""); }
  Side& side() { return *side_; }

  PublicKey remote_key() const override { return side_->remote; }
  std::string alpn() const override { return side_->alpn; }
  RemoteAddr remote_address() const override { return side_->remote_addr; }

  // Queues an open and lets retry_opens answer it as the peer's limit allows. Until then the
  // caller waits.
  template <bool Bi>
  auto open_impl() {
    using R = std::conditional_t<Bi, Result<BiStream>, Result<std::unique_ptr<SendStream>>>;
    return detail::suspend<R>(net_->runner(), [net = net_, side = side_](WaiterPtr<R> w) {
      if (side->reason) return void(w->complete(tl::unexpected<Error>(side->reason->to_error())));
      // A stream opened for a caller who gave up goes back to the spares, not to the peer again.
      w->on_give_back([side](R r) {
        if constexpr (Bi) {
          static_cast<MRecv&>(*r->recv).release();
          side->spare_bi.push_front(static_cast<MSend&>(*r->send).release());
        } else {
          side->spare_uni.push_front(static_cast<MSend&>(**r).release());
        }
      });
      if constexpr (Bi)
        side->open_bi_waiters.push(std::move(w));
      else
        side->open_uni_waiters.push(std::move(w));
      net->retry_opens(*side);
    });
  }
  asio::awaitable<Result<BiStream>> open_bi() override {
    auto op = open_impl<true>();
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() override {
    auto op = open_impl<false>();
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<BiStream>> accept_bi() override {
    auto op = detail::suspend<Result<BiStream>>(net_->runner(), [net = net_, side = side_](WaiterPtr<Result<BiStream>> w) {
      // A stream that reached a caller who gave up goes back to the next accept waiter or to the
      // front of arrived_bi. Both halves are released first, so nothing is finished or stopped.
      w->on_give_back([net, side](Result<BiStream> r) {
        static_cast<MRecv&>(*r->recv).release();
        net->hand_bi(*side, static_cast<MSend&>(*r->send).release(), true);
      });
      // Arrived streams are handed out before the closed check, so a stream the peer opened before
      // a close can still be accepted after it.
      if (!side->arrived_bi.empty()) {
        auto st = side->arrived_bi.front();
        side->arrived_bi.pop_front();
        return void(w->complete(bi_for(net, side, st, false)));
      }
      if (side->reason) return void(w->complete(tl::unexpected<Error>(side->reason->to_error())));
      side->accept_bi_waiters.push(std::move(w));
    });
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() override {
    using R = Result<std::unique_ptr<RecvStream>>;
    auto op = detail::suspend<R>(net_->runner(), [net = net_, side = side_](WaiterPtr<R> w) {
      w->on_give_back([net, side](R r) { net->hand_uni(*side, static_cast<MRecv&>(**r).release(), true); });
      if (!side->arrived_uni.empty()) {
        auto st = side->arrived_uni.front();
        side->arrived_uni.pop_front();
        // The acceptor of a unidirectional stream reads out.
        return void(w->complete(R(std::make_unique<MRecv>(net, side, st, &st->out))));
      }
      if (side->reason) return void(w->complete(tl::unexpected<Error>(side->reason->to_error())));
      side->accept_uni_waiters.push(std::move(w));
    });
    co_return co_await std::move(op);
  }
  std::optional<size_t> max_datagram_size() const override {
    std::lock_guard<std::recursive_mutex> lk(net_->mu);
    return side_->dgram_max;
  }
  // Fails only on a closed connection, a path without datagrams or an oversized datagram. With
  // dgram_max 1150, a 1200-byte datagram fails and an 1150-byte one passes.
  Status send_datagram(Bytes data) override {
    std::lock_guard<std::recursive_mutex> lk(net_->mu);
    if (side_->reason) return tl::unexpected<Error>(side_->reason->to_error());
    if (!side_->dgram_max) return fail("the peer takes no datagrams", ErrorKind::Unsupported);
    if (data.size() > *side_->dgram_max)
      return failf("datagram of {} bytes is larger than the {} bytes the path takes", data.size(), *side_->dgram_max);
    auto peer = side_->peer.lock();
    // Loss is silent. If the peer is gone or closed, or this side is silenced, the send still
    // reports success, the datagram disappears, and nothing counts as activity.
    if (!peer || peer->reason || side_->silent) return {};
    net_->touch(*side_);
    net_->hand_datagram(*peer, std::move(data), false);
    return {};
  }
  asio::awaitable<Result<Bytes>> read_datagram() override {
    auto op = detail::suspend<Result<Bytes>>(net_->runner(), [net = net_, side = side_](WaiterPtr<Result<Bytes>> w) {
      // A datagram that reached a caller who gave up goes back to the front of the queue.
      w->on_give_back([net, side](Result<Bytes> r) { net->hand_datagram(*side, std::move(*r), true); });
      if (!side->datagrams.empty()) {
        auto d = std::move(side->datagrams.front());
        side->datagrams.pop_front();
        return void(w->complete(std::move(d)));
      }
      if (side->reason) return void(w->complete(tl::unexpected<Error>(side->reason->to_error())));
      side->datagram_waiters.push(std::move(w));
    });
    co_return co_await std::move(op);
  }
  void set_receive_window(uint64_t bytes) override {
    std::lock_guard<std::recursive_mutex> lk(net_->mu);
    side_->window = bytes;
    // Pumps every pipe towards this side, since writers held back by the old window may now fit.
    for (auto& st : side_->streams) net_->pump(st->out.reader_side == side_.get() ? st->out : st->back);
  }
  // The limit is what the peer may open towards this side, so the peer's waiting opens are the
  // ones retried.
  void set_max_concurrent_bi(uint64_t count) override {
    std::lock_guard<std::recursive_mutex> lk(net_->mu);
    side_->max_bi = count;
    if (auto peer = side_->peer.lock()) net_->retry_opens(*peer);
  }
  void set_max_concurrent_uni(uint64_t count) override {
    std::lock_guard<std::recursive_mutex> lk(net_->mu);
    side_->max_uni = count;
    if (auto peer = side_->peer.lock()) net_->retry_opens(*peer);
  }
  // This side sees LocallyClosed and the peer ApplicationClosed, with the same code and reason. A
  // second close does nothing.
  void close(uint64_t code, std::string_view reason) override {
    std::lock_guard<std::recursive_mutex> lk(net_->mu);
    if (side_->reason) return;
    net_->close_pair(*side_, CloseReason{CloseKind::LocallyClosed, code, std::string(reason)},
                     CloseReason{CloseKind::ApplicationClosed, code, std::string(reason)});
  }
  std::optional<CloseReason> close_reason() const override {
    std::lock_guard<std::recursive_mutex> lk(net_->mu);
    return side_->reason;
  }
  asio::awaitable<Result<CloseReason>> closed() override {
    auto op = detail::suspend<Result<CloseReason>>(net_->runner(), [side = side_](WaiterPtr<Result<CloseReason>> w) {
      if (side->reason) return void(w->complete(*side->reason));
      side->closed_waiters.push(std::move(w));
    });
    co_return co_await std::move(op);
  }
  std::vector<PathInfo> paths() const override {
    std::lock_guard<std::recursive_mutex> lk(net_->mu);
    // A closed connection reports no paths.
    return side_->reason ? std::vector<PathInfo>{} : side_->paths;
  }

 private:
  std::shared_ptr<Net> net_;
  std::shared_ptr<Side> side_;
};

// dynamic_cast to a reference throws std::bad_cast when the connection is not one of this
// network's.
Side& side_of(Connection& c) { return dynamic_cast<MConnection&>(c).side(); }

// A dial offered by accept. Dropping it without complete, refuse or release refuses the dial with
// code 0.
class MIncoming final : public Incoming {
 public:
  MIncoming(std::shared_ptr<Net> net, Arrival a) : net_(std::move(net)), a_(std::move(a)) {}
  ~MIncoming() override {
    if (!taken_) refuse(0, "");
  }
  RemoteAddr remote_address() const override { return a_.side->remote_addr; }
  // Lets go of the arrival without refusing it.
  Arrival release() {
    taken_ = true;
    return std::move(a_);
  }
  // Marks the arrival taken at once, so dropping the handle while this waits refuses nothing.
  // Under the lock, a closed acceptor side fails the call. If the dialer gave up, the acceptor
  // side ends as timed out; otherwise the dialer gets its connection first, then this caller.
  asio::awaitable<Result<std::shared_ptr<Connection>>> complete() override {
    taken_ = true;
    using R = Result<std::shared_ptr<Connection>>;
    // The lambda holds its own copy of the arrival, so a later release of this handle does not
    // affect it.
    auto op = detail::suspend<R>(net_->runner(), [net = net_, a = a_](WaiterPtr<R> w) {
      if (a.side->reason) return void(w->complete(tl::unexpected<Error>(a.side->reason->to_error())));
      auto dialer_side = a.dialer_side;
      if (a.dialer->done() || !dialer_side) {
        net->end_side(*a.side, CloseReason{CloseKind::TimedOut, 0, ""});
        return void(w->complete(fail("the dialer gave up", ErrorKind::Closed)));
      }
      a.dialer->complete(R(std::make_shared<MConnection>(net, dialer_side)));
      w->complete(R(std::make_shared<MConnection>(net, a.side)));
    });
    co_return co_await std::move(op);
  }
  // Does nothing when the acceptor side is already closed. Otherwise the dialer's connect fails
  // with a transport-level close and both sides end: the acceptor's with the given code and
  // reason, the dialer's with the same close its connect got.
  void refuse(uint64_t code, std::string_view reason) override {
    taken_ = true;
    std::lock_guard<std::recursive_mutex> lk(net_->mu);
    if (a_.side->reason) return;
    // Refusing before the handshake finished reaches the dialer as a transport-level close.
    a_.dialer->complete(tl::unexpected<Error>(CloseReason{CloseKind::ConnectionClosed, 0x0c, ""}.to_error()));
    (void)code;
    net_->end_side(*a_.side, CloseReason{CloseKind::LocallyClosed, code, std::string(reason)});
    net_->end_side(*a_.dialer_side, CloseReason{CloseKind::ConnectionClosed, 0x0c, ""});
  }

 private:
  std::shared_ptr<Net> net_;
  Arrival a_;
  bool taken_ = false;
};

struct MEndpoint final : Endpoint, std::enable_shared_from_this<MEndpoint> {
  std::shared_ptr<Net> net;
  PublicKey key;
  std::vector<std::string> alpns;
  TransportSettings settings;
  // Dials waiting for accept, oldest first, except that a given-back one is put in front.
  std::deque<Arrival> arrivals;
  WaitQueue<std::optional<std::unique_ptr<Incoming>>> accept_waiters;
  bool closed = false;
  // Set only through Net::set_relay_throttle_notices. It is atomic, so relay_throttle_notices
  // reads it without the lock.
  std::atomic<uint64_t> throttle_notices{0};

  // Unregisters only while the map still points here, so a newer endpoint with the same key keeps
  // its entry.
  ~MEndpoint() override {
    std::lock_guard<std::recursive_mutex> lk(net->mu);
    if (net->endpoints[key] == this) net->endpoints.erase(key);
    shut("endpoint closed");
  }
  // Marks the endpoint closed, ends every pending accept with an empty result and fails the
  // dialers of unaccepted arrivals. It then closes every open side whose own key is this
  // endpoint's key, and the peer sees ApplicationClosed with the reason.
  void shut(const std::string& reason) {
    closed = true;
    accept_waiters.complete_all(std::nullopt);
    for (auto& a : arrivals) a.dialer->complete(fail("the peer's endpoint closed", ErrorKind::Closed));
    arrivals.clear();
    for (auto& weak : net->sides) {
      auto s = weak.lock();
      if (s && s->own == key && !s->reason)
        net->close_pair(*s, CloseReason{CloseKind::LocallyClosed, 0, reason}, CloseReason{CloseKind::ApplicationClosed, 0, reason});
    }
  }
  PublicKey own_key() const override { return key; }
  std::vector<SocketAddr> local_addresses() const override { return {}; }

  // Runs entirely under the lock, and each failure resolves at once. On success the waiter stays
  // pending inside the Arrival until the peer's MIncoming completes or refuses it, or the caller
  // cancels.
  asio::awaitable<Result<std::shared_ptr<Connection>>> connect(PeerAddr peer, std::string alpn) override {
    using R = Result<std::shared_ptr<Connection>>;
    auto op = detail::suspend<R>(net->runner(), [this, peer, alpn](WaiterPtr<R> w) {
      if (closed) return void(w->complete(fail("endpoint closed", ErrorKind::Closed)));
      // A queued refusal beats everything except a closed endpoint. Each connect uses one.
      if (auto& q = net->refusals[peer.key]; !q.empty()) {
        auto e = std::move(q.front());
        q.pop_front();
        return void(w->complete(tl::unexpected<Error>(std::move(e))));
      }
      // An absent or closed endpoint reads as no answer, like a dial that times out.
      auto it = net->endpoints.find(peer.key);
      if (it == net->endpoints.end() || it->second->closed)
        return void(w->complete(fail("no answer from the peer", ErrorKind::TimedOut)));
      auto* there = it->second;
      // The dial is refused when the peer's endpoint does not list the requested ALPN.
      if (std::find(there->alpns.begin(), there->alpns.end(), alpn) == there->alpns.end())
        return void(w->complete(tl::unexpected<Error>(CloseReason{CloseKind::ConnectionClosed, 0x178, ""}.to_error())));
      auto mine = std::make_shared<Side>();
      auto theirs = std::make_shared<Side>();
      // Both sides are built the same way, each from its own endpoint's settings and pointing at
      // the other's key.
      for (auto [s, from, to] : {std::tuple{mine.get(), this, there}, std::tuple{theirs.get(), there, this}}) {
        s->net = net.get();
        s->own = from->key;
        s->remote = to->key;
        s->alpn = alpn;
        s->settings = from->settings;
        s->window = from->settings.receive_window;
        s->max_bi = from->settings.max_concurrent_bi;
        s->max_uni = from->settings.max_concurrent_uni;
        s->remote_addr.kind = RemoteAddr::Kind::Extra;
        // A label from the remote key's first byte. A byte of 27 gives 27 % 26 = 1 and the label
        // memory:b, so different keys can share a label.
        s->remote_addr.extra = "memory:" + std::string(1, static_cast<char>('a' + (to->key[0] % 26)));
        s->paths = {PathInfo{s->remote_addr, true, std::chrono::microseconds(1000)}};
        s->last_activity = net->now;
        // Clears dgram_max for the side whose own endpoint offers no datagram frame size. The two
        // resets below also clear it for a side whose peer offers none, so datagrams work only
        // when both endpoints allow them.
        if (!from->settings.max_datagram_frame_size) s->dgram_max.reset();
      }
      mine->peer = theirs;
      theirs->peer = mine;
      // Local streams are numbered as in QUIC: the dialer's even, the acceptor's odd.
      mine->next_bi = 0, mine->next_uni = 2;
      theirs->next_bi = 1, theirs->next_uni = 3;
      if (!there->settings.max_datagram_frame_size) mine->dgram_max.reset();
      if (!settings.max_datagram_frame_size) theirs->dgram_max.reset();
      // Registered so advance can time these sides out and shut can close them.
      net->sides.push_back(mine);
      net->sides.push_back(theirs);
      // The dialer's waiter travels in the arrival; nothing completes it here.
      there->hand_arrival(Arrival{theirs, mine, w}, false);
    });
    co_return co_await std::move(op);
  }

  // Gives the arrival to the first accept still waiting, or queues it. Give-backs go in front so
  // they are accepted next.
  void hand_arrival(Arrival a, bool front) {
    if (auto w = accept_waiters.pop())
      return void(w->complete(std::optional<std::unique_ptr<Incoming>>(std::make_unique<MIncoming>(net, std::move(a)))));
    if (front)
      arrivals.push_front(std::move(a));
    else
      arrivals.push_back(std::move(a));
  }

  asio::awaitable<std::optional<std::unique_ptr<Incoming>>> accept() override {
    using R = std::optional<std::unique_ptr<Incoming>>;
    auto op = detail::suspend<R>(net->runner(), [this](WaiterPtr<R> w) {
      // Weak, so a pending give-back does not keep the endpoint alive. The handle is released
      // first so its destructor does not refuse the dial.
      w->on_give_back([weak = weak_from_this()](R r) {
        auto a = static_cast<MIncoming&>(**r).release();
        if (auto self = weak.lock(); self && !self->closed) return self->hand_arrival(std::move(a), true);
        // Nobody will accept it any more: refuse it as its dropped handle would have.
        MIncoming(a.side->net->shared_from_this(), std::move(a)).refuse(0, "");
      });
      // Arrivals whose dialer already gave up are skipped and dropped.
      while (!arrivals.empty()) {
        auto a = std::move(arrivals.front());
        arrivals.pop_front();
        if (a.dialer->done()) continue;
        return void(w->complete(R(std::make_unique<MIncoming>(net, std::move(a)))));
      }
      // An empty result tells the caller no more connections will come.
      if (closed) return void(w->complete(R()));
      accept_waiters.push(std::move(w));
    });
    co_return co_await std::move(op);
  }
  asio::awaitable<void> close(std::string_view reason) override {
    // shut goes through the runner so it runs under the lock, like every other operation.
    auto op = detail::suspend<bool>(net->runner(), [this, r = std::string(reason)](WaiterPtr<bool> w) {
      shut(r);
      w->complete(true);
    });
    co_await std::move(op);
    end_relay_watch();
  }
  bool is_closed() const override {
    std::lock_guard<std::recursive_mutex> lk(net->mu);
    return closed;
  }
  uint64_t relay_throttle_notices() const override { return throttle_notices.load(); }
};

// The static_cast requires an endpoint made by this network.
void Net::set_relay_throttle_notices(Endpoint& endpoint, uint64_t count) {
  static_cast<MEndpoint&>(endpoint).throttle_notices.store(count);
}

// Fields are set before taking the lock, since nothing else sees the endpoint yet. Registering
// replaces any earlier endpoint with the same key.
std::shared_ptr<Endpoint> Net::endpoint(PublicKey key, std::vector<std::string> alpns, TransportSettings settings) {
  auto ep = std::make_shared<MEndpoint>();
  ep->net = shared_from_this();
  ep->key = key;
  ep->alpns = std::move(alpns);
  ep->settings = settings;
  std::lock_guard<std::recursive_mutex> lk(mu);
  endpoints[key] = ep.get();
  return ep;
}

// Moves queued writes into the reader's buffer, front writer first, as far as the reader side's
// window allows, and completes each writer whose chunks are all buffered. Example: window 100,
// unread 80 and a 50-byte chunk: 20 bytes move, pend.skip becomes 20, room is then 0 and pump
// returns with the writer still waiting.
void Net::pump(Pipe& p) {
  auto* reader = p.reader_side;
  // Stopped readers take everything and drop it, and so does a silenced writer's way.
  const bool dropped = p.reader_done || (p.writer_side && p.writer_side->silent);
  while (!p.writers.empty()) {
    auto& pend = p.writers.front();
    // A stop or reset already failed and cleared the writers it found, so nothing more moves.
    if (p.stop || p.reset) break;
    while (!pend.chunks.empty()) {
      uint64_t room = reader->window > reader->unread ? reader->window - reader->unread : 0;
      // Dropped bytes use no window, so every writer completes at once.
      if (dropped) room = UINT64_MAX;
      if (room == 0) return;
      auto& c = pend.chunks.front();
      size_t take = static_cast<size_t>(std::min<uint64_t>(room, c->size() - pend.skip));
      if (!dropped) {
        p.data.emplace_back(c->begin() + pend.skip, c->begin() + pend.skip + take);
        p.buffered += take;
        reader->unread += take;
      }
      pend.skip += take;
      if (pend.skip == c->size()) {
        pend.chunks.pop_front();
        pend.skip = 0;
      }
    }
    pend.waiter->complete({});
    p.writers.pop_front();
  }
  // fin marks the finish as delivered only after every earlier write is buffered.
  if (p.writers.empty() && p.fin_pending && !p.reset) p.fin = true;
  serve_read(p);
}

// Answers the pending read, if any, in this order: buffered bytes, then a reset, then the end of
// stream, then a closed connection. Returns true only when it completed the read. Bytes come
// before the close, so data buffered before a close can still be read.
bool Net::serve_read(Pipe& p) {
  if (!p.reader || p.reader->done()) return false;
  auto* side = p.reader_side;
  if (p.buffered > 0) {
    Bytes out;
    size_t want = static_cast<size_t>(std::min<uint64_t>(p.read_max, p.buffered));
    // Example: data holds 5 and 10 bytes with skip 3, so buffered is 12. With read_max 8 this
    // takes 2 bytes, pops the first chunk and takes 6 bytes of the second, leaving skip 6 and
    // buffered 4.
    while (out.size() < want) {
      auto& f = p.data.front();
      size_t take = std::min(want - out.size(), f.size() - p.skip);
      out.insert(out.end(), f.begin() + p.skip, f.begin() + p.skip + take);
      p.skip += take;
      if (p.skip == f.size()) {
        p.data.pop_front();
        p.skip = 0;
      }
    }
    p.buffered -= out.size();
    side->unread -= std::min<uint64_t>(side->unread, out.size());
    // The reader is moved out before completing, so this pipe has no pending read by the time the
    // pumps below run.
    auto w = std::move(p.reader);
    w->complete(std::optional<Bytes>(std::move(out)));
    // Room opened up in the window: let writers of every stream towards this side go on.
    if (auto peer = side->peer.lock())
      for (auto& st : peer->streams) {
        // Picks whichever pipe of that stream this side reads.
        Pipe& q = st->out.reader_side == side ? st->out : st->back;
        if (&q != &p && !q.writers.empty()) pump(q);
      }
    // This pipe's own writers are pumped last, after the other streams.
    if (!p.writers.empty()) pump(p);
    return true;
  }
  if (p.reset) {
    auto w = std::move(p.reader);
    w->complete(failf("stream reset by peer (code {})", *p.reset));
    return true;
  }
  // Reading the end once marks the reader done and tells the writer's stopped() callers, with an
  // empty optional, that the stream finished normally. Later reads see the end again.
  if (p.fin) {
    auto w = std::move(p.reader);
    if (!p.reader_done) {
      p.reader_done = true;
      p.stopped_result = std::optional<uint64_t>();
      p.stopped_waiters.complete_all(*p.stopped_result);
    }
    w->complete(std::optional<Bytes>());
    return true;
  }
  if (side->reason) {
    auto w = std::move(p.reader);
    w->complete(tl::unexpected<Error>(side->reason->to_error()));
    return true;
  }
  return false;
}

// Only the first call per stream changes a count, whichever half calls it. The acceptor is the
// reader of out, whose open_bi or open_uni retry_opens raised; the count never goes below zero.
// The opener's waiting opens are then retried, since a slot may have freed.
void Net::release_stream(Side& acceptor_or_opener, MStream& st) {
  if (!st.counted) return;
  // A stream stops counting against the limit once its peer-opened half is read or stopped.
  st.counted = false;
  auto peer = acceptor_or_opener.peer.lock();
  Side* acceptor = st.out.reader_side;
  if (st.bidi) {
    if (acceptor->open_bi) --acceptor->open_bi;
  } else if (acceptor->open_uni) {
    --acceptor->open_uni;
  }
  if (Side* opener = st.out.writer_side) retry_opens(*opener);
  (void)peer;
}

// Answers waiting opens while the peer's limit leaves room or spares exist. While the peer is gone
// or closed it does nothing and leaves the waiters queued.
void Net::retry_opens(Side& opener) {
  auto peer = opener.peer.lock();
  if (!peer || peer->reason) return;
  auto self = shared_from_this();
  auto me = opener.shared_from_this();
  // Ids step by 4. With the numbering set in connect, the dialer's bidirectional streams are 0, 4,
  // 8 and the acceptor's are 1, 5, 9.
  auto make = [&](bool bi) {
    auto st = std::make_shared<MStream>();
    st->bidi = bi;
    st->id = bi ? opener.next_bi : opener.next_uni;
    (bi ? opener.next_bi : opener.next_uni) += 4;
    st->out.writer_side = &opener;
    st->out.reader_side = peer.get();
    st->back.writer_side = peer.get();
    st->back.reader_side = &opener;
    opener.streams.push_back(st);
    peer->streams.push_back(st);
    (bi ? peer->open_bi : peer->open_uni) += 1;
    return st;
  };
  // Example: with max_bi 2 and open_bi 2, only spares are handed out; the rest wait for
  // release_stream or set_max_concurrent_bi.
  while (!opener.open_bi_waiters.empty() && (!opener.spare_bi.empty() || peer->open_bi < peer->max_bi)) {
    auto w = opener.open_bi_waiters.pop();
    // pop skips cancelled waiters and returns null when all of them were cancelled.
    if (!w) break;
    // A spare is already counted and already handed to the peer, so it is given out without making
    // a new stream.
    if (!opener.spare_bi.empty()) {
      auto st = std::move(opener.spare_bi.front());
      opener.spare_bi.pop_front();
      w->complete(bi_for(self, me, st, true));
      continue;
    }
    auto st = make(true);
    w->complete(bi_for(self, me, st, true));
    hand_bi(*peer, st, false);
  }
  while (!opener.open_uni_waiters.empty() && (!opener.spare_uni.empty() || peer->open_uni < peer->max_uni)) {
    auto w = opener.open_uni_waiters.pop();
    if (!w) break;
    std::shared_ptr<MStream> st;
    if (!opener.spare_uni.empty()) {
      st = std::move(opener.spare_uni.front());
      opener.spare_uni.pop_front();
    } else {
      st = make(false);
      hand_uni(*peer, st, false);
    }
    w->complete(Result<std::unique_ptr<SendStream>>(std::make_unique<MSend>(self, me, st, &st->out)));
  }
}

// The acceptor's BiStream reads out and sends on back.
void Net::hand_bi(Side& acceptor, std::shared_ptr<MStream> st, bool front) {
  if (auto w = acceptor.accept_bi_waiters.pop())
    return void(w->complete(bi_for(shared_from_this(), acceptor.shared_from_this(), st, false)));
  if (front)
    acceptor.arrived_bi.push_front(std::move(st));
  else
    acceptor.arrived_bi.push_back(std::move(st));
}

void Net::hand_uni(Side& acceptor, std::shared_ptr<MStream> st, bool front) {
  if (auto w = acceptor.accept_uni_waiters.pop())
    return void(w->complete(Result<std::unique_ptr<RecvStream>>(
        std::make_unique<MRecv>(shared_from_this(), acceptor.shared_from_this(), st, &st->out))));
  if (front)
    acceptor.arrived_uni.push_front(std::move(st));
  else
    acceptor.arrived_uni.push_back(std::move(st));
}

void Net::hand_datagram(Side& s, Bytes d, bool front) {
  // Datagrams for a closed side vanish.
  if (s.reason) return;
  if (auto w = s.datagram_waiters.pop()) return void(w->complete(std::move(d)));
  // With 1024 queued, a new datagram evicts the oldest, while one given back to the front evicts
  // the newest.
  if (s.datagrams.size() >= 1024) (front ? s.datagrams.pop_back() : s.datagrams.pop_front());
  if (front)
    s.datagrams.push_front(std::move(d));
  else
    s.datagrams.push_back(std::move(d));
}

// Closes one side only, once. Pending accepts, opens and datagram reads fail with the close error,
// closed() callers get the reason, and spare streams are dropped.
void Net::end_side(Side& s, CloseReason why) {
  if (s.reason) return;
  s.reason = why;
  auto e = why.to_error();
  auto failall = [&](auto& q) { q.complete_all(tl::unexpected<Error>(e)); };
  failall(s.accept_bi_waiters);
  failall(s.accept_uni_waiters);
  failall(s.open_bi_waiters);
  failall(s.open_uni_waiters);
  failall(s.datagram_waiters);
  s.closed_waiters.complete_all(why);
  s.spare_bi.clear();
  s.spare_uni.clear();
  for (auto& st : s.streams) {
    for (Pipe* p : {&st->out, &st->back}) {
      // For pipes this side writes, pending writes fail. stopped() settles on the close error
      // unless a stop, finish or reset already settled it.
      if (p->writer_side == &s) {
        for (auto& pend : p->writers) pend.waiter->complete(tl::unexpected<Error>(e));
        p->writers.clear();
        if (!p->stopped_result) p->stopped_result = tl::unexpected<Error>(e);
        p->stopped_waiters.complete_all(*p->stopped_result);
      }
      // A read on this side fails here only when nothing is buffered and there is no finish or
      // reset to report.
      if (p->reader_side == &s && p->reader && p->buffered == 0 && !p->fin && !p->reset) {
        auto w = std::move(p->reader);
        w->complete(tl::unexpected<Error>(e));
      }
    }
  }
}

// Ends this side with mine and the peer, if it is still alive, with theirs.
void Net::close_pair(Side& s, CloseReason mine, CloseReason theirs) {
  auto peer = s.peer.lock();
  end_side(s, std::move(mine));
  if (peer) end_side(*peer, std::move(theirs));
}

// Sets the limit only for what this side sends.
void Net::set_max_datagram_size(Connection& conn, std::optional<size_t> size) {
  std::lock_guard<std::recursive_mutex> lk(mu);
  side_of(conn).dgram_max = size;
}

void Net::set_paths(Connection& conn, std::vector<PathInfo> paths) {
  std::lock_guard<std::recursive_mutex> lk(mu);
  side_of(conn).paths = std::move(paths);
}

// From now on, what this side sends on streams and in datagrams is discarded, while its sends
// still succeed.
void Net::silence(Connection& conn) {
  std::lock_guard<std::recursive_mutex> lk(mu);
  side_of(conn).silent = true;
}

// The peer sees an application close for a local close and a connection close for a transport
// error. Other kinds, such as a timeout, are the same on both ends.
void Net::sever(Connection& conn, CloseReason reason) {
  std::lock_guard<std::recursive_mutex> lk(mu);
  auto& s = side_of(conn);
  CloseReason theirs = reason;
  if (reason.kind == CloseKind::LocallyClosed) theirs.kind = CloseKind::ApplicationClosed;
  if (reason.kind == CloseKind::TransportError) theirs.kind = CloseKind::ConnectionClosed;
  close_pair(s, std::move(reason), std::move(theirs));
}

// Moves the clock and times out idle connections, using the shorter of the two ends' idle
// timeouts. An idle timeout of zero never expires.
void Net::advance(std::chrono::milliseconds by) {
  std::lock_guard<std::recursive_mutex> lk(mu);
  now += by;
  for (auto& weak : sides) {
    auto s = weak.lock();
    if (!s || s->reason) continue;
    auto idle = s->settings.idle_timeout;
    if (auto p = s->peer.lock()) idle = std::min(idle, p->settings.idle_timeout);
    // Keep-alive pings hold a connection open as long as both ends are there.
    if (s->settings.keep_alive.count() > 0 && s->settings.keep_alive < idle && !s->peer.expired()) continue;
    // Example: idle 30 s, last activity at 10 s, now 40 s: 30 is at least 30, so both ends close
    // as timed out.
    if (idle.count() > 0 && now - s->last_activity >= idle) close_pair(*s, CloseReason{CloseKind::TimedOut, 0, ""}, CloseReason{CloseKind::TimedOut, 0, ""});
  }
}

}  // namespace

// Each network starts empty, with its clock at zero.
std::shared_ptr<MemoryNetwork> MemoryNetwork::create() { return std::make_shared<Net>(); }

}  // namespace marrowvane_transport
