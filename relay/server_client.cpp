// One connection to the relay server: its HTTP request, and for an upgrade the key proof and the
// forwarding of its frames. Part of RelayServer (server.h).
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "relay/client_queue.h"
#include "relay/server_state.h"
#include "relay/server_stream.h"
#include "transport/relay/http_head.h"

namespace marrowvane_relay {

using namespace marrowvane_transport::relay;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kNoticeEvery = std::chrono::seconds(1);
// The most one write to a client carries.
constexpr size_t kWriteBytes = 64 * 1024;
// A connection the server has no room for is answered within this time, or closed.
constexpr auto kRefusalTime = std::chrono::seconds(2);
constexpr auto kNever = Clock::time_point::max();

asio::awaitable<void> answer(LoopStream& stream, std::string_view status, std::string_view body,
                             std::string_view extra = {}) {
  auto text = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n{}"
                          "Connection: close\r\n\r\n{}",
                          status, body.size(), extra, body);
  (void)co_await stream.write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Answers a GET of /health or /metrics, which tell the relay's owner how it does even while it is
// full; false for any other request.
asio::awaitable<bool> answer_status(RelayServer::State& s, LoopStream& stream, const HttpHead& head) {
  std::string_view target = head.second;
  auto path = target.substr(0, target.find('?'));
  if (head.first != "GET" || path == s.options.path) co_return false;
  if (path == "/health") {
    co_await answer(stream, "200 OK", "ok\n");
  } else if (path == "/metrics") {
    co_await answer(stream, "200 OK", metrics_text(metrics_of(s)));
  } else {
    co_return false;
  }
  co_return true;
}

// A token bucket of bytes, holding at most one second's worth.
class RateLimit {
 public:
  explicit RateLimit(uint64_t rate) : rate_(static_cast<double>(rate)), tokens_(rate_), last_(Clock::now()) {}
  bool take(size_t bytes) {
    auto now = Clock::now();
    tokens_ = std::min(rate_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    if (tokens_ < static_cast<double>(bytes)) return false;
    tokens_ -= static_cast<double>(bytes);
    return true;
  }

 private:
  double rate_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(RelayServer::State& s, std::unique_ptr<LoopStream> stream, uint64_t id, Ranges ranges,
             std::string peer_text)
      : s_(s),
        stream_(std::move(stream)),
        id_(id),
        ranges_(std::move(ranges)),
        peer_text_(std::move(peer_text)),
        read_deadline_(Clock::now() + s.options.proof_time),
        watchdog_(s.loop),
        wake_(s.loop),
        turn_(s.loop) {}

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    asio::co_spawn(s_.loop, watch(self), asio::detached);
    bool ok = co_await serve();
    if (!ok || hostile_) ++s_.counters.refused;
    finish();
  }

  // Closes the connection; its tasks see it and end.
  void end() {
    stream_->close();
    wake_tasks();
  }
  // Ends a connection to make room; one that has not proven its key is counted as refused.
  void cut() {
    cut_ = true;
    end();
  }
  // Its handshake's next step may start now.
  void grant_turn() {
    has_turn_ = true;
    turn_.cancel();
  }

 private:
  // Closes a connection that stopped reading, dropping what the kernel still held to send it:
  // otherwise that stays, outside every limit of the server's, until the kernel gives up too.
  void give_up() {
    stream_->abort();
    wake_tasks();
  }
  void wake_tasks() {
    watchdog_.cancel();
    wake_.cancel();
    turn_.cancel();
  }

