/*
 * Keeps one relay connection open on a background thread that the constructor starts. run loops
 * over three steps: choose opens each configured relay in turn and keeps the one that opened
 * fastest, serve reads frames until the link ends, and then run waits out a doubling back-off
 * unless stop or reconnect wakes it. current_, guarded by mutex_, is the live connection that
 * send, send_frame and republish pick up. While it is null, send parks encoded frames in waiting_,
 * and the next serve moves the young ones into its outbox. Each connection has a writer thread
 * that drains its Outbox to the stream, and report copies every state change into the watched
 * HomeRelays list.
 */
#include "transport/relay/home.h"

#include "transport/relay/outbox.h"
#include "transport/relay/record.h"

namespace marrowvane_transport::relay {

using Clock = std::chrono::steady_clock;

namespace {
// A connection served at least this long counts as having lasted, so run reconnects at once
// instead of backing off.
constexpr auto kLastedLong = std::chrono::seconds(5);
// Packets read from the relay handed on at once, at most.
constexpr size_t kBatchPackets = 64;
// Packets sent while the relay is still being connected wait for it, up to this many bytes and
// for this long: a dial's first flight then leaves as the relay connects, instead of being lost
// and sent again only when its retransmission timer fires, seconds later.
constexpr size_t kWaitingBytes = 64 * 1024;
// At connect time, parked frames older than this are dropped rather than sent late.
constexpr auto kWaitingKept = std::chrono::seconds(3);
}

// Shared rather than owned, so a sender that took a copy of current_ keeps the link and outbox
// alive after serve resets current_.
struct HomeRelayClient::Connected {
  std::string url;
  std::unique_ptr<RelayLink> link;
  Outbox outbox;
  Connected(std::string u, std::unique_ptr<RelayLink> l, size_t queue, size_t queue_bytes)
      : url(std::move(u)), link(std::move(l)), outbox(queue, std::chrono::microseconds(100), queue_bytes) {}
};

// The list is set before the thread starts, so every relay shows Connecting from the outset.
// thread_ is declared last, so every member it uses is already built.
HomeRelayClient::HomeRelayClient(HomeOptions options, marrowvane_core::async::Watch<HomeRelays> state,
                                 HomeCallbacks callbacks)
    : options_(std::move(options)), state_(std::move(state)), callbacks_(std::move(callbacks)) {
  HomeRelays list;
  for (const auto& url : options_.relays) list.list.push_back(HomeRelay{url, HomeRelay::State::Connecting, {}});
  state_.set(std::move(list));
  thread_ = std::thread([this] { run(); });
}

// Shutting the link under the lock makes serve's blocked read return, so run reaches the point
// where it sees stopping_.
void HomeRelayClient::stop() {
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
    if (current_) current_->link->shut();
  }
  wake_.notify_all();
}

// Callbacks may still run on the client's thread until the join returns.
HomeRelayClient::~HomeRelayClient() {
  stop();
  thread_.join();
}

// count is the number of frames, rounded up: 3000 bytes with segment 1200 gives 3 frames of 1200,
// 1200 and 600 bytes. Each frame costs a 5-byte header and a 32-byte key on top of its packet,
// hence the reserve.
bool HomeRelayClient::send(const Key& to, std::span<const uint8_t> packets, size_t segment) {
  touch();
  std::shared_ptr<Connected> c;
  {
    std::lock_guard g(mutex_);
    c = current_;
  }
  // Segment 0 means the whole span is one packet; the floor of 1 keeps the division defined for an
  // empty span.
  if (segment == 0) segment = std::max<size_t>(packets.size(), 1);
  size_t count = (packets.size() + segment - 1) / segment;
  std::vector<uint8_t> frames;
  frames.reserve(count * (kHeaderBytes + 32) + packets.size());
  for (size_t off = 0; off < packets.size(); off += segment)
    encode_send(to, packets.subspan(off, std::min(segment, packets.size() - off)), frames);
  // The check is repeated under the lock because serve may have installed a connection since the
  // first look. Either the frames enter waiting_ before serve swaps it out, or they go to the new
  // outbox.
  if (!c) {
    std::lock_guard g(mutex_);
    c = current_;
    if (!c) {
      // The parked total stays at or under kWaitingBytes; a batch that would pass it is refused
      // whole.
      if (stopping_ || waiting_bytes_ + frames.size() > kWaitingBytes) return false;
      waiting_bytes_ += frames.size();
      waiting_.push_back(Waiting{Clock::now(), count, std::move(frames)});
      return true;
    }
  }
  // The outbox decides whether to write at once or queue; false means the frames were dropped.
  return c->outbox.send(std::move(frames), c->link->stream(), count);
}

