// QUIC connections: their state, the ngtcp2 callbacks, the packet path from arrival to
// handshake and close, and timers. Free of coroutines.
#include "transport/detail/punch.h"
#include "transport/detail/quic_core.h"

#include "core/relay_url.h"

#include <sodium.h>

#include <cstring>

#include <sys/timerfd.h>
#include <unistd.h>

namespace marrowvane_transport::quic_detail {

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
      return void(w->complete(Result<std::unique_ptr<RecvStream>>(recv_handle(core_ptr, self, s))));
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
    else if (s->read_later)
      serve_read(*core, *this, *s);  // bytes that came in the pass that ended the connection
    s->read_later = false;
  }
  accept_bi_waiters.complete_all(tl::unexpected<Error>(e));
  accept_uni_waiters.complete_all(tl::unexpected<Error>(e));
  open_bi_waiters.complete_all(tl::unexpected<Error>(e));
  open_uni_waiters.complete_all(tl::unexpected<Error>(e));
  datagram_waiters.complete_all(tl::unexpected<Error>(e));
  datagram_hook = nullptr;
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
  ++c->rx_other;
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
  ++c->rx_other;
  if (!c->server) c->core->established(*c);
  return 0;
}

void peer_uni_ended(Conn* c, int64_t stream_id, uint64_t app_error_code, bool reset);

int recv_stream_data_cb(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data, size_t len,
                        void* user_data, void*) {
  auto* c = conn_of(user_data);
  ++c->rx_other;
  const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end() || it->second->recv_stopped) {
    // Data for a stream whose handles are gone or that stopped reading: credit it so the window
    // does not shrink.
    ngtcp2_conn_extend_max_stream_offset(c->conn, stream_id, len);
    ngtcp2_conn_extend_max_offset(c->conn, len);
    if (fin) peer_uni_ended(c, stream_id, 0, false);
    return 0;
  }
  auto& s = *it->second;
  if (len) {
    if (s.inbox.empty() || s.inbox.back().size() + len > s.inbox.back().capacity()) {
      size_t room = s.inbox_bytes >= kInboxBuffer ? std::clamp(s.last_read_max, kInboxBuffer, kInboxLarge) : kInboxBuffer;
      s.inbox.emplace_back();
      s.inbox.back().reserve(std::max(room, len));
    }
    s.inbox.back().insert(s.inbox.back().end(), data, data + len);
    s.inbox_bytes += len;
  }
  if (fin) s.fin_received = true;
  // A waiting reader whose read these bytes do not fill gets them, with whatever else this pass
  // brings, once the pass is done: one wake-up and one hand-over instead of one per packet.
  if (fin || !s.read_waiter || s.inbox_bytes >= s.read_max) {
    serve_read(*c->core, *c, s);
  } else if (!s.read_later) {
    s.read_later = true;
    c->reads_later.push_back(it->second);
  }
  if (fin) peer_uni_ended(c, stream_id, 0, false);
  return 0;
}

int stream_open_cb(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  auto* c = conn_of(user_data);
  ++c->rx_other;
  c->hand_stream(c->make_stream(stream_id, false), false);
  return 0;
}

void send_side_done(Stream& s, Result<std::optional<uint64_t>> result) {
  if (!s.stopped_result) s.stopped_result = std::move(result);
  s.stopped_waiters.complete_all(*s.stopped_result);
}

void stream_closed(Conn* c, uint32_t flags, int64_t stream_id, uint64_t app_error_code) {
  ngtcp2_conn* conn = c->conn;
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
}

// ngtcp2 0.12 never closes a stream the peer opened for sending alone (it waits for an
// acknowledgement of a FIN this side never sends), so its close is never reported: without this,
// the peer could open only as many such streams as the first limit allowed, ever. Once its FIN
// or reset has arrived the stream is closed here; a close ngtcp2 reports after that is ignored.
void peer_uni_ended(Conn* c, int64_t stream_id, uint64_t app_error_code, bool reset) {
  if (ngtcp2_is_bidi_stream(stream_id) || ngtcp2_conn_is_local_stream(c->conn, stream_id)) return;
  if (!c->uni_closed_here.insert(stream_id).second) return;
  stream_closed(c, reset ? NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET : 0, stream_id, app_error_code);
}

