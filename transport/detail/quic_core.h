// The QUIC endpoint's inner state, shared by its parts: the socket I/O (quic_udp.cpp), the
// connections and their ngtcp2 callbacks (quic_connection.cpp), the streams and the send
// scheduler (quic_streams.cpp) and the endpoint with its public handles (quic.cpp). All of it
// lives on the endpoint's own thread; public handles hand their work to it (see suspend.h).
// The one exception is a datagram sent while the endpoint is idle: its sender takes the
// endpoint's loop lock and writes it at once (Core::send_datagram_now). So every handler that
// runs on the endpoint's context holds that lock: wrap it in Core::guarded.
#pragma once

// A standard header first: Asio picks its allocator by the standard library's configuration,
// and every file must see the same one.
#include <cstddef>

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/version.hpp>
// The endpoint's standing wait on its socket (ReadableWait below) leans on the reactor of the
// Asio it was written against (1.22 on epoll); with any other, the socket is waited on the
// plain way, registered again for every readable turn.
#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define MARROWVANE_STANDING_READ_WAIT 1
// After the context's headers, which the reactor's need before it.
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#endif
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "transport/detail/suspend.h"
#include "transport/detail/tls.h"
#include "transport/quic.h"

namespace marrowvane_transport::relay {
struct RecvPacketFrame;
}

namespace marrowvane_transport::quic_detail {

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
// The packet size on a loopback path, where no router can drop a large datagram and the
// interface's MTU (normally 64 KiB) is known: four fill a segmented send, and each costs one
// packet's framing, encryption and acknowledgement where 1,452-byte ones would cost eleven.
constexpr size_t kLoopbackPayload = 16000;
// The most bytes one segmented send carries.
constexpr size_t kMaxBatchBytes = 65000;
constexpr size_t kMaxDatagramQueue = 256;
constexpr size_t kMaxDatagramInbox = 1024;
constexpr size_t kMaxPendingArrivals = 256;
constexpr uint64_t kWriteLowWater = 1 << 20;
// Datagrams read per system call, the room for each (a coalesced run of packets takes up to
// 64 KiB), and the calls per readiness before the connections touched get to write.
constexpr size_t kRecvBatch = 8;
constexpr size_t kRecvBuffer = 65536 + 2048;
constexpr size_t kRecvRounds = 8;
// Arriving stream bytes are gathered into buffers, so one read hands over many packets' worth of
// data instead of one packet per trip between threads. They stay below malloc's mmap threshold:
// larger ones would cost a map, page faults and an unmap each.
constexpr size_t kInboxBuffer = 64 * 1024;
// A buffered chunk at least this large is handed to the reader as it is; smaller reads are copies,
// so a short message does not pin a whole buffer.
constexpr size_t kInboxHandOver = 16 * 1024;
// A reader that lags a buffer behind takes bulk: later buffers are as large as its reads ask
// for, up to this, so that one read hands over more without a copy.
constexpr size_t kInboxLarge = 1024 * 1024;
// Freed memory the process keeps for reuse, for those buffers (see keep_freed_memory).
constexpr size_t kKeptFreed = 32u << 20;
// Bytes one write pass may produce before it lets arriving packets (acknowledgements) and
// handed-over work (a higher-priority write, a datagram) in: about 512 Ethernet-sized packets,
// whatever the size of the path's packets.
constexpr size_t kWriteBudget = 768 * 1024;
// Read passes in a row that may leave datagrams unacknowledged before one writes anyway.
constexpr uint32_t kQuietPassesMax = 4;
// Room a DATAGRAM frame needs beside its payload in a short-header packet.
constexpr size_t kDatagramOverhead = 50;
// Packets built in a row on one reading of the clock between two sends (see Core::write_conn).
constexpr size_t kPacketsPerClockReading = 4;
// How late a connection's timer may run while it has nothing to send.
constexpr ngtcp2_duration kIdleTimerSlack = 1'000'000;
// How long a closed endpoint's thread stays to let its connections' closes drain.
constexpr auto kShutdownDrain = std::chrono::seconds(1);
// Between the starts of two attempts of a dial while the earlier one is pending.
constexpr auto kDialStagger = std::chrono::milliseconds(250);

inline ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A connection ID as a map key, held inline: every arriving packet is looked up by one, and
// that must not allocate.
struct CidKey {
  uint8_t len = 0;
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> data{};
  bool operator==(const CidKey&) const = default;
  auto operator<=>(const CidKey&) const = default;
};
struct CidHash {
  size_t operator()(const CidKey& k) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data.data()), k.len));
  }
};
// Callers pass at most NGTCP2_MAX_CIDLEN bytes (longer ones belong to no connection of ours).
inline CidKey cid_key(const uint8_t* data, size_t len) {
  CidKey k;
  k.len = static_cast<uint8_t>(std::min<size_t>(len, NGTCP2_MAX_CIDLEN));
  std::memcpy(k.data.data(), data, k.len);
  return k;
}
inline CidKey cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