bool HomeRelayClient::send_frame(const Frame& frame) {
  std::shared_ptr<Connected> c;
  {
    std::lock_guard g(mutex_);
    c = current_;
  }
  // False both when no connection is up and when the outbox refuses the frame.
  return c && c->outbox.push(encode(frame));
}

void HomeRelayClient::republish() {
  std::shared_ptr<Connected> c;
  {
    std::lock_guard g(mutex_);
    c = current_;
  }
  if (c) publish(*c);
}

// Shutting the link ends serve; reconnect_now_ makes run skip the back-off and reset it.
void HomeRelayClient::reconnect() {
  {
    std::lock_guard g(mutex_);
    reconnect_now_ = true;
    if (current_) current_->link->shut();
  }
  wake_.notify_all();
}

std::optional<std::string> HomeRelayClient::home() const {
  std::lock_guard g(mutex_);
  if (!current_) return std::nullopt;
  return current_->url;
}

// The list is copied, edited and set back whole. A Connecting report without a failure keeps the
// entry's last failure, while a Connected report clears it.
void HomeRelayClient::report(const std::string& url, HomeRelay::State state, std::optional<std::string> failure) {
  std::lock_guard g(mutex_);
  if (stopping_) return;
  auto now = state_.get();
  if (now.ended) return;
  for (auto& entry : now.list) {
    if (entry.url == url) {
      entry.state = state;
      if (failure || state == HomeRelay::State::Connected) entry.last_failure = std::move(failure);
    } else if (state == HomeRelay::State::Connected) {
      // One home at a time: the others stand by.
      entry.state = HomeRelay::State::Disconnected;
    }
  }
  state_.set(std::move(now));
}

// Attempts run one after another, not at once. url ends as the fastest relay's, and failure as the
// last error seen. Null means every relay failed or stop was called.
std::unique_ptr<RelayLink> HomeRelayClient::choose(std::string& url, std::string& failure) {
  std::unique_ptr<RelayLink> best;
  Clock::duration best_time{};
  for (const auto& candidate : options_.relays) {
    {
      std::lock_guard g(mutex_);
      if (stopping_) return nullptr;
    }
    report(candidate, HomeRelay::State::Connecting, std::nullopt);
    auto started = Clock::now();
    auto link = RelayLink::open(candidate, options_.secret_key, options_.link);
    auto took = Clock::now() - started;
    if (!link) {
      failure = link.error().chain();
      report(candidate, HomeRelay::State::Disconnected, failure);
      continue;
    }
    // If A opens in 80 ms and B in 40 ms, B replaces A and A's link is dropped; A's entry turns
    // Disconnected when B is reported Connected.
    if (!best || took < best_time) {
      best = std::move(*link);
      best_time = took;
      url = candidate;
    } else {
      report(candidate, HomeRelay::State::Disconnected, std::nullopt);
    }
  }
  return best;
}

void HomeRelayClient::run() {
  auto retry = options_.first_retry;
  for (;;) {
    std::string url, failure = "no relay to connect to";
    auto link = choose(url, failure);
    if (link) {
      auto connected = std::make_shared<Connected>(url, std::move(link), options_.queue, options_.queue_bytes);
      {
        std::lock_guard g(mutex_);
        if (stopping_) return;
        current_ = connected;
      }
      report(url, HomeRelay::State::Connected, std::nullopt);
      if (options_.connected) options_.connected(url);
      retry = options_.first_retry;
      auto served_from = Clock::now();
      serve(connected);
      // A connection that had lasted is tried again at once: it was most likely cut on the way
      // (the router's outside address changed); one dropped at once waits its back-off.
      if (Clock::now() - served_from >= kLastedLong) {
        std::lock_guard g(mutex_);
        reconnect_now_ = true;
      }
      {
        std::lock_guard g(mutex_);
        current_.reset();
      }
    }
    // With no relays nothing can ever connect, so the thread ends instead of retrying.
    if (options_.relays.empty()) return;
    // Back-off between attempts, doubling to its cap; a lost connection is tried again soon.
    std::unique_lock g(mutex_);
    wake_.wait_for(g, retry, [&] { return stopping_ || reconnect_now_; });
    if (stopping_) return;
    if (reconnect_now_) {
      reconnect_now_ = false;
      retry = options_.first_retry;
      continue;
    }
    // With the defaults, waits go 1 s, 2 s, 4 s and so on, capped at 60 s.
    retry = std::min(retry * 2, options_.last_retry);
  }
}