int stream_close_cb(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error_code, void* user_data, void*) {
  auto* c = conn_of(user_data);
  ++c->rx_other;
  if (c->uni_closed_here.erase(stream_id)) return 0;
  stream_closed(c, flags, stream_id, app_error_code);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* user_data, void*) {
  auto* c = conn_of(user_data);
  ++c->rx_other;
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) {
    peer_uni_ended(c, stream_id, app_error_code, true);
    return 0;
  }
  auto& s = *it->second;
  s.reset_code = app_error_code;
  // What was buffered is abandoned with the stream.
  if (s.uncredited()) ngtcp2_conn_extend_max_offset(c->conn, s.uncredited());
  s.inbox.clear();
  s.inbox_bytes = 0;
  s.credited_ahead = 0;
  serve_read(*c->core, *c, s);
  peer_uni_ended(c, stream_id, app_error_code, true);
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t len, void* user_data, void*) {
  auto* c = conn_of(user_data);
  ++c->rx_other;
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.acked = std::max(s.acked, offset + len);
  // Release whole chunks that are acknowledged.
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front()->size() <= s.acked) {
    s.chunks_base += s.chunks.front()->size();
    s.chunks.pop_front();
    if (s.unsent_at > 0) --s.unsent_at;
    else s.unsent_off = s.chunks_base;
  }
  if (s.fin_sent && s.acked >= s.queued_end && !s.send_done) send_side_done(s, std::optional<uint64_t>());
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto* c = conn_of(user_data);
  ++c->rx_other;
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) it->second->blocked = false;
  return 0;
}

// Streams are opened only for callers still waiting, so a cancelled open leaves nothing at the peer.
int extend_max_local_streams_bidi_cb(ngtcp2_conn*, uint64_t, void* user_data) {
  auto* c = conn_of(user_data);
  ++c->rx_other;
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
  ++c->rx_other;
  auto core = c->core->shared_from_this();
  auto self = c->shared_from_this();
  while (auto w = c->open_uni_waiters.front()) {
    int64_t id;
    if (ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr) != 0) break;
    c->open_uni_waiters.pop();
    w->complete(Result<std::unique_ptr<SendStream>>(send_handle(core, self, c->make_stream(id, true))));
  }
  return 0;
}

int recv_datagram_cb(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user_data) {
  auto* c = conn_of(user_data);
  ++c->rx_datagrams;
  // The hook sees it first, unless earlier ones still wait for a reader (it would overtake them).
  if (c->datagram_hook && c->datagrams_in.empty()) {
    std::optional<uint64_t> arrived;
    if (auto s = c->hook_stream.lock(); s && s->handed_out + s->inbox_bytes >= c->hook_base)
      arrived = s->handed_out + s->inbox_bytes - c->hook_base;
    if (c->datagram_hook(std::span<const uint8_t>(data, len), arrived)) return 0;
  }
  c->hand_datagram(Bytes(data, data + len), false);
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
  auto key = c->core->peer_key_of(session);
  if (!key) {
    c->handshake_error = key.error().context("the peer's identity could not be read");
    return -1;
  }
  if (c->expected_key && *key != *c->expected_key) {
    auto proved = detail::key_hex(*key), wanted = detail::key_hex(*c->expected_key);
    c->handshake_error =
        Error(c->relayed_key ? fmt::format("the peer proved key {} instead of {} that the relay stamped", proved, wanted)
                             : fmt::format("the peer proved key {} instead of the dialled {}", proved, wanted),
              ErrorKind::PermissionDenied);
    return -1;
  }
  c->peer_key = *key;
  return 0;
}