SockAddr to_sockaddr(const SocketAddr& a);
// IPv4-mapped addresses of a dual-stack socket come back as IPv4.
SocketAddr from_sockaddr(const sockaddr* sa);
// An IPv4 address as a dual-stack socket sends to it.
SockAddr mapped_sockaddr(const SocketAddr& a);
bool is_wildcard(const SocketAddr& a);
// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback(const sockaddr* sa);
// Extra-transport peers get addresses in 100::/64 (the discard-only prefix), so ngtcp2 can
// keep paths for them like for any UDP peer while we know never to send them to the socket.
SockAddr extra_sockaddr(uint32_t index);
std::optional<uint32_t> extra_index(const sockaddr* sa);
// A path through a relay to one key gets an address of the same prefix, marked apart from the
// extra transport's, so each (relay, key) pair is a path of its own to ngtcp2.
SockAddr relay_sockaddr(uint32_t index);
std::optional<uint32_t> relay_index(const sockaddr* sa);

inline Error closed_error() { return Error("connection closed", ErrorKind::Closed); }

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
  // Where the next packet's bytes begin: every chunk before chunks[unsent_at], which starts at
  // stream offset unsent_off, is wholly sent. A bulk stream holds hundreds of chunks sent and
  // not yet acknowledged; walking them for each packet cost its sender a tenth of its time.
  size_t unsent_at = 0;
  uint64_t unsent_off = 0;
  uint64_t queued_end = 0;
  uint64_t sent = 0;
  uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_done = false;  // reset here, stopped by the peer, or connection lost
  bool blocked = false;
  int32_t priority = 0;
  uint64_t write_ahead = 0;  // unsent bytes a write may leave behind; 0: kWriteLowWater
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
  // Bytes at the front of the inbox that the peer was already given credit for: a read handed
  // them out and the reader gave them back. Reading them again grants nothing more.
  uint64_t credited_ahead = 0;
  bool fin_received = false;
  std::optional<uint64_t> reset_code;
  bool recv_stopped = false;
  std::optional<Error> recv_error;
  // Bytes handed to readers and not given back.
  uint64_t handed_out = 0;
  WaiterPtr<Result<std::optional<Bytes>>> read_waiter;
  size_t read_max = 0;
  // The waiting reader is answered once this many bytes are buffered (or the stream ended).
  size_t read_min = 1;
  // The most the last read asked for (waiting or not).
  size_t last_read_max = 0;
  // Arrived bytes wait for the end of the pass over arrived packets before the waiting reader
  // gets them (see Conn::reads_later).
  bool read_later = false;

  // Buffered bytes the peer has not yet been given credit for.
  uint64_t uncredited() const { return inbox_bytes - std::min(inbox_bytes, credited_ahead); }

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
  // The path ngtcp2 uses now, which a migration moves off the one dialled (see Core::note_path),
  // and when a packet last came on a direct path.
  SockAddr path_remote;
  std::chrono::steady_clock::time_point heard_direct{};
  std::optional<PublicKey> expected_key;
  std::optional<PublicKey> peer_key;
  // An arrival through a relay: the key the relay stamped on it, which the handshake must prove.
  std::optional<PublicKey> relayed_key;
  std::string alpn;
  ConnState state = ConnState::Handshaking;
  std::unique_ptr<asio::steady_timer> timer;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  // An expiry earlier than the timer's, asked for by a sender on another thread (see
  // Core::arm_early); UINT64_MAX when none.
  ngtcp2_tstamp early_expiry = UINT64_MAX;
  bool write_posted = false;  // a write pass is queued on the endpoint's thread
  std::set<CidKey> cids;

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
  // Streams whose waiting reader gets the bytes that arrived once the pass over arrived packets
  // is done: all of them in one hand-over rather than one packet's worth each.
  std::vector<std::shared_ptr<Stream>> reads_later;
  std::deque<Bytes> datagrams_out;
  std::deque<Bytes> datagrams_in;
  WaitQueue<Result<Bytes>> datagram_waiters;
  // Sees arriving datagrams first (Connection::set_datagram_hook), with the stream they are
  // ordered against and its count of bytes handed out when the hook was installed.
  Connection::DatagramHook datagram_hook;
  std::weak_ptr<Stream> hook_stream;
  uint64_t hook_base = 0;
  // The same stream orders the datagrams sent: the queued ones leave after its bytes up to here,
  // those queued before the newest of them.
  uint64_t datagram_order_mark = 0;
  // Queues a datagram behind the order stream's bytes queued so far.
  void queue_datagram(Bytes d) {
    if (auto s = hook_stream.lock()) datagram_order_mark = s->queued_end;
    datagrams_out.push_back(std::move(d));
  }
  // The order stream while queued datagrams still wait for bytes of it that can be sent now.
  Stream* datagrams_wait_for() const {
    auto s = hook_stream.lock();
    return s && s->sent < datagram_order_mark && s->has_pending_send() ? s.get() : nullptr;
  }
  uint64_t turn_counter = 0;
  bool handed_out = false;  // an Incoming or a dial took it
  std::string source;        // an arrival's IP address, while its handshake counts against it

  // Flow control we grant the peer.
  uint64_t recv_window = 0;
  uint64_t bi_limit = 0, uni_limit = 0;
  uint64_t bi_owed = 0, uni_owed = 0;  // closed peer streams not yet replaced under a lowered limit
  // The peer's unidirectional streams closed on their FIN or reset, before ngtcp2 reports it.
  std::set<int64_t> uni_closed_here;

  // Read from other threads.
  mutable std::mutex info_mu;
  std::optional<CloseReason> reason;
  std::chrono::microseconds rtt{0};
  // The remote end of the path in use, and the relay path kept behind a direct one.
  RemoteAddr current_remote;
  std::optional<PathInfo> fallback;
  std::optional<size_t> dgram_max;
  // Counters (written on the endpoint's thread).
  std::atomic<uint64_t> udp_sent{0};
  std::atomic<uint64_t> lost_in_closed_streams{0}, lost_in_open_streams{0}, lost_datagrams{0};
  ngtcp2_tstamp loss_sampled = 0;
  // Datagram sends handed to the endpoint's thread and not yet queued there: while any is on
  // its way, later ones take the same road, so none overtakes another.
  std::atomic<uint32_t> datagrams_posted{0};
  // Arriving packets of this read pass: datagrams handed over, and callbacks of anything else.
  // A pass that brought datagrams alone asks for no packet of ours at once (see flush_touched).
  uint64_t rx_datagrams = 0, rx_other = 0;
  bool rx_needs_write = false;
  uint32_t quiet_passes = 0;  // read passes since a packet of ours last left
  // An acknowledgement owed may wait until then for a packet of ours to carry it (see
  // Core::arm_timer); 0 when none waits.
  ngtcp2_tstamp ack_hold_until = 0;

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


