// The QUIC endpoint on ngtcp2 and GnuTLS. All protocol state lives on the endpoint's own
// thread; public handles hand their work to it (see detail/suspend.h).
#include "transport/quic.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "core/threads.h"
#include "transport/detail/suspend.h"
#include "transport/detail/tls.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace marrowvane_transport {
namespace {

using detail::Waiter;
using detail::WaiterPtr;
using detail::WaitQueue;
using marrowvane_core::fail;
using marrowvane_core::failf;

namespace log = marrowvane_core::log;
constexpr std::string_view kLog = "marrowvane_transport::quic";
constexpr size_t kCidLen = 18;
constexpr size_t kMaxSegments = 64;
constexpr size_t kTxStride = 1500;
constexpr size_t kMaxDatagramQueue = 256;
constexpr size_t kMaxDatagramInbox = 1024;
constexpr size_t kMaxPendingArrivals = 256;
constexpr uint64_t kWriteLowWater = 1 << 20;
// Arriving stream bytes are gathered into buffers, so one read hands over many packets' worth of
// data instead of one packet per trip between threads. They stay below malloc's mmap threshold:
// larger ones would cost a map, page faults and an unmap each.
constexpr size_t kInboxBuffer = 64 * 1024;
// A buffered chunk at least this large is handed to the reader as it is; smaller reads are copies,
// so a short message does not pin a whole buffer.
constexpr size_t kInboxHandOver = 16 * 1024;
// Packets one write pass may produce before it lets arriving packets (acknowledgements) in.
constexpr size_t kWriteBudget = 512;
// Room a DATAGRAM frame needs beside its payload in a short-header packet.
constexpr size_t kDatagramOverhead = 50;
// How long a closed endpoint's thread stays to let its connections' closes drain.
constexpr auto kShutdownDrain = std::chrono::seconds(1);
// Between the starts of two attempts of a dial while the earlier one is pending.
constexpr auto kDialStagger = std::chrono::milliseconds(250);

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

SockAddr to_sockaddr(const SocketAddr& a) {
  SockAddr out;
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    s->sin6_scope_id = a.scope_id;
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&out.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.data(), 4);
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

SocketAddr from_sockaddr(const sockaddr* sa) {
  SocketAddr a;
  if (sa->sa_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
      // An IPv4 peer of a dual-stack socket.
      std::memcpy(a.ip.data(), reinterpret_cast<const uint8_t*>(&s->sin6_addr) + 12, 4);
      a.port = ntohs(s->sin6_port);
      return a;
    }
    a.v6 = true;
    std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    a.port = ntohs(s->sin6_port);
    a.scope_id = s->sin6_scope_id;
  } else {
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
    a.port = ntohs(s->sin_port);
  }
  return a;
}

// An IPv4 address as a dual-stack socket sends to it.
SockAddr mapped_sockaddr(const SocketAddr& a) {
  SocketAddr m;
  m.v6 = true;
  m.ip[10] = m.ip[11] = 0xff;
  std::memcpy(m.ip.data() + 12, a.ip.data(), 4);
  m.port = a.port;
  return to_sockaddr(m);
}

bool is_wildcard(const SocketAddr& a) {
  return std::all_of(a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4), [](uint8_t b) { return b == 0; });
}

// Extra-transport peers get addresses in 100::/64 (the discard-only prefix), so ngtcp2 can
// keep paths for them like for any UDP peer while we know never to send them to the socket.
SockAddr extra_sockaddr(uint32_t index) {
  SocketAddr a;
  a.v6 = true;
  a.ip[0] = 0x01;
  a.ip[12] = static_cast<uint8_t>(index >> 24);
  a.ip[13] = static_cast<uint8_t>(index >> 16);
  a.ip[14] = static_cast<uint8_t>(index >> 8);
  a.ip[15] = static_cast<uint8_t>(index);
  a.port = 1;
  return to_sockaddr(a);
}
std::optional<uint32_t> extra_index(const sockaddr* sa) {
  if (sa->sa_family != AF_INET6) return std::nullopt;
  auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
  static const uint8_t prefix[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(&s->sin6_addr, prefix, 8) != 0) return std::nullopt;
  auto* b = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
  return (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
}

Error closed_error() { return Error("connection closed", ErrorKind::Closed); }

class Core;
struct Conn;

struct Stream {
  int64_t id = 0;
  bool bidi = false;
  bool local = false;
  bool ng_closed = false;

  // Sending side.
  bool can_send = false;
  std::deque<SharedBytes> chunks;  // queued data not yet acknowledged
  uint64_t chunks_base = 0;        // stream offset where chunks.front() begins
  uint64_t front_skip = 0;         // acknowledged bytes at the start of chunks.front()
  uint64_t queued_end = 0;
  uint64_t sent = 0;
  uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_done = false;  // reset here, stopped by the peer, or connection lost
  bool blocked = false;
  int32_t priority = 0;
  uint64_t turn = 0;  // round-robin order among equal priorities
  std::deque<std::pair<uint64_t, WaiterPtr<Status>>> write_waiters;
  WaitQueue<Result<std::optional<uint64_t>>> stopped_waiters;
  std::optional<Result<std::optional<uint64_t>>> stopped_result;
  std::optional<Error> send_error;

  // Receiving side.
  bool can_recv = false;
  std::deque<Bytes> inbox;
  size_t inbox_skip = 0;
  uint64_t inbox_bytes = 0;
  bool fin_received = false;
  std::optional<uint64_t> reset_code;
  bool recv_stopped = false;
  std::optional<Error> recv_error;
  WaiterPtr<Result<std::optional<Bytes>>> read_waiter;
  size_t read_max = 0;

  bool has_pending_send() const {
    return can_send && !send_done && !blocked && (sent < queued_end || (fin_requested && !fin_sent));
  }
};

enum class ConnState { Handshaking, Established, Closing, Gone };

struct Conn : std::enable_shared_from_this<Conn> {
  Core* core = nullptr;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  SockAddr local, remote;
  RemoteAddr remote_addr;
  std::optional<PublicKey> expected_key;
  std::optional<PublicKey> peer_key;
  std::string alpn;
  ConnState state = ConnState::Handshaking;
  std::unique_ptr<asio::steady_timer> timer;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  bool write_posted = false;  // a write pass is queued on the endpoint's thread
  std::set<std::string> cids;

  // Why the handshake failed, when we know better than the close code says.
  std::optional<Error> handshake_error;
  std::optional<ngtcp2_connection_close_error> pending_close;
  std::vector<uint8_t> close_packet;

  std::map<int64_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> arrived_bi, arrived_uni;
  WaitQueue<Result<BiStream>> accept_bi_waiters;
  WaitQueue<Result<std::unique_ptr<RecvStream>>> accept_uni_waiters;
  WaitQueue<Result<BiStream>> open_bi_waiters;
  WaitQueue<Result<std::unique_ptr<SendStream>>> open_uni_waiters;
  // Streams opened for callers who gave up before they got them; the next opens take them
  // (the peer sees a stream only once something is sent on it).
  std::deque<std::shared_ptr<Stream>> spare_bi, spare_uni;
  WaitQueue<Result<std::shared_ptr<Connection>>> handshake_waiters;
  WaitQueue<Result<CloseReason>> closed_waiters;
  std::deque<Bytes> datagrams_out;
  std::deque<Bytes> datagrams_in;
  WaitQueue<Result<Bytes>> datagram_waiters;
  uint64_t turn_counter = 0;
  bool handed_out = false;  // an Incoming or a dial took it

  // Flow control we grant the peer.
  uint64_t recv_window = 0;
  uint64_t bi_limit = 0, uni_limit = 0;
  uint64_t bi_owed = 0, uni_owed = 0;  // closed peer streams not yet replaced under a lowered limit

  // Read from other threads.
  mutable std::mutex info_mu;
  std::optional<CloseReason> reason;
  std::chrono::microseconds rtt{0};
  std::optional<size_t> dgram_max;
  // Counters (written on the endpoint's thread).
  std::atomic<uint64_t> udp_sent{0};
  std::atomic<uint64_t> lost_in_closed_streams{0}, lost_in_open_streams{0}, lost_datagrams{0};
  ngtcp2_tstamp loss_sampled = 0;

  ~Conn();
  void fail_everything(const Error& e);
  std::shared_ptr<Stream> make_stream(int64_t id, bool local);
  void hand_datagram(Bytes d, bool front);
  void hand_stream(const std::shared_ptr<Stream>& s, bool front);
  Error error() const {
    if (endpoint_closed) return Error("endpoint closed", ErrorKind::Closed);
    std::lock_guard lk(info_mu);
    return reason ? reason->to_error() : closed_error();
  }
  std::atomic<bool> endpoint_closed{false};  // its endpoint closed it
};

// ---------------------------------------------------------------------------------------------

class QuicConnection;

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(QuicConfig cfg) : cfg_(std::move(cfg)) {}
  // Lifetimes: every handle holds the Core, and the endpoint's thread holds it while it runs, so
  // the io_context outlives every post to it. Once the thread has ended, work handed to the
  // Core runs on the caller's thread under dead_mu_ and finds everything closed.
  ~Core();

  Status start();
  // Closes every connection and lets the thread end after the closes drained (bounded by
  // kShutdownDrain); returns at once. Runs on the endpoint's thread.
  void begin_shutdown(std::string_view reason);

  asio::io_context& io() { return *io_; }
  bool stopped() const { return stopped_.load(); }
  void run(std::function<void()> f) {
    {
      std::lock_guard lk(run_mu_);
      if (!stopped_.load()) {
        asio::post(*io_, std::move(f));
        return;
      }
    }
    std::lock_guard lk(dead_mu_);
    f();
  }

  const QuicConfig& cfg() const { return cfg_; }
  const detail::TlsIdentity& tls() const { return *tls_; }
  std::vector<SocketAddr> local_addresses() const { return local_addrs_; }
  bool closed() const { return closed_.load(); }

  // On the endpoint's thread:
  std::shared_ptr<Conn> dial(const PeerAddr& peer, size_t address_index, const std::string& alpn, Error& err);
  void handle_packet(const SockAddr& local, const SockAddr& remote, uint8_t ecn, const uint8_t* data, size_t len);
  void write_conn(Conn& c);
  void arm_timer(Conn& c);
  void on_expiry(Conn& c);
  void close_conn(Conn& c, uint64_t code, std::string_view reason, bool app = true);
  void finish_conn(Conn& c, CloseReason why, bool drain);
  void forget(Conn& c);
  void map_cid(Conn& c, const ngtcp2_cid& cid);
  void unmap_cid(const ngtcp2_cid& cid);
  void established(Conn& c);
  void push_arrival(std::shared_ptr<Conn> c, bool front = false);
  void close_all(std::string_view reason);
  void flush_touched();
  void touch(Conn& c) {
    if (touched_.insert(&c).second) touched_list_.push_back(c.shared_from_this());
  }
  void deliver_extra(std::string from, Bytes packet);
  uint64_t write_low_water() const { return std::min<uint64_t>(cfg_.settings.send_window, kWriteLowWater); }

  std::deque<std::shared_ptr<Conn>> arrivals;
  WaitQueue<std::optional<std::unique_ptr<Incoming>>> accept_waiters;

 private:
  void start_receive();
  void on_readable();
  void send_batch(Conn& c, const ngtcp2_path& path, uint8_t ecn, const uint8_t* data, size_t len, size_t seg);
  bool sendmsg_batch(const SockAddr& to, uint8_t ecn, const uint8_t* data, size_t len, size_t seg);
  void wait_writable();
  std::shared_ptr<Conn> new_conn(bool server);
  int fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, bool server);
  Status setup_tls(Conn& c);

  QuicConfig cfg_;
  std::unique_ptr<detail::TlsIdentity> tls_;
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};  // the thread has ended (set under run_mu_)
  std::atomic<bool> closed_{false};
  bool shutting_down_ = false;
  bool extra_stopped_ = false;
  std::unique_ptr<asio::steady_timer> shutdown_timer_;
  // Lock order: run_mu_ is never held while dead_mu_ is taken, nor the other way round.
  std::mutex run_mu_;
  std::recursive_mutex dead_mu_;
  void finish_shutdown();
  std::optional<asio::ip::udp::socket> socket_;
  SockAddr bound_;
  std::vector<SocketAddr> local_addrs_;
  bool gso_ = false;
  bool dual_stack_ = false;  // one IPv6 socket that takes IPv4 too
  bool send_blocked_ = false;
  struct PendingSend {
    SockAddr to;
    uint8_t ecn;
    std::vector<uint8_t> data;
    size_t seg;
  };
  std::optional<PendingSend> pending_send_;
  std::vector<uint8_t> rxbuf_;
  std::vector<uint8_t> txbuf_;

  std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::set<Conn*> touched_;
  std::vector<std::shared_ptr<Conn>> touched_list_;
  uint8_t secret_[32];

  std::map<std::string, uint32_t> extra_ids_;
  std::vector<std::string> extra_names_;
  SockAddr extra_local_ = extra_sockaddr(0);

 public:
  uint32_t extra_id(const std::string& name) {
    auto it = extra_ids_.find(name);
    if (it != extra_ids_.end()) return it->second;
    uint32_t id = static_cast<uint32_t>(extra_names_.size()) + 1;
    extra_names_.push_back(name);
    extra_ids_[name] = id;
    return id;
  }
  const SockAddr& extra_local() const { return extra_local_; }
  RemoteAddr remote_of(const SockAddr& sa) const {
    RemoteAddr r;
    if (auto idx = extra_index(sa.sa()); idx && *idx > 0 && *idx <= extra_names_.size()) {
      r.kind = RemoteAddr::Kind::Extra;
      r.extra = extra_names_[*idx - 1];
    } else {
      r.addr = from_sockaddr(sa.sa());
    }
    return r;
  }
  const uint8_t* secret() const { return secret_; }
};

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