Result<PublicKey> Core::peer_key_of(gnutls_session_t session) {
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0 || certs[0].size == 0) return detail::peer_public_key(session);
  std::span<const uint8_t> der(certs[0].data, certs[0].size);
  for (const auto& known : known_certificates_)
    if (std::ranges::equal(known.der, der)) return known.key;
  auto key = detail::peer_public_key(session);
  if (key) known_certificates_[next_known_++ % known_certificates_.size()] = {Bytes(der.begin(), der.end()), *key};
  return key;
}

void Core::flush_touched() {
  // Waiting readers first: the credit their reads give leaves with the writes below.
  for (size_t i = 0; i < touched_list_.size(); ++i) {
    auto& c = *touched_list_[i];
    for (auto& s : std::exchange(c.reads_later, {})) {
      if (!std::exchange(s->read_later, false)) continue;
      serve_read(*this, c, *s);
    }
  }
  while (!touched_list_.empty()) {
    auto list = std::move(touched_list_);
    touched_list_.clear();
    touched_.clear();
    for (auto& c : list) {
      if (!c->conn || c->state == ConnState::Gone) continue;
      bool needs_write = std::exchange(c->rx_needs_write, false);
      // Packets that carried datagrams alone ask for nothing but an acknowledgement: with nothing
      // of ours to send, it waits for the next packet or the delayed-acknowledgement timer
      // instead of leaving on a packet of its own.
      // A flood of them is still answered every few passes, so the sender's window keeps opening.
      if (!needs_write && c->state == ConnState::Established && c->datagrams_out.empty() && !pick_stream(*c) &&
          ++c->quiet_passes < kQuietPassesMax) {
        arm_timer(*c);
        continue;
      }
      c->quiet_passes = 0;
      write_conn(*c);
    }
  }
}

void Core::map_cid(Conn& c, const ngtcp2_cid& cid) {
  auto key = cid_key(cid);
  c.cids.insert(key);
  by_cid_.set(key, c.shared_from_this());
}

void Core::unmap_cid(const ngtcp2_cid& cid) { by_cid_.erase(cid_key(cid)); }

int Core::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const Conn& c) {
  auto& t = cfg_.settings;
  ngtcp2_settings_default(&s);
  s.initial_ts = timestamp();
  s.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.initial_rtt).count());
  s.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.handshake_timeout).count());
  s.rand_ctx.native_handle = nullptr;
  if (loopback_payload_ && is_loopback(c.remote.sa())) {
    // Nothing between the two ends to probe: send the interface's large packets from the start.
    s.max_tx_udp_payload_size = loopback_payload_;
    s.no_tx_udp_payload_size_shaping = 1;
  } else if (!socket_ && relay_path(c.remote.sa())) {
    // Without a UDP socket the connection never leaves its relays, whose TCP carries a packet
    // of any size: large packets spare the per-packet work of every hop, as on loopback. A
    // connection that may move onto a direct path keeps the sizes an internet path takes.
    s.max_tx_udp_payload_size = kLoopbackPayload;
    s.no_tx_udp_payload_size_shaping = 1;
  }
  switch (t.congestion) {
    case Congestion::Cubic: s.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case Congestion::NewReno: s.cc_algo = NGTCP2_CC_ALGO_RENO; break;
    case Congestion::Bbr: s.cc_algo = NGTCP2_CC_ALGO_BBR; break;
  }
  ngtcp2_transport_params_default(&p);
  // Peers must keep QUIC's fixed bit set: a first byte without either top bit set is how a
  // hole-punching probe or a STUN answer on the same socket is told apart.
  p.grease_quic_bit = 0;
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bi;
  p.initial_max_streams_uni = t.max_concurrent_uni;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.idle_timeout).count());
  p.max_datagram_frame_size = t.max_datagram_frame_size;
  p.active_connection_id_limit = 8;
  return 0;
}

