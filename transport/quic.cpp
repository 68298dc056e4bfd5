// The QUIC endpoint on ngtcp2 and GnuTLS: its lifetime and shutdown, dialling, and the
// connection and arrival handles.
#include "transport/quic.h"

#include <sodium.h>

#include <future>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/freed_memory.h"
#include "core/threads.h"
#include "transport/detail/punch.h"
#include "transport/detail/quic_core.h"
#include "transport/nat/outside.h"
#include "transport/relay/clients.h"

namespace marrowvane_transport {
namespace quic_detail {
namespace {

// How long closing waits for the router to delete the port mapping.
constexpr auto kMappingDeleteWait = std::chrono::milliseconds(2500);

// Closes the connection, from the calling thread when the endpoint's is idle and the close
// goes out on our own socket.
void close_soon(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c, uint64_t code, std::string_view reason) {
  auto closing = [core = core.get(), c, code, r = std::string(reason)] { core->close_conn(*c, code, r); };
  if (!core->run_here_in_order([&] {
        if (core->sends_elsewhere(*c)) return false;
        closing();
        return true;
      }))
    core->run(std::move(closing));
}

class QuicConnection final : public Connection {
 public:
  QuicConnection(std::shared_ptr<Core> core, std::shared_ptr<Conn> c)
      : core_(std::move(core)), c_(std::move(c)), key_(c_->peer_key.value_or(PublicKey{})), alpn_(c_->alpn) {}
  ~QuicConnection() override { close(0, ""); }

  PublicKey remote_key() const override { return key_; }
  std::string alpn() const override { return alpn_; }
  // Where the connection runs now: a migration moves it off the path it was dialled on.
  RemoteAddr remote_address() const override {
    std::lock_guard lk(c_->info_mu);
    return c_->current_remote;
  }

  template <class T, class F>
  asio::awaitable<T> on_core(F f) {
    auto core = core_;
    auto on_core_thread = detail::suspend<T>([core](std::function<void()> g) { core->run(std::move(g)); },
                                          [core, c = c_, f = std::move(f)](WaiterPtr<T> w) mutable { f(*core, c, w); });
    co_return co_await std::move(on_core_thread);
  }

  // The same, taking the calling thread when the endpoint's loop is free (see run_in_order): an
  // opening then costs no trip to the endpoint's thread and back.
  template <class T, class F>
  asio::awaitable<T> here_or_on_core(F f) {
    auto core = core_;
    auto op = detail::suspend<T>(
        [core, posted = opens_posted_](std::function<void()> g) { core->run_in_order(posted, std::move(g)); },
        [core, c = c_, f = std::move(f)](WaiterPtr<T> w) mutable { f(*core, c, w); });
    co_return co_await std::move(op);
  }

  asio::awaitable<Result<BiStream>> open_bi() override {
    auto opened = here_or_on_core<Result<BiStream>>([self = core_](Core&, std::shared_ptr<Conn> c, WaiterPtr<Result<BiStream>> w) {
      if (!c->conn || c->state != ConnState::Established) return void(w->complete(tl::unexpected<Error>(c->error())));
      w->on_give_back([c](Result<BiStream> r) {
        release(*r->recv);
        c->spare_bi.push_front(release(*r->send));
      });
      int64_t id;
      if (c->open_bi_waiters.empty() && !c->spare_bi.empty()) {
        auto s = std::move(c->spare_bi.front());
        c->spare_bi.pop_front();
        return void(w->complete(bi_handles(self, c, s)));
      }
      if (c->open_bi_waiters.empty() && ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr) == 0)
        return void(w->complete(bi_handles(self, c, c->make_stream(id, true))));
      c->open_bi_waiters.push(std::move(w));
    });
    co_return co_await std::move(opened);
  }

  asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() override {
    using R = Result<std::unique_ptr<SendStream>>;
    auto opened = here_or_on_core<R>([self = core_](Core&, std::shared_ptr<Conn> c, WaiterPtr<R> w) {
      if (!c->conn || c->state != ConnState::Established) return void(w->complete(tl::unexpected<Error>(c->error())));
      w->on_give_back([c](R r) { c->spare_uni.push_front(release(**r)); });
      int64_t id;
      if (c->open_uni_waiters.empty() && !c->spare_uni.empty()) {
        auto s = std::move(c->spare_uni.front());
        c->spare_uni.pop_front();
        return void(w->complete(R(send_handle(self, c, s))));
      }
      if (c->open_uni_waiters.empty() && ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr) == 0)
        return void(w->complete(R(send_handle(self, c, c->make_stream(id, true)))));
      c->open_uni_waiters.push(std::move(w));
    });
    co_return co_await std::move(opened);
  }

  asio::awaitable<Result<BiStream>> accept_bi() override {
    auto accepted = on_core<Result<BiStream>>([self = core_](Core&, std::shared_ptr<Conn> c, WaiterPtr<Result<BiStream>> w) {
      w->on_give_back([c](Result<BiStream> r) {
        release(*r->recv);
        c->hand_stream(release(*r->send), true);
      });
      if (!c->arrived_bi.empty()) {
        auto s = c->arrived_bi.front();
        c->arrived_bi.pop_front();
        return void(w->complete(bi_handles(self, c, s)));
      }
      if (!c->conn || c->state != ConnState::Established) return void(w->complete(tl::unexpected<Error>(c->error())));
      c->accept_bi_waiters.push(std::move(w));
    });
    co_return co_await std::move(accepted);
  }

  asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() override {
    using R = Result<std::unique_ptr<RecvStream>>;
    auto accepted = on_core<R>([self = core_](Core&, std::shared_ptr<Conn> c, WaiterPtr<R> w) {
      w->on_give_back([c](R r) { c->hand_stream(release(**r), true); });
      if (!c->arrived_uni.empty()) {
        auto s = c->arrived_uni.front();
        c->arrived_uni.pop_front();
        return void(w->complete(R(recv_handle(self, c, s))));
      }
      if (!c->conn || c->state != ConnState::Established) return void(w->complete(tl::unexpected<Error>(c->error())));
      c->accept_uni_waiters.push(std::move(w));
    });
    co_return co_await std::move(accepted);
  }

  std::optional<size_t> max_datagram_size() const override {
    std::lock_guard lk(c_->info_mu);
    return c_->dgram_max;
  }

  Status send_datagram(Bytes data) override {
    {
      std::lock_guard lk(c_->info_mu);
      if (c_->reason) return tl::unexpected<Error>(c_->reason->to_error());
      if (!c_->dgram_max) return fail("the peer takes no datagrams", ErrorKind::Unsupported);
      if (data.size() > *c_->dgram_max)
        return failf("datagram of {} bytes is larger than the {} bytes the path takes", data.size(), *c_->dgram_max);
    }
    if (core_->send_datagram_now(*c_, data)) return {};
    ++c_->datagrams_posted;
    core_->run([core = core_.get(), c = c_, d = std::move(data)]() mutable {
      --c->datagrams_posted;
      if (!c->conn || c->state != ConnState::Established) return;
      if (c->datagrams_out.size() >= kMaxDatagramQueue) return;  // unreliable: drop under pressure
      c->queue_datagram(std::move(d));
      core->write_conn(*c);
    });
    return {};
  }

  void set_datagram_hook(const RecvStream& order, DatagramHook hook) override {
    core_->run([c = c_, s = stream_of(order), hook = std::move(hook)]() mutable {
      if (!c->conn || c->state != ConnState::Established) return;
      c->hook_stream = s;
      c->hook_base = s ? s->handed_out : 0;
      c->datagram_hook = std::move(hook);
    });
  }

  asio::awaitable<Result<Bytes>> read_datagram() override {
    // Taken on the reader's thread when the endpoint's loop is free: a datagram already in, or
    // the reader's place in the queue, then costs no trip to the endpoint's thread and back.
    auto core = core_;
    auto datagram = detail::suspend<Result<Bytes>>(
        [core](std::function<void()> g) { core->run_soon(std::move(g)); },
        [c = c_](WaiterPtr<Result<Bytes>> w) {
          w->on_give_back([c](Result<Bytes> r) { c->hand_datagram(std::move(*r), true); });
          if (!c->datagrams_in.empty()) {
            auto d = std::move(c->datagrams_in.front());
            c->datagrams_in.pop_front();
            return void(w->complete(std::move(d)));
          }
          if (!c->conn || c->state != ConnState::Established) return void(w->complete(tl::unexpected<Error>(c->error())));
          c->datagram_waiters.push(std::move(w));
        });
    co_return co_await std::move(datagram);
  }

  void set_receive_window(uint64_t bytes) override {
    core_->run([core = core_.get(), c = c_, bytes] {
      if (!c->conn) return;
      // Only growth can be granted at once; a smaller window takes effect as credit is held back.
      if (bytes > c->recv_window) {
        ngtcp2_conn_extend_max_offset(c->conn, bytes - c->recv_window);
        c->recv_window = bytes;
        core->write_conn(*c);
      }
    });
  }
  void set_max_concurrent_bi(uint64_t count) override { set_limit(count, true); }
  void set_max_concurrent_uni(uint64_t count) override { set_limit(count, false); }

  void close(uint64_t code, std::string_view reason) override {
    {
      // Known at once: the caller may look, or the peer may answer, before the endpoint's
      // thread gets to the close.
      std::lock_guard lk(c_->info_mu);
      if (!c_->reason) c_->reason = CloseReason{CloseKind::LocallyClosed, code, std::string(reason)};
    }
    close_soon(core_, c_, code, reason);
  }

  std::optional<CloseReason> close_reason() const override {
    std::lock_guard lk(c_->info_mu);
    return c_->reason;
  }

  asio::awaitable<Result<CloseReason>> closed() override {
    auto ended = on_core<Result<CloseReason>>([](Core&, std::shared_ptr<Conn> c, WaiterPtr<Result<CloseReason>> w) {
      {
        std::lock_guard lk(c->info_mu);
        if (c->reason) return void(w->complete(*c->reason));
      }
      c->closed_waiters.push(std::move(w));
    });
    co_return co_await std::move(ended);
  }

  ConnectionStats stats() const override {
    ConnectionStats st;
    st.datagrams_sent = c_->udp_sent.load();
    uint64_t lost = c_->lost_in_closed_streams.load() + c_->lost_in_open_streams.load() + c_->lost_datagrams.load();
    // A packet may carry frames of several streams and count once for each.
    st.packets_lost = std::min(lost, st.datagrams_sent);
    return st;
  }