// ---------------------------------------------------------------------------------------------
// Public handles.

class QuicSendStream final : public SendStream {
 public:
  QuicSendStream(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn, std::shared_ptr<Stream> s)
      : core_(std::move(core)), conn_(std::move(conn)), s_(std::move(s)) {}
  ~QuicSendStream() override {
    if (!s_) return;
    core_->run([c = conn_, s = s_, core = core_.get()] {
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
    auto op_1 = write_chunks(std::move(chunks));
    co_return co_await std::move(op_1);
  }

  asio::awaitable<Status> write_chunks(std::vector<SharedBytes> chunks) override {
    auto core = core_;
    auto op_2 = detail::suspend<Status>(
        [core](std::function<void()> f) { core->run(std::move(f)); },
        [core, c = conn_, s = s_, chunks = std::move(chunks)](WaiterPtr<Status> w) mutable {
          if (s->send_error) return void(w->complete(tl::unexpected<Error>(*s->send_error)));
          if (s->fin_requested) return void(w->complete(fail("stream already finished", ErrorKind::Closed)));
          if (!c->conn || c->state != ConnState::Established) return void(w->complete(tl::unexpected<Error>(c->error())));
          for (auto& ch : chunks) {
            if (!ch || ch->empty()) continue;
            s->queued_end += ch->size();
            s->chunks.push_back(std::move(ch));
          }
          uint64_t target = s->queued_end > core->write_low_water() ? s->queued_end - core->write_low_water() : 0;
          if (s->sent >= target) {
            w->complete({});
          } else {
            s->write_waiters.emplace_back(target, std::move(w));
          }
          core->write_conn(*c);
        });
    co_return co_await std::move(op_2);
  }

  Status finish() override {
    if (core_->stopped()) return fail("endpoint closed", ErrorKind::Closed);
    core_->run([core = core_.get(), c = conn_, s = s_] {
      if (s->fin_requested || s->send_done || !c->conn) return;
      s->fin_requested = true;
      core->write_conn(*c);
    });
    return {};
  }

  Status reset(uint64_t code) override {
    core_->run([core = core_.get(), c = conn_, s = s_, code] {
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
    core_->run([s = s_, priority] { s->priority = priority; });
    return {};
  }

  asio::awaitable<Result<std::optional<uint64_t>>> stopped() override {
    auto core = core_;
    auto op_3 = detail::suspend<Result<std::optional<uint64_t>>>(
        [core](std::function<void()> f) { core->run(std::move(f)); },
        [c = conn_, s = s_](WaiterPtr<Result<std::optional<uint64_t>>> w) {
          if (s->stopped_result) return void(w->complete(*s->stopped_result));
          if (!c->conn) return void(w->complete(tl::unexpected<Error>(c->error())));
          s->stopped_waiters.push(std::move(w));
        });
    co_return co_await std::move(op_3);
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> s_;
};

void consume(Core& core, Conn& c, Stream& s, size_t n) {
  if (!c.conn || n == 0) return;
  if (!s.ng_closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  core.touch(c);
}

// Hands buffered bytes to a waiting reader; true when the waiter was completed.
bool serve_read(Core& core, Conn& c, Stream& s) {
  if (!s.read_waiter || s.read_waiter->done()) {
    s.read_waiter.reset();
    return false;
  }
  if (s.inbox_bytes > 0) {
    Bytes out;
    size_t want = std::min<uint64_t>(s.read_max, s.inbox_bytes);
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
    consume(core, c, s, out.size());
    auto w = std::move(s.read_waiter);
    w->complete(std::optional<Bytes>(std::move(out)));
    return true;
  }
  if (s.reset_code) {
    auto w = std::move(s.read_waiter);
    w->complete(failf("stream reset by peer (code {})", *s.reset_code));
    return true;
  }
  if (s.fin_received) {
    auto w = std::move(s.read_waiter);
    w->complete(std::optional<Bytes>());
    return true;
  }
  if (s.recv_error) {
    auto w = std::move(s.read_waiter);
    w->complete(tl::unexpected<Error>(*s.recv_error));
    return true;
  }
  return false;
}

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

  asio::awaitable<Result<std::optional<Bytes>>> read_chunk(size_t max_bytes) override {
    auto core = core_;
    if (max_bytes == 0) max_bytes = 1;
    auto op_4 = detail::suspend<Result<std::optional<Bytes>>>(
        [core](std::function<void()> f) { core->run(std::move(f)); },
        [core, c = conn_, s = s_, max_bytes](WaiterPtr<Result<std::optional<Bytes>>> w) {
          if (s->recv_stopped) return void(w->complete(fail("stream stopped", ErrorKind::Closed)));
          if (s->read_waiter && !s->read_waiter->done())
            return void(w->complete(fail("another read is waiting on this stream")));
          // Bytes that reached a reader who had given up go back to the front of the stream.
          w->on_give_back([s](Result<std::optional<Bytes>> r) {
            if (s->recv_stopped || !*r) return;
            if (s->inbox_skip) {
              auto& f = s->inbox.front();
              f.erase(f.begin(), f.begin() + static_cast<ptrdiff_t>(s->inbox_skip));
              s->inbox_skip = 0;
            }
            s->inbox_bytes += (*r)->size();
            s->inbox.push_front(std::move(**r));
          });
          s->read_waiter = std::move(w);
          s->read_max = max_bytes;
          if (serve_read(*core, *c, *s)) core->flush_touched();
        });
    co_return co_await std::move(op_4);
  }

  Status stop(uint64_t code) override {
    core_->run([core = core_.get(), c = conn_, s = s_, code] {
      if (s->recv_stopped) return;
      s->recv_stopped = true;
      bool ended = s->fin_received || s->reset_code || s->recv_error;
      // Unread bytes still count against the connection's window: give them back.
      if (c->conn && s->inbox_bytes) ngtcp2_conn_extend_max_offset(c->conn, s->inbox_bytes);
      s->inbox.clear();
      s->inbox_bytes = 0;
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
  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> s_;
};

BiStream bi_handles(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s) {
  return BiStream{std::make_unique<QuicSendStream>(core, c, s), std::make_unique<QuicRecvStream>(core, c, s)};
}

class QuicConnection final : public Connection {
 public:
  QuicConnection(std::shared_ptr<Core> core, std::shared_ptr<Conn> c)
      : core_(std::move(core)), c_(std::move(c)), key_(c_->peer_key.value_or(PublicKey{})), alpn_(c_->alpn),
        remote_(c_->remote_addr) {}
  ~QuicConnection() override { close(0, ""); }

  PublicKey remote_key() const override { return key_; }
  std::string alpn() const override { return alpn_; }
  RemoteAddr remote_address() const override { return remote_; }

  template <class T, class F>
  asio::awaitable<T> on_core(F f) {
    auto core = core_;
    auto op_5 = detail::suspend<T>([core](std::function<void()> g) { core->run(std::move(g)); },
                                          [core, c = c_, f = std::move(f)](WaiterPtr<T> w) mutable { f(*core, c, w); });
    co_return co_await std::move(op_5);
  }

  asio::awaitable<Result<BiStream>> open_bi() override {
    auto op_6 = on_core<Result<BiStream>>([self = core_](Core&, std::shared_ptr<Conn> c, WaiterPtr<Result<BiStream>> w) {
      if (!c->conn || c->state != ConnState::Established) return void(w->complete(tl::unexpected<Error>(c->error())));
      w->on_give_back([c](Result<BiStream> r) {
        static_cast<QuicRecvStream&>(*r->recv).release();
        c->spare_bi.push_front(static_cast<QuicSendStream&>(*r->send).release());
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
    co_return co_await std::move(op_6);
  }

  asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() override {
    using R = Result<std::unique_ptr<SendStream>>;
    auto op_7 = on_core<R>([self = core_](Core&, std::shared_ptr<Conn> c, WaiterPtr<R> w) {
      if (!c->conn || c->state != ConnState::Established) return void(w->complete(tl::unexpected<Error>(c->error())));
      w->on_give_back([c](R r) { c->spare_uni.push_front(static_cast<QuicSendStream&>(**r).release()); });
      int64_t id;
      if (c->open_uni_waiters.empty() && !c->spare_uni.empty()) {
        auto s = std::move(c->spare_uni.front());
        c->spare_uni.pop_front();
        return void(w->complete(R(std::make_unique<QuicSendStream>(self, c, s))));
      }
      if (c->open_uni_waiters.empty() && ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr) == 0)
        return void(w->complete(R(std::make_unique<QuicSendStream>(self, c, c->make_stream(id, true)))));
      c->open_uni_waiters.push(std::move(w));
    });
    co_return co_await std::move(op_7);
  }

  asio::awaitable<Result<BiStream>> accept_bi() override {
    auto op_8 = on_core<Result<BiStream>>([self = core_](Core&, std::shared_ptr<Conn> c, WaiterPtr<Result<BiStream>> w) {
      w->on_give_back([c](Result<BiStream> r) {
        static_cast<QuicRecvStream&>(*r->recv).release();
        c->hand_stream(static_cast<QuicSendStream&>(*r->send).release(), true);
      });
      if (!c->arrived_bi.empty()) {
        auto s = c->arrived_bi.front();
        c->arrived_bi.pop_front();
        return void(w->complete(bi_handles(self, c, s)));
      }
      if (!c->conn || c->state != ConnState::Established) return void(w->complete(tl::unexpected<Error>(c->error())));
      c->accept_bi_waiters.push(std::move(w));
    });
    co_return co_await std::move(op_8);
  }

  asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() override {
    using R = Result<std::unique_ptr<RecvStream>>;
    auto op_9 = on_core<R>([self = core_](Core&, std::shared_ptr<Conn> c, WaiterPtr<R> w) {
      w->on_give_back([c](R r) { c->hand_stream(static_cast<QuicRecvStream&>(**r).release(), true); });
      if (!c->arrived_uni.empty()) {
        auto s = c->arrived_uni.front();
        c->arrived_uni.pop_front();
        return void(w->complete(R(std::make_unique<QuicRecvStream>(self, c, s))));
      }
      if (!c->conn || c->state != ConnState::Established) return void(w->complete(tl::unexpected<Error>(c->error())));
      c->accept_uni_waiters.push(std::move(w));
    });
    co_return co_await std::move(op_9);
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
    core_->run([core = core_.get(), c = c_, d = std::move(data)]() mutable {
      if (!c->conn || c->state != ConnState::Established) return;
      if (c->datagrams_out.size() >= kMaxDatagramQueue) return;  // unreliable: drop under pressure
      c->datagrams_out.push_back(std::move(d));
      core->write_conn(*c);
    });
    return {};
  }

  asio::awaitable<Result<Bytes>> read_datagram() override {
    auto op_10 = on_core<Result<Bytes>>([](Core&, std::shared_ptr<Conn> c, WaiterPtr<Result<Bytes>> w) {
      w->on_give_back([c](Result<Bytes> r) { c->hand_datagram(std::move(*r), true); });
      if (!c->datagrams_in.empty()) {
        auto d = std::move(c->datagrams_in.front());
        c->datagrams_in.pop_front();
        return void(w->complete(std::move(d)));
      }
      if (!c->conn || c->state != ConnState::Established) return void(w->complete(tl::unexpected<Error>(c->error())));
      c->datagram_waiters.push(std::move(w));
    });
    co_return co_await std::move(op_10);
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
    core_->run([core = core_.get(), c = c_, code, r = std::string(reason)] { core->close_conn(*c, code, r); });
  }

  std::optional<CloseReason> close_reason() const override {
    std::lock_guard lk(c_->info_mu);
    return c_->reason;
  }

  asio::awaitable<Result<CloseReason>> closed() override {
    auto op_11 = on_core<Result<CloseReason>>([](Core&, std::shared_ptr<Conn> c, WaiterPtr<Result<CloseReason>> w) {
      {
        std::lock_guard lk(c->info_mu);
        if (c->reason) return void(w->complete(*c->reason));
      }
      c->closed_waiters.push(std::move(w));
    });
    co_return co_await std::move(op_11);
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
    return {PathInfo{remote_, true, c_->rtt}};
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
  RemoteAddr remote_;
};

class QuicIncoming final : public Incoming {
 public:
  QuicIncoming(std::shared_ptr<Core> core, std::shared_ptr<Conn> c)
      : core_(std::move(core)), c_(std::move(c)), remote_(c_->remote_addr) {}
  ~QuicIncoming() override {
    if (!taken_) refuse(0, "");
  }
  RemoteAddr remote_address() const override { return remote_; }
  // Lets go of the arrival without refusing it; on the endpoint's thread.
  std::shared_ptr<Conn> release() {
    taken_ = true;
    return std::move(c_);
  }

  asio::awaitable<Result<std::shared_ptr<Connection>>> complete() override {
    taken_ = true;
    using R = Result<std::shared_ptr<Connection>>;
    auto core = core_;
    auto op_12 = detail::suspend<R>([core](std::function<void()> f) { core->run(std::move(f)); },
                                          [core, c = c_](WaiterPtr<R> w) {
                                            if (c->state == ConnState::Established)
                                              return void(w->complete(R(std::make_shared<QuicConnection>(core, c))));
                                            if (!c->conn || c->state != ConnState::Handshaking)
                                              return void(w->complete(tl::unexpected<Error>(c->handshake_error.value_or(c->error()))));
                                            c->handshake_waiters.push(std::move(w));
                                          });
    co_return co_await std::move(op_12);
  }

  void refuse(uint64_t code, std::string_view reason) override {
    taken_ = true;
    core_->run([core = core_.get(), c = c_, code, r = std::string(reason)] { core->close_conn(*c, code, r); });
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> c_;
  RemoteAddr remote_;
  bool taken_ = false;
};

// ---------------------------------------------------------------------------------------------
// Conn helpers.

Conn::~Conn() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

std::shared_ptr<Stream> Conn::make_stream(int64_t id, bool is_local) {
  auto s = std::make_shared<Stream>();
  s->id = id;
  s->local = is_local;
  s->bidi = ngtcp2_is_bidi_stream(id);
  s->can_send = s->bidi || is_local;
  s->can_recv = s->bidi || !is_local;
  s->turn = ++turn_counter;
  streams[id] = s;
  return s;
}

void Conn::hand_datagram(Bytes d, bool front) {
  if (auto w = datagram_waiters.pop()) return void(w->complete(std::move(d)));
  if (datagrams_in.size() >= kMaxDatagramInbox) (front ? datagrams_in.pop_back() : datagrams_in.pop_front());
  if (front)
    datagrams_in.push_front(std::move(d));
  else
    datagrams_in.push_back(std::move(d));
}

// A stream the peer opened goes to the first caller waiting to accept one, or waits for one.
void Conn::hand_stream(const std::shared_ptr<Stream>& s, bool front) {
  auto core_ptr = core->shared_from_this();
  auto self = shared_from_this();
  if (s->bidi) {
    if (auto w = accept_bi_waiters.pop()) return void(w->complete(bi_handles(core_ptr, self, s)));
    front ? arrived_bi.push_front(s) : arrived_bi.push_back(s);
  } else {
    if (auto w = accept_uni_waiters.pop())
      return void(w->complete(Result<std::unique_ptr<RecvStream>>(std::make_unique<QuicRecvStream>(core_ptr, self, s))));
    front ? arrived_uni.push_front(s) : arrived_uni.push_back(s);
  }
}

void Conn::fail_everything(const Error& e) {
  for (auto& [id, s] : streams) {
    if (!s->send_done) {
      s->send_done = true;
      if (!s->send_error) s->send_error = e;
    }
    for (auto& [_, w] : s->write_waiters) w->complete(tl::unexpected<Error>(e));
    s->write_waiters.clear();
    if (!s->stopped_result) s->stopped_result = tl::unexpected<Error>(e);
    s->stopped_waiters.complete_all(*s->stopped_result);
    if (!s->recv_error) s->recv_error = e;
    if (s->read_waiter && !s->read_waiter->done() && s->inbox_bytes == 0 && !s->fin_received && !s->reset_code)
      s->read_waiter->complete(tl::unexpected<Error>(e));
  }
  accept_bi_waiters.complete_all(tl::unexpected<Error>(e));
  accept_uni_waiters.complete_all(tl::unexpected<Error>(e));
  open_bi_waiters.complete_all(tl::unexpected<Error>(e));
  open_uni_waiters.complete_all(tl::unexpected<Error>(e));
  datagram_waiters.complete_all(tl::unexpected<Error>(e));
  handshake_waiters.complete_all(tl::unexpected<Error>(handshake_error.value_or(e)));
  datagrams_out.clear();
  spare_bi.clear();
  spare_uni.clear();
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks.

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto* c = conn_of(user_data);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->core->secret(), 32, cid) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  c->core->map_cid(*c, *cid);
  return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = conn_of(user_data);
  c->cids.erase(cid_key(*cid));
  c->core->unmap_cid(*cid);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  auto* c = conn_of(user_data);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->session, &proto) != 0) {
    // GnuTLS lets a peer that offered no ALPN through; we do not.
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, 120, nullptr, 0);
    c->pending_close = e;
    c->handshake_error = Error("the peer offered no application protocol", ErrorKind::Closed);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  if (!c->peer_key) {
    c->handshake_error = Error("the peer proved no key", ErrorKind::Closed);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A client is told the server is satisfied only at confirmation.
  if (c->server) c->core->established(*c);
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* user_data) {
  auto* c = conn_of(user_data);
  if (!c->server) c->core->established(*c);
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data, size_t len,
                        void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) {
    // Data for a stream whose handles are gone: credit it so the window does not shrink.
    ngtcp2_conn_extend_max_stream_offset(c->conn, stream_id, len);
    ngtcp2_conn_extend_max_offset(c->conn, len);
    return 0;
  }
  auto& s = *it->second;
  if (s.recv_stopped) {
    ngtcp2_conn_extend_max_stream_offset(c->conn, stream_id, len);
    ngtcp2_conn_extend_max_offset(c->conn, len);
    return 0;
  }
  if (len) {
    if (s.inbox.empty() || s.inbox.back().size() + len > s.inbox.back().capacity()) {
      s.inbox.emplace_back();
      s.inbox.back().reserve(std::max(kInboxBuffer, len));
    }
    s.inbox.back().insert(s.inbox.back().end(), data, data + len);
    s.inbox_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  serve_read(*c->core, *c, s);
  return 0;
}

int stream_open_cb(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  auto* c = conn_of(user_data);
  c->hand_stream(c->make_stream(stream_id, false), false);
  return 0;
}

void send_side_done(Stream& s, Result<std::optional<uint64_t>> result) {
  if (!s.stopped_result) s.stopped_result = std::move(result);
  s.stopped_waiters.complete_all(*s.stopped_result);
}

int stream_close_cb(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code, void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) {
    auto& s = *it->second;
    s.ng_closed = true;
    if (s.can_send) {
      // The peer's STOP_SENDING has no callback of its own: ngtcp2 resets the stream and
      // reports the peer's code when the stream closes.
      if (s.fin_sent && !s.send_done && s.acked >= s.queued_end) {
        send_side_done(s, std::optional<uint64_t>());
      } else if (!s.stopped_result) {
        uint64_t code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? app_error_code : 0;
        s.send_done = true;
        if (!s.send_error) s.send_error = Error(fmt::format("stream stopped by peer (code {})", code), ErrorKind::Closed);
        send_side_done(s, std::optional<uint64_t>(code));
      }
      for (auto& [_, w] : s.write_waiters) w->complete(tl::unexpected<Error>(s.send_error.value_or(Error("stream closed", ErrorKind::Closed))));
      s.write_waiters.clear();
    }
    if (s.can_recv && !s.fin_received && !s.reset_code) {
      s.recv_error = Error("stream closed", ErrorKind::Closed);
      serve_read(*c->core, *c, s);
    }
    c->lost_in_closed_streams += ngtcp2_conn_get_stream_loss_count(conn, stream_id);
    c->streams.erase(it);
  }
  // A peer's stream that ended makes room for another under the same limit.
  if (!ngtcp2_conn_is_local_stream(conn, stream_id)) {
    bool bi = ngtcp2_is_bidi_stream(stream_id);
    uint64_t& owed = bi ? c->bi_owed : c->uni_owed;
    if (owed > 0) {
      --owed;
    } else if (bi) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.reset_code = app_error_code;
  // What was buffered is abandoned with the stream.
  if (s.inbox_bytes) ngtcp2_conn_extend_max_offset(c->conn, s.inbox_bytes);
  s.inbox.clear();
  s.inbox_bytes = 0;
  serve_read(*c->core, *c, s);
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t len, void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.acked = std::max(s.acked, offset + len);
  // Release whole chunks that are acknowledged.
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front()->size() <= s.acked) {
    s.chunks_base += s.chunks.front()->size();
    s.chunks.pop_front();
  }
  if (s.fin_sent && s.acked >= s.queued_end && !s.send_done) send_side_done(s, std::optional<uint64_t>());
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) it->second->blocked = false;
  return 0;
}

// Streams are opened only for callers still waiting, so a cancelled open leaves nothing at the peer.
int extend_max_local_streams_bidi_cb(ngtcp2_conn*, uint64_t, void* user_data) {
  auto* c = conn_of(user_data);
  auto core = c->core->shared_from_this();
  auto self = c->shared_from_this();
  while (auto w = c->open_bi_waiters.front()) {
    int64_t id;
    if (ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr) != 0) break;
    c->open_bi_waiters.pop();
    w->complete(bi_handles(core, self, c->make_stream(id, true)));
  }
  return 0;
}

int extend_max_local_streams_uni_cb(ngtcp2_conn*, uint64_t, void* user_data) {
  auto* c = conn_of(user_data);
  auto core = c->core->shared_from_this();
  auto self = c->shared_from_this();
  while (auto w = c->open_uni_waiters.front()) {
    int64_t id;
    if (ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr) != 0) break;
    c->open_uni_waiters.pop();
    w->complete(Result<std::unique_ptr<SendStream>>(std::make_unique<QuicSendStream>(core, self, c->make_stream(id, true))));
  }
  return 0;
}

int recv_datagram_cb(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user_data) {
  conn_of(user_data)->hand_datagram(Bytes(data, data + len), false);
  return 0;
}

int lost_datagram_cb(ngtcp2_conn*, uint64_t, void* user_data) {
  ++conn_of(user_data)->lost_datagrams;
  return 0;
}

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  auto* c = conn_of(user_data);
  std::lock_guard lk(c->info_mu);
  if (!c->reason) c->reason = CloseReason{CloseKind::Reset, 0, ""};
  return 0;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

// Runs mid-handshake: the peer's key is read here and, when dialling, checked against the key
// we meant to reach, so a wrong peer is refused before any application data moves.
int verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<Conn*>(ref->user_data);
  auto key = detail::peer_public_key(session);
  if (!key) {
    c->handshake_error = key.error().context("the peer's identity could not be read");
    return -1;
  }
  if (c->expected_key && *key != *c->expected_key) {
    c->handshake_error = Error(fmt::format("the peer proved key {} instead of the dialled {}", detail::key_hex(*key),
                                           detail::key_hex(*c->expected_key)),
                               ErrorKind::PermissionDenied);
    return -1;
  }
  c->peer_key = *key;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Core.

Status Core::start() {
  if (sodium_init() < 0) return fail("libsodium did not start");
  randombytes_buf(secret_, sizeof secret_);
  auto tls = detail::TlsIdentity::create(cfg_.secret_key);
  if (!tls) return tl::unexpected<Error>(tls.error().context("cannot load the identity key"));
  tls_ = std::move(*tls);
  gnutls_certificate_set_verify_function(tls_->credentials(), verify_cb);
  if (cfg_.alpns.empty()) return fail("no ALPN identifier to accept");
  rxbuf_.resize(65536 + 2048);
  txbuf_.resize(kMaxSegments * kTxStride);

  if (cfg_.bind) {
    try {
      auto bind_to = *cfg_.bind;
      bool want_dual = is_wildcard(bind_to);
      if (want_dual && !bind_to.v6) {
        // The IPv4 wildcard becomes the dual-stack IPv6 wildcard, so both families work.
        bind_to = SocketAddr::loopback_v6(bind_to.port);
        bind_to.ip = {};
      }
      auto open_bind = [&](const SocketAddr& at, bool dual) {
        auto sa = to_sockaddr(at);
        asio::ip::udp::endpoint ep;
        std::memcpy(ep.data(), sa.sa(), sa.len);
        ep.resize(sa.len);
        socket_.emplace(*io_);
        socket_->open(ep.protocol());
        if (at.v6) socket_->set_option(asio::ip::v6_only(!dual));
        socket_->bind(ep);
      };
      try {
        open_bind(bind_to, want_dual);
        dual_stack_ = want_dual;
      } catch (const std::system_error&) {
        if (!want_dual || cfg_.bind->v6) throw;
        open_bind(*cfg_.bind, false);  // no IPv6 on this machine
      }
      socket_->non_blocking(true);
      auto bound = socket_->local_endpoint();
      std::memcpy(&bound_.ss, bound.data(), bound.size());
      bound_.len = static_cast<socklen_t>(bound.size());
      auto bound_addr = from_sockaddr(bound_.sa());
      if (dual_stack_) {
        SocketAddr v4;
        v4.port = bound_addr.port;
        if (cfg_.bind->v6)
          local_addrs_ = {bound_addr, v4};
        else
          local_addrs_ = {v4, bound_addr};
      } else {
        local_addrs_.push_back(bound_addr);
      }
    } catch (const std::system_error& e) {
      return fail(Error::from_code(e.code()).context(fmt::format("cannot bind udp/{}", cfg_.bind->to_string())));
    }
    int fd = socket_->native_handle();
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int on = 1;
    if (bound_.sa()->sa_family == AF_INET || dual_stack_) setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    if (bound_.sa()->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
    if (cfg_.settings.udp_offload) {
      if (setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) != 0) {
        log::debug(kLog, "no UDP receive coalescing: {}", std::strerror(errno));
      }
      int probe = 0;
      socklen_t plen = sizeof probe;
      gso_ = getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &probe, &plen) == 0;
    }
  }

  work_.emplace(io_->get_executor());
  if (socket_) start_receive();
  if (cfg_.extra) {
    std::weak_ptr<Core> weak = shared_from_this();
    cfg_.extra->start([weak](std::string_view from, std::span<const uint8_t> packet) {
      if (auto core = weak.lock()) core->deliver_extra(std::string(from), Bytes(packet.begin(), packet.end()));
    });
  }
  thread_ = marrowvane_core::threads::spawn("quic-endpoint", [this, self = shared_from_this()]() mutable {
    for (;;) {
      try {
        io_->run();
        break;
      } catch (const std::exception& e) {
        log::error(kLog, "endpoint thread: {}", e.what());
      }
    }
    {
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
    if (self.use_count() == 1) thread_.detach();
    self.reset();
  });
  return {};
}

Core::~Core() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();  // it has let go of the Core: it is at its very end
  }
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
  shutdown_timer_->async_wait([this](std::error_code ec) {
    if (!ec) finish_shutdown();
  });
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

void Core::start_receive() {
  socket_->async_wait(asio::ip::udp::socket::wait_read, [this](std::error_code ec) {
    if (ec) return;
    on_readable();
    if (socket_) start_receive();
  });
}

void Core::on_readable() {
  int fd = socket_->native_handle();
  for (int round = 0; round < 64; ++round) {
    SockAddr from;
    iovec iov{rxbuf_.data(), rxbuf_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) * 4];
    msghdr msg{};
    msg.msg_name = &from.ss;
    msg.msg_namelen = sizeof from.ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN, or an ICMP error we have nothing to do with
    }
    from.len = msg.msg_namelen;
    uint8_t ecn = 0;
    size_t seg = static_cast<size_t>(n);
    for (auto* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS && cm->cmsg_len) {
        ecn = *reinterpret_cast<uint8_t*>(CMSG_DATA(cm)) & IPTOS_ECN_MASK;
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_TCLASS) {
        int v;
        std::memcpy(&v, CMSG_DATA(cm), sizeof v);
        ecn = v & IPTOS_ECN_MASK;
      } else if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
        int v;
        std::memcpy(&v, CMSG_DATA(cm), sizeof v);
        if (v > 0) seg = static_cast<size_t>(v);
      }
    }
    for (size_t off = 0; off < static_cast<size_t>(n); off += seg) {
      size_t len = std::min(seg, static_cast<size_t>(n) - off);
      handle_packet(bound_, from, ecn, rxbuf_.data() + off, len);
      if (closed_ && conns_.empty()) break;
    }
  }
  flush_touched();
}

void Core::flush_touched() {
  while (!touched_list_.empty()) {
    auto list = std::move(touched_list_);
    touched_list_.clear();
    touched_.clear();
    for (auto& c : list)
      if (c->conn && c->state != ConnState::Gone) write_conn(*c);
  }
}

void Core::map_cid(Conn& c, const ngtcp2_cid& cid) {
  auto key = cid_key(cid);
  c.cids.insert(key);
  by_cid_[key] = c.shared_from_this();
}

void Core::unmap_cid(const ngtcp2_cid& cid) { by_cid_.erase(cid_key(cid)); }

int Core::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, bool server) {
  auto& t = cfg_.settings;
  ngtcp2_settings_default(&s);
  s.initial_ts = timestamp();
  s.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.initial_rtt).count());
  s.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.handshake_timeout).count());
  s.rand_ctx.native_handle = nullptr;
  switch (t.congestion) {
    case Congestion::Cubic: s.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case Congestion::NewReno: s.cc_algo = NGTCP2_CC_ALGO_RENO; break;
    case Congestion::Bbr: s.cc_algo = NGTCP2_CC_ALGO_BBR; break;
  }
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bi;
  p.initial_max_streams_uni = t.max_concurrent_uni;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.idle_timeout).count());
  p.max_datagram_frame_size = t.max_datagram_frame_size;
  p.active_connection_id_limit = 8;
  (void)server;
  return 0;
}