class Core;
class Puncher;

#ifdef MARROWVANE_STANDING_READ_WAIT
// The UDP socket, with the reactor's record of it at hand for the wait below.
class UdpSocket : public asio::ip::udp::socket {
 public:
  using asio::ip::udp::socket::basic_datagram_socket;
  asio::detail::reactor::per_descriptor_data& reactor_data() { return impl_.get_implementation().reactor_data_; }
};

// The endpoint's one wait for its socket to turn readable. Asio re-registers a socket with the
// kernel for every async_wait (a system call per readable turn); this wait says each time that
// it took everything the socket held, so the reactor keeps it queued on the socket's standing
// edge-triggered registration and starting it again costs no system call. The endpoint starts
// it again only after reading the socket empty (Core::start_receive).
struct ReadableWait : asio::detail::reactor_op {
  explicit ReadableWait(Core& core) : reactor_op(asio::error_code(), &perform, &complete), core(core) {}
  Core& core;
  bool pending = false;

 private:
  static status perform(reactor_op*) { return done_and_exhausted; }
  static void complete(void* owner, asio::detail::operation* base, const asio::error_code& ec, std::size_t);
};
#else
using UdpSocket = asio::ip::udp::socket;
#endif

// The endpoint whose loop lock this thread holds, if any.
inline thread_local Core* holding_loop = nullptr;
// The endpoint whose own thread this is, if any.
inline thread_local Core* endpoint_thread = nullptr;

