// Hole punching for relayed connections (see detail/punch.h).
#include "transport/detail/punch.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sodium.h>

#include <algorithm>

#include "transport/nat/probe.h"
#include "transport/relay/frames.h"

namespace marrowvane_transport::quic_detail {

namespace {

using PunchClock = std::chrono::steady_clock;
constexpr auto kPunchTick = std::chrono::milliseconds(200);
// Probe rounds of one attempt, one a tick: three seconds of probing.
constexpr int kPunchRoundsPerAttempt = 15;
// While a direct path is in use, a probe on it every this many ticks keeps the routers' flows
// open and tells whether it still carries.
constexpr int kPunchKeepTicks = 5;
constexpr auto kPunchQuiet = std::chrono::seconds(3);
constexpr auto kPunchFirstBackoff = std::chrono::milliseconds(2000);
constexpr auto kPunchLastBackoff = std::chrono::milliseconds(60'000);
// A path validation that never reports is given up after this.
constexpr auto kPunchMigrationLimit = std::chrono::seconds(5);
// Candidates that arrive before their connection is established here are kept this long.
constexpr auto kPunchEarlyKept = std::chrono::seconds(10);
constexpr size_t kPunchMaxEarly = 64;
constexpr size_t kPunchMaxAsked = 256;
constexpr size_t kPunchMaxStun = 16;
// The acceptor answers a candidate list with its own at most this often.
constexpr auto kPunchAnswerEvery = std::chrono::seconds(1);

bool same_socket_addr(const SockAddr& a, const SockAddr& b) { return from_sockaddr(a.sa()) == from_sockaddr(b.sa()); }

}  // namespace

Puncher::Puncher(Core& core) : core_(core), timer_(std::make_unique<asio::steady_timer>(core.io())) {}

Puncher::~Puncher() = default;

void Puncher::set_relay(SendCandidates send, Outside outside) {
  send_candidates_ = std::move(send);
  outside_ = std::move(outside);
}

void Puncher::stop() {
  stopped_ = true;
  sessions_.clear();
  early_.clear();
  stun_.clear();
  timer_->cancel();
}

std::vector<SocketAddr> Puncher::own_candidates() const {
  std::vector<SocketAddr> out;
  auto add = [&](const SocketAddr& a) {
    if (out.size() < relay::kMaxCandidates && a.port != 0 && std::find(out.begin(), out.end(), a) == out.end())
      out.push_back(a);
  };
  auto bound = from_sockaddr(core_.bound().sa());
  if (!is_wildcard(bound)) {
    add(bound);
  } else {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        auto a = from_sockaddr(i->ifa_addr);
        if (a.v6 && (a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80)) continue;  // link-local needs a scope
        if (!core_.udp_target(a)) continue;
        a.port = bound.port;
        a.scope_id = 0;
        add(a);
      }
      ::freeifaddrs(list);
    }
  }
  if (outside_)
    for (const auto& a : outside_()) add(a);
  return out;
}

void Puncher::arm() {
  if (armed_ || stopped_) return;
  armed_ = true;
  timer_->expires_after(kPunchTick);
  timer_->async_wait(core_.guarded([this](std::error_code ec) {
    armed_ = false;
    if (ec || stopped_) return;
    tick();
  }));
}

void Puncher::established(Conn& c) {
  if (stopped_ || !core_.has_socket() || !send_candidates_ || !c.conn) return;
  auto* rp = core_.relay_path(c.remote.sa());
  if (!rp) return;
  Session s;
  s.conn = c.weak_from_this();
  s.url = rp->url;
  s.key = rp->key;
  s.relay_remote = c.remote;
  auto now = PunchClock::now();
  if (auto early = early_.find({s.url, s.key}); early != early_.end()) {
    for (const auto& a : early->second.list)
      if (auto to = core_.udp_target(a)) add_peer(s, *to);
    early_.erase(early);
  }
  // try_emplace leaves `s` whole when the key is taken.
  auto [it, fresh] = sessions_.try_emplace(&c, std::move(s));
  if (!fresh) {
    // A session left by a connection gone since, whose memory this one took over.
    if (!it->second.conn.expired()) return;
    it->second = std::move(s);
  }
  attempt(it->second, now);
  arm();
}

