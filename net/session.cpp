#include "net/session.h"

#include <asio/this_coro.hpp>

#include <atomic>
#include <deque>
#include <mutex>

#include "core/async/async.h"
#include "core/log.h"
#include "core/log_repeats.h"
#include "core/utf8.h"
#include "net/flush.h"
#include "net/frame_reader.h"
#include "net/framing.h"
#include "net/handshake.h"
#include "net/pointer_lane.h"
#include "net/rules.h"
#include "net/streams.h"

namespace marrowvane_net {

using marrowvane_transport::Connection;
using protocol::Message;
using Kind = protocol::Message::Kind;

namespace {

// A peer's name as log lines give it: with its key when this computer, or another it is paired
// with, goes by a name that looks the same, as the window tells them apart.
std::string told_apart(const NetConfig& config, const Net& net, const std::string& id, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> known{{net.id(), config.device->read()->name}};
  {
    auto paired = config.paired->read();
    for (const auto& [other, p] : *paired) known.emplace_back(other, p.name);
  }
  std::vector<device::Named> others;
  for (const auto& [other, other_name] : known) others.push_back({other, other_name});
  return device::told_apart(id, name, others);
}

// A peer that keeps sending what this build cannot read is named once a minute, with a count.
log::Repeats& unreadable_messages() {
  // Never destroyed: a session may still be ending while the process takes its statics down.
  static auto* repeats = new log::Repeats();
  return *repeats;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A control frame as the session takes it: the message its body holds (or why this build cannot
// read it), and its bytes on the stream, the length and the body. Or the clean end of the
// stream, which the peer makes when it moves to another session, with the reader's own words.
struct ControlFrame {
  Result<Message> message;
  uint64_t framed = 0;
  std::optional<std::string> peer_finished;
};

// Bodies from this size on are decoded aside: a message of megabytes takes milliseconds to
// decode, which would hold up every other session on the shared thread.
constexpr size_t kDecodedAside = 65'536;

Result<Message> decode_body(const Bytes& body) { return Message::decode(std::span<const uint8_t>(body)); }

// The only reader of the control stream: frames decoded, in the order they came, or the failure
// that ended them. The next frame is read only once this one is decoded.
asio::awaitable<void> read_control_frames(std::unique_ptr<marrowvane_transport::RecvStream> recv,
                                          async::Sender<Result<ControlFrame>> frames) {
  FrameReader reader(*recv);
  for (;;) {
    auto read = reader.next(MAX_FRAME);
    Result<Bytes> body = co_await std::move(read);
    Result<ControlFrame> frame;
    if (!body && reader.finished()) {
      frame = ControlFrame{fail(body.error()), 0, body.error().message()};
    } else if (!body) {
      frame = fail(std::move(body.error()));
    } else if (body->size() < kDecodedAside) {
      frame = ControlFrame{decode_body(*body), 4 + body->size()};
    } else {
      const uint64_t framed = 4 + body->size();
      auto decode = async::aside([body = std::move(*body)] { return decode_body(body); });
      auto message = co_await std::move(decode);
      frame = ControlFrame{std::move(message), framed};
    }
    bool failed = !frame || frame->peer_finished;
    auto put = frames.send(std::move(frame));
    auto sent = co_await std::move(put);
    if (!sent || failed) co_return;
  }
}

// What the session's frames, its datagram reader and the transport's datagram hook share. The
// first two run on the session's executor, the hook on the transport's thread.
struct Intake {
  std::string id;
  std::shared_ptr<Net> net;
  async::Watch<bool> replaced{false};
  // Set as the session ends: a datagram read after that is dropped.
  std::atomic<bool> over{false};

  // Checks a message against the pointer sequence table and delivers it. One at a time, so
  // that what the hook delivers and what the session delivers reach the runtime in the order
  // their checks passed.
  void deliver(Message m) {
    std::lock_guard lk(mu_);
    deliver_locked(std::move(m));
  }

  // A pointer message that arrived after `arrived` bytes of the control stream: delivered now
  // when the session has processed them all, else kept until it has, so that it never
  // overtakes a key or button sent before it.
  void deliver_after(Message m, uint64_t arrived) {
    std::lock_guard lk(mu_);
    if (arrived <= processed_ && held_.empty()) return deliver_locked(std::move(m));
    // Only the newest of each key matters once they wait; a flood keeps a bounded queue.
    if (held_.size() >= kHeldMax) held_.pop_front();
    held_.push_back({arrived, std::move(m)});
  }

  // The session is done with `bytes` more of the control stream: what waited for them goes.
  void processed(uint64_t bytes) {
    std::lock_guard lk(mu_);
    processed_ += bytes;
    while (!held_.empty() && held_.front().first <= processed_) {
      deliver_locked(std::move(held_.front().second));
      held_.pop_front();
    }
  }

 private:
  static constexpr size_t kHeldMax = 64;
  void deliver_locked(Message m) {
    if (accept(accepted_, m)) net->peers().deliver(id, std::move(m));
  }
  std::mutex mu_;
  AcceptTable accepted_;
  // Control-stream bytes the session is done with, counted from where the hook's count starts.
  uint64_t processed_ = 0;
  std::deque<std::pair<uint64_t, Message>> held_;
};

// A pointer datagram taken on the transport's thread as it arrives: checked and delivered at
// once, without the hop to the session's executor, unless a control frame that arrived before it
// is still on its way through the session: then it waits for that frame (a key or a button must
// not be overtaken).
bool take_datagram(Intake& intake, std::span<const uint8_t> datagram, std::optional<uint64_t> arrived) {
  // The reader ends the session for these.
  if (!arrived || intake.over.load() || intake.replaced.get()) return false;
  auto decoded = Message::decode_datagram(datagram);
  // Malformed, or not a pointer message: dropped, as the reader drops it.
  if (!decoded || !PointerKey::of(*decoded)) return true;
  intake.deliver_after(std::move(*decoded), *arrived);
  return true;
}

// The only reader of datagrams. One read stays outstanding for the whole session, rather than
// one given up and posted again on each pass of the loop. Tells the loop why the session is to
// end when reading fails or the session was replaced.
asio::awaitable<void> read_datagrams(std::shared_ptr<Connection> connection, std::shared_ptr<Intake> intake,
                                     async::Sender<SessionEnd> ending) {
  for (;;) {
    auto read = connection->read_datagram();
    Result<Bytes> datagram = co_await std::move(read);
    if (intake->over) co_return;
    if (!datagram) {
      (void)ending.try_send(SessionEnd::lost(datagram.error().message()));
      co_return;
    }
    if (intake->replaced.get()) {
      (void)ending.try_send(SessionEnd::replaced());
      co_return;
    }
    auto decoded = Message::decode_datagram(std::span<const uint8_t>(*datagram));
    if (!decoded || !PointerKey::of(*decoded)) continue;
    intake->deliver(std::move(*decoded));
  }
}

asio::awaitable<Status> never() {
  async::Notify nobody;
  auto wait = nobody.notified();
  co_return co_await std::move(wait);
}

template <class T>
asio::awaitable<std::optional<T>> never_said() {
  auto wait = never();
  (void)co_await std::move(wait);
  co_return std::nullopt;
}

// Everything the established session works with.
struct Session {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<const NetConfig> config;
  std::shared_ptr<Net> net;
  Handshaken hs;
  uint64_t number = 0;
  async::Receiver<Outgoing> outgoing;
  async::Receiver<Result<ControlFrame>> frames;
  std::shared_ptr<Intake> intake;
  async::Receiver<SessionEnd> datagram_ending;
  bool datagrams_read = true;
  async::Watch<bool> replaced{false};
  // The peer's name as it last told it: a rename during the session counts.
  std::string name;
  Link link;
  std::shared_ptr<PointerLane> pointers;
  clock::Instant next_path{};
  DatagramMode mode = DatagramMode::None;
  // Raised from outside to ask for a proof of the link; the last request taken (the number of
  // the ping sent for it), and while that ping waits for its answer, when the answer is due.
  async::Watch<uint64_t> probe{0};
  uint64_t probes_taken = 0;
  std::optional<clock::Instant> probe_due;
  bool probe_failed = false;
  // Once the peer finished its side of the control stream: it took another session as this
  // one's successor, which has not reached this side yet, and goes on reading this one until
  // this side finishes too. Until when the other may come, and the reader's words for the end.
  std::optional<clock::Instant> peer_moved_by;
  std::string peer_moved_text;
  bool frames_open = true;
  // Set once this session lost its place: it writes nothing more, not even an answer to a ping.
  bool settling = false;

  marrowvane_transport::SendStream& send() { return *hs.control.send; }
  const std::string& id() const { return hs.peer_id; }

  // Starts the only reader of the control stream.
  void read_frames(const asio::any_io_executor& ex) {
    auto [frame_tx, frame_rx] = async::channel<Result<ControlFrame>>(64);
    frames = std::move(frame_rx);
    async::spawn(ex, read_control_frames(std::move(hs.control.recv), std::move(frame_tx)));
  }

  // Whether another session of the peer took this one's place in the peer table.
  bool superseded() const { return replaced.get() && !net->peers().holds(id(), number); }

  // A message handed to this session that it never wrote goes to the session that took its
  // place: a replaced session loses nothing of what it was given.
  void hand_on(Message m) { (void)net->peers().send(id(), std::move(m)); }

  // This session lost its place to another of the same peer, or was turned away as the second:
  // what was handed to it and not yet written goes to the other, its side of the control stream
  // is finished (when it was given one to write on), and what the peer wrote on it before
  // moving over is still delivered, until the peer finishes its side too or kSettleWait passes.
  // The caller closes the connection after: by then the peer has read all of it.
  asio::awaitable<void> settle(bool finish_own) {
    settling = true;
    while (auto queued = outgoing.try_recv()) hand_on(std::move(queued->message));
    if (finish_own) (void)send().finish();
    const clock::Instant by = clock::now() + kSettleWait;
    enum Source : size_t { kFrame, kTimeUp };
    while (frames_open) {
      auto wait = async::select(frames.recv(), async::sleep_until(by));
      auto ready = co_await std::move(wait);
      bool time_up = false;
      for (auto& source : ready) {
        if (source.index() == kTimeUp) {
          time_up = true;
          continue;
        }
        auto& frame = std::get<kFrame>(source);
        if (!frames_open) continue;
        if (!frame || !*frame || (*frame)->peer_finished) {
          frames_open = false;
          continue;
        }
        const uint64_t framed = (*frame)->framed;
        auto handle = on_frame(std::move(frame));
        auto ended = co_await std::move(handle);
        intake->processed(framed);
        if (ended) frames_open = false;
      }
      if (time_up) break;
    }
    if (finish_own) {
      // Closing before the peer has the last frames would lose them on the way.
      auto acked = async::timeout_at(by, send().stopped());
      (void)co_await std::move(acked);
    }
  }

  // Sends the waiting pointer messages; as datagrams only `with_connection`, and a window
  // opens after them only when `open_window`.
  asio::awaitable<std::optional<SessionEnd>> flush(bool with_connection, bool open_window) {
    // The taken messages' ticket keeps outside sends back until they are all out.
    auto taken = pointers->take_waiting();
    auto f = send_pointers(with_connection ? connection.get() : nullptr, send(), std::move(taken.messages), mode,
                           replaced);
    auto ended = co_await std::move(f);
    if (open_window && !ended) pointers->open_window();
    co_return ended;
  }

  asio::awaitable<std::optional<SessionEnd>> on_outgoing(std::optional<Message> m) {
    if (!m) co_return SessionEnd::closed();
    if (superseded()) {
      hand_on(std::move(*m));
      co_return SessionEnd::replaced();
    }
    if (PointerKey::of(*m)) {
      if (!pointers->merge(std::move(*m))) co_return std::nullopt;
      auto f = flush_and_arm();
      co_return co_await std::move(f);
    }
    {
      auto f = flush(false, false);
      auto ended = co_await std::move(f);
      if (ended && superseded()) hand_on(std::move(*m));
      if (ended) co_return ended;
    }
    if (superseded()) {
      hand_on(std::move(*m));
      co_return SessionEnd::replaced();
    }
    bool unpairs_peer = false;
    if (auto u = m->get_if<Kind::Unpaired>()) unpairs_peer = identity::canonical_or_kept(*u) == id();
    auto w = write_racing(send(), bytes_of(m->encode()), replaced);
    auto ended = co_await std::move(w);
    if (ended) co_return ended;
    if (unpairs_peer) {
      (void)send().finish();
      auto closed = async::timeout(std::chrono::seconds(3), connection->closed());
      (void)co_await std::move(closed);
      co_return SessionEnd::unpaired();
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<SessionEnd>> on_flush_timer() {
    if (!pointers->due()) co_return std::nullopt;
    auto f = flush_and_arm();
    co_return co_await std::move(f);
  }

  // Pointer messages leave at most once per window: a flush that went out opens the next.
  asio::awaitable<std::optional<SessionEnd>> flush_and_arm() {
    auto f = flush(true, true);
    co_return co_await std::move(f);
  }

  // The peer no longer counts `named` among its computers (this one, or a third).
  std::optional<SessionEnd> on_unpaired(const std::string& named_raw) {
    std::string named = identity::canonical(named_raw).value_or(named_raw);
    uint64_t now = clock::wall_ms();
    if (named == net->id() || (config->legacy_id && named == *config->legacy_id)) {
      std::optional<std::string> name;
      {
        auto map = config->paired->write();
        auto it = map->find(id());
        if (it != map->end()) {
          name = it->second.name;
          map->erase(it);
        }
      }
      if (name) net->emit(NetEvent::Unpaired{id()});
      net->trust().note_forgotten(id(), now, ForgetScope::Here, name, id());
      return SessionEnd::unpaired();
    }
    std::optional<std::string> name;
    {
      auto map = config->paired->read();
      auto it = map->find(named);
      if (it != map->end()) name = it->second.name;
    }
    net->trust().note_forgotten(named, now, name ? ForgetScope::Group : ForgetScope::Heard, name, id());
    bool removed = config->paired->write()->erase(named) > 0;
    if (removed) {
      net->emit(NetEvent::Unpaired{named});
      net->peers().broadcast(Message::unpaired(named));
    }
    return std::nullopt;
  }

  // Delivers what the peer sent, also once this session was replaced: it was sent before the
  // peer moved over.
  asio::awaitable<std::optional<SessionEnd>> on_frame(std::optional<Result<ControlFrame>> frame) {
    if (!frame) co_return SessionEnd::lost();
    if (!*frame) co_return SessionEnd::lost(frame->error().message());
    if ((*frame)->peer_finished) {
      frames_open = false;
      peer_moved_by = clock::now() + kSettleWait;
      peer_moved_text = std::move(*(*frame)->peer_finished);
      co_return std::nullopt;
    }
    auto& decoded = (*frame)->message;
    if (!decoded) {
      if (auto held = unreadable_messages().admit("unknown message", id()))
        log::warn(kTarget, "ignoring a message from {} this build does not know: {}{}", id(),
                  decoded.error().message(), log::Repeats::held_back(*held));
      co_return std::nullopt;
    }
    Message& m = *decoded;
    switch (m.kind()) {
      case Kind::Hello:
      case Kind::Auth:
      case Kind::Ready:
      case Kind::Rejected:
        co_return SessionEnd::protocol();
      case Kind::Roster: {
        auto list = net->trust().adopt_roster(*config, id(), std::move(*m.get_if<Kind::Roster>()));
        if (!list.empty()) net->peers().broadcast(Message::roster(std::move(list)));
        co_return std::nullopt;
      }
      case Kind::Unpaired:
        co_return on_unpaired(*m.get_if<Kind::Unpaired>());
      case Kind::Forgotten: {
        auto list = net->trust().apply_forgotten(*config->paired, id(), std::move(*m.get_if<Kind::Forgotten>()));
        if (!list.empty()) net->peers().broadcast(Message::forgotten(std::move(list)));
        co_return std::nullopt;
      }
      case Kind::Ping: {
        if (settling) co_return std::nullopt;
        auto pong = Message::pong(*m.get_if<Kind::Ping>());
        auto w = write_racing(send(), bytes_of(pong.encode()), replaced);
        co_return co_await std::move(w);
      }
      case Kind::Pong:
        // Only the answer to the ping it sent proves the link: frames read at a wake may have
        // waited in the socket since before the sleep.
        if (probe_due && *m.get_if<Kind::Pong>() == probes_taken) {
          probe_due.reset();
          next_path = clock::now();
          show_in_doubt(false);
        }
        co_return std::nullopt;
      case Kind::DeviceInfo:
        if (const auto& told = m.get_if<Kind::DeviceInfo>()->name; m.get_if<Kind::DeviceInfo>()->id == id()) {
          net->trust().rename_paired(*config->paired, id(), told);
          if (!utf8::trim(told).empty()) name = told;
        }
        break;
      default:
        break;
    }
    intake->deliver(std::move(m));
    co_return std::nullopt;
  }

  // Whether another probe was asked for since the last one was taken.
  asio::awaitable<Status> probe_asked() {
    auto wait = probe.wait_for([taken = probes_taken](const uint64_t& v) { return v != taken; });
    co_return co_await std::move(wait);
  }

  // A ping the peer must answer in time, else the session ends as lost. The path is kept as it
  // was meanwhile: screens and files decide by it, and a path shown as not known for the moment
  // of a network change would stop a stream that the answer then proves sound.
  asio::awaitable<std::optional<SessionEnd>> on_probe() {
    probes_taken = probe.get();
    if (probe_due) {
      if (clock::now() < *probe_due) co_return std::nullopt;
      co_return unanswered();
    }
    probe_due = clock::now() + kProbeWait;
    show_in_doubt(true);
    // A stream too full to take the ping within the wait fails the proof too.
    auto w = async::timeout(kProbeWait, write_racing(send(), bytes_of(Message::ping(probes_taken).encode()), replaced));
    auto written = co_await std::move(w);
    if (written) co_return std::move(*written);
    co_return unanswered();
  }

  // What the person sees of a link being proved: it says so at once, rather than showing it
  // connected until the answer is overdue.
  void show_in_doubt(bool in_doubt) {
    net->peers().set_in_doubt(id(), number, in_doubt);
    net->emit(NetEvent::LinkInDoubt{id(), in_doubt});
  }

  SessionEnd unanswered() {
    probe_failed = true;
    return SessionEnd::lost(fmt::format("no answer within {} ms", kProbeWait.count()));
  }

  void on_path_tick() {
    next_path = clock::now() + kPathInterval;
    if (probe_due) return;
    Link now = link_of(*connection);
    if (!path_changed(link, now)) return;
    link = now;
    net->emit(NetEvent::PathChanged{id(), now});
  }

  // The sources the loop waits on, in the order given to `select`.
  enum Source : size_t {
    kOutgoing,
    kFlushDue,
    kFrame,
    kDatagramEnding,
    kPathTick,
    kReplaced,
    kProbe,
    kPeerMoved,
    kSources
  };

  asio::awaitable<SessionEnd> loop() {
    next_path = clock::now();
    for (;;) {
      const auto due = pointers->due();
      auto wait = async::select(outgoing.recv(), due ? async::sleep_until(*due) : never(),
                                frames_open ? frames.recv() : never_said<Result<ControlFrame>>(),
                                datagrams_read ? datagram_ending.recv() : never_said<SessionEnd>(),
                                async::sleep_until(next_path), replaced.wait_for([](const bool& v) { return v; }),
                                probe_due ? async::sleep_until(*probe_due) : probe_asked(),
                                peer_moved_by ? async::sleep_until(*peer_moved_by) : never());
      auto ready = co_await std::move(wait);
      using Ready = typename decltype(ready)::value_type;
      static_assert(std::variant_size_v<Ready> == kSources);
      static_assert(std::is_same_v<std::variant_alternative_t<kOutgoing, Ready>, std::optional<Outgoing>>);
      static_assert(std::is_same_v<std::variant_alternative_t<kFrame, Ready>, std::optional<Result<ControlFrame>>>);
      static_assert(
          std::is_same_v<std::variant_alternative_t<kDatagramEnding, Ready>, std::optional<SessionEnd>>);
      // Once the session is to end, a message or frame taken in the same pass is still handed
      // on or delivered when another session took this one's place.
      std::optional<SessionEnd> ending;
      for (auto& source : ready) {
        std::optional<SessionEnd> ended;
        if (ending && !(superseded() && (source.index() == kOutgoing || source.index() == kFrame))) continue;
        switch (source.index()) {
          case kOutgoing: {
            // The message's ticket ends once the session is done with it.
            auto& queued = std::get<kOutgoing>(source);
            std::optional<Message> message;
            PointerLane::Ticket ticket;
            if (queued) {
              message = std::move(queued->message);
              ticket = std::move(queued->ticket);
            }
            auto handle = on_outgoing(std::move(message));
            ended = co_await std::move(handle);
            break;
          }
          case kFlushDue: {
            auto handle = on_flush_timer();
            ended = co_await std::move(handle);
            break;
          }
          case kFrame: {
            auto& frame = std::get<kFrame>(source);
            const uint64_t framed = frame && *frame ? (*frame)->framed : 0;
            auto handle = on_frame(std::move(frame));
            ended = co_await std::move(handle);
            intake->processed(framed);
            break;
          }
          case kDatagramEnding:
            // The reader stops only with a reason, or once the session is over.
            if (auto& said = std::get<kDatagramEnding>(source))
              ended = std::move(*said);
            else
              datagrams_read = false;
            break;
          case kPathTick:
            on_path_tick();
            break;
          case kReplaced:
            if (replaced.get()) ended = SessionEnd::replaced();
            break;
          case kProbe: {
            auto handle = on_probe();
            ended = co_await std::move(handle);
            break;
          }
          case kPeerMoved:
            // The session the peer moved to never reached this side.
            ended = SessionEnd::lost(peer_moved_text);
            break;
        }
        if (ended && !ending) ending = std::move(ended);
      }
      if (ending) co_return *ending;
    }
  }
};

}  // namespace

bool path_changed(const Link& before, const Link& now) {
  if (before.cable != now.cable || before.direct != now.direct || before.public_relay != now.public_relay) return true;
  if (before.rtt_ms.has_value() != now.rtt_ms.has_value()) return true;
  if (!before.rtt_ms) return false;
  uint32_t a = *before.rtt_ms, b = *now.rtt_ms;
  uint32_t diff = a > b ? a - b : b - a;
  return diff >= std::max<uint32_t>(10, a / 5);
}

asio::awaitable<Status> run_session(std::shared_ptr<Connection> connection, std::optional<Dialing> dialing,
                                    std::optional<Admission> ticket, std::shared_ptr<const NetConfig> config,
                                    std::shared_ptr<Net> net, bool dialled) {
  auto shake = handshake(connection, ticket, *config, net, dialled);
  auto done = co_await std::move(shake);
  if (!done) co_return fail(std::move(done.error()));

  Session s;
  s.connection = connection;
  s.config = config;
  s.net = net;
  s.hs = std::move(*done);
  const std::string id = s.hs.peer_id;
  const std::string name = s.hs.peer.name;
  s.name = name;

  // Registration.
  auto [out_tx, out_rx] = async::channel<Outgoing>(PeerTable::kMessagesQueued);
  auto [blob_tx, blob_rx] = async::channel<Blob>(PeerTable::kBlobsQueued);
  auto [video_tx, video_rx] = async::channel<VideoFrame>(PeerTable::kFramesQueued);
  s.outgoing = std::move(out_rx);
  Link link = link_of(*connection);
  auto replaced = s.replaced;
  if (!connection->max_datagram_size())
    s.mode = DatagramMode::None;
  else
    s.mode = s.hs.peer.compact_lanes ? DatagramMode::Compact : DatagramMode::Json;
  s.pointers = std::make_shared<PointerLane>(connection, s.mode, replaced);
  auto registered = net->peers().register_(id, std::move(out_tx), std::move(blob_tx), std::move(video_tx), connection,
                                   replaced, dialled, link, s.hs.direct_redial, s.pointers, s.probe);
  auto ex = co_await asio::this_coro::executor;
  s.intake = std::make_shared<Intake>();
  s.intake->id = id;
  s.intake->net = net;
  s.intake->replaced = s.replaced;
  if (!registered.registered) {
    // The peer may have taken this connection as the session and sent on it before the other
    // reaches it: what it sent is still delivered, until it moves over and finishes.
    dialing.reset();
    s.read_frames(ex);
    auto settle = s.settle(false);
    co_await std::move(settle);
    connection->close(0, "duplicate");
    co_return failf("duplicate session with {}", name);
  }
  s.number = registered.session;
  if (!config->paired->read()->contains(id)) {
    net->peers().unregister(id, s.number);
    connection->close(1, "rejected");
    co_return failf("{} was taken out of the trust group as its session started", name);
  }
  net->dials().clear_mismatch(id);
  dialing.reset();
  s.link = link;
  net->emit(NetEvent::Connected{s.hs.peer, s.hs.legacy_id, link});
  if (s.hs.legacy_id) net->trust().retire(*config->paired, *s.hs.legacy_id);
  if (auto forgotten = net->trust().forgotten_list(); !forgotten.empty()) net->peers().send(id, Message::forgotten(std::move(forgotten)));
  if (!s.hs.hello_trusted) {
    net->peers().send(id, Message(device::DeviceInfo(*config->device->read())));
  } else if (auto own = hello_record(*config, *net); own != s.hs.hello_device) {
    // A change made while the handshake ran was broadcast before this session could hear it.
    net->peers().send(id, Message(std::move(own)));
  }
  // A session that takes over from one the peer still had because the two dialled each other at
  // once, or because a direct path took over from a relay, is no new connection to the user:
  // "connected to" was said for the first. One side dialling again is: the other had lost it.
  if (registered.replaced && !registered.dialled_again)
    log::debug(kTarget, "a newer session with {} takes over", told_apart(*config, *net, id, name));
  else
    log::info(kTarget, "connected to {} ({})", told_apart(*config, *net, id, name), device::os_name(s.hs.peer.os));

  // Installed before the frame reader starts, so the stream's count of bytes arrived and the
  // session's count of bytes processed both start here.
  connection->set_datagram_hook(*s.hs.control.recv,
                                [intake = std::weak_ptr<Intake>(s.intake)](std::span<const uint8_t> datagram,
                                                                           std::optional<uint64_t> arrived) {
                                  auto in = intake.lock();
                                  return in && take_datagram(*in, datagram, arrived);
                                });
  s.read_frames(ex);
  async::spawn(ex, bulk_stream_writer(connection, std::move(blob_rx)));
  async::spawn(ex, video_stream_writer(connection, std::move(video_rx)));
  async::spawn(ex, one_way_stream_loop(connection, id, net));
  async::spawn(ex, two_way_stream_loop(connection, id, config, net));
  auto [ending_tx, ending_rx] = async::channel<SessionEnd>(1);
  s.datagram_ending = std::move(ending_rx);
  async::spawn(ex, read_datagrams(connection, s.intake, std::move(ending_tx)));

  auto run = s.loop();
  SessionEnd end = co_await std::move(run);
  s.pointers->close();
  if (s.superseded()) {
    auto settle = s.settle(true);
    co_await std::move(settle);
  }
  s.intake->over = true;

  // Ending.
  auto close = connection->close_reason();
  bool still_paired = config->paired->read()->contains(id);
  auto ending = ended_as(end, close, still_paired);
  const std::string reason = end.text();
  connection->close(0, "bye");
  const bool unregistered = net->peers().unregister(id, s.number);
  if (unregistered) {
    net->emit(NetEvent::Disconnected{id, reason, ending});
    log::info(kTarget, "disconnected from {}: {}", told_apart(*config, *net, id, s.name), reason);
  }
  // A lost session, or one ended here with none in its place (after a long sleep, for a better
  // path), is dialled again at once, not at the next round: a round that ran while it was ending
  // still found it connected. The round says whether this side dials. When it failed to prove
  // its link, the other side may not know yet that it is gone, so whichever side dials.
  if (s.probe_failed)
    net->dials().dial_soon(id);
  else if (unregistered || end.why == SessionEnd::Why::ConnectionLost)
    net->dials().wake();
  // A session counts as a fault when the peer broke the protocol, or when the connection was
  // lost because the peer dropped it as a duplicate.
  const bool has_detail = end.why == SessionEnd::Why::ConnectionLost || end.why == SessionEnd::Why::WriteFailed;
  const bool dropped_as_duplicate = has_detail && close && close->reason == "duplicate";
  if (end.why == SessionEnd::Why::Protocol || dropped_as_duplicate) co_return fail(reason);
  co_return Status{};
}

}  // namespace marrowvane_net