Status Core::setup_tls(Conn& c) {
  // A client offers a key share for the first group alone (X25519): every peer takes it, and a
  // second share would cost a P-256 key made and thrown away on every dial.
  int rv = gnutls_init(&c.session, (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP) |
                                       GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return failf("cannot start TLS: {}", gnutls_strerror(rv));
  rv = gnutls_priority_set(c.session, priority_);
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

int path_validation_cb(ngtcp2_conn*, uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                       void* user_data) {
  auto* c = conn_of(user_data);
  if (c->core->puncher && path) c->core->puncher->validated(*c, *path, res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
  return 0;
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
  cb.path_validation = path_validation_cb;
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
  if (index >= peer.extra.size() + peer.direct.size()) {
    if (!peer.relay || !relay_send) {
      err = Error("no relay to reach the peer through");
      return nullptr;
    }
    auto url = marrowvane_core::read_relay_url(*peer.relay);
    if (!url) {
      err = url.error().context(fmt::format("cannot reach the peer through the relay {}", *peer.relay));
      return nullptr;
    }
    c->local = extra_local_;
    c->remote = relay_sockaddr(relay_id(url->text(), peer.key));
  } else if (index < peer.extra.size()) {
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
  start_path(*c);

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  randombytes_buf(dcid.data, kCidLen);
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, *c);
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
    return void(w->complete(std::optional<std::unique_ptr<Incoming>>(incoming_handle(shared_from_this(), c))));
  }
  c->handed_out = false;
  front ? arrivals.push_front(std::move(c)) : arrivals.push_back(std::move(c));
}

// Counts a packet being handled, for the whole of handle_packet.
struct PacketInHand {
  explicit PacketInHand(Core& core) : core(core) { ++core.packets_in_hand_; }
  ~PacketInHand() { --core.packets_in_hand_; }
  PacketInHand(const PacketInHand&) = delete;
  PacketInHand& operator=(const PacketInHand&) = delete;
  Core& core;
};

void Core::handle_packet(const SockAddr& local, const SockAddr& remote, uint8_t ecn, const uint8_t* data, size_t len,
                         ngtcp2_tstamp arrived) {
  // An empty datagram is legal UDP but no QUIC packet, and the library's decoder asserts on it.
  if (len == 0) return;
  if (arrived == 0) arrived = timestamp();
  PacketInHand in_hand(*this);
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Tell a peer of another version which ones we speak, so it need not wait out a time-out.
    if (!closed_ && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) send_version_negotiation(vc, local, remote);
    return;
  }
  if (rv != 0) return;  // garbage: dropped without a word
  std::shared_ptr<Conn> c;
  if (vc.dcidlen <= NGTCP2_MAX_CIDLEN)
    if (auto* found = by_cid_.find(cid_key(vc.dcid, vc.dcidlen))) c = *found;
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len}, {const_cast<sockaddr*>(remote.sa()), remote.len}, nullptr};
  ngtcp2_pkt_info pi{ecn};
  if (!c) {
    if (closed_) return;
    // Only a client's Initial, padded to the minimum size, starts a connection.
    bool initial = (data[0] & 0x80) && vc.version == NGTCP2_PROTO_VER_V1 && (data[0] & 0x30) == 0 &&
                   len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE;
    if (!initial) return;
    ++initials_received_;
    // A flood is refused from the header bytes already decoded, before the packet is parsed
    // or anything is built for it.
    std::string source = source_key(remote);
    if (arrivals.size() >= kMaxPendingArrivals || !source_may_start(source, arrived)) return void(++initials_refused_);
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    // Address validation: a Retry token proves the peer receives at its address. Past the
    // threshold every arrival must show one; a token shown is always checked.
    std::optional<ngtcp2_cid> odcid;
    bool retry_token = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
    if (retry_token) {
      ngtcp2_cid o;
      if (ngtcp2_crypto_verify_retry_token(&o, hd.token.base, hd.token.len, secret_, sizeof secret_, hd.version,
                                           remote.sa(), remote.len, &hd.dcid, 10 * NGTCP2_SECONDS, timestamp()) != 0)
        return void(++initials_refused_);
      odcid = o;
    } else if (handshakes_ >= cfg_.settings.retry_threshold) {
      return send_retry(hd, local, remote);
    }
    admit_source(source);
    c = new_conn(true);
    c->local = local;
    c->remote = remote;
    c->remote_addr = remote_of(remote);
    start_path(*c);
    if (auto* rp = relay_path(remote.sa())) {
      // The relay vouches for who sent it; the handshake must prove that same key.
      c->relayed_key = rp->key;
      c->expected_key = rp->key;
    }
    c->source = std::move(source);
    ++handshakes_;
    ++sources_[c->source].in_progress;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, *c);
    params.original_dcid = hd.dcid;
    if (odcid) {
      params.original_dcid = *odcid;
      params.retry_scid = hd.dcid;
      params.retry_scid_present = 1;
      settings.token = hd.token;
    }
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
    // Read at the clock's time now: the connection was made after the packet arrived, and its
    // own start time must not be later than the first time it is given.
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
    if (c->state == ConnState::Closing) {
      // Answer a peer that keeps talking with our close again, now and then.
      if (!c->close_packet.empty() && randombytes_uniform(4) == 0)
        send_batch(*c, path, 0, c->close_packet.data(), c->close_packet.size(), c->close_packet.size());
      return;
    }
    if (!c->conn) return;
    auto datagrams_before = c->rx_datagrams, other_before = c->rx_other;
    rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, arrived);
    if (rv == 0) {
      if (puncher && !extra_index(remote.sa()) && !relay_index(remote.sa()))
        c->heard_direct = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(arrived));
      note_path(*c);
      touch(*c, c->rx_datagrams == datagrams_before || c->rx_other != other_before);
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