void HomeRelayClient::publish(Connected& c) {
  if (!options_.publishes) return;
  std::lock_guard g(publish_mutex_);
  AddressRecord record;
  // The proof over an all-zero challenge is used only to derive the public key from the secret
  // key; its signature is discarded.
  auto key = prove(options_.secret_key, Challenge{}, {});
  if (!key) return;
  record.key = key->key;
  record.relay = c.url;
  if (options_.addresses) record.addresses = options_.addresses();
  record.time = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto text = make_record(record, options_.secret_key);
  if (text) c.outbox.push(encode(PublishFrame{std::vector<uint8_t>(text->begin(), text->end())}));
}

// The writer starts first, so the record and parked frames queued below begin to flow immediately.
void HomeRelayClient::serve(std::shared_ptr<Connected> c) {
  std::thread writer([c] { write_outbox(c->outbox, c->link->stream()); });
  // The read wakes in time for both pings and republishing: with a 15 s ping period and a 5 min
  // publish period, it times out every 15 s.
  c->link->set_read_timeout(std::min(options_.ping_every, options_.publish_every));
  publish(*c);
  std::deque<Waiting> waited;
  {
    std::lock_guard g(mutex_);
    waited.swap(waiting_);
    waiting_bytes_ = 0;
  }
  // The push result is ignored: a parked frame that no longer fits is lost.
  for (auto& w : waited)
    if (Clock::now() - w.since < kWaitingKept) (void)c->outbox.push(std::move(w.frames), w.count);
  auto published = Clock::now();
  std::string failure = "the relay closed the connection";
  int quiet_periods = 0;
  uint64_t ping = 0;
  std::vector<RecvPacketFrame> batch;
  auto hand_on = [&] {
    if (batch.empty()) return;
    callbacks_.packets(c->url, batch);
    batch.clear();
  };
  for (;;) {
    // Packets go on together once the next read may wait, or once many were read.
    if (!batch.empty() && (batch.size() >= kBatchPackets || !c->link->frame_ready())) hand_on();
    auto frame = c->link->read();
    if (Clock::now() - published >= options_.publish_every) {
      publish(*c);
      published = Clock::now();
    }
    if (!frame) {
      // The first quiet period sends a Ping, and a second one in a row ends the link. Any frame
      // resets the count, so with a 15 s period about 30 s of silence closes the connection.
      if (frame.error().kind() == ErrorKind::TimedOut && ++quiet_periods < 2) {
        c->outbox.push(encode(PingFrame{++ping}));
        continue;
      }
      failure = frame.error().kind() == ErrorKind::TimedOut ? "the relay stopped answering" : frame.error().chain();
      break;
    }
    // An empty result is the end of the stream, which keeps the default failure text.
    if (!*frame) break;
    quiet_periods = 0;
    if (auto* p = std::get_if<RecvPacketFrame>(&**frame)) {
      touch();
      if (callbacks_.packets)
        batch.push_back(std::move(*p));
      else if (callbacks_.packet)
        callbacks_.packet(c->url, p->from, p->packet);
    } else if (std::holds_alternative<ThrottleFrame>(**frame)) {
      ++throttle_notices_;
    } else if (auto* g = std::get_if<PeerGoneFrame>(&**frame)) {
      if (callbacks_.peer_gone) callbacks_.peer_gone(c->url, g->key);
    } else if (auto* l = std::get_if<CandidatesFrame>(&**frame)) {
      if (callbacks_.candidates) callbacks_.candidates(c->url, l->key, l->candidates);
    } else if (auto* q = std::get_if<PingFrame>(&**frame)) {
      c->outbox.push(encode(PongFrame{q->data}));
    }
  }
  hand_on();
  // From here on packets wait for the next connection instead of meeting a closed outbox.
  {
    std::lock_guard g(mutex_);
    current_.reset();
  }
  // Closing the outbox and shutting the link both unblock the writer, so the join below can
  // finish.
  c->outbox.close();
  c->link->shut();
  writer.join();
  report(c->url, HomeRelay::State::Disconnected, failure);
}

}  // namespace marrowvane_transport::relay
