// A watcher asks for this computer's screen: the stream starts on a scripted capture, its frames
// reach the watcher's video channel numbered, and every way of stopping tells the watcher.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <thread>

#include "app/runtime/screens/mirroring.h"
#include "app/runtime/requests.h"
#include "core/async/task.h"
#include "app/runtime/screens/screens.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/texts/refusals.h"
#include "core/async/pool.h"
#include "app/runtime/peers/message_routes.h"
#include "tests/app/runtime/core_fixture.h"
#include "tests/net/support.h"

namespace marrowvane::runtime::testing {
namespace {

namespace mirroring = runtime::mirroring;
using Started = Message::MirrorStarted;
using Stop = Message::MirrorStop;

class MirroringFlow : public CoreFixture {
 protected:
  MirroringFlow() {
    script = std::make_shared<marrowvane_platform::ScriptedCaptures>();
    platform->script([&](auto& f) {
      f.screen_capture = {.kind = marrowvane_platform::CaptureAccess::Kind::Ready};
      f.encode_codecs = {"h264"};
      f.captures = script;
    });
    s->config.lock()->share_screen = true;
    *s->runtime_handle.lock() = context.get_executor();
    b = connect("B");
    s->feed.status.lock()->connected["B"] = mc::rows::Link{.rtt_ms = 20, .direct = true};
  }
  ~MirroringFlow() override {
    mirroring::stop_all_streams(*s, "test over");
    settle();
    mc::async::wait_for_blocking_jobs(std::chrono::seconds(5));
  }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      context.restart();
      context.poll();
    }
  }
  // Runs the task runtime and the blocking pool until `cond` holds.
  bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
      settle();
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void ask(uint32_t w = 1280, uint32_t h = 720) {
    mirroring::on_mirror_request(*s, "B", {0, w, h, 30, {"hevc", "h264"}, std::nullopt});
    settle();
  }
  void frame(bool key, uint32_t at_ms, size_t capture = 0) {
    marrowvane_platform::FrameHandler frames;
    {
      std::lock_guard lock(script->mu);
      frames = script->started.at(capture).frames;
    }
    (*frames)({std::vector<uint8_t>{0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41)}, 3u, at_ms, key, false});
  }
  // Waits until the first capture was dropped.
  bool capture_dropped() {
    return eventually([&] {
      std::lock_guard lock(script->mu);
      return script->started.at(0).dropped;
    });
  }
  template <Message::Kind K>
  std::vector<Message::Alternative<K>> got() {
    return got<K>(b);
  }
  template <Message::Kind K>
  std::vector<Message::Alternative<K>> got(Peer& peer) {
    std::vector<Message::Alternative<K>> out;
    for (auto& m : peer.received())
      if (auto* x = m.template get_if<K>()) out.push_back(*x);
    return out;
  }
  uint32_t keyframes_asked() {
    std::lock_guard lock(script->mu);
    return script->started.at(0).keyframes_asked;
  }

  asio::io_context context;
  std::shared_ptr<marrowvane_platform::ScriptedCaptures> script;
  Peer b;
};

// This fixture's sessions have no connection, so their path is never known: the start stops
// at the video channel, and the tests below put a stream together the way a start does.
TEST_F(MirroringFlow, RefusalsReachTheWatcher) {
  s->config.lock()->share_screen = false;
  ask();
  EXPECT_EQ(got<Message::Kind::MirrorStop>(),
            (std::vector<Stop>{{0, std::string(mc::protocol::screen_text::kNotShared), true}}));
  s->config.lock()->share_screen = true;
  s->feed.status.lock()->connected["B"] = mc::rows::Link{.direct = std::nullopt};
  ask();
  EXPECT_EQ(got<Message::Kind::MirrorStop>().at(0).reason, "Still working out how this computer is reached.");
  s->feed.status.lock()->connected["B"] = mc::rows::Link{.direct = false, .public_relay = true};
  s->config.lock()->mirror_relayed = false;
  ask();
  EXPECT_EQ(got<Message::Kind::MirrorStop>().at(0).reason, "That computer only sends its screen over a direct connection.");
  EXPECT_TRUE(s->sending->host.lock()->streams().empty());
  // A path the host accepts but no video channel yet: the watcher is told, and no record stays.
  s->feed.status.lock()->connected["B"] = mc::rows::Link{.direct = true};
  ask();
  EXPECT_EQ(got<Message::Kind::MirrorStop>().at(0).reason, "Still working out how this computer is reached.");
  EXPECT_TRUE(s->sending->host.lock()->streams().empty());
  EXPECT_TRUE(s->feed.status.lock()->mirroring.empty());
  std::lock_guard lock(script->mu);
  EXPECT_TRUE(script->started.empty());
}