// A path through a relay: the relay's URL and the key it carries packets to and from.
struct RelayPath {
  std::string url;
  PublicKey key{};
};

// The connections by their connection IDs. Packets come in runs of one connection (the
// segments of one coalesced datagram), so the entry found last is kept aside: a run pays for one
// hash lookup, where each packet's lookup cost a bulk receiver a few per cent of its time.
class CidTable {
 public:
  // The connection of `k`, or null.
  const std::shared_ptr<Conn>* find(const CidKey& k) {
    if (last_ && k == last_key_) return last_;
    auto it = map_.find(k);
    if (it == map_.end()) return nullptr;
    last_key_ = k;
    last_ = &it->second;  // a node's value stays where it is until the node is erased
    return last_;
  }
  void set(const CidKey& k, std::shared_ptr<Conn> c) { map_[k] = std::move(c); }
  // Removes `k` when it names `only` (any connection when null).
  void erase(const CidKey& k, const Conn* only = nullptr) {
    auto it = map_.find(k);
    if (it == map_.end() || (only && it->second.get() != only)) return;
    if (last_ == &it->second) last_ = nullptr;
    map_.erase(it);
  }
  void clear() {
    last_ = nullptr;
    map_.clear();
  }

 private:
  std::unordered_map<CidKey, std::shared_ptr<Conn>, CidHash> map_;
  CidKey last_key_;
  const std::shared_ptr<Conn>* last_ = nullptr;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  // Holds the loop lock for a handler (once per thread: nested holds take nothing).
  class Hold {
   public:
    explicit Hold(Core& core) : prev_(holding_loop) {
      if (prev_ != &core) lk_ = std::unique_lock(core.loop_mu_);
      holding_loop = &core;
    }
    ~Hold() { holding_loop = prev_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Core* prev_;
    std::unique_lock<std::mutex> lk_;
  };
  // A handler for the endpoint's context that runs under the loop lock.
  template <class F>
  auto guarded(F f) {
    return [this, f = std::move(f)](auto&&... args) mutable {
      Hold hold(*this);
      f(std::forward<decltype(args)>(args)...);
    };
  }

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
        ++handed_over_;
        asio::post(*io_, guarded([this, f = std::move(f)] {
          --handed_over_;
          f();
        }));
        return;
      }
    }
    std::lock_guard lk(dead_mu_);
    f();
  }

  // Runs f on the calling thread under the loop lock when the lock is free at once, the
  // endpoint's thread still runs and nothing handed to it by run() waits there (f would
  // overtake it: a caller's steps keep their order). f says whether it did its work; false
  // (or f not run) leaves the work to the caller, who hands it over with run(). A dial, an
  // arrival taken and a close so leave on the caller's thread without waking the endpoint's.
  template <class F>
  bool run_here_in_order(F&& f) {
    if (holding_loop == this) return false;  // a handler of the endpoint: keep its order of work
    std::unique_lock lk(loop_mu_, std::try_to_lock);
    if (!lk.owns_lock() || stopped_.load() || handed_over_.load() != 0) return false;
    Core* prev = std::exchange(holding_loop, this);
    struct Restore {
      Core* prev;
      ~Restore() { holding_loop = prev; }
    } restore{prev};
    return f();
  }
  // run_here_in_order when it can, run otherwise.
  void run_soon(std::function<void()> f) {
    if (!run_here_in_order([&] {
          f();
          return true;
        }))
      run(std::move(f));
  }
  // Whether sending for the connection may go to the extra transport, which is written from the
  // endpoint's thread only.
  bool sends_elsewhere(const Conn& c) const;

  // Runs f on the calling thread under the loop lock when the lock is free at once and the
  // endpoint's thread still runs; false, f not run, otherwise. For work too small to be worth a
  // trip to the endpoint's thread and back.
  template <class F>
  bool run_here(F&& f) {
    if (holding_loop == this) {
      f();
      return true;
    }
    std::unique_lock lk(loop_mu_, std::try_to_lock);
    if (!lk.owns_lock() || stopped_.load()) return false;
    Core* prev = std::exchange(holding_loop, this);
    struct Restore {
      Core* prev;
      ~Restore() { holding_loop = prev; }
    } restore{prev};
    f();
    return true;
  }

  // Runs f here when run_here can and nothing handed over through `posted` is still on its way
  // to the endpoint's thread; there, counted, otherwise. What one handle does through one counter
  // thus keeps its order, and a small write or an opening costs no trip when the loop is idle.
  void run_in_order(const std::shared_ptr<std::atomic<uint32_t>>& posted, std::function<void()> f) {
    if (posted->load() == 0 && run_here(f)) return;
    posted->fetch_add(1);
    run([posted, f = std::move(f)] {
      f();
      posted->fetch_sub(1);
    });
  }

  const QuicConfig& cfg() const { return cfg_; }
  const detail::TlsIdentity& tls() const { return *tls_; }
  std::vector<SocketAddr> local_addresses() const { return local_addrs_; }
  bool closed() const { return closed_.load(); }

  // On the endpoint's thread:
  std::shared_ptr<Conn> dial(const PeerAddr& peer, size_t address_index, const std::string& alpn, Error& err);
  // `arrived`: when the packet was received (0: now).
  void handle_packet(const SockAddr& local, const SockAddr& remote, uint8_t ecn, const uint8_t* data, size_t len,
                     ngtcp2_tstamp arrived = 0);
  void write_conn(Conn& c);
  // How many packets the extra transport takes now for this connection's path (no limit off
  // it); at 0 the endpoint is woken to write again once the transport has room.
  size_t extra_room(const Conn& c);
  // Queues the datagram and writes it from the calling thread, when the endpoint's thread is
  // not running a handler and nothing sent earlier is still on its way there; from a handler
  // reading a packet, queues it for the write that ends the read pass. False leaves the
  // datagram untouched, for the endpoint's thread.
  bool send_datagram_now(Conn& c, Bytes& d);
  // Sends the datagram queued alone in a packet of its own, or leaves it to a write pass.
  void write_datagram_packet(Conn& c);
  void arm_timer(Conn& c);
  void on_expiry(Conn& c);
  void close_conn(Conn& c, uint64_t code, std::string_view reason, bool app = true);
  void finish_conn(Conn& c, CloseReason why, bool drain);
  void forget(Conn& c);
  void drop_protocol_state(Conn& c);
  void map_cid(Conn& c, const ngtcp2_cid& cid);
  void unmap_cid(const ngtcp2_cid& cid);
  void established(Conn& c);
  void push_arrival(std::shared_ptr<Conn> c, bool front = false);
  void close_all(std::string_view reason);
  void flush_touched();
  // Marks the connection for a write once the packets read now are handled; an arriving packet
  // that brought datagrams alone marks it without asking for the write (see flush_touched).
  void touch(Conn& c, bool needs_write = true) {
    if (needs_write) c.rx_needs_write = true;
    if (touched_.insert(&c).second) touched_list_.push_back(c.shared_from_this());
  }
  void deliver_extra(std::string from, Bytes packet);
  // Packets that a relay at `url` stamped with the keys they came from; from any thread.
  // Handled on the calling thread when the endpoint's thread is idle and no earlier ones wait
  // for it; moved out of `packets` otherwise.
  void deliver_relay(const std::string& url, std::vector<relay::RecvPacketFrame>& packets);
  // The relay at `url` said `key` is not connected there: dials to it through that relay fail
  // now rather than at their time-out. From any thread.
  void relay_peer_gone(std::string url, PublicKey key);
  // Handshake-flood guards.
  std::string source_key(const SockAddr& remote) const;
  bool source_may_start(const std::string& key, ngtcp2_tstamp now) const;
  void admit_source(const std::string& key);
  void handshake_over(Conn& c);
  void send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& local, const SockAddr& remote);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const SockAddr& local, const SockAddr& remote);
  void send_raw(const SockAddr& local, const SockAddr& to, const uint8_t* data, size_t len);
  // The Ed25519 key of the certificate the peer presented.
  Result<PublicKey> peer_key_of(gnutls_session_t session);
  std::atomic<uint64_t> handshakes_{0}, retries_sent_{0}, initials_refused_{0}, version_negotiations_{0},
      initials_received_{0};
  uint64_t write_low_water(const Stream& s) const {
    return std::min<uint64_t>(cfg_.settings.send_window, s.write_ahead ? s.write_ahead : kWriteLowWater);
  }

  std::deque<std::shared_ptr<Conn>> arrivals;
  WaitQueue<std::optional<std::unique_ptr<Incoming>>> accept_waiters;

 private:
  Status open_socket();
  void start_receive();
  // Reads the socket; false when it stopped with packets still there (it yields to other work).
  bool on_readable();
  // Reads the socket, then waits for it again, or reads on later when it yielded.
  void read_on();