  // The TLS handshake, its work done in turns the server shares out by range.
  asio::awaitable<bool> handshake() {
    if (!s_.turns) co_return static_cast<bool>(co_await stream_->handshake(s_.handshake_executor()));
    HandshakeTurn turn{[this] { return take_turn(); },
                       [this] {
                         has_turn_ = false;
                         s_.turns->done(id_);
                         start_handshakes(s_);
                       }};
    co_return static_cast<bool>(co_await stream_->handshake(s_.handshake_executor(), &turn));
  }
  asio::awaitable<bool> take_turn() {
    if (!stream_->is_open()) co_return false;
    if (auto closed = s_.turns->wait(id_, ranges_)) {
      if (auto it = s_.open.find(*closed); it != s_.open.end()) it->second->cut();
    }
    start_handshakes(s_);
    asio::error_code ec;
    while (!has_turn_ && stream_->is_open()) {
      turn_.expires_at(kNever);
      co_await turn_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return has_turn_ && stream_->is_open();
  }

  // False when the connection turned out hostile or over a limit.
  asio::awaitable<bool> serve() {
    if (!co_await handshake()) co_return false;
    std::string head_bytes;
    std::optional<HttpHead> head;
    while (!head) {
      auto read = read_request_head(head_bytes);
      if (!read) {
        co_await answer(*stream_, "400 Bad Request", "bad request\n");
        co_return false;
      }
      if (*read) {
        head = std::move(*read);
        break;
      }
      auto n = co_await stream_->read_some(s_.read_buffer);
      if (!n || *n == 0) co_return !cut_;
      head_bytes.append(reinterpret_cast<const char*>(s_.read_buffer.data()), *n);
    }
    if (co_await answer_status(s_, *stream_, *head)) co_return true;
    std::string_view target = head->second;
    auto path = target.substr(0, target.find('?'));
    if (path != s_.options.path) {
      co_await answer(*stream_, "404 Not Found", "not found\n");
      co_return true;
    }
    if (head->first != "GET" || !head->lists("upgrade", kUpgradeToken) || !head->lists("connection", "upgrade")) {
      co_await answer(*stream_, "426 Upgrade Required", "this is a Marrowvane relay\n",
                      fmt::format("Upgrade: {}\r\nConnection: Upgrade\r\n", kUpgradeToken));
      co_return true;
    }
    // Nothing may follow the request before the challenge: those would be frames before a proof.
    if (head->size != head_bytes.size()) co_return false;
    co_return co_await upgrade();
  }

  asio::awaitable<bool> upgrade() {
    Challenge challenge;
    randombytes_buf(challenge.data(), challenge.size());
    auto hello = fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
                             kUpgradeToken);
    std::vector<uint8_t> out(hello.begin(), hello.end());
    encode(ChallengeFrame{challenge}, out);
    if (!co_await stream_->write_all(out)) co_return !cut_;

    auto first = co_await read_frame();
    if (!first || !std::holds_alternative<ProofFrame>(*first)) co_return false;
    const auto& proof = std::get<ProofFrame>(*first);
    auto message = proof_message(challenge, stream_->exporter());
    if (crypto_sign_verify_detached(proof.signature.data(), message.data(), message.size(), proof.key.data()) != 0)
      co_return false;
    co_await serve_client(proof.key);
    co_return true;
  }

  // The next frame, or none at the end, a time-out, or a stream that broke its rules.
  asio::awaitable<std::optional<Frame>> read_frame() {
    for (;;) {
      auto frame = reader_.next();
      if (!frame) {
        hostile_ = true;
        co_return std::nullopt;
      }
      if (*frame) co_return std::move(**frame);
      if (proven_) set_read_deadline(Clock::now() + s_.options.idle_time);
      auto n = co_await stream_->read_some(s_.read_buffer);
      if (!n || *n == 0) co_return std::nullopt;
      reader_.feed(std::span(s_.read_buffer).first(*n));
      // A client that always has more to send takes its turn behind the others.
      co_await asio::post(s_.loop, asio::use_awaitable);
    }
  }

  asio::awaitable<void> serve_client(const Key& key) {
    auto self = shared_from_this();
    proven_ = true;
    s_.admission.proven(id_);
    queue_.emplace(s_.options.queue, s_.options.queue_bytes, &*s_.budget);
    deliver(encode(WelcomeFrame{peer_text_, s_.dns_port}));
    auto older = std::exchange(s_.clients[key], self);
    s_.counters.clients = s_.clients.size();
    if (older) {
      older->replaced_ = true;
      older->end();
      ++s_.counters.replaced;
    }
    asio::co_spawn(s_.loop, write_queue(self), asio::detached);
    RateLimit limit(s_.options.rate);
    auto last_notice = Clock::now() - kNoticeEvery;
    std::vector<uint8_t> out;
    while (!replaced_) {
      auto frame = co_await read_frame();
      if (!frame) break;
      if (auto* send = std::get_if<SendPacketFrame>(&*frame)) {
        if (!within_rate(limit, send->packet.size(), last_notice)) continue;
        out.clear();
        encode_recv(key, send->packet, out);
        forward(send->to, out, send->packet.size());
      } else if (auto* list = std::get_if<CandidatesFrame>(&*frame)) {
        auto stamped = encode(CandidatesFrame{key, list->candidates});
        if (!within_rate(limit, stamped.size(), last_notice)) continue;
        forward(list->key, stamped, 0);
      } else if (auto* ping = std::get_if<PingFrame>(&*frame)) {
        deliver(encode(PongFrame{ping->data}));
      } else if (auto* publish = std::get_if<PublishFrame>(&*frame)) {
        if (!hold_record(s_, key, publish->record)) ++s_.counters.records_refused;
      } else if (!std::holds_alternative<PongFrame>(*frame)) {
        // Frames only a server sends, or a second proof.
        hostile_ = true;
        break;
      }
    }
    if (auto it = s_.clients.find(key); it != s_.clients.end() && it->second == self) s_.clients.erase(it);
    s_.counters.clients = s_.clients.size();
  }