  std::vector<PathInfo> paths() const override {
    std::lock_guard lk(c_->info_mu);
    if (c_->reason) return {};
    std::vector<PathInfo> out{PathInfo{c_->current_remote, true, c_->rtt}};
    if (c_->fallback) out.push_back(*c_->fallback);
    return out;
  }

 private:
  void set_limit(uint64_t count, bool bi) {
    core_->run([core = core_.get(), c = c_, count, bi] {
      if (!c->conn) return;
      uint64_t& limit = bi ? c->bi_limit : c->uni_limit;
      uint64_t& owed = bi ? c->bi_owed : c->uni_owed;
      // A lowered limit is reached by not replacing the next streams that close ("owed").
      if (count > limit) {
        uint64_t grow = count - limit;
        uint64_t n = grow > owed ? grow - owed : 0;
        owed = grow > owed ? 0 : owed - grow;
        if (n) {
          if (bi)
            ngtcp2_conn_extend_max_streams_bidi(c->conn, n);
          else
            ngtcp2_conn_extend_max_streams_uni(c->conn, n);
          core->write_conn(*c);
        }
      } else {
        owed += limit - count;
      }
      limit = count;
    });
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> c_;
  PublicKey key_;
  std::string alpn_;
  // Openings handed to the endpoint's thread and not yet run there.
  std::shared_ptr<std::atomic<uint32_t>> opens_posted_ = std::make_shared<std::atomic<uint32_t>>(0);
};

class QuicIncoming final : public Incoming {
 public:
  QuicIncoming(std::shared_ptr<Core> core, std::shared_ptr<Conn> c)
      : core_(std::move(core)), c_(std::move(c)), remote_(c_->remote_addr), relayed_(c_->relayed_key) {}
  ~QuicIncoming() override {
    if (!taken_) refuse(0, "");
  }
  RemoteAddr remote_address() const override { return remote_; }
  std::optional<PublicKey> relayed_key() const override { return relayed_; }
  // Lets go of the arrival without refusing it; on the endpoint's thread.
  std::shared_ptr<Conn> release() {
    taken_ = true;
    return std::move(c_);
  }

  asio::awaitable<Result<std::shared_ptr<Connection>>> complete() override {
    taken_ = true;
    using R = Result<std::shared_ptr<Connection>>;
    auto core = core_;
    auto completed = detail::suspend<R>([core](std::function<void()> f) { core->run_soon(std::move(f)); },
                                          [core, c = c_](WaiterPtr<R> w) {
                                            if (c->state == ConnState::Established)
                                              return void(w->complete(R(std::make_shared<QuicConnection>(core, c))));
                                            if (!c->conn || c->state != ConnState::Handshaking)
                                              return void(w->complete(tl::unexpected<Error>(c->handshake_error.value_or(c->error()))));
                                            c->handshake_waiters.push(std::move(w));
                                          });
    co_return co_await std::move(completed);
  }