#ifdef MARROWVANE_STANDING_READ_WAIT
  friend struct ReadableWait;
#endif
  // A sender on another thread that moves a connection's expiry earlier sets the endpoint's
  // early clock instead of the connection's timer: one system call, where re-arming the timer
  // would wake the endpoint's thread for the cancelled wait. Its expiry runs on that thread.
  void arm_early(Conn& c, ngtcp2_tstamp expiry);
  Status open_early_clock();
  void wait_early();
  void on_early();
  void send_batch(Conn& c, const ngtcp2_path& path, uint8_t ecn, const uint8_t* data, size_t len, size_t seg);
  bool sendmsg_batch(const SockAddr& to, uint8_t ecn, const uint8_t* data, size_t len, size_t seg);
  void wait_writable();
  std::shared_ptr<Conn> new_conn(bool server);
  int fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const Conn& c);
  Status setup_tls(Conn& c);

  QuicConfig cfg_;
  std::unique_ptr<detail::TlsIdentity> tls_;
  gnutls_priority_t priority_ = nullptr;
#ifdef MARROWVANE_STANDING_READ_WAIT
  // Outlives io_, which may still hold it queued when it ends.
  ReadableWait readable_{*this};
#endif
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  // Held while thread_ is set, and by the thread when it reads thread_ at its end.
  std::mutex thread_mu_;
  std::atomic<bool> stopped_{false};  // the thread has ended (set under run_mu_)
  std::atomic<uint32_t> handed_over_{0};  // work posted by run() and not yet started
  std::atomic<uint32_t> relay_posted_{0};  // relay arrivals handed to the thread, not yet handled
  std::atomic<bool> closed_{false};
  bool shutting_down_ = false;
  bool extra_stopped_ = false;
  std::unique_ptr<asio::steady_timer> shutdown_timer_;
  // The early clock: a timerfd set to the soonest early_expiry of the connections in
  // early_conns_ (early_set_; UINT64_MAX when disarmed).
  std::optional<asio::posix::stream_descriptor> early_clock_;
  ngtcp2_tstamp early_set_ = UINT64_MAX;
  std::vector<std::weak_ptr<Conn>> early_conns_;
  // Lock order: run_mu_ is never held while dead_mu_ is taken, nor the other way round;
  // loop_mu_ comes before run_mu_.
  std::mutex loop_mu_;
  std::mutex run_mu_;
  std::recursive_mutex dead_mu_;
  void finish_shutdown();
  std::optional<UdpSocket> socket_;