void Puncher::send_own(Session& s, PunchClock::time_point now) {
  s.candidates_sent = now;
  auto own = own_candidates();
  if (!own.empty()) (void)send_candidates_(s.url, s.key, own);
}

void Puncher::attempt(Session& s, PunchClock::time_point now) {
  send_own(s, now);
  s.rounds_left = kPunchRoundsPerAttempt;
}

void Puncher::add_peer(Session& s, const SockAddr& a) {
  if (s.peer.size() >= relay::kMaxCandidates) return;
  for (const auto& p : s.peer)
    if (same_socket_addr(p, a)) return;
  s.peer.push_back(a);
}

void Puncher::candidates(const std::string& url, const PublicKey& from, std::vector<SocketAddr> list) {
  // Without UDP here nothing can be punched: the peer keeps to the relay.
  if (stopped_ || !core_.has_socket()) return;
  if (list.size() > relay::kMaxCandidates) list.resize(relay::kMaxCandidates);
  auto now = PunchClock::now();
  bool found = false;
  for (auto& [c, s] : sessions_) {
    if (s.url != url || s.key != from) continue;
    found = true;
    for (const auto& a : list)
      if (auto to = core_.udp_target(a)) add_peer(s, *to);
    auto conn = s.conn.lock();
    if (!conn || s.direct || s.migrating) continue;
    // The dialer punches again when the peer does; the acceptor answers with its own list.
    if (conn->server && now - s.candidates_sent >= kPunchAnswerEvery) send_own(s, now);
    s.rounds_left = kPunchRoundsPerAttempt;
  }
  if (found) return;
  // Only a connection through that relay to that key, still in its handshake, may take them.
  for (auto it = early_.begin(); it != early_.end();)
    it = now - it->second.at > kPunchEarlyKept ? early_.erase(it) : std::next(it);
  if (early_.size() >= kPunchMaxEarly) return;
  bool pending = false;
  core_.each_conn([&](Conn& c) {
    auto* rp = c.state == ConnState::Handshaking ? core_.relay_path(c.remote.sa()) : nullptr;
    if (rp && rp->url == url && rp->key == from) pending = true;
  });
  if (pending) early_[{url, from}] = Early{std::move(list), now};
  arm();
}

void Puncher::send_probe(Session& s, const SockAddr& to) {
  nat::Probe p;
  randombytes_buf(p.nonce.data(), p.nonce.size());
  p.key = core_.tls().public_key();
  if (s.asked.size() >= kPunchMaxAsked) s.asked.erase(s.asked.begin());
  s.asked[p.nonce] = Asked{to, PunchClock::now()};
  auto bytes = nat::write_probe(p);
  core_.send_raw(core_.bound(), to, bytes.data(), bytes.size());
}

void Puncher::tick() {
  auto now = PunchClock::now();
  for (auto it = early_.begin(); it != early_.end();)
    it = now - it->second.at > kPunchEarlyKept ? early_.erase(it) : std::next(it);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto conn = it->second.conn.lock();
    if (!conn || !conn->conn || conn->state != ConnState::Established) {
      it = sessions_.erase(it);
      continue;
    }
    auto& s = it->second;
    auto& c = *conn;
    ++s.ticks;
    if (c.heard_direct > s.heard) s.heard = c.heard_direct;
    if (s.direct && s.nudge) {
      // One more byte of credit: a MAX_DATA frame, which is no probe, on the new path.
      s.nudge = false;
      ngtcp2_conn_extend_max_offset(c.conn, 1);
      core_.write_conn(c);
    }
    if (s.direct) {
      if (!c.server && now - s.heard > kPunchQuiet) {
        back_to_relay(s, c);
      } else if (s.ticks % kPunchKeepTicks == 0) {
        send_probe(s, *s.direct);
      }
    } else if (s.migrating) {
      if (now - s.migrating_since > kPunchMigrationLimit) s.migrating.reset();
    } else if (s.rounds_left > 0) {
      --s.rounds_left;
      for (const auto& to : s.peer) send_probe(s, to);
      if (s.rounds_left == 0 && !c.server) {
        s.next_attempt = now + s.backoff;
        s.backoff = std::min<std::chrono::milliseconds>(s.backoff * 2, kPunchLastBackoff);
      }
    } else if (!c.server && now >= s.next_attempt) {
      attempt(s, now);
    }
    ++it;
  }
  if (!sessions_.empty() || !early_.empty()) arm();
}