std::string Core::source_key(const SockAddr& remote) const {
  if (auto* rp = relay_path(remote.sa()))
    return "r:" + rp->url + " " + std::string(reinterpret_cast<const char*>(rp->key.data()), rp->key.size());
  if (auto idx = extra_index(remote.sa()); idx && *idx > 0 && *idx <= extra_names_.size())
    return "x:" + extra_names_[*idx - 1];
  auto a = from_sockaddr(remote.sa());
  return std::string(reinterpret_cast<const char*>(a.ip.data()), a.v6 ? 16 : 4);
}

// Whether an arrival from this source may start a handshake now: under the caps, and within its
// address's rate of attempts (a token bucket). Changes nothing.
bool Core::source_may_start(const std::string& key, ngtcp2_tstamp now) const {
  auto& t = cfg_.settings;
  if (handshakes_ >= t.max_handshakes) return false;
  auto it = sources_.find(key);
  if (it == sources_.end()) return t.attempts_per_source_per_second >= 1 && t.max_handshakes_per_source > 0;
  auto& b = it->second;
  return b.in_progress < t.max_handshakes_per_source && b.tokens_at(now, t.attempts_per_source_per_second) >= 1;
}

// Takes one attempt from the source's bucket, for a handshake that starts now.
void Core::admit_source(const std::string& key) {
  if (sources_.size() > 4096)
    std::erase_if(sources_, [](auto& kv) { return kv.second.in_progress == 0; });
  double rate = cfg_.settings.attempts_per_source_per_second;
  auto now = timestamp();
  auto [it, fresh] = sources_.try_emplace(key);
  auto& b = it->second;
  b.tokens = (fresh ? rate : b.tokens_at(now, rate)) - 1;
  b.refilled = now;
}

void Core::handshake_over(Conn& c) {
  if (c.source.empty()) return;
  --handshakes_;
  if (auto it = sources_.find(c.source); it != sources_.end() && it->second.in_progress > 0) --it->second.in_progress;
  c.source.clear();
}

void Core::send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& local, const SockAddr& remote) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token, secret_, sizeof secret_, hd.version, remote.sa(), remote.len,
                                                     &scid, &hd.dcid, timestamp());
  if (tokenlen < 0) return;
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<size_t>(tokenlen));
  if (n <= 0) return;
  ++retries_sent_;
  send_raw(local, remote, buf, static_cast<size_t>(n));
}