// A watcher whose session runs over a connection with a known direct path, so that a start
// goes the whole way.
class StartedFlow : public MirroringFlow {
 protected:
  StartedFlow() : link(marrowvane_net::testing::MemoryLink::make()) {
    link.set_direct("10.79.1.2:7000", std::chrono::milliseconds(30));
    auto [m_tx, m_rx] = mc::async::channel<marrowvane_net::Outgoing>(marrowvane_net::PeerTable::kMessagesQueued);
    auto [b_tx, b_rx] = mc::async::channel<marrowvane_net::Blob>(4);
    auto [v_tx, v_rx] = mc::async::channel<marrowvane_net::VideoFrame>(marrowvane_net::PeerTable::kFramesQueued);
    auto registered = s->net->peers().register_("C", m_tx, b_tx, v_tx, link.connection, mc::async::Watch<bool>(false),
                                                false, {}, false);
    c = Peer{"C", registered.session, std::move(m_rx), std::move(b_rx), std::move(v_rx)};
    s->feed.status.lock()->connected["C"] = mc::rows::Link{.rtt_ms = 30, .direct = true};
  }
  ~StartedFlow() override {
    // The rate and pointer tasks end at their next tick once the stream is gone.
    mirroring::stop_all_streams(*s, "test over");
    for (int tick = 0; tick < 3; ++tick) {
      clock.advance(std::chrono::milliseconds(500));
      settle();
    }
  }
  void ask_for_screen(uint32_t w, uint32_t h) {
    mirroring::on_mirror_request(*s, "C", {0, w, h, 30, {"h264"}, std::nullopt});
    settle();
  }
  std::vector<marrowvane_net::VideoFrame> frames_sent() {
    std::vector<marrowvane_net::VideoFrame> out;
    for (int round = 0; round < 3; ++round) {
      while (auto f = c.video.try_recv()) out.push_back(std::move(*f));
      settle();
    }
    return out;
  }

  marrowvane_net::testing::MemoryLink link;
  Peer c;
};

// The start itself: the capture opens with the plan, the watcher is told, a key frame is asked
// for, the capture's frames reach the peer's own video channel numbered, and the pointer's
// place on the picture follows the local pointer.
TEST_F(StartedFlow, AStartOnAKnownPathSendsTheScreenAndThePointer) {
  platform->script([](auto& f) { f.cursor = marrowvane_platform::Point{100, 50}; });
  ask_for_screen(960, 540);
  const auto told = c.received();
  std::vector<Started> started;
  std::vector<Message::MirrorPointer> pointer;
  for (const auto& m : told) {
    if (auto* x = m.get_if<Message::Kind::MirrorStarted>()) started.push_back(*x);
    if (auto* x = m.get_if<Message::Kind::MirrorPointer>()) pointer.push_back(*x);
  }
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (Started{0, 960, 540, 30, "h264", false}));
  // The screen is 1920x1080, the picture half of it: the pointer 100 to the right is 50 in.
  ASSERT_FALSE(pointer.empty());
  EXPECT_EQ(pointer.back().at, (mc::protocol::Point{50, 25}));
  {
    std::lock_guard lock(script->mu);
    ASSERT_EQ(script->started.size(), 1u);
    EXPECT_EQ(script->started[0].plan.width, 960u);
    EXPECT_EQ(script->started[0].codec, "h264");
    EXPECT_EQ(script->started[0].keyframes_asked, 1u);
  }
  EXPECT_EQ(s->feed.status.lock()->mirroring.size(), 1u);

  frame(true, 1);
  settle();
  frame(false, 2);
  settle();
  auto sent = frames_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].key);
  EXPECT_EQ(sent[1].number, sent[0].number + 1);
  EXPECT_EQ(sent[1].at_ms, 2u);

  // Off the screen: one message without a place, then silence.
  platform->script([](auto& f) { f.cursor = marrowvane_platform::Point{-5, 50}; });
  for (int tick = 0; tick < 3; ++tick) {
    clock.advance(std::chrono::milliseconds(12));
    settle();
  }
  pointer = got<Message::Kind::MirrorPointer>(c);
  ASSERT_EQ(pointer.size(), 1u);
  EXPECT_EQ(pointer[0].at, std::nullopt);

  // The watcher stops: the stream and its capture go.
  Message stop(Message::MirrorStop{0, "Stopped watching.", false});
  route_peer_message(*s, "C", stop);
  EXPECT_TRUE(s->feed.status.lock()->mirroring.empty());
  EXPECT_TRUE(capture_dropped());
}