Status Core::setup_tls(Conn& c) {
  int rv = gnutls_init(&c.session, (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA |
                                       GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return failf("cannot start TLS: {}", gnutls_strerror(rv));
  rv = gnutls_priority_set_direct(c.session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  if (rv == 0)
    rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.session)
                  : ngtcp2_crypto_gnutls_configure_client_session(c.session);
  if (rv == 0) rv = gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, tls_->credentials());
  if (rv != 0) return failf("cannot set up TLS: {}", rv < 0 ? gnutls_strerror(rv) : "ngtcp2 glue failed");
  if (c.server) gnutls_certificate_server_set_request(c.session, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  if (c.server) {
    for (auto& a : cfg_.alpns)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  } else {
    protos.push_back({reinterpret_cast<unsigned char*>(c.alpn.data()), static_cast<unsigned>(c.alpn.size())});
  }
  gnutls_alpn_set_protocols(c.session, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
  c.ref.get_conn = get_conn_cb;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.session, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  return {};
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server)
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  cb.extend_max_local_streams_uni = extend_max_local_streams_uni_cb;
  cb.recv_datagram = recv_datagram_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
  cb.lost_datagram = lost_datagram_cb;
  return cb;
}

std::shared_ptr<Conn> Core::new_conn(bool server) {
  auto c = std::make_shared<Conn>();
  c->core = this;
  c->server = server;
  c->timer = std::make_unique<asio::steady_timer>(*io_);
  c->recv_window = cfg_.settings.receive_window;
  c->bi_limit = cfg_.settings.max_concurrent_bi;
  c->uni_limit = cfg_.settings.max_concurrent_uni;
  return c;
}

std::shared_ptr<Conn> Core::dial(const PeerAddr& peer, size_t index, const std::string& alpn, Error& err) {
  auto c = new_conn(false);
  c->expected_key = peer.key;
  c->alpn = alpn;
  c->handed_out = true;
  if (index < peer.extra.size()) {
    if (!cfg_.extra) {
      err = Error("no extra transport to reach " + peer.extra[index]);
      return nullptr;
    }
    c->local = extra_local_;
    c->remote = extra_sockaddr(extra_id(peer.extra[index]));
  } else {
    auto& a = peer.direct[index - peer.extra.size()];
    if (!socket_) {
      err = Error("no UDP socket to reach " + a.to_string());
      return nullptr;
    }
    bool bound_v6 = bound_.sa()->sa_family == AF_INET6;
    if (a.v6 != bound_v6 && !(dual_stack_ && !a.v6)) {
      err = Error(fmt::format("{} is not reachable from udp/{}", a.to_string(), local_addrs_[0].to_string()));
      return nullptr;
    }
    c->local = bound_;
    c->remote = (dual_stack_ && !a.v6) ? mapped_sockaddr(a) : to_sockaddr(a);
  }
  c->remote_addr = remote_of(c->remote);

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  randombytes_buf(dcid.data, kCidLen);
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, false);
  ngtcp2_path path{{c->local.sa(), c->local.len}, {c->remote.sa(), c->remote.len}, nullptr};
  auto cb = make_callbacks(false);
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, c.get()) != 0) {
    err = Error("cannot create a QUIC connection");
    return nullptr;
  }
  if (auto st = setup_tls(*c); !st) {
    err = st.error();
    return nullptr;
  }
  if (cfg_.settings.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(cfg_.settings.keep_alive).count()));
  conns_.insert(c);
  map_cid(*c, scid);
  write_conn(*c);
  return c;
}