void Core::send_version_negotiation(const ngtcp2_version_cid& vc, const SockAddr& local, const SockAddr& remote) {
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t buf[256 + 2 * 255];
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, static_cast<uint8_t>(randombytes_random()), vc.scid,
                                                vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n <= 0) return;
  ++version_negotiations_;
  send_raw(local, remote, buf, static_cast<size_t>(n));
}

void Core::established(Conn& c) {
  if (c.state != ConnState::Handshaking) return;
  c.state = ConnState::Established;
  handshake_over(c);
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
  if (puncher) puncher->established(c);
  auto self = shared_from_this();
  auto conn = c.shared_from_this();
  bool taken = false;
  while (auto w = c.handshake_waiters.pop())
    taken = w->complete(Result<std::shared_ptr<Connection>>(connection_handle(self, conn))) || taken;
  // A dial whose caller gave up finds nobody to take the connection.
  if (!c.server && !taken) {
    asio::post(*io_, guarded([self, conn] { self->close_conn(*conn, 0, ""); }));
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
  // All a closing connection does from now on is answer late packets with its close packet: its
  // protocol and TLS state go at once, so that the memory they hold is reused by the next
  // connections rather than kept through the drain (the heap grew a page at a time otherwise).
  drop_protocol_state(c);
  c.timer->expires_after(hold);
  std::weak_ptr<Conn> weak = c.shared_from_this();
  c.timer->async_wait(guarded([this, weak](std::error_code ec) {
    if (ec) return;
    if (auto cp = weak.lock()) forget(*cp);
  }));
}

// Streams keep their data for readers; the ngtcp2 and TLS state goes. Never from within an
// ngtcp2 call on the connection.
void Core::drop_protocol_state(Conn& c) {
  for (auto& [_, s] : c.streams) s->ng_closed = true;
  if (c.conn) {
    ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
  }
  if (c.session) {
    gnutls_deinit(c.session);
    c.session = nullptr;
  }
}

void Core::forget(Conn& c) {
  auto keep = c.shared_from_this();
  c.state = ConnState::Gone;
  handshake_over(c);
  for (auto& k : c.cids) by_cid_.erase(k, &c);
  c.cids.clear();
  c.timer.reset();  // no timer may outlive the endpoint's context
  c.armed_expiry = UINT64_MAX;
  {
    std::lock_guard lk(c.info_mu);
    if (!c.reason) c.reason = CloseReason{CloseKind::LocallyClosed, 0, ""};
  }
  c.fail_everything(c.error());
  c.closed_waiters.complete_all(*c.reason);
  drop_protocol_state(c);
  c.streams.clear();
  conns_.erase(keep);
  arrivals.erase(std::remove(arrivals.begin(), arrivals.end(), keep), arrivals.end());
  if (shutting_down_ && conns_.empty() && shutdown_timer_) {
    asio::post(*io_, guarded([self = shared_from_this()] {
      if (self->shutdown_timer_) self->finish_shutdown();
    }));
  }
}

void Core::on_expiry(Conn& c) {
  if (!c.conn || c.state == ConnState::Closing || c.state == ConnState::Gone) return;
  c.armed_expiry = UINT64_MAX;
  const auto now = timestamp();
  // A timer that ran for an earlier reason (a loss timer since moved on) finds an acknowledgement
  // still within its delay: it keeps waiting for a packet of ours to carry it, unless a loss
  // timer is due, whose probes must leave.
  bool hold_ack = false;
  if (c.state == ConnState::Established && now < c.ack_hold_until && c.datagrams_out.empty() && !pick_stream(c)) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c.conn, &st);
    hold_ack = st.loss_detection_timer > now;
  }
  int rv = ngtcp2_conn_handle_expiry(c.conn, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // The peer went silent: drop without a word, as the protocol says.
    finish_conn(c, CloseReason{CloseKind::TimedOut, 0, ""}, false);
    return;
  }
  if (rv != 0) {
    close_conn(c, NGTCP2_INTERNAL_ERROR, "", false);
    return;
  }
  if (hold_ack) return arm_timer(c);
  write_conn(c);
}