  void refuse(uint64_t code, std::string_view reason) override {
    taken_ = true;
    close_soon(core_, c_, code, reason);
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> c_;
  RemoteAddr remote_;
  std::optional<PublicKey> relayed_;
  bool taken_ = false;
};

}  // namespace

std::shared_ptr<Connection> connection_handle(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c) {
  return std::make_shared<QuicConnection>(core, c);
}
std::unique_ptr<Incoming> incoming_handle(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c) {
  return std::make_unique<QuicIncoming>(core, c);
}


// ---------------------------------------------------------------------------------------------
// Core.

Status Core::start() {
  if (sodium_init() < 0) return fail("libsodium did not start");
  randombytes_buf(secret_, sizeof secret_);
  auto tls = detail::TlsIdentity::create(cfg_.secret_key);
  if (!tls) return tl::unexpected<Error>(tls.error().context("cannot load the identity key"));
  tls_ = std::move(*tls);
  // Parsed once for every session. X25519 first: the default order puts P-256 first, and its
  // key exchange costs a handshake about a tenth more CPU time on each side; P-256 stays as the
  // fallback. AES-128-GCM first among the ciphers (the default puts AES-256-GCM first): every
  // packet is sealed and opened on its own, and the shorter key schedule costs each about a
  // tenth less; the others stay on offer for peers that prefer them.
  if (int rv = gnutls_priority_init(&priority_,
                                    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
                                    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
                                    "%DISABLE_TLS13_COMPAT_MODE",
                                    nullptr);
      rv != 0)
    return failf("cannot set up TLS: {}", gnutls_strerror(rv));
  gnutls_certificate_set_verify_function(tls_->credentials(), verify_cb);
  if (cfg_.alpns.empty()) return fail("no ALPN identifier to accept");
  rxbuf_ = std::make_unique_for_overwrite<uint8_t[]>(kRecvBatch * kRecvBuffer);
  txbuf_ = std::make_unique_for_overwrite<uint8_t[]>(kMaxSegments * kTxStride);
  // Arriving stream bytes go to readers in buffers taken here and freed on the readers' threads,
  // a window's worth at a time: handed back to the system, each would return as page faults
  // that cost more than the copy (a bulk stream ran at half the speed).
  marrowvane_core::keep_freed_memory(kKeptFreed);

  if (cfg_.bind) {
    if (auto st = open_socket(); !st) return st;
  }

  if (cfg_.extra) {
    std::weak_ptr<Core> weak = shared_from_this();
    auto started = cfg_.extra->start([weak](std::string_view from, std::span<const uint8_t> packet) {
      if (auto core = weak.lock()) core->deliver_extra(std::string(from), Bytes(packet.begin(), packet.end()));
    });
    if (!started) {
      // Never started, so never stopped.
      extra_stopped_ = true;
      return tl::unexpected<Error>(started.error().context("the extra transport did not start"));
    }
  }
  work_.emplace(io_->get_executor());
  if (socket_) start_receive();
  if (auto early = open_early_clock(); !early)
    log::debug(kLog, "no early clock, senders re-arm the timers: {}", early.error().chain());
  // The thread reads thread_ as it ends: it waits for the assignment to be complete.
  std::lock_guard started(thread_mu_);
  thread_ = marrowvane_core::threads::spawn("quic-endpoint", [this, self = shared_from_this()]() mutable {
    endpoint_thread = this;
    for (;;) {
      try {
        io_->run();
        break;
      } catch (const std::exception& e) {
        log::error(kLog, "endpoint thread: {}", e.what());
      }
    }
    {
      // Under the loop lock too: a sender that holds it finds the endpoint stopped or is done.
      std::lock_guard loop(loop_mu_);
      std::lock_guard lk(run_mu_);
      stopped_ = true;
    }
    {
      // What was handed over while the loop wound down still runs, here.
      std::lock_guard lk(dead_mu_);
      finish_shutdown();
      io_->restart();
      io_->poll();
    }
    // The last owner may be this thread; the Core then ends here and must not join itself.
    {
      std::lock_guard started(thread_mu_);
      if (self.use_count() == 1) thread_.detach();
    }
    self.reset();
  });
  return {};
}

Core::~Core() {
  // The last owner may be the core's own thread, which has then let go of it at its very end.
  marrowvane_core::threads::join_or_let_go(thread_);
  if (priority_) gnutls_priority_deinit(priority_);
}

void Core::begin_shutdown(std::string_view reason) {
  if (shutting_down_) return;
  shutting_down_ = true;
  close_all(reason);
  work_.reset();
  if (conns_.empty()) return finish_shutdown();
  // Closing connections answer late packets for a while; the thread waits no longer than this.
  shutdown_timer_ = std::make_unique<asio::steady_timer>(*io_);
  shutdown_timer_->expires_after(kShutdownDrain);
  shutdown_timer_->async_wait(guarded([this](std::error_code ec) {
    if (!ec) finish_shutdown();
  }));
}

// Drops everything that keeps the thread's loop busy, failing whatever still waits.
void Core::finish_shutdown() {
  closed_ = true;
  shutting_down_ = true;
  auto all = conns_;
  for (auto& c : all) {
    c->endpoint_closed = true;
    forget(*c);
  }
  accept_waiters.complete_all(std::nullopt);
  arrivals.clear();
  by_cid_.clear();
  if (cfg_.extra && !extra_stopped_) {
    extra_stopped_ = true;
    cfg_.extra->stop();
  }
  if (socket_) {
    std::error_code ec;
    socket_->close(ec);
  }
  if (early_clock_) {
    std::error_code ec;
    early_clock_->close(ec);
    early_clock_.reset();
  }
  shutdown_timer_.reset();
  work_.reset();
}

void Core::deliver_extra(std::string from, Bytes packet) {
  auto self = shared_from_this();
  run([self, from = std::move(from), packet = std::move(packet)] {
    if (self->closed_) return;
    auto remote = extra_sockaddr(self->extra_id(from));
    self->handle_packet(self->extra_local(), remote, 0, packet.data(), packet.size());
    self->flush_touched();
  });
}

void Core::deliver_relay(const std::string& url, std::vector<relay::RecvPacketFrame>& packets) {
  auto handle = [](Core& core, const std::string& url, std::vector<relay::RecvPacketFrame>& packets) {
    if (core.closed_) return;
    for (auto& p : packets) {
      auto remote = relay_sockaddr(core.relay_id(url, p.from));
      core.handle_packet(core.extra_local(), remote, 0, p.packet.data(), p.packet.size());
    }
    // Once for the lot: acknowledgements for many packets go out together.
    core.flush_touched();
  };
  // A few packets are taken here, on the relay's reader thread, when the endpoint's thread runs
  // no handler: a thread hand-off less. Many read at once are a busy stream, which goes faster
  // with the endpoint's thread handling them beside the reader. Never ahead of earlier packets
  // still posted.
  constexpr size_t kHandledHere = 4;
  if (packets.size() <= kHandledHere && holding_loop != this && relay_posted_.load() == 0) {
    std::unique_lock lk(loop_mu_, std::try_to_lock);
    if (lk.owns_lock() && !stopped_.load() && relay_posted_.load() == 0) {
      Core* prev = std::exchange(holding_loop, this);
      struct Restore {
        Core* prev;
        ~Restore() { holding_loop = prev; }
      } restore{prev};
      handle(*this, url, packets);
      return;
    }
  }
  ++relay_posted_;
  run([self = shared_from_this(), handle, url, packets = std::move(packets)]() mutable {
    --self->relay_posted_;
    handle(*self, url, packets);
  });
}

void Core::relay_peer_gone(std::string url, PublicKey key) {
  auto self = shared_from_this();
  run([self, url = std::move(url), key] {
    if (self->closed_) return;
    auto id = self->relay_ids_.find({url, key});
    if (id == self->relay_ids_.end()) return;
    std::vector<std::shared_ptr<Conn>> dials;
    for (const auto& c : self->conns_)
      if (!c->server && c->state == ConnState::Handshaking && relay_index(c->remote.sa()) == id->second)
        dials.push_back(c);
    for (auto& c : dials) {
      auto why = fmt::format("the peer is not connected to the relay {}", url);
      c->handshake_error = not_at_relay(why);
      // Nothing to tell the peer: it is not there to hear it.
      self->finish_conn(*c, CloseReason{CloseKind::LocallyClosed, 0, why}, false);
    }
  });
}

void Core::close_all(std::string_view reason) {
  closed_ = true;
  if (puncher) puncher->stop();
  auto all = conns_;
  for (auto& c : all) {
    c->endpoint_closed = true;
    if (c->state == ConnState::Handshaking || c->state == ConnState::Established) close_conn(*c, 0, reason);
  }
  accept_waiters.complete_all(std::nullopt);
  arrivals.clear();
}


namespace {

// ---------------------------------------------------------------------------------------------

// How long a dial that has a connection in hand still waits for an attempt over a path the
// selector prefers (a cable, say) that is still in its handshake.
constexpr auto kPreferredWait = std::chrono::seconds(1);

// Dialling every address of a peer as a staggered race: a new attempt starts every
// kDialStagger while earlier ones are pending (at once when one fails), and one deadline covers
// the whole dial. Without a path selector the first handshake wins; with one, the race waits a
// little (kPreferredWait) for a pending attempt over a path it prefers, then the selector picks
// among the attempts that answered. The others are closed. Lives on the endpoint's thread.
class DialRace : public std::enable_shared_from_this<DialRace> {
 public:
  using R = Result<std::shared_ptr<Connection>>;