  bool within_rate(RateLimit& limit, size_t bytes, Clock::time_point& last_notice) {
    if (limit.take(bytes)) return true;
    ++s_.counters.dropped_rate;
    if (auto now = Clock::now(); now - last_notice >= kNoticeEvery) {
      last_notice = now;
      if (deliver(encode(ThrottleFrame{s_.options.rate})) == Pushed::Queued) ++s_.counters.throttle_notices;
    }
    return false;
  }

  void forward(const Key& to, std::span<const uint8_t> frame, size_t packet_bytes) {
    auto it = s_.clients.find(to);
    if (it == s_.clients.end()) {
      ++s_.counters.peer_gone;
      deliver(encode(PeerGoneFrame{to}));
      return;
    }
    // A full queue, or a target on its way out, drops the frame.
    if (auto pushed = it->second->deliver(frame); pushed != Pushed::Queued) {
      ++(pushed == Pushed::OverBudget ? s_.counters.dropped_budget : s_.counters.dropped_queue_full);
      return;
    }
    if (packet_bytes) {
      ++s_.counters.packets_forwarded;
      s_.counters.bytes_forwarded += packet_bytes;
    }
  }

  // Queues a frame for this client's writer.
  Pushed deliver(std::span<const uint8_t> frame) {
    if (!queue_ || !stream_->is_open()) return Pushed::Full;
    auto pushed = queue_->push(frame);
    if (pushed == Pushed::Queued && writer_waiting_) {
      writer_waiting_ = false;
      wake_.cancel();
    }
    return pushed;
  }

  // Writes what the queue holds, many frames to a write. A write that takes longer than the
  // write time is a client that stopped reading: the watchdog closes it.
  asio::awaitable<void> write_queue(std::shared_ptr<Connection> self) {
    asio::error_code ec;
    while (stream_->is_open()) {
      if (queue_->empty()) {
        writer_waiting_ = true;
        wake_.expires_at(kNever);
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        writer_waiting_ = false;
        continue;
      }
      // Its own buffer for each write: an idle client keeps none.
      std::vector<uint8_t> batch;
      queue_->take(batch, kWriteBytes);
      set_write_deadline(Clock::now() + s_.options.write_time);
      auto written = co_await stream_->write_all(batch);
      write_deadline_ = kNever;
      queue_->written(batch.size());
      if (!written) end();
      co_await asio::post(s_.loop, asio::use_awaitable);
    }
  }

  // A deadline earlier than the one the watchdog waits for wakes it to wait again.
  void set_read_deadline(Clock::time_point at) {
    read_deadline_ = at;
    if (at < watchdog_.expiry()) watchdog_.cancel();
  }
  void set_write_deadline(Clock::time_point at) {
    write_deadline_ = at;
    if (at < watchdog_.expiry()) watchdog_.cancel();
  }

  // Closes the connection when its proof, its next word after the proof or a write is late.
  asio::awaitable<void> watch(std::shared_ptr<Connection> self) {
    asio::error_code ec;
    while (stream_->is_open()) {
      watchdog_.expires_at(std::min(read_deadline_, write_deadline_));
      co_await watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!stream_->is_open()) break;
      auto now = Clock::now();
      if (now >= write_deadline_) {
        ++s_.counters.stalled_closed;
        give_up();
      } else if (now >= read_deadline_) {
        if (proven_) ++s_.counters.idle_closed;
        else cut_ = true;
        end();
      }
    }
  }

  void finish() {
    end();
    s_.admission.closed(id_);
    s_.open.erase(id_);
    if (s_.turns) {
      s_.turns->done(id_);
      start_handshakes(s_);
    }
  }