// Two key-frame asks 50 ms apart on a 30 ms round trip: the first makes a key frame at once,
// the second waits in the gate until the rate task's next tick (its 230 ms have passed by
// then), and the asks count as drops, so the rate steps the bit rate down.
TEST_F(StartedFlow, KeyFrameAsksPassTheGateAndStepTheRateDown) {
  ask_for_screen(1920, 1080);
  ASSERT_EQ(got<Message::Kind::MirrorStarted>(c).size(), 1u);
  const uint32_t at_start = keyframes_asked();
  Message ask(Message::MirrorKeyframe{0});
  route_peer_message(*s, "C", ask);
  EXPECT_EQ(keyframes_asked(), at_start + 1);
  clock.advance(std::chrono::milliseconds(50));
  settle();
  route_peer_message(*s, "C", ask);
  EXPECT_EQ(keyframes_asked(), at_start + 1) << "held back by the gate";
  // A request for a screen nobody sends to this peer counts nothing.
  Message other(Message::MirrorKeyframe{3});
  route_peer_message(*s, "C", other);

  clock.advance(std::chrono::milliseconds(400));
  settle();
  EXPECT_EQ(keyframes_asked(), at_start + 1);
  {
    std::lock_guard lock(script->mu);
    EXPECT_FALSE(script->started[0].bitrate) << "nothing steered before the tick";
  }
  clock.advance(std::chrono::milliseconds(50));
  settle();
  EXPECT_EQ(keyframes_asked(), at_start + 2) << "the tick honoured the held ask";
  {
    std::lock_guard lock(s->sending->captures.mu);
    auto& record = *s->sending->captures.by_monitor.at(0).at(0);
    std::lock_guard gate(record.gate->mu);
    EXPECT_EQ(record.gate->value.requests, 2u);
    EXPECT_FALSE(record.gate->value.pending);
  }
  std::lock_guard lock(script->mu);
  ASSERT_TRUE(script->started[0].bitrate);
  EXPECT_LT(*script->started[0].bitrate, 4'354'560u);
}

class StreamFlow : public MirroringFlow {
 protected:
  // A stream of screen 0 to B as a start makes it, on the test's own video channel.
  void start(const std::string& peer = "B") {
    const mc::protocol::body::MirrorRequest asked{0, 1280, 720, 30, {"h264"}, std::nullopt};
    auto monitors = s->local_info->read()->monitors;
    s->sending->host.lock()->request(peer, asked, monitors, true, true, mc::video::Profile::Direct);
    const mc::video::MirrorPlan plan{1280, 720, 30, 100};
    auto made = mirroring::new_watcher(false);
    mirroring::Watcher copy{made.first.queue, made.first.wake, made.first.timing, false};
    auto shared = mirroring::share_mirror(*s, peer, 0, plan, mc::video::Profile::Direct, "h264", std::move(copy),
                                          mirroring::fits_closely, false);
    uint64_t id = shared ? shared->second : 0;
    if (!shared) {
      auto record = std::make_unique<mirroring::RunningCapture>();
      auto capture = platform->start_screen_capture(0, plan, "h264", mirroring::frame_handler(record->watchers));
      ASSERT_TRUE(capture);
      record->capture = std::move(*capture);
      record->codec = "h264";
      record->plan = plan;
      record->bitrate = 4'000'000;
      record->id = id = s->sending->captures.next_id.fetch_add(1);
      record->watchers->value.emplace(peer, mirroring::Watcher{made.first.queue, made.first.wake, made.first.timing});
      std::lock_guard lock(s->sending->captures.mu);
      s->sending->captures.by_monitor[0].push_back(std::move(record));
    }
    mirroring::publish_sending(*s);
    auto [tx, rx] = mc::async::channel<marrowvane_net::VideoFrame>(2);
    video.push_back(std::move(rx));
    mc::async::spawn(context.get_executor(),
                     mirroring::stream_task(s, {peer, 0, id, made.first.queue, made.first.timing,
                                                std::move(made.second), std::move(tx),
                                                std::make_shared<mc::video::Numbering>(peer, 0)}));
    settle();
  }
  std::vector<mc::async::Receiver<marrowvane_net::VideoFrame>> video;
};

