// One connection to the relay server: its HTTP request, and for an upgrade the key proof and the
// forwarding of its frames. Part of RelayServer (server.h).
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "relay/server_state.h"
#include "transport/relay/http_head.h"

namespace marrowvane_relay {

using marrowvane_core::ErrorKind;
using namespace marrowvane_transport::relay;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kNoticeEvery = std::chrono::seconds(1);

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

void answer(ByteStream& stream, std::string_view status, std::string_view body, std::string_view extra = {}) {
  auto text = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n{}"
                          "Connection: close\r\n\r\n{}",
                          status, body.size(), extra, body);
  (void)stream.write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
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

class Connection {
 public:
  Connection(std::shared_ptr<RelayServer::State> s, std::shared_ptr<ByteStream> stream, std::string peer_text,
             Clock::time_point deadline)
      : s_(std::move(s)), stream_(std::move(stream)), peer_text_(std::move(peer_text)), deadline_(deadline) {}

  // False when the connection turned out hostile.
  bool run() {
    std::string head_bytes;
    std::optional<HttpHead> head;
    std::array<uint8_t, 4096> chunk;
    while (!head) {
      stream_->set_read_timeout(left_until(deadline_));
      auto read = read_request_head(head_bytes);
      if (!read) {
        answer(*stream_, "400 Bad Request", "bad request\n");
        return false;
      }
      if (*read) {
        head = std::move(*read);
        break;
      }
      auto n = stream_->read_some(chunk);
      if (!n || *n == 0) return n.has_value() || n.error().kind() != ErrorKind::TimedOut;
      head_bytes.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    std::string_view target = head->second;
    auto path = target.substr(0, target.find('?'));
    if (head->first == "GET" && path == "/health" && path != s_->options.path) {
      answer(*stream_, "200 OK", "ok\n");
      return true;
    }
    if (head->first == "GET" && path == "/metrics" && path != s_->options.path) {
      answer(*stream_, "200 OK", metrics_text(metrics_of(*s_)));
      return true;
    }
    if (path != s_->options.path) {
      answer(*stream_, "404 Not Found", "not found\n");
      return true;
    }
    if (head->first != "GET" || !head->lists("upgrade", kUpgradeToken) || !head->lists("connection", "upgrade")) {
      answer(*stream_, "426 Upgrade Required", "this is a Marrowvane relay\n",
             fmt::format("Upgrade: {}\r\nConnection: Upgrade\r\n", kUpgradeToken));
      return true;
    }
    // Nothing may follow the request before the challenge: those would be frames before a proof.
    if (head->size != head_bytes.size()) return false;
    return upgrade();
  }

 private:
  bool upgrade() {
    Challenge challenge;
    randombytes_buf(challenge.data(), challenge.size());
    auto hello = fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
                             kUpgradeToken);
    std::vector<uint8_t> out(hello.begin(), hello.end());
    encode(ChallengeFrame{challenge}, out);
    if (!stream_->write_all(out)) return true;

    auto first = read_frame(true);
    if (!first || !std::holds_alternative<ProofFrame>(*first)) return false;
    const auto& proof = std::get<ProofFrame>(*first);
    auto message = proof_message(challenge, stream_->exporter());
    if (crypto_sign_verify_detached(proof.signature.data(), message.data(), message.size(), proof.key.data()) != 0)
      return false;
    serve(proof.key);
    return true;
  }

  // The next frame, or none at the end, a time-out, or a stream that broke its rules.
  std::optional<Frame> read_frame(bool before_proof) {
    std::array<uint8_t, 16 * 1024> chunk;
    for (;;) {
      auto frame = reader_.next();
      if (!frame) {
        hostile_ = true;
        return std::nullopt;
      }
      if (*frame) return std::move(**frame);
      // Before a read that may wait, what this client sent so far goes on.
      if (!before_proof) flush_forwards();
      stream_->set_read_timeout(before_proof ? left_until(deadline_) : s_->options.idle_time);
      auto n = stream_->read_some(chunk);
      if (!n && !before_proof && n.error().kind() == ErrorKind::TimedOut) ++s_->counters.idle_closed;
      if (!n || *n == 0) return std::nullopt;
      reader_.feed(std::span(chunk).first(*n));
    }
  }