void Puncher::back_to_relay(Session& s, Conn& c) {
  log::info(kLog, "the direct path to {} went quiet; back to the relay", from_sockaddr(s.direct->sa()).to_string());
  s.direct.reset();
  s.migrating.reset();
  s.asked.clear();
  SockAddr local = core_.extra_local();
  ngtcp2_path path{{local.sa(), local.len}, {s.relay_remote.sa(), s.relay_remote.len}, nullptr};
  int rv = ngtcp2_conn_initiate_immediate_migration(c.conn, &path, timestamp());
  if (rv != 0) log::debug(kLog, "cannot go back to the relay: {}", ngtcp2_strerror(rv));
  core_.note_path(c);
  core_.write_conn(c);
  s.next_attempt = PunchClock::now() + s.backoff;
  s.backoff = std::min<std::chrono::milliseconds>(s.backoff * 2, kPunchLastBackoff);
}

void Puncher::answered(Session& s, Conn& c, const SockAddr& to, std::chrono::microseconds rtt) {
  if (s.direct) {
    if (same_socket_addr(*s.direct, to)) s.heard = PunchClock::now();
    return;
  }
  if (c.server || s.migrating || !c.conn) return;
  // The endpoint's selector weighs the answering path against the relay the connection is on.
  if (const auto& selector = core_.cfg().selector) {
    PeerPath relay_path;
    relay_path.remote = core_.remote_of(s.relay_remote);
    {
      std::lock_guard lk(c.info_mu);
      relay_path.rtt = c.rtt;
    }
    PeerPath direct;
    direct.remote = core_.remote_of(to);
    auto local = from_sockaddr(core_.bound().sa());
    if (!is_wildcard(local)) direct.local = local;
    direct.rtt = rtt;
    std::vector<PeerPath> paths{relay_path, direct};
    auto pick = selector->select(paths, relay_path);
    if (pick != 1) return;
  }
  // ngtcp2 migrates a client only to another local address: the relay path's is of its own
  // prefix, so the socket's address differs from it.
  ngtcp2_path path{{const_cast<sockaddr*>(core_.bound().sa()), core_.bound().len},
                   {const_cast<sockaddr*>(to.sa()), to.len},
                   nullptr};
  int rv = ngtcp2_conn_initiate_migration(c.conn, &path, timestamp());
  if (rv != 0) {
    log::debug(kLog, "cannot move onto the path to {}: {}", from_sockaddr(to.sa()).to_string(), ngtcp2_strerror(rv));
    return;
  }
  s.migrating = to;
  s.migrating_since = PunchClock::now();
  core_.write_conn(c);
}

void Puncher::validated(Conn& c, const ngtcp2_path& path, bool ok) {
  auto it = sessions_.find(&c);
  if (it == sessions_.end() || it->second.conn.lock().get() != &c) return;
  auto& s = it->second;
  SockAddr remote;
  std::memcpy(&remote.ss, path.remote.addr, std::min<size_t>(path.remote.addrlen, sizeof remote.ss));
  remote.len = path.remote.addrlen;
  if (!s.migrating || !same_socket_addr(*s.migrating, remote)) return;
  s.migrating.reset();
  if (!ok) return;
  log::info(kLog, "the connection through {} now runs directly to {}", s.url, from_sockaddr(remote.sa()).to_string());
  s.direct = remote;
  s.nudge = true;
  s.heard = PunchClock::now();
  s.rounds_left = 0;
  s.backoff = kPunchFirstBackoff;
}