TEST_F(StreamFlow, FramesReachTheWatcherNumberedFromAKeyFrame) {
  start();
  EXPECT_EQ(s->feed.status.lock()->mirroring.size(), 1u);
  // A frame before the first key frame is not sent, and makes the stream ask for one.
  frame(false, 1);
  settle();
  {
    std::lock_guard lock(script->mu);
    EXPECT_EQ(script->started[0].keyframes_asked, 1u);
  }
  frame(true, 2);
  settle();
  frame(false, 3);
  settle();
  std::vector<marrowvane_net::VideoFrame> sent;
  while (auto f = video[0].try_recv()) sent.push_back(std::move(*f));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].key);
  EXPECT_EQ(sent[0].at_ms, 2u);
  EXPECT_EQ(sent[1].number, sent[0].number + 1);

  clock.advance(std::chrono::seconds(1));
  settle();
  auto timing = got<Message::Kind::MirrorTiming>();
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ(timing[0].fps, 2);
  EXPECT_EQ(timing[0].capture_ms, 3u);
  EXPECT_EQ(timing[0].bitrate_kbps, 4000u);
}

// The peer's channel is full (a slow path): frames gather in the watcher's queue, where a key
// frame replaces the older ones. Once there is room the key frame goes, not a frame from before
// it that the task took out of the queue while it waited.
TEST_F(StreamFlow, ASlowPathGetsTheNewestFramesNotOnesThatWaitedOutTheBackPressure) {
  start();
  frame(true, 1);
  settle();
  frame(false, 2);
  settle();
  // The channel holds two frames; these wait in the queue.
  frame(false, 3);
  settle();
  frame(false, 4);
  settle();
  frame(true, 5);
  settle();
  std::vector<marrowvane_net::VideoFrame> sent;
  for (int round = 0; round < 4; ++round) {
    while (auto f = video[0].try_recv()) sent.push_back(std::move(*f));
    settle();
  }
  std::vector<uint32_t> at;
  for (auto& f : sent) at.push_back(f.at_ms);
  EXPECT_EQ(at, (std::vector<uint32_t>{1, 2, 5}));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[2].key);
  EXPECT_EQ(sent[2].number, sent[1].number + 1) << "numbers follow what was sent, not what was dropped";

  // Three frames behind a full channel: the queue keeps two and the task holds none, so the
  // third overflows the queue, which then waits for a key frame; the stream asks for one once
  // the channel has room again.
  frame(false, 6);
  settle();
  frame(false, 7);
  settle();
  for (uint32_t at_ms : {8u, 9u, 10u}) {
    frame(false, at_ms);
    settle();
  }
  sent.clear();
  for (int round = 0; round < 4; ++round) {
    while (auto f = video[0].try_recv()) sent.push_back(std::move(*f));
    settle();
  }
  at.clear();
  for (auto& f : sent) at.push_back(f.at_ms);
  EXPECT_EQ(at, (std::vector<uint32_t>{6, 7}));
  std::lock_guard lock(script->mu);
  EXPECT_EQ(script->started[0].keyframes_asked, 1u);
}

TEST_F(StreamFlow, StoppedAtTheComputer) {
  start();
  b.received();
  stop_sharing(*s, "B", 0);
  EXPECT_EQ(got<Message::Kind::MirrorStop>(), (std::vector<Stop>{{0, "Stopped at the computer.", true}}));
  EXPECT_TRUE(s->feed.status.lock()->mirroring.empty());
  // The emptied capture stops on a blocking thread, not on the runtime's (this test's) thread.
  EXPECT_TRUE(capture_dropped());
  std::lock_guard lock(script->mu);
  EXPECT_NE(script->started[0].dropped_on, std::this_thread::get_id());
}

TEST_F(StreamFlow, CaptureThatEndsByItselfTellsTheWatcher) {
  start();
  b.received();
  {
    std::lock_guard lock(script->mu);
    script->started[0].ended = "the X display was lost";
  }
  clock.advance(std::chrono::seconds(1));
  std::vector<Stop> stops;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : got<Message::Kind::MirrorStop>()) stops.push_back(m);
    return !stops.empty();
  }));
  EXPECT_EQ(stops[0].reason, "That screen stopped being captured: the X display was lost.");
  EXPECT_TRUE(s->sending->host.lock()->streams().empty());
}

TEST_F(StreamFlow, SecondWatcherSharesTheCaptureUntilTheFirstGoes) {
  Peer c = connect("C");
  start("B");
  start("C");
  {
    std::lock_guard lock(script->mu);
    EXPECT_EQ(script->started.size(), 1u);
  }
  frame(true, 5);
  settle();
  EXPECT_TRUE(video[0].try_recv());
  EXPECT_TRUE(video[1].try_recv());
  // A watcher that goes does not stop the capture the other still watches.
  mirroring::forget_peer(*s, "B");
  EXPECT_EQ(s->sending->host.lock()->streams().size(), 1u);
  std::lock_guard lock(script->mu);
  EXPECT_FALSE(script->started[0].dropped);
}