void Core::arm_timer(Conn& c) {
  if (!c.conn || c.state == ConnState::Closing || c.state == ConnState::Gone) return;
  auto expiry = ngtcp2_conn_get_expiry(c.conn);
  auto now = timestamp();
  // With nothing of ours waiting to go, what comes due soon is an acknowledgement's short delay
  // (an eighth of the round trip) or a loss timer. Run it a little later: a reply written
  // meanwhile carries the acknowledgement, and no packet goes out for it alone.
  // The delay counts from when it began, not from each pass since.
  if (c.state == ConnState::Established && expiry < now + kIdleTimerSlack && c.datagrams_out.empty() &&
      !pick_stream(c)) {
    if (c.ack_hold_until <= now) c.ack_hold_until = now + kIdleTimerSlack;
    expiry = std::max(expiry, c.ack_hold_until);
  }
  // Most passes push the next expiry later (each packet sent moves the loss timer). Re-arming
  // the timer for that costs a system call; an earlier timer is left to fire instead, and the
  // expiry it handles re-arms it for the later time.
  if (expiry >= c.armed_expiry || expiry >= c.early_expiry) return;
  if (endpoint_thread != this && early_clock_) return arm_early(c, expiry);
  c.armed_expiry = expiry;
  auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  c.timer->expires_after(delay);
  std::weak_ptr<Conn> weak = c.shared_from_this();
  c.timer->async_wait(guarded([this, weak](std::error_code ec) {
    if (ec) return;
    if (auto cp = weak.lock()) on_expiry(*cp);
  }));
}

Status Core::open_early_clock() {
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  early_clock_.emplace(*io_, fd);
  wait_early();
  return {};
}

void Core::wait_early() {
  early_clock_->async_wait(asio::posix::stream_descriptor::wait_read, guarded([this](std::error_code ec) {
    if (ec || !early_clock_) return;
    on_early();
    if (early_clock_) wait_early();
  }));
}

namespace {

// The connections' clock is the monotonic one, so an expiry is an absolute time on it; a zero
// time would disarm the clock instead.
void set_clock(int fd, ngtcp2_tstamp at) {
  itimerspec when{};
  at = std::max<ngtcp2_tstamp>(at, 1);
  when.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
  ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace

void Core::arm_early(Conn& c, ngtcp2_tstamp expiry) {
  if (c.early_expiry == UINT64_MAX) early_conns_.push_back(c.weak_from_this());
  c.early_expiry = expiry;
  if (expiry >= early_set_) return;
  early_set_ = expiry;
  set_clock(early_clock_->native_handle(), expiry);
}

void Core::on_early() {
  uint64_t fired = 0;
  (void)::read(early_clock_->native_handle(), &fired, sizeof fired);
  early_set_ = UINT64_MAX;
  const auto now = timestamp();
  for (auto& weak : std::exchange(early_conns_, {})) {
    auto c = weak.lock();
    if (!c || c->early_expiry == UINT64_MAX) continue;
    if (c->early_expiry > now) {
      // Another connection's earlier expiry set the clock: this one waits on.
      early_conns_.push_back(std::move(weak));
      early_set_ = std::min(early_set_, c->early_expiry);
      continue;
    }
    c->early_expiry = UINT64_MAX;
    if (!c->conn || c->state == ConnState::Closing || c->state == ConnState::Gone) continue;
    // The reply a send waited for has mostly come by now and moved the expiry later: the
    // connection's own timer takes it from here.
    if (ngtcp2_conn_get_expiry(c->conn) <= now)
      on_expiry(*c);
    else
      arm_timer(*c);
  }
  if (early_set_ != UINT64_MAX) set_clock(early_clock_->native_handle(), early_set_);
}

}  // namespace marrowvane_transport::quic_detail