void Core::push_arrival(std::shared_ptr<Conn> c, bool front) {
  if (auto w = accept_waiters.pop()) {
    c->handed_out = true;
    return void(w->complete(std::optional<std::unique_ptr<Incoming>>(std::make_unique<QuicIncoming>(shared_from_this(), c))));
  }
  c->handed_out = false;
  front ? arrivals.push_front(std::move(c)) : arrivals.push_back(std::move(c));
}

void Core::handle_packet(const SockAddr& local, const SockAddr& remote, uint8_t ecn, const uint8_t* data, size_t len) {
  // An empty datagram is legal UDP but no QUIC packet, and the library's decoder asserts on it.
  if (len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // garbage, or a version we do not speak; dropped without a word
  std::shared_ptr<Conn> c;
  if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) c = it->second;
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len}, {const_cast<sockaddr*>(remote.sa()), remote.len}, nullptr};
  ngtcp2_pkt_info pi{ecn};
  if (!c) {
    if (closed_) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (arrivals.size() >= kMaxPendingArrivals) return;
    c = new_conn(true);
    c->local = local;
    c->remote = remote;
    c->remote_addr = remote_of(remote);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, true);
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    randombytes_buf(scid.data, kCidLen);
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret_, sizeof secret_, &scid);
    auto cb = make_callbacks(true);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) != 0)
      return;
    if (!setup_tls(*c)) return;
    if (cfg_.settings.keep_alive.count() > 0)
      ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(cfg_.settings.keep_alive).count()));
    conns_.insert(c);
    map_cid(*c, scid);
    map_cid(*c, hd.dcid);
    rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, timestamp());
    if (rv == 0) {
      push_arrival(c);
      touch(*c);
      return;
    }
    if (rv != NGTCP2_ERR_CRYPTO && rv != NGTCP2_ERR_CALLBACK_FAILURE) {
      // A first packet that does not start a handshake leaves nothing behind.
      forget(*c);
      return;
    }
    // A handshake refused at once (no common ALPN): answer with the alert below.
  } else {
    if (!c->conn) return;
    if (c->state == ConnState::Closing) {
      // Answer a peer that keeps talking with our close again, now and then.
      if (!c->close_packet.empty() && randombytes_uniform(4) == 0)
        send_batch(*c, path, 0, c->close_packet.data(), c->close_packet.size(), c->close_packet.size());
      return;
    }
    rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, timestamp());
    if (rv == 0) {
      touch(*c);
      return;
    }
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(c->conn, &e);
      CloseReason why;
      why.code = e.error_code;
      why.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
      switch (e.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION: why.kind = CloseKind::ApplicationClosed; break;
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION: why.kind = CloseKind::VersionMismatch; break;
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: why.kind = CloseKind::TimedOut; break;
        default: why.kind = CloseKind::ConnectionClosed;
      }
      finish_conn(*c, std::move(why), true);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      finish_conn(*c, CloseReason{CloseKind::TransportError, 0, "dropped"}, false);
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      finish_conn(*c, CloseReason{CloseKind::VersionMismatch, 0, ""}, false);
      return;
    default:
      break;
  }
  // A failure on our side: tell the peer why, then end.
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  if (c->pending_close) {
    e = *c->pending_close;
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
  }
  std::vector<uint8_t> buf(1500);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info opi{};
  auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &opi, buf.data(), buf.size(), &e, timestamp());
  if (n > 0) {
    buf.resize(static_cast<size_t>(n));
    send_batch(*c, ps.path, opi.ecn, buf.data(), buf.size(), buf.size());
    c->close_packet = std::move(buf);
  }
  CloseReason why{CloseKind::TransportError, e.error_code, ""};
  if (c->handshake_error) why.reason = c->handshake_error->message();
  finish_conn(*c, std::move(why), n > 0);
}