  static void start(std::shared_ptr<Core> core, PeerAddr peer, std::string alpn, WaiterPtr<R> w) {
    auto race = std::make_shared<DialRace>();
    race->core_ = core;
    race->peer_ = std::move(peer);
    race->alpn_ = std::move(alpn);
    race->waiter_ = std::move(w);
    race->count_ = race->peer_.extra.size() + race->peer_.direct.size() + (race->peer_.relay ? 1 : 0);
    // The caller giving up ends every attempt.
    race->waiter_->on_unlink([weak = std::weak_ptr<DialRace>(race)] {
      if (auto r = weak.lock()) r->finish(std::nullopt);
    });
    race->deadline_ = std::make_unique<asio::steady_timer>(core->io());
    race->deadline_->expires_after(core->cfg().settings.handshake_timeout);
    // The deadline's handler holds the race until it ends (finishing cancels the timer).
    race->deadline_->async_wait(core->guarded([r = race](std::error_code ec) {
      if (ec) return;
      if (!r->ready_.empty()) {
        r->waited_out_ = true;
        return r->settle();
      }
      r->finish(R(tl::unexpect, r->last_.value_or(Error("no answer from the peer", ErrorKind::TimedOut))
                                   .context(r->count_ > 1 ? "no address of the peer answered in time" : "the dial timed out")));
    }));
    race->stagger_ = std::make_unique<asio::steady_timer>(core->io());
    race->launch();
  }

 private:
  void launch() {
    if (done_ || next_ >= count_ || !ready_.empty()) return;
    size_t i = next_++;
    Error err;
    auto c = core_->dial(peer_, i, alpn_, err);
    if (!c) return failed(std::move(err));
    if (c->state != ConnState::Handshaking) return failed(c->handshake_error.value_or(c->error()));
    attempts_.push_back(c);
    pending_.insert(c.get());
    auto w = std::make_shared<detail::Waiter<R>>([weak = weak_from_this(), c](R r, auto) {
      if (auto race = weak.lock()) race->answered(c, std::move(r));
    });
    c->handshake_waiters.push(std::move(w));
    if (next_ < count_) {
      stagger_->expires_after(kDialStagger);
      stagger_->async_wait(core_->guarded([weak = weak_from_this()](std::error_code ec) {
        if (auto race = weak.lock(); race && !ec) race->launch();
      }));
    }
  }

  void answered(const std::shared_ptr<Conn>& c, R r) {
    pending_.erase(c.get());
    if (!r) return failed(std::move(r.error()));
    if (!core_->cfg().selector) return finish(std::move(r), c.get());
    ready_.emplace_back(c, std::move(r));
    settle();
  }