  void serve(const Key& key) {
    auto me = std::make_shared<Client>(key, stream_, s_->options.queue);
    me->outbox.push(encode(WelcomeFrame{peer_text_, s_->dns_port}));
    std::shared_ptr<Client> older;
    {
      std::lock_guard g(s_->clients_mutex);
      auto& slot = s_->clients[key];
      older = std::exchange(slot, me);
    }
    if (older) {
      older->replaced = true;
      older->end();
      ++s_->counters.replaced;
    }
    std::thread writer([me] { write_outbox(me->outbox, *me->stream); });
    RateLimit limit(s_->options.rate);
    auto last_notice = Clock::now() - kNoticeEvery;
    while (!me->replaced) {
      auto frame = read_frame(false);
      if (!frame) break;
      if (auto* send = std::get_if<SendPacketFrame>(&*frame)) {
        if (!within_rate(limit, send->packet.size(), last_notice, *me)) continue;
        std::vector<uint8_t> out;
        encode_recv(key, send->packet, out);
        forward(send->to, std::move(out), send->packet.size(), *me);
      } else if (auto* list = std::get_if<CandidatesFrame>(&*frame)) {
        auto stamped = encode(CandidatesFrame{key, list->candidates});
        if (!within_rate(limit, stamped.size(), last_notice, *me)) continue;
        forward(list->key, std::move(stamped), 0, *me);
      } else if (auto* ping = std::get_if<PingFrame>(&*frame)) {
        me->outbox.push(encode(PongFrame{ping->data}));
      } else if (auto* publish = std::get_if<PublishFrame>(&*frame)) {
        if (!hold_record(*s_, key, publish->record)) ++s_->counters.records_refused;
      } else if (!std::holds_alternative<PongFrame>(*frame)) {
        // Frames only a server sends, or a second proof.
        hostile_ = true;
        break;
      }
    }
    flush_forwards();
    {
      std::lock_guard g(s_->clients_mutex);
      if (auto it = s_->clients.find(key); it != s_->clients.end() && it->second == me) s_->clients.erase(it);
    }
    me->end();
    writer.join();
  }

  bool within_rate(RateLimit& limit, size_t bytes, Clock::time_point& last_notice, Client& me) {
    if (limit.take(bytes)) return true;
    ++s_->counters.dropped_rate;
    if (auto now = Clock::now(); now - last_notice >= kNoticeEvery) {
      last_notice = now;
      if (me.outbox.push(encode(ThrottleFrame{s_->options.rate}))) ++s_->counters.throttle_notices;
    }
    return false;
  }

  void forward(const Key& to, std::vector<uint8_t> frame, size_t packet_bytes, Client& me) {
    std::shared_ptr<Client> target;
    {
      std::lock_guard g(s_->clients_mutex);
      if (auto it = s_->clients.find(to); it != s_->clients.end()) target = it->second;
    }
    if (!target) {
      ++s_->counters.peer_gone;
      me.outbox.push(encode(PeerGoneFrame{to}));
      return;
    }
    // Frames read together for one target go on together, in one write.
    auto pending = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.target == target; });
    if (pending == pending_.end()) pending = pending_.insert(pending_.end(), Pending{std::move(target)});
    pending->bytes.insert(pending->bytes.end(), frame.begin(), frame.end());
    ++pending->frames;
    if (packet_bytes) {
      ++pending->packets;
      pending->packet_bytes += packet_bytes;
    }
    if (pending->bytes.size() >= kPendingBytes) flush_forwards();
  }

  void flush_forwards() {
    for (auto& p : pending_) {
      // A quiet target whose socket has room is written from this reader's thread, a thread
      // hand-off less on each lone packet; a busy one's writer sends them, so this reader never
      // waits on another client's socket. A write that fails ends the target's connection, and
      // its frames count as dropped like those a full queue turns away.
      if (!p.target->outbox.send(std::move(p.bytes), *p.target->stream, p.frames)) {
        s_->counters.dropped_queue_full += p.frames;
        continue;
      }
      s_->counters.packets_forwarded += p.packets;
      s_->counters.bytes_forwarded += p.packet_bytes;
    }
    pending_.clear();
  }

  // Frames on their way to one target, not yet handed to its outbox.
  struct Pending {
    std::shared_ptr<Client> target;
    std::vector<uint8_t> bytes;
    size_t frames = 0, packets = 0, packet_bytes = 0;
  };
  static constexpr size_t kPendingBytes = 8 * 1024;
  std::vector<Pending> pending_;

 public:
  bool hostile_ = false;

 private:
  std::shared_ptr<RelayServer::State> s_;
  std::shared_ptr<ByteStream> stream_;
  std::string peer_text_;
  Clock::time_point deadline_;
  FrameReader reader_;
};

}  // namespace

void serve_connection(std::shared_ptr<RelayServer::State> s, int fd, std::string peer_text) {
  auto deadline = Clock::now() + s->options.proof_time;
  auto accepted = accept_stream(fd, s->tls, s->options.proof_time);
  if (!accepted) {
    ++s->counters.refused;
    return;
  }
  std::shared_ptr<ByteStream> stream = std::move(*accepted);
  uint64_t open_id = 0;
  {
    std::lock_guard g(s->clients_mutex);
    if (s->stopping) return;
    open_id = s->next_open++;
    s->open[open_id] = stream;
  }
  Connection connection(s, stream, std::move(peer_text), deadline);
  bool ok = connection.run();
  if (!ok || connection.hostile_) ++s->counters.refused;
  stream->shut();
  std::lock_guard g(s->clients_mutex);
  s->open.erase(open_id);
}

}  // namespace marrowvane_relay