void Core::established(Conn& c) {
  if (c.state != ConnState::Handshaking) return;
  c.state = ConnState::Established;
  {
    std::lock_guard lk(c.info_mu);
    auto* rp = ngtcp2_conn_get_remote_transport_params(c.conn);
    if (rp && rp->max_datagram_frame_size > 0) {
      // Sized for the 1200-byte packets every QUIC path carries, so a datagram never waits
      // on path MTU discovery.
      size_t path_max = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
      size_t room = path_max > kDatagramOverhead ? path_max - kDatagramOverhead : 0;
      c.dgram_max = std::min<uint64_t>(rp->max_datagram_frame_size > 8 ? rp->max_datagram_frame_size - 8 : 0, room);
    }
  }
  auto self = shared_from_this();
  auto conn = c.shared_from_this();
  bool taken = false;
  while (auto w = c.handshake_waiters.pop())
    taken = w->complete(Result<std::shared_ptr<Connection>>(std::make_shared<QuicConnection>(self, conn))) || taken;
  // A dial whose caller gave up finds nobody to take the connection.
  if (!c.server && !taken) {
    asio::post(*io_, [self, conn] { self->close_conn(*conn, 0, ""); });
  }
}

void Core::close_conn(Conn& c, uint64_t code, std::string_view reason, bool app) {
  if (!c.conn || c.state == ConnState::Closing || c.state == ConnState::Gone) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  if (app)
    ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  else
    ngtcp2_connection_close_error_set_transport_error(&e, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  {
    // Recorded before the close goes out, so nobody who hears of it from the peer finds it unset.
    std::lock_guard lk(c.info_mu);
    if (!c.reason) c.reason = CloseReason{CloseKind::LocallyClosed, code, std::string(reason)};
  }
  std::vector<uint8_t> buf(1500);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &e, timestamp());
  if (n > 0) {
    buf.resize(static_cast<size_t>(n));
    send_batch(c, ps.path, pi.ecn, buf.data(), buf.size(), buf.size());
    c.close_packet = std::move(buf);
  }
  finish_conn(c, CloseReason{CloseKind::LocallyClosed, code, std::string(reason)}, n > 0);
}