  void failed(Error e) {
    if (done_) return;
    // A connection is in hand: the failure of another attempt only ends a wait for it.
    if (!ready_.empty()) return settle();
    // A wrong key or a refused protocol is an answer; other addresses would say the same.
    if (e.kind() == ErrorKind::PermissionDenied || is_alpn_refusal(e)) return finish(R(tl::unexpect, std::move(e)));
    last_ = std::move(e);
    if (next_ < count_) return launch();
    if (pending_.empty())
      finish(R(tl::unexpect, count_ == 1 ? *last_ : last_->context("no address of the peer answered")));
  }

  // The path of an attempt as the selector sees it; a handshake gave it its first round trip.
  static PeerPath path_of(const Conn& c) {
    PeerPath p;
    p.remote = c.remote_addr;
    if (c.remote_addr.kind == RemoteAddr::Kind::Direct) {
      auto local = from_sockaddr(c.local.sa());
      if (!is_wildcard(local)) p.local = local;
    }
    if (c.conn && c.state == ConnState::Established) {
      ngtcp2_conn_stat st;
      ngtcp2_conn_get_conn_stat(c.conn, &st);
      p.rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(st.smoothed_rtt));
    }
    return p;
  }

  // With a connection in hand: waits while a pending attempt is over a path the selector
  // prefers to the one it would pick now, for at most kPreferredWait; then ends with its pick.
  void settle() {
    if (done_ || ready_.empty()) return;
    const auto& selector = *core_->cfg().selector;
    std::vector<PeerPath> paths;
    paths.reserve(ready_.size());
    for (auto& [c, r] : ready_) paths.push_back(path_of(*c));
    size_t pick = selector.select(paths, std::nullopt).value_or(0);
    if (pick >= ready_.size()) pick = 0;
    if (!waited_out_) {
      for (auto& a : attempts_) {
        if (!pending_.contains(a.get()) || !selector.worth_waiting_for(path_of(*a), paths[pick])) continue;
        if (!hold_) {
          hold_ = std::make_unique<asio::steady_timer>(core_->io());
          hold_->expires_after(kPreferredWait);
          hold_->async_wait(core_->guarded([weak = weak_from_this()](std::error_code ec) {
            if (auto race = weak.lock(); race && !ec) {
              race->waited_out_ = true;
              race->settle();
            }
          }));
        }
        return;
      }
    }
    auto winner = ready_[pick].first;
    auto result = std::move(ready_[pick].second);
    finish(std::move(result), winner.get());
  }

  // Ends the race with this result (nothing: the caller gave up), closing every other attempt.
  void finish(std::optional<R> result, Conn* winner = nullptr) {
    if (done_) return;
    done_ = true;
    auto keep = shared_from_this();
    deadline_.reset();
    stagger_.reset();
    hold_.reset();
    if (result) waiter_->complete(std::move(*result));
    for (auto& c : attempts_)
      if (c.get() != winner) core_->close_conn(*c, 0, "");
    attempts_.clear();
    pending_.clear();
    // The losers' handles close their connections again, harmlessly.
    ready_.clear();
  }