bool Puncher::datagram(const SockAddr& from, std::span<const uint8_t> data) {
  if (stopped_ || data.empty()) return false;
  if (data[0] <= 0x01) {
    for (auto it = stun_.begin(); it != stun_.end(); ++it) {
      if (auto seen = relay::read_stun_binding_response(data, it->first)) {
        auto answer = std::move(it->second);
        stun_.erase(it);
        answer(*seen);
        return true;
      }
    }
    return false;
  }
  auto probe = nat::read_probe(data);
  if (!probe) return false;
  if (!probe->answer) {
    // Answered whoever asks: the answer is no larger, and says only what the asker sent.
    nat::Probe back = *probe;
    back.answer = true;
    back.key = core_.tls().public_key();
    auto bytes = nat::write_probe(back);
    core_.send_raw(core_.bound(), from, bytes.data(), bytes.size());
    // The peer's own address as its router shows it here: worth probing in turn.
    for (auto& [c, s] : sessions_)
      if (s.key == probe->key && !s.direct) add_peer(s, from);
    return true;
  }
  for (auto& [cp, s] : sessions_) {
    auto asked = s.asked.find(probe->nonce);
    if (asked == s.asked.end()) continue;
    auto to = asked->second.to;
    auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(PunchClock::now() - asked->second.sent);
    s.asked.erase(asked);
    // An answer from elsewhere than the probe went says nothing about that path.
    if (!same_socket_addr(to, from)) return true;
    if (auto conn = s.conn.lock()) answered(s, *conn, to, rtt);
    return true;
  }
  return true;
}

void Puncher::ask_stun(const SocketAddr& server, const relay::TransactionId& id, StunAnswer answer) {
  if (stopped_ || !core_.has_socket()) return;
  auto to = core_.udp_target(server);
  if (!to) return;
  if (stun_.size() >= kPunchMaxStun && !stun_.count(id)) stun_.erase(stun_.begin());
  stun_[id] = std::move(answer);
  auto request = relay::stun_binding_request(id);
  core_.send_raw(core_.bound(), *to, request.data(), request.size());
}

void Puncher::forget_stun(const relay::TransactionId& id) { stun_.erase(id); }

void Puncher::network_changed() {
  // A direct path that broke with the change goes quiet and back to the relay by itself; the
  // others punch again soon, from wherever this computer is now.
  auto soon = PunchClock::now() + std::chrono::milliseconds(500);
  for (auto& [c, s] : sessions_) {
    if (s.direct) continue;
    s.backoff = kPunchFirstBackoff;
    s.next_attempt = std::min(s.next_attempt, soon);
  }
}

}  // namespace marrowvane_transport::quic_detail

namespace marrowvane_transport::quic_detail {

void Core::note_path(Conn& c) {
  if (!c.conn) return;
  const auto* p = ngtcp2_conn_get_path(c.conn);
  if (!p || p->remote.addrlen > sizeof(sockaddr_storage)) return;
  if (p->remote.addrlen == c.path_remote.len && std::memcmp(p->remote.addr, c.path_remote.sa(), c.path_remote.len) == 0)
    return;
  SockAddr was = c.path_remote;
  std::memcpy(&c.path_remote.ss, p->remote.addr, p->remote.addrlen);
  c.path_remote.len = p->remote.addrlen;
  auto now = remote_of(c.path_remote);
  log::debug(kLog, "a connection moved from {} to {}", remote_of(was).to_string(), now.to_string());
  std::lock_guard lk(c.info_mu);
  if (relay_path(was.sa()) && !relay_path(c.path_remote.sa()))
    c.fallback = PathInfo{c.current_remote, false, c.rtt};
  else if (relay_path(c.path_remote.sa()))
    c.fallback.reset();
  c.current_remote = std::move(now);
}

}  // namespace marrowvane_transport::quic_detail