// Records why the connection ended, fails everything that waits on it and, when asked, keeps it
// a while to absorb (or answer) the peer's late packets.
void Core::finish_conn(Conn& c, CloseReason why, bool drain) {
  if (c.state == ConnState::Closing || c.state == ConnState::Gone) return;
  {
    std::lock_guard lk(c.info_mu);
    if (!c.reason) c.reason = std::move(why);
  }
  auto err = c.error();
  c.state = ConnState::Closing;
  c.fail_everything(err);
  CloseReason r;
  {
    std::lock_guard lk(c.info_mu);
    r = *c.reason;
  }
  c.closed_waiters.complete_all(r);
  arrivals.erase(std::remove_if(arrivals.begin(), arrivals.end(), [&](auto& p) { return p.get() == &c; }), arrivals.end());
  if (!drain) {
    forget(c);
    return;
  }
  // Three probe time-outs, as the protocol asks of a closing or draining endpoint.
  auto hold = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.conn));
  hold = std::clamp<std::chrono::nanoseconds>(hold, std::chrono::milliseconds(10), std::chrono::seconds(3));
  c.timer->expires_after(hold);
  std::weak_ptr<Conn> weak = c.shared_from_this();
  c.timer->async_wait([this, weak](std::error_code ec) {
    if (ec) return;
    if (auto cp = weak.lock()) forget(*cp);
  });
}