  std::shared_ptr<Core> core_;
  PeerAddr peer_;
  std::string alpn_;
  WaiterPtr<R> waiter_;
  size_t count_ = 0, next_ = 0;
  bool done_ = false;
  bool waited_out_ = false;
  std::optional<Error> last_;
  std::vector<std::shared_ptr<Conn>> attempts_;
  std::set<const Conn*> pending_;
  // Attempts that completed their handshake while the race waits for a preferred one.
  std::vector<std::pair<std::shared_ptr<Conn>, R>> ready_;
  std::unique_ptr<asio::steady_timer> deadline_, stagger_, hold_;
};

// Asks the STUN server from the endpoint's own socket, resending after 250 ms, doubling, until
// the time-out: the answer tells where the router shows that socket itself.
Result<nat::StunSeen> stun_from_socket(const std::weak_ptr<Core>& weak, const SocketAddr& server,
                                       std::chrono::milliseconds timeout) {
  relay::TransactionId id;
  randombytes_buf(id.data(), id.size());
  auto answer = std::make_shared<std::promise<SocketAddr>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto seen = answer->get_future();
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto wait = std::chrono::milliseconds(250);
  uint16_t port = 0;
  for (;;) {
    {
      auto core = weak.lock();
      if (!core || core->closed()) return fail("endpoint closed", ErrorKind::Closed);
      if (auto local = core->local_addresses(); !local.empty()) port = local[0].port;
      core->run([core, server, id, answer, once] {
        if (!core->puncher) return;
        core->puncher->ask_stun(server, id, [answer, once](const SocketAddr& at) {
          if (!once->exchange(true)) answer->set_value(at);
        });
      });
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (seen.wait_for(std::min(wait, left)) == std::future_status::ready) return nat::StunSeen{seen.get(), port, true};
    wait *= 2;
  }
  if (auto core = weak.lock()) core->run([core, id] {
      if (core->puncher) core->puncher->forget_stun(id);
    });
  return fail("STUN could not learn the outside address: no answer", ErrorKind::TimedOut);
}

class QuicEndpoint final : public Endpoint {
 public:
  explicit QuicEndpoint(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Never waits: the closes drain on the endpoint's thread, which then ends by itself.
  ~QuicEndpoint() override {
    stop_home();
    core_->run([core = core_] { core->begin_shutdown("endpoint closed"); });
  }

  PublicKey own_key() const override { return core_->tls().public_key(); }
  std::vector<SocketAddr> local_addresses() const override { return core_->local_addresses(); }

  asio::awaitable<Result<std::shared_ptr<Connection>>> connect(PeerAddr peer, std::string alpn) override {
    using R = Result<std::shared_ptr<Connection>>;
    if (peer.extra.empty() && peer.direct.empty() && !peer.relay) co_return tl::unexpected<Error>(no_address());
    auto core = core_;
    // The first attempt (and a cancelled dial's closes) may leave from this thread unless the
    // peer is reached through the extra transport first.
    const bool here = peer.extra.empty();
    auto connected = detail::suspend<R>([core, here](std::function<void()> f) {
                                          if (here)
                                            core->run_soon(std::move(f));
                                          else
                                            core->run(std::move(f));
                                        },
                                    [core, peer = std::move(peer), alpn = std::move(alpn)](WaiterPtr<R> w) mutable {
                                      if (core->closed()) return void(w->complete(fail("endpoint closed", ErrorKind::Closed)));
                                      DialRace::start(core, std::move(peer), std::move(alpn), std::move(w));
                                    });
    co_return co_await std::move(connected);
  }

  asio::awaitable<std::optional<std::unique_ptr<Incoming>>> accept() override {
    using R = std::optional<std::unique_ptr<Incoming>>;
    auto core = core_;
    auto arrival = detail::suspend<R>([core](std::function<void()> f) { core->run_soon(std::move(f)); },
                                          [core](WaiterPtr<R> w) {
                                            w->on_give_back([core](R r) {
                                              auto c = static_cast<QuicIncoming&>(**r).release();
                                              if (core->closed()) return core->close_conn(*c, 0, "");
                                              core->push_arrival(std::move(c), true);
                                            });
                                            while (!core->arrivals.empty()) {
                                              auto c = core->arrivals.front();
                                              core->arrivals.pop_front();
                                              if (c->state == ConnState::Closing || c->state == ConnState::Gone) continue;
                                              c->handed_out = true;
                                              w->complete(R(std::make_unique<QuicIncoming>(core, c)));
                                              return;
                                            }
                                            if (core->closed() || core->stopped()) return void(w->complete(R()));
                                            core->accept_waiters.push(std::move(w));
                                          });
    co_return co_await std::move(arrival);
  }

  asio::awaitable<void> close(std::string_view reason) override {
    auto core = core_;
    auto all_closed = detail::suspend<bool>([core](std::function<void()> f) { core->run(std::move(f)); },
                                   [core, r = std::string(reason)](WaiterPtr<bool> w) {
                                     core->close_all(r);
                                     w->complete(true);
                                   });
    co_await std::move(all_closed);
    auto mapping_gone = stop_home();
    end_relay_watch();
    // A program that exits once closed leaves no mapping open at its router; a router that
    // does not answer is not waited for long.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + kMappingDeleteWait;
    while (mapping_gone.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      pause.expires_after(std::chrono::milliseconds(20));
      asio::error_code cancelled;
      auto paused = pause.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
      co_await std::move(paused);
      if (cancelled) break;
    }
  }

  bool is_closed() const override { return core_->closed() || core_->stopped(); }
  uint64_t relay_throttle_notices() const override { return relays_->throttle_notices(); }

  std::shared_ptr<Core> core() const { return core_; }

  // Keeps the home relay connected, its state in home_relays(), and carries relay paths. The
  // outside addresses are learned and the port mapped while a home relay is connected, and
  // published with the record; an endpoint on loopback has nothing to map.
  void start_relays(std::shared_ptr<relay::RelayClients> relays) {
    std::lock_guard g(home_mutex_);
    relays_ = std::move(relays);
    if (auto port = nat::mappable_port(core_->local_addresses())) {
      nat::OutsideOptions o;
      o.port = *port;
      o.stun = [weak = std::weak_ptr<Core>(core_)](const SocketAddr& server, std::chrono::milliseconds timeout) {
        return stun_from_socket(weak, server, timeout);
      };
      o.changed = [weak = std::weak_ptr<relay::RelayClients>(relays_)] {
        if (auto r = weak.lock()) r->republish();
      };
      outside_ = std::make_shared<nat::OutsideAddresses>(std::move(o));
      std::weak_ptr<nat::OutsideAddresses> outside = outside_;
      relays_->learn_outside(
          [outside] {
            auto o = outside.lock();
            return o ? o->addresses() : std::vector<SocketAddr>{};
          },
          [outside](const std::string& url) {
            if (auto o = outside.lock()) o->relay_connected(url);
          });
    }
    // Candidates go out through the relay a connection came by, with the outside addresses.
    std::weak_ptr<relay::RelayClients> weak_relays = relays_;
    std::weak_ptr<nat::OutsideAddresses> weak_outside = outside_;
    core_->run([core = core_, weak_relays, weak_outside] {
      if (!core->puncher) return;
      core->puncher->set_relay(
          [weak_relays](const std::string& url, const PublicKey& to, const std::vector<SocketAddr>& list) {
            auto r = weak_relays.lock();
            if (!r) return false;
            std::vector<relay::Candidate> candidates;
            for (const auto& a : list) candidates.push_back(relay::Candidate{a.v6, a.ip, a.port});
            return r->send_candidates(url, to, candidates);
          },
          [weak_outside] {
            auto o = weak_outside.lock();
            return o ? o->addresses() : std::vector<SocketAddr>{};
          });
    });
    relays_->start(home_relays());
  }

  // The network changed: the home relay connects again, and with it the outside addresses are
  // learned, the port mapped and the record published again.
  void network_changed() {
    std::lock_guard g(home_mutex_);
    if (relays_) relays_->reconnect();
    core_->run([core = core_] {
      if (core->puncher) core->puncher->network_changed();
    });
  }

 private:
  // Stops reporting at once; the relay threads end in the background, so closing never blocks.
  // The router's mapping is deleted on a thread of its own; the future tells when it is gone.
  std::shared_future<void> stop_home() {
    std::lock_guard g(home_mutex_);
    std::promise<void> mapping_gone;
    auto gone = mapping_gone.get_future().share();
    if (relays_) relays_->stop();
    if (!outside_) {
      mapping_gone.set_value();
      return gone;
    }
    std::thread([outside = std::move(outside_), done = std::move(mapping_gone)]() mutable {
      // Stopped while held here: a callback holding it then never drops the last reference
      // on the very thread that would have to be waited for.
      outside->stop();
      outside.reset();
      done.set_value();
    }).detach();
    return gone;
  }

  std::shared_ptr<Core> core_;
  mutable std::mutex home_mutex_;
  std::shared_ptr<relay::RelayClients> relays_;
  std::shared_ptr<nat::OutsideAddresses> outside_;
};

}  // namespace
}  // namespace quic_detail

using namespace quic_detail;

Result<std::shared_ptr<Endpoint>> bind_quic(QuicConfig config) {
  relay::HomeOptions home;
  home.relays = config.relays;
  home.secret_key = config.secret_key;
  home.link.extra_ca_files = config.relay_ca_files;
  auto core = std::make_shared<Core>(std::move(config));
  core->puncher = std::make_shared<Puncher>(*core);
  auto relays = std::make_shared<relay::RelayClients>(
      std::move(home),
      [weak = std::weak_ptr<Core>(core)](const std::string& url, std::vector<relay::RecvPacketFrame>& packets) {
        if (auto c = weak.lock()) c->deliver_relay(url, packets);
      },
      [weak = std::weak_ptr<Core>(core)](const std::string& url, const relay::Key& key) {
        if (auto c = weak.lock()) c->relay_peer_gone(url, key);
      });
  relays->on_candidates([weak = std::weak_ptr<Core>(core)](const std::string& url, const relay::Key& from,
                                                           const std::vector<relay::Candidate>& list) {
    auto c = weak.lock();
    if (!c) return;
    std::vector<SocketAddr> addresses;
    for (const auto& a : list) addresses.push_back(SocketAddr{a.v6, a.ip, a.port, 0});
    c->run([c, url, from, addresses = std::move(addresses)]() mutable {
      if (c->puncher && !c->closed()) c->puncher->candidates(url, from, std::move(addresses));
    });
  });
  core->relay_send = [relays](const std::string& url, const PublicKey& to, std::span<const uint8_t> packets,
                              size_t segment) { (void)relays->send(url, to, packets, segment); };
  if (auto st = core->start(); !st) return tl::unexpected<Error>(st.error());
  auto endpoint = std::make_shared<QuicEndpoint>(std::move(core));
  endpoint->start_relays(std::move(relays));
  return std::shared_ptr<Endpoint>(std::move(endpoint));
}

void inject_packet(Endpoint& endpoint, const RemoteAddr& from, std::span<const uint8_t> packet) {
  auto* ep = dynamic_cast<QuicEndpoint*>(&endpoint);
  if (!ep) return;
  auto core = ep->core();
  core->run([core, from, data = Bytes(packet.begin(), packet.end())] {
    if (from.kind == RemoteAddr::Kind::Extra) {
      core->handle_packet(core->extra_local(), extra_sockaddr(core->extra_id(from.extra)), 0, data.data(), data.size());
    } else {
      auto local = core->local_addresses();
      auto l = to_sockaddr(local.empty() ? SocketAddr::loopback_v4(0) : local[0]);
      core->handle_packet(l, to_sockaddr(from.addr), 0, data.data(), data.size());
    }
    core->flush_touched();
  });
}

void network_changed(Endpoint& endpoint) {
  if (auto* ep = dynamic_cast<QuicEndpoint*>(&endpoint)) ep->network_changed();
}

EndpointStats endpoint_stats(Endpoint& endpoint) {
  auto* ep = dynamic_cast<QuicEndpoint*>(&endpoint);
  if (!ep) return {};
  auto& core = *ep->core();
  return EndpointStats{core.handshakes_.load(), core.retries_sent_.load(), core.initials_refused_.load(),
                       core.version_negotiations_.load(), core.initials_received_.load()};
}

void drain(Endpoint& endpoint) {
  auto* ep = dynamic_cast<QuicEndpoint*>(&endpoint);
  if (!ep || ep->core()->stopped()) return;
  std::promise<void> done;
  auto fut = done.get_future();
  ep->core()->run([&done] { done.set_value(); });
  fut.wait();
}

}  // namespace marrowvane_transport