TEST_F(StreamFlow, PathChangesSettleIntoOneRedecision) {
  start();
  posted();
  // A peer that is sent nothing starts no wait.
  mirroring::spawn_streams_task(*s, "C");
  EXPECT_TRUE(s->sending->settling.lock()->empty());
  for (int i = 0; i < 3; ++i) {
    mirroring::spawn_streams_task(*s, "B");
    clock.advance(std::chrono::seconds(1));
    settle();
  }
  // Three seconds after the last change, not before.
  clock.advance(std::chrono::milliseconds(1900));
  settle();
  EXPECT_TRUE(posted().empty());
  clock.advance(std::chrono::milliseconds(200));
  settle();
  auto commands = posted();
  ASSERT_EQ(commands.size(), 1u);
  auto* adjust = std::get_if<RuntimeCommand::AdjustStreams>(&commands[0].value);
  ASSERT_TRUE(adjust);
  EXPECT_EQ(adjust->id, "B");
  EXPECT_TRUE(s->sending->settling.lock()->empty());
}

TEST_F(StreamFlow, RedecisionStopsAStreamItsNewPathRefuses) {
  start();
  b.received();
  // Only the round trip changed: nothing happens.
  s->feed.status.lock()->connected["B"] = mc::rows::Link{.rtt_ms = 90, .direct = true};
  mirroring::adjust_streams(*s, "B");
  EXPECT_TRUE(b.received().empty());
  s->feed.status.lock()->connected["B"] = mc::rows::Link{.direct = false, .public_relay = true};
  s->config.lock()->mirror_relayed = false;
  mirroring::adjust_streams(*s, "B");
  EXPECT_EQ(got<Message::Kind::MirrorStop>(),
            (std::vector<Stop>{{0, "That computer only sends its screen over a direct connection.", true}}));
  EXPECT_TRUE(s->feed.status.lock()->mirroring.empty());
  EXPECT_TRUE(capture_dropped());
}

// A re-decision that stops the stream of a screen made for its watcher leaves that screen 30 s
// from then, as every other stop does, in case the watcher comes back over a direct path.
TEST_F(StreamFlow, ARedecisionsStopLeavesTheMadeScreenItsThirtySeconds) {
  using namespace std::chrono_literals;
  {
    extend::MadeScreen made;
    made.asked_at = clock.now();
    made.listed = extend::Listed{0, clock.now()};
    (*s->roles->made_screens.lock())["B"] = std::move(made);
  }
  start();
  b.received();
  clock.advance(40s);
  mc::log::Capture logs;
  s->feed.status.lock()->connected["B"] = mc::rows::Link{.direct = false, .public_relay = true};
  s->config.lock()->mirror_relayed = true;
  mirroring::adjust_streams(*s, "B");
  EXPECT_EQ(got<Message::Kind::MirrorStop>(), (std::vector<Stop>{{0, std::string(texts::kNewScreenNeedsDirect), true}}));
  EXPECT_EQ(count_of(logs, "the screen made for Bee stays 30s with its stream ended, in case it comes back"), 1u);
  clock.advance(30s);
  EXPECT_FALSE(screens::drop_unwatched_screens(*s));
  EXPECT_TRUE(s->roles->made_screens.lock()->contains("B"));
  clock.advance(1ms);
  EXPECT_TRUE(screens::drop_unwatched_screens(*s));
  EXPECT_FALSE(s->roles->made_screens.lock()->contains("B"));
}

TEST_F(MirroringFlow, PointerOnThePicture) {
  struct Case {
    std::optional<marrowvane_platform::Point> cursor;
    uint32_t width;
    std::optional<mc::protocol::Point> at;
  };
  // The screen is 1920×1080 at the origin.
  const Case cases[] = {
      {marrowvane_platform::Point{100, 50}, 960, mc::protocol::Point{50, 25}},
      {marrowvane_platform::Point{0, 0}, 1920, mc::protocol::Point{0, 0}},
      {marrowvane_platform::Point{1920, 10}, 1920, std::nullopt},
      {marrowvane_platform::Point{-1, 10}, 1920, std::nullopt},
      {std::nullopt, 1920, std::nullopt},
  };
  for (const auto& c : cases) {
    platform->script([&](auto& f) { f.cursor = c.cursor; });
    EXPECT_EQ(mirroring::pointer_on_picture(*s, 0, c.width, c.width * 1080 / 1920), c.at);
  }
  platform->script([&](auto& f) { f.cursor = marrowvane_platform::Point{10, 10}; });
  EXPECT_EQ(mirroring::pointer_on_picture(*s, 1, 1920, 1080), std::nullopt);
}

}  // namespace
}  // namespace marrowvane::runtime::testing