void Core::forget(Conn& c) {
  auto keep = c.shared_from_this();
  c.state = ConnState::Gone;
  for (auto& k : c.cids) {
    auto it = by_cid_.find(k);
    if (it != by_cid_.end() && it->second.get() == &c) by_cid_.erase(it);
  }
  c.cids.clear();
  c.timer.reset();  // no timer may outlive the endpoint's context
  c.armed_expiry = UINT64_MAX;
  {
    std::lock_guard lk(c.info_mu);
    if (!c.reason) c.reason = CloseReason{CloseKind::LocallyClosed, 0, ""};
  }
  c.fail_everything(c.error());
  c.closed_waiters.complete_all(*c.reason);
  // Streams keep their data for readers; the ngtcp2 state goes now.
  for (auto& [_, s] : c.streams) s->ng_closed = true;
  c.streams.clear();
  if (c.conn) {
    ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
  }
  if (c.session) {
    gnutls_deinit(c.session);
    c.session = nullptr;
  }
  conns_.erase(keep);
  arrivals.erase(std::remove(arrivals.begin(), arrivals.end(), keep), arrivals.end());
  if (shutting_down_ && conns_.empty() && shutdown_timer_) {
    asio::post(*io_, [self = shared_from_this()] {
      if (self->shutdown_timer_) self->finish_shutdown();
    });
  }
}

void Core::on_expiry(Conn& c) {
  if (!c.conn || c.state == ConnState::Closing || c.state == ConnState::Gone) return;
  c.armed_expiry = UINT64_MAX;
  int rv = ngtcp2_conn_handle_expiry(c.conn, timestamp());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // The peer went silent: drop without a word, as the protocol says.
    finish_conn(c, CloseReason{CloseKind::TimedOut, 0, ""}, false);
    return;
  }
  if (rv != 0) {
    close_conn(c, NGTCP2_INTERNAL_ERROR, "", false);
    return;
  }
  write_conn(c);
}

void Core::arm_timer(Conn& c) {
  if (!c.conn || c.state == ConnState::Closing || c.state == ConnState::Gone) return;
  auto expiry = ngtcp2_conn_get_expiry(c.conn);
  if (expiry == c.armed_expiry) return;
  c.armed_expiry = expiry;
  if (expiry == UINT64_MAX) {
    c.timer->cancel();
    return;
  }
  auto now = timestamp();
  auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  c.timer->expires_after(delay);
  std::weak_ptr<Conn> weak = c.shared_from_this();
  c.timer->async_wait([this, weak](std::error_code ec) {
    if (ec) return;
    if (auto cp = weak.lock()) on_expiry(*cp);
  });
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

void Core::write_conn(Conn& c) {
  if (!c.conn || c.state == ConnState::Closing || c.state == ConnState::Gone) return;
  if (send_blocked_) return;  // the socket is full: everything resumes when it drains
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto ts = timestamp();
  size_t max_pkt = std::min<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), kTxStride);
  size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(c.conn), max_pkt);
  bool extra_path = extra_index(c.remote.sa()).has_value();
  size_t max_segs = (gso_ && !extra_path) ? std::min(kMaxSegments, std::max<size_t>(1, 65000 / max_pkt)) : 1;

  size_t batch_len = 0, seg = 0, count = 0, total = 0, packets = 0;
  bool budget_spent = false;
  uint8_t batch_ecn = 0;
  auto flush = [&] {
    if (count) send_batch(c, ps.path, batch_ecn, txbuf_.data(), batch_len, seg);
    batch_len = seg = count = 0;
  };

  for (;;) {
    uint8_t* out = txbuf_.data() + batch_len;
    ngtcp2_ssize n = 0;
    bool wrote_datagram = false;
    Stream* s = nullptr;
    ngtcp2_ssize ndatalen = -1;

    if (!c.datagrams_out.empty() && c.state == ConnState::Established) {
      auto& d = c.datagrams_out.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, out, max_pkt, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0,
                                      &v, 1, ts);
      if (accepted) {
        c.datagrams_out.pop_front();
        wrote_datagram = true;
      } else if (n == 0 && ngtcp2_conn_get_cwnd_left(c.conn) >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
        c.datagrams_out.pop_front();  // it cannot fit this path; it will never go
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
        c.datagrams_out.pop_front();
        continue;
      }
    } else {
      s = c.state == ConnState::Established ? pick_stream(c) : nullptr;
      ngtcp2_vec vec[16];
      size_t nvec = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      int64_t sid = -1;
      if (s) {
        sid = s->id;
        uint64_t off = s->chunks_base;
        for (auto& ch : s->chunks) {
          uint64_t end = off + ch->size();
          if (end > s->sent && nvec < 16) {
            size_t from = static_cast<size_t>(s->sent > off ? s->sent - off : 0);
            vec[nvec++] = ngtcp2_vec{const_cast<uint8_t*>(ch->data()) + from, ch->size() - from};
          }
          off = end;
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
      std::memmove(txbuf_.data(), out, len);
      out = txbuf_.data();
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
    ++packets;
    // Each packet carries the time it was built: one time for a whole pass would add the pass's
    // length to the round-trip samples, and the congestion controllers size the window by them.
    ts = timestamp();
    if (total >= quantum) {
      // One pacing quantum is out. ngtcp2 lets the next one go at once when its pacing delay
      // is short, and returns 0 when it is not; sleeping on the timer here instead would idle
      // the link for a timer wake-up per quantum.
      flush();
      if (send_blocked_) break;
      ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
      total = 0;
      if (packets >= kWriteBudget) {
        budget_spent = true;
        break;
      }
    }
  }
  flush();
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  arm_timer(c);
  if (budget_spent && !send_blocked_) {
    // More may be ready: carry on after the packets that arrived meanwhile were read.
    if (!c.write_posted) {
      c.write_posted = true;
      asio::post(*io_, [this, weak = std::weak_ptr<Conn>(c.shared_from_this())] {
        auto cp = weak.lock();
        if (!cp) return;
        cp->write_posted = false;
        write_conn(*cp);
      });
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

bool Core::sendmsg_batch(const SockAddr& to, uint8_t ecn, const uint8_t* data, size_t len, size_t seg) {
  iovec iov{const_cast<uint8_t*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.sa());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  size_t clen = 0;
  auto* cm = reinterpret_cast<cmsghdr*>(control);
  int tos = ecn;
  auto* to6 = reinterpret_cast<const sockaddr_in6*>(to.sa());
  if (to.sa()->sa_family == AF_INET || IN6_IS_ADDR_V4MAPPED(&to6->sin6_addr)) {
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_TOS;
  } else {
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_TCLASS;
  }
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &tos, sizeof tos);
  clen += CMSG_SPACE(sizeof(int));
  if (len > seg) {
    auto* cm2 = reinterpret_cast<cmsghdr*>(control + clen);
    cm2->cmsg_level = IPPROTO_UDP;
    cm2->cmsg_type = UDP_SEGMENT;
    cm2->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t s = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm2), &s, sizeof s);
    clen += CMSG_SPACE(sizeof(uint16_t));
  }
  msg.msg_controllen = clen;
  for (;;) {
    ssize_t n = sendmsg(socket_->native_handle(), &msg, 0);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno == EIO && len > seg) {
      // The device cannot segment: send one at a time from now on.
      gso_ = false;
      for (size_t off = 0; off < len; off += seg)
        if (!sendmsg_batch(to, ecn, data + off, std::min(seg, len - off), seg)) return false;
      return true;
    }
    log::debug(kLog, "sending to {} failed: {}", from_sockaddr(to.sa()).to_string(), std::strerror(errno));
    return true;  // lost like any datagram; recovery resends
  }
}