  RelayServer::State& s_;
  std::unique_ptr<LoopStream> stream_;
  uint64_t id_;
  Ranges ranges_;
  std::string peer_text_;
  FrameReader reader_;
  // When the next word from the client is due (the proof, then anything), and when the write
  // under way must be done; the watchdog waits for the earlier.
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_ = kNever;
  asio::steady_timer watchdog_;
  // Wakes the writer when frames come for an empty queue.
  asio::steady_timer wake_;
  // Wakes a connection waiting for its handshake's turn.
  asio::steady_timer turn_;
  bool has_turn_ = false;
  std::optional<ClientQueue> queue_;
  bool writer_waiting_ = false;
  bool proven_ = false;
  bool replaced_ = false;
  bool hostile_ = false;
  // Closed by the server for a limit: late with its proof, or making room for another.
  bool cut_ = false;
};

void end_connection(Connection& connection) { connection.end(); }
void cut_connection(Connection& connection) { connection.cut(); }

void start_handshakes(RelayServer::State& s) {
  if (!s.turns) return;
  while (auto id = s.turns->next()) {
    if (auto it = s.open.find(*id); it != s.open.end()) it->second->grant_turn();
    else s.turns->done(*id);
  }
}

void serve_connection(RelayServer::State& s, asio::ip::tcp::socket socket, Ranges ranges, std::string peer_text) {
  auto stream = LoopStream::wrap(std::move(socket), s.tls);
  if (!stream) {
    ++s.counters.refused;
    return;
  }
  uint64_t id = s.next_open++;
  s.admission.opened(id, ranges);
  auto connection = std::make_shared<Connection>(s, std::move(*stream), id, std::move(ranges), std::move(peer_text));
  s.open[id] = connection;
  asio::co_spawn(s.loop, [connection]() -> asio::awaitable<void> { co_await connection->run(); }, asio::detached);
}

namespace {

// Refusals answered at once. Past them, a newcomer takes the place of the oldest that has not
// asked anything yet, so idle connections cannot keep the owner's /health and /metrics unanswered;
// with none of those, it is closed unanswered.
constexpr size_t kMostRefusals = 64;

// A connection the server has no room for: answered with a 503 its client reports, then closed.
struct Refusal {
  std::unique_ptr<LoopStream> stream;
  asio::steady_timer timer;
  uint64_t id;
};

asio::awaitable<void> refuse(RelayServer::State& s, std::shared_ptr<Refusal> r) {
  r->timer.expires_after(kRefusalTime);
  r->timer.async_wait([r](const asio::error_code&) { r->stream->close(); });
  if (co_await r->stream->handshake(s.handshake_executor())) {
    // The request is read first, so closing does not reset the answer away.
    std::string bytes;
    std::optional<HttpHead> head;
    while (bytes.size() < kMaxHeadBytes && bytes.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await r->stream->read_some(s.read_buffer);
      if (!n || *n == 0) break;
      bytes.append(reinterpret_cast<const char*>(s.read_buffer.data()), *n);
    }
    if (auto it = s.refusals.find(r->id); it != s.refusals.end()) it->second.asked = true;
    if (auto read = read_request_head(bytes); read && *read) head = std::move(**read);
    // Refusals are few and short, so the status paths answered here cannot fill the relay.
    if (r->stream->is_open() && (!head || !co_await answer_status(s, *r->stream, *head)))
      co_await answer(*r->stream, "503 Service Unavailable", "this relay is full\n", "Retry-After: 30\r\n");
  }
  r->timer.cancel();
  r->stream->close();
  s.refusals.erase(r->id);
}

}  // namespace

void refuse_connection(RelayServer::State& s, asio::ip::tcp::socket socket) {
  if (s.refusals.size() >= kMostRefusals) {
    auto idle = std::find_if(s.refusals.begin(), s.refusals.end(), [](const auto& r) { return !r.second.asked; });
    if (idle == s.refusals.end()) return;
    idle->second.stream->close();
    s.refusals.erase(idle);
  }
  auto stream = LoopStream::wrap(std::move(socket), s.tls);
  if (!stream) return;
  const uint64_t id = s.next_refusal++;
  auto r = std::make_shared<Refusal>(Refusal{std::move(*stream), asio::steady_timer(s.loop), id});
  s.refusals[id] = RelayServer::State::Refusal{r->stream.get()};
  asio::co_spawn(s.loop, refuse(s, r), asio::detached);
}

}  // namespace marrowvane_relay