#ifdef MARROWVANE_STANDING_READ_WAIT
  asio::detail::reactor* reactor_ = nullptr;  // the socket's, for its readable wait
#endif
  SockAddr bound_;
  std::vector<SocketAddr> local_addrs_;
  bool gso_ = false;
  // The UDP payload a loopback path takes (0: keep the usual sizes).
  size_t loopback_payload_ = 0;
  bool dual_stack_ = false;  // one IPv6 socket that takes IPv4 too
  bool send_blocked_ = false;
  struct PendingSend {
    SockAddr to;
    uint8_t ecn;
    std::vector<uint8_t> data;
    size_t seg;
  };
  std::optional<PendingSend> pending_send_;
  // Left unfilled: a page of them is only kept once a datagram has passed through it, so an
  // idle endpoint does not hold half a megabyte of zeros.
  std::unique_ptr<uint8_t[]> rxbuf_;
  std::unique_ptr<uint8_t[]> txbuf_;

  CidTable by_cid_;
  struct SourceBudget {
    uint32_t in_progress = 0;
    double tokens = 0;
    ngtcp2_tstamp refilled = 0;
    double tokens_at(ngtcp2_tstamp now, double rate) const {
      return std::min(rate, tokens + rate * static_cast<double>(now - refilled) / 1e9);
    }
  };
  std::unordered_map<std::string, SourceBudget> sources_;
  std::set<std::shared_ptr<Conn>> conns_;
  // Peers present the same certificate on every dial, and reading its key anew costs a parse of
  // it (a hundred allocations): the keys of the last few certificates seen, by their exact bytes.
  struct KnownCertificate {
    Bytes der;
    PublicKey key{};
  };
  std::array<KnownCertificate, 16> known_certificates_;
  size_t next_known_ = 0;
  std::set<Conn*> touched_;
  std::vector<std::shared_ptr<Conn>> touched_list_;
  // handle_packet calls under way; every caller of handle_packet flushes the touched connections
  // after it, so what their callbacks queue leaves with that flush.
  uint32_t packets_in_hand_ = 0;
  friend struct PacketInHand;
  uint8_t secret_[32];

  std::map<std::string, uint32_t> extra_ids_;
  std::vector<std::string> extra_names_;
  // Extra-transport destinations out of room, each waited on once.
  std::set<uint32_t> extra_waiting_;
  SockAddr extra_local_ = extra_sockaddr(0);
  std::map<std::pair<std::string, PublicKey>, uint32_t> relay_ids_;
  std::vector<RelayPath> relay_paths_;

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

  uint32_t relay_id(const std::string& url, const PublicKey& key) {
    auto found = relay_ids_.find({url, key});
    if (found != relay_ids_.end()) return found->second;
    uint32_t id = static_cast<uint32_t>(relay_paths_.size()) + 1;
    relay_paths_.push_back(RelayPath{url, key});
    relay_ids_[{url, key}] = id;
    return id;
  }
  const RelayPath* relay_path(const sockaddr* sa) const {
    auto idx = relay_index(sa);
    if (!idx || *idx == 0 || *idx > relay_paths_.size()) return nullptr;
    return &relay_paths_[*idx - 1];
  }
  // Hands packets for a relay path to the relay clients, `segment` bytes each but the last; set
  // before start, never waits.
  std::function<void(const std::string& url, const PublicKey& to, std::span<const uint8_t> packets, size_t segment)>
      relay_send;

  RemoteAddr remote_of(const SockAddr& sa) const {
    RemoteAddr r;
    if (auto* rp = relay_path(sa.sa())) {
      r.kind = RemoteAddr::Kind::Extra;
      r.extra = rp->url;
    } else if (auto idx = extra_index(sa.sa()); idx && *idx > 0 && *idx <= extra_names_.size()) {
      r.kind = RemoteAddr::Kind::Extra;
      r.extra = extra_names_[*idx - 1];
    } else {
      r.addr = from_sockaddr(sa.sa());
    }
    return r;
  }
  const uint8_t* secret() const { return secret_; }

  // Hole punching for relayed connections; none without UDP.
  std::shared_ptr<Puncher> puncher;
  bool has_socket() const { return socket_.has_value(); }
  const SockAddr& bound() const { return bound_; }
  // The address to send to for `a` from the UDP socket; none when its family cannot be reached.
  std::optional<SockAddr> udp_target(const SocketAddr& a) const {
    if (!socket_) return std::nullopt;
    bool bound_v6 = bound_.sa()->sa_family == AF_INET6;
    if (a.v6 != bound_v6 && !(dual_stack_ && !a.v6)) return std::nullopt;
    return (dual_stack_ && !a.v6) ? mapped_sockaddr(a) : to_sockaddr(a);
  }
  template <class F>
  void each_conn(F f) {
    for (auto& c : conns_) f(*c);
  }
  // Follows the connection onto the path ngtcp2 uses now, after a migration (or the peer's).
  void note_path(Conn& c);
  // Sets where a new connection starts.
  static void start_path(Conn& c) {
    c.path_remote = c.remote;
    std::lock_guard lk(c.info_mu);
    c.current_remote = c.remote_addr;
  }
};

inline Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

// The public handles (quic_streams.cpp, quic.cpp), made and taken apart where the protocol
// state is.
BiStream bi_handles(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s);
std::unique_ptr<SendStream> send_handle(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c,
                                        const std::shared_ptr<Stream>& s);
std::unique_ptr<RecvStream> recv_handle(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c,
                                        const std::shared_ptr<Stream>& s);
// Let go of a handle's stream without finishing or stopping it.
std::shared_ptr<Stream> release(SendStream& h);
std::shared_ptr<Stream> release(RecvStream& h);
// The stream behind a handle of this endpoint; null for another transport's.
std::shared_ptr<Stream> stream_of(const RecvStream& h);
std::shared_ptr<Connection> connection_handle(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c);
std::unique_ptr<Incoming> incoming_handle(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c);

// Hands buffered bytes to a waiting reader; true when the waiter was completed.
bool serve_read(Core& core, Conn& c, Stream& s);
// The stream to send from next; null when none has anything to send.
Stream* pick_stream(Conn& c);
ngtcp2_callbacks make_callbacks(bool server);
// Checks the peer's key mid-handshake.
int verify_cb(gnutls_session_t session);

}  // namespace marrowvane_transport::quic_detail