void Core::send_batch(Conn& c, const ngtcp2_path& path, uint8_t ecn, const uint8_t* data, size_t len, size_t seg) {
  c.udp_sent += (len + seg - 1) / seg;
  if (auto idx = extra_index(path.remote.addr)) {
    if (!cfg_.extra || *idx == 0 || *idx > extra_names_.size()) return;
    for (size_t off = 0; off < len; off += seg)
      cfg_.extra->send(extra_names_[*idx - 1], std::span<const uint8_t>(data + off, std::min(seg, len - off)));
    return;
  }
  if (!socket_) return;
  SockAddr to;
  std::memcpy(&to.ss, path.remote.addr, path.remote.addrlen);
  to.len = path.remote.addrlen;
  if (!sendmsg_batch(to, ecn, data, len, seg)) {
    pending_send_ = PendingSend{to, ecn, std::vector<uint8_t>(data, data + len), seg};
    send_blocked_ = true;
    wait_writable();
  }
}

void Core::wait_writable() {
  socket_->async_wait(asio::ip::udp::socket::wait_write, [this](std::error_code ec) {
    if (ec) return;
    if (pending_send_) {
      if (!sendmsg_batch(pending_send_->to, pending_send_->ecn, pending_send_->data.data(), pending_send_->data.size(),
                         pending_send_->seg)) {
        wait_writable();
        return;
      }
      pending_send_.reset();
    }
    send_blocked_ = false;
    auto all = conns_;
    for (auto& c : all) write_conn(*c);
  });
}

void Core::close_all(std::string_view reason) {
  closed_ = true;
  auto all = conns_;
  for (auto& c : all) {
    c->endpoint_closed = true;
    if (c->state == ConnState::Handshaking || c->state == ConnState::Established) close_conn(*c, 0, reason);
  }
  accept_waiters.complete_all(std::nullopt);
  arrivals.clear();
}

// ---------------------------------------------------------------------------------------------

// Dialling every address of a peer as a staggered race: a new attempt starts every
// kDialStagger while earlier ones are pending (at once when one fails), the first handshake
// wins and the others are closed, and one deadline covers the whole dial. Lives on the
// endpoint's thread.
class DialRace : public std::enable_shared_from_this<DialRace> {
 public:
  using R = Result<std::shared_ptr<Connection>>;

  static void start(std::shared_ptr<Core> core, PeerAddr peer, std::string alpn, WaiterPtr<R> w) {
    auto race = std::make_shared<DialRace>();
    race->core_ = core;
    race->peer_ = std::move(peer);
    race->alpn_ = std::move(alpn);
    race->waiter_ = std::move(w);
    race->count_ = race->peer_.extra.size() + race->peer_.direct.size();
    // The caller giving up ends every attempt.
    race->waiter_->on_unlink([weak = std::weak_ptr<DialRace>(race)] {
      if (auto r = weak.lock()) r->finish(std::nullopt);
    });
    race->deadline_ = std::make_unique<asio::steady_timer>(core->io());
    race->deadline_->expires_after(core->cfg().settings.handshake_timeout);
    // The deadline's handler holds the race until it ends (finishing cancels the timer).
    race->deadline_->async_wait([r = race](std::error_code ec) {
      if (ec) return;
      r->finish(R(tl::unexpect, r->last_.value_or(Error("no answer from the peer", ErrorKind::TimedOut))
                                   .context(r->count_ > 1 ? "no address of the peer answered in time" : "the dial timed out")));
    });
    race->stagger_ = std::make_unique<asio::steady_timer>(core->io());
    race->launch();
  }

 private:
  void launch() {
    if (done_ || next_ >= count_) return;
    size_t i = next_++;
    Error err;
    auto c = core_->dial(peer_, i, alpn_, err);
    if (!c) return failed(std::move(err));
    if (c->state != ConnState::Handshaking) return failed(c->handshake_error.value_or(c->error()));
    attempts_.push_back(c);
    ++pending_;
    auto w = std::make_shared<detail::Waiter<R>>([weak = weak_from_this(), c](R r, auto) {
      if (auto race = weak.lock()) race->answered(c, std::move(r));
    });
    c->handshake_waiters.push(std::move(w));
    if (next_ < count_) {
      stagger_->expires_after(kDialStagger);
      stagger_->async_wait([weak = weak_from_this()](std::error_code ec) {
        if (auto race = weak.lock(); race && !ec) race->launch();
      });
    }
  }

  void answered(const std::shared_ptr<Conn>& c, R r) {
    --pending_;
    if (r) return finish(std::move(r), c.get());
    failed(std::move(r.error()));
  }

  void failed(Error e) {
    if (done_) return;
    // A wrong key or a refused protocol is an answer; other addresses would say the same.
    if (e.kind() == ErrorKind::PermissionDenied || is_alpn_refusal(e)) return finish(R(tl::unexpect, std::move(e)));
    last_ = std::move(e);
    if (next_ < count_) return launch();
    if (pending_ == 0)
      finish(R(tl::unexpect, count_ == 1 ? *last_ : last_->context("no address of the peer answered")));
  }

  // Ends the race with this result (nothing: the caller gave up), closing every other attempt.
  void finish(std::optional<R> result, Conn* winner = nullptr) {
    if (done_) return;
    done_ = true;
    auto keep = shared_from_this();
    deadline_.reset();
    stagger_.reset();
    if (result) waiter_->complete(std::move(*result));
    for (auto& c : attempts_)
      if (c.get() != winner) core_->close_conn(*c, 0, "");
    attempts_.clear();
  }

  std::shared_ptr<Core> core_;
  PeerAddr peer_;
  std::string alpn_;
  WaiterPtr<R> waiter_;
  size_t count_ = 0, next_ = 0, pending_ = 0;
  bool done_ = false;
  std::optional<Error> last_;
  std::vector<std::shared_ptr<Conn>> attempts_;
  std::unique_ptr<asio::steady_timer> deadline_, stagger_;
};

class QuicEndpoint final : public Endpoint {
 public:
  explicit QuicEndpoint(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Never waits: the closes drain on the endpoint's thread, which then ends by itself.
  ~QuicEndpoint() override {
    core_->run([core = core_] { core->begin_shutdown("endpoint closed"); });
  }

  PublicKey own_key() const override { return core_->tls().public_key(); }
  std::vector<SocketAddr> local_addresses() const override { return core_->local_addresses(); }

  asio::awaitable<Result<std::shared_ptr<Connection>>> connect(PeerAddr peer, std::string alpn) override {
    using R = Result<std::shared_ptr<Connection>>;
    if (peer.extra.empty() && peer.direct.empty()) co_return fail("no address to reach the peer at");
    auto core = core_;
    auto op_13 = detail::suspend<R>([core](std::function<void()> f) { core->run(std::move(f)); },
                                    [core, peer = std::move(peer), alpn = std::move(alpn)](WaiterPtr<R> w) mutable {
                                      if (core->closed()) return void(w->complete(fail("endpoint closed", ErrorKind::Closed)));
                                      DialRace::start(core, std::move(peer), std::move(alpn), std::move(w));
                                    });
    co_return co_await std::move(op_13);
  }

  asio::awaitable<std::optional<std::unique_ptr<Incoming>>> accept() override {
    using R = std::optional<std::unique_ptr<Incoming>>;
    auto core = core_;
    auto op_14 = detail::suspend<R>([core](std::function<void()> f) { core->run(std::move(f)); },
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
    co_return co_await std::move(op_14);
  }

  asio::awaitable<void> close(std::string_view reason) override {
    auto core = core_;
    auto op_15 = detail::suspend<bool>([core](std::function<void()> f) { core->run(std::move(f)); },
                                   [core, r = std::string(reason)](WaiterPtr<bool> w) {
                                     core->close_all(r);
                                     w->complete(true);
                                   });
    co_await std::move(op_15);
  }

  bool is_closed() const override { return core_->closed() || core_->stopped(); }

  std::shared_ptr<Core> core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::shared_ptr<Endpoint>> bind_quic(QuicConfig config) {
  auto core = std::make_shared<Core>(std::move(config));
  if (auto st = core->start(); !st) return tl::unexpected<Error>(st.error());
  return std::shared_ptr<Endpoint>(std::make_shared<QuicEndpoint>(std::move(core)));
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

void drain(Endpoint& endpoint) {
  auto* ep = dynamic_cast<QuicEndpoint*>(&endpoint);
  if (!ep || ep->core()->stopped()) return;
  std::promise<void> done;
  auto fut = done.get_future();
  ep->core()->run([&done] { done.set_value(); });
  fut.wait();
}

}  // namespace marrowvane_transport
