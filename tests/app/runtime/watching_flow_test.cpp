// Watching B's screen: the request that goes out, the stream adopted when B starts it, frames
// decoded on the core's decoder thread into the latest picture, and every way the watch ends.
#include <gtest/gtest.h>

#include <thread>

#include "app/runtime/peers/peer_services.h"
#include "app/runtime/requests.h"
#include "app/runtime/screens/screens.h"
#include "app/runtime/screens/watching.h"
#include "core/async/pool.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {

namespace watching = runtime::watching;
using Kind = Message::Kind;
using marrowvane_platform::picture::Picture;

// A decoder that turns each frame into one 2×2 picture whose luma is the frame's first byte;
// a frame starting with 0xEE fails.
struct ScriptedDecoder : marrowvane_platform::ScreenDecoder {
  std::shared_ptr<std::atomic<int>> decoded;
  mc::Result<std::vector<std::shared_ptr<const Picture>>> decode(std::span<const uint8_t> frame, bool) override {
    if (frame.empty() || frame[0] == 0xEE) return mc::fail("a broken slice");
    decoded->fetch_add(1);
    auto p = Picture::packed(2, 2, std::vector<uint8_t>(4, frame[0]), std::vector<uint8_t>(2, 128));
    return std::vector<std::shared_ptr<const Picture>>{std::make_shared<const Picture>(std::move(p))};
  }
};

class WatchingFlow : public CoreFixture {
 protected:
  WatchingFlow() {
    platform->script([&](auto& f) {
      f.decode_codecs = {"h264"};
      f.decoders = [this](uint32_t, uint32_t, const std::string&)
          -> mc::Result<std::unique_ptr<marrowvane_platform::ScreenDecoder>> {
        opens.fetch_add(1);
        if (refuse_open) return mc::fail("no decoder here");
        auto d = std::make_unique<ScriptedDecoder>();
        d->decoded = decoded;
        return std::unique_ptr<marrowvane_platform::ScreenDecoder>(std::move(d));
      };
    });
    b = session("B");
    engine_step(*s, [&](Engine& e, Effects& out) {
      auto info = computer("B", "Bee");
      info.mirroring = true;
      out = e.on_peer_connected(std::move(info));
    });
    s->feed.status.lock()->connected["B"] = mc::rows::Link{.rtt_ms = 20, .direct = true};
    b.received();
  }
  ~WatchingFlow() override { watching::end_watching(*s, std::nullopt); }

  template <Kind K>
  std::vector<Message::Alternative<K>> got() {
    std::vector<Message::Alternative<K>> out;
    for (auto& m : b.received())
      if (auto* x = m.template get_if<K>()) out.push_back(*x);
    return out;
  }
  void started(uint32_t monitor = 0, std::string codec = "h264") {
    watching::on_mirror_started(*s, "B", {monitor, 640, 360, 30, std::move(codec), false});
  }
  void frame(uint64_t number, bool key, uint8_t first = 0x40) {
    auto data = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{first, 1, 2});
    screens::on_watched_frame(*s, {"B", {0, number, 0, key, data}, {}});
  }
  bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 400; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::shared_ptr<const Picture> latest() { return *s->watching->latest.lock(); }
  std::optional<std::string> error() { return s->feed.status.lock()->watch_error; }

  Peer b;
  std::shared_ptr<std::atomic<int>> decoded = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> opens{0};
  bool refuse_open = false;
};

TEST_F(WatchingFlow, AsksDecodesAndStops) {
  apply_request(s, ipc::Request{ipc::Request::Watch{"B", 0}});
  auto asked = got<Kind::MirrorRequest>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].max_fps, 60);
  EXPECT_EQ(asked[0].codecs, std::vector<std::string>{"h264"});
  EXPECT_FALSE(asked[0].detail);
  EXPECT_EQ(asked[0].max_width, 1920u);
  EXPECT_EQ(asked[0].max_height, 1080u);

  started();
  ASSERT_TRUE(s->feed.status.lock()->watching->decode);
  const uint64_t stream = s->feed.status.lock()->watching->decode->stream;
  // The decoder asks for a key frame as it starts.
  ASSERT_TRUE(eventually([&] { return opens.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return !got<Kind::MirrorKeyframe>().empty(); }));

  frame(1, true, 0x50);
  frame(2, false, 0x60);
  ASSERT_TRUE(eventually([&] { return latest() && latest()->luma[0] == 0x60; }));
  EXPECT_EQ(s->watching->pictures.load(), 2u);

  // A key-frame ask naming an older stream is dropped; the current one goes to B.
  apply_request(s, ipc::Request{ipc::Request::Keyframe{stream + 7}});
  EXPECT_TRUE(got<Kind::MirrorKeyframe>().empty());
  apply_request(s, ipc::Request{ipc::Request::Keyframe{stream}});
  EXPECT_EQ(got<Kind::MirrorKeyframe>().size(), 1u);

  apply_request(s, ipc::Request{ipc::Request::StopWatching{}});
  auto stops = got<Kind::MirrorStop>();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].reason, "Stopped watching.");
  EXPECT_EQ(stops[0].from_source, false);
  EXPECT_FALSE(s->feed.status.lock()->watching);
  EXPECT_FALSE(latest());
  EXPECT_FALSE(error());
  EXPECT_FALSE(s->watching->decoder);
}

TEST_F(WatchingFlow, Refusals) {
  // A screen B does not have.
  apply_request(s, ipc::Request{ipc::Request::Watch{"B", 1}});
  EXPECT_EQ(error(), "That screen is no longer there.");
  // A computer nobody knows.
  apply_request(s, ipc::Request{ipc::Request::Watch{"C", 0}});
  EXPECT_EQ(error(), "That computer is not connected.");
  EXPECT_TRUE(got<Kind::MirrorRequest>().empty());
  // A stream nobody asked for.
  started();
  auto stops = got<Kind::MirrorStop>();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].reason, "Not watching.");

  // A codec this computer cannot show.
  apply_request(s, ipc::Request{ipc::Request::Watch{"B", 0}});
  b.received();
  started(0, "av1");
  stops = got<Kind::MirrorStop>();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].reason, "Codec not understood.");
  EXPECT_EQ(error(), "That computer sends its screen as av1, which this build cannot show. Update Marrowvane.");
  EXPECT_FALSE(s->feed.status.lock()->watching);
}

TEST_F(WatchingFlow, SenderStopsAndSessionEnds) {
  apply_request(s, ipc::Request{ipc::Request::Watch{"B", 0}});
  started();
  b.received();
  // From the source, for another screen: dropped.
  screens::on_mirror_stop(*s, "B", {1, "Stopped at the computer.", true});
  EXPECT_TRUE(s->feed.status.lock()->watching);
  screens::on_mirror_stop(*s, "B", {0, "Stopped at the computer.", true});
  EXPECT_FALSE(s->feed.status.lock()->watching);
  EXPECT_EQ(error(), "Stopped at the computer.");
  EXPECT_TRUE(got<Kind::MirrorStop>().empty());

  apply_request(s, ipc::Request{ipc::Request::Watch{"B", 0}});
  started();
  b.received();
  screens::on_peer_gone(*s, "B");
  EXPECT_FALSE(s->feed.status.lock()->watching);
  EXPECT_EQ(error(), "The connection was lost.");
  EXPECT_TRUE(got<Kind::MirrorStop>().empty());
}

TEST_F(WatchingFlow, DecoderFailuresGiveUpOnTheThird) {
  apply_request(s, ipc::Request{ipc::Request::Watch{"B", 0}});
  started();
  // Every open asks for a key frame, and the feed starts again from one: frames go in after it.
  std::vector<Message> seen;
  auto asks = [&] {
    for (auto& m : b.received()) seen.push_back(std::move(m));
    return std::count_if(seen.begin(), seen.end(), [](const Message& m) { return m.kind() == Kind::MirrorKeyframe; });
  };
  ASSERT_TRUE(eventually([&] { return asks() == 1; }));
  // Deltas before the first key frame are never decoded.
  frame(1, false);
  frame(2, true, 0xEE);
  ASSERT_TRUE(eventually([&] { return asks() == 2; }));
  // One decoded frame resets the count.
  frame(3, true, 0x30);
  ASSERT_TRUE(eventually([&] { return latest() != nullptr; }));
  frame(4, false, 0xEE);
  ASSERT_TRUE(eventually([&] { return asks() == 3; }));
  frame(5, true, 0xEE);
  ASSERT_TRUE(eventually([&] { return asks() == 4; }));
  frame(6, true, 0xEE);
  ASSERT_TRUE(eventually([&] { return !s->feed.status.lock()->watching; }));
  EXPECT_EQ(opens.load(), 4);
  EXPECT_EQ(decoded->load(), 1);
  EXPECT_EQ(error(), "This computer could not decode that screen: a broken slice");
  asks();
  bool told = false;
  for (auto& m : seen)
    if (auto* stop = m.get_if<Kind::MirrorStop>()) told |= stop->reason == "This computer could not show the picture.";
  EXPECT_TRUE(told);
}

// Frames dropped on the way show in the published watch without anything else republishing it,
// at most four times a second: a count that rises meanwhile shows once the wait is over, by the
// next frame or, with none coming, by the decoder's idle pass.
TEST_F(WatchingFlow, DroppedFramesArePublishedThrottled) {
  apply_request(s, ipc::Request{ipc::Request::Watch{"B", 0}});
  started();
  // The decoder's own key-frame ask resyncs the feed; it comes before any frame here.
  ASSERT_TRUE(eventually([&] { return !got<Kind::MirrorKeyframe>().empty(); }));
  auto shown = [&] { return s->feed.status.lock()->watching->dropped; };
  auto counted = [&] {
    std::lock_guard lock(s->watching->mu);
    return s->watching->watch->feed.dropped;
  };

  // Ten frames without a key frame: the newest six wait, four are dropped, all while the last
  // publishing (the start) is fresh.
  for (uint64_t n = 1; n <= 10; ++n) frame(n, false);
  ASSERT_EQ(counted(), 4u);
  EXPECT_EQ(shown(), 0u);
  clock.advance(std::chrono::milliseconds(249));
  frame(11, false);
  EXPECT_EQ(counted(), 5u);
  EXPECT_EQ(shown(), 0u);

  // The wait is over: the next frame publishes the count.
  clock.advance(std::chrono::milliseconds(1));
  frame(12, false);
  EXPECT_GE(shown(), 5u);

  // A frame dropped right after, then none comes: the count still shows once the wait is over.
  frame(13, false);
  const uint64_t now_counted = counted();
  EXPECT_LT(shown(), now_counted);
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_TRUE(eventually([&] { return shown() == now_counted; })) << shown() << " of " << now_counted;
}

TEST_F(WatchingFlow, DecoderThatCannotOpenGivesUp) {
  refuse_open = true;
  apply_request(s, ipc::Request{ipc::Request::Watch{"B", 0}});
  started();
  ASSERT_TRUE(eventually([&] { return !s->feed.status.lock()->watching; }));
  EXPECT_EQ(error(), "This computer could not open a decoder: no decoder here");
}

TEST_F(WatchingFlow, ViewSizeAskedOnceSettled) {
  apply_request(s, ipc::Request{ipc::Request::Watch{"B", 0}});
  b.received();
  // Rounded up to 320 steps and bounded by the largest screen here (1920×1080).
  watching::set_view_size(*s, 1281, 700);
  EXPECT_TRUE(got<Kind::MirrorRequest>().empty());
  clock.advance(std::chrono::milliseconds(1490));
  watching::set_view_size(*s, 1281, 700);
  EXPECT_TRUE(got<Kind::MirrorRequest>().empty());
  clock.advance(std::chrono::milliseconds(10));
  watching::set_view_size(*s, 1300, 710);
  auto asked = got<Kind::MirrorRequest>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].max_width, 1600u);
  EXPECT_EQ(asked[0].max_height, 960u);
  // The same size again: nothing; no MirrorStop for asking the same screen again.
  watching::set_view_size(*s, 1600, 960);
  EXPECT_TRUE(b.received().empty());
}

TEST_F(WatchingFlow, DrivingThroughThePicture) {
  // The decoder thread may ask for a key frame at any time; that is not the driving's.
  auto driven = [&] {
    auto kinds = b.kinds();
    std::erase(kinds, std::string("MirrorKeyframe"));
    return kinds;
  };
  apply_request(s, ipc::Request{ipc::Request::Watch{"B", 0}});
  // Before the stream starts nothing is driven.
  watching::watch_pointer(*s, 0.5, 0.5, false);
  b.received();
  started();
  b.received();
  watching::watch_pointer(*s, 1.0, -0.5, false);
  auto enters = got<Kind::Enter>();
  ASSERT_EQ(enters.size(), 1u);
  EXPECT_EQ(enters[0].x, 1919);
  EXPECT_EQ(enters[0].y, 0);
  watching::watch_pointer(*s, 1.0, -0.5, false);
  EXPECT_TRUE(driven().empty());
  watching::watch_pointer(*s, 0.5, 0.5, false);
  auto moves = got<Kind::MouseMove>();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].x, 960);
  EXPECT_EQ(moves[0].y, 540);
  {
    auto engine = s->pointer.engine.lock();
    EXPECT_EQ((*engine)->typing_to, "B");
  }

  const uint64_t version = s->feed.view_version.load();
  watching::watch_button(*s, mc::keys::MouseButton::Left, true);
  watching::watch_button(*s, mc::keys::MouseButton::Right, true);
  EXPECT_EQ(s->feed.view_version.load(), version + 1);
  watching::watch_button(*s, mc::keys::MouseButton::Middle, false);
  auto buttons = got<Kind::MouseButton>();
  EXPECT_EQ(buttons.size(), 2u);
  watching::watch_wheel(*s, 0, 0);
  watching::watch_key(*s, mc::keys::KeyCode::KeyA, true);
  EXPECT_TRUE(driven().empty());

  // Stopping the watch stops the driving: Leave, no button-up.
  apply_request(s, ipc::Request{ipc::Request::StopWatching{}});
  EXPECT_EQ(driven(), (std::vector<std::string>{"Leave", "MirrorStop"}));
  EXPECT_GT(s->feed.view_version.load(), version + 1);
  auto engine = s->pointer.engine.lock();
  EXPECT_FALSE((*engine)->typing_to);
}

// The picture cannot be shown any longer while it is driven: the driving stops with it, so keys
// typed afterwards stay here and B hears the pointer left.
TEST_F(WatchingFlow, GivingTheStreamUpStopsTheDriving) {
  apply_request(s, ipc::Request{ipc::Request::Watch{"B", 0}});
  started();
  b.received();
  watching::watch_pointer(*s, 0.5, 0.5, false);
  ASSERT_EQ(got<Kind::Enter>().size(), 1u);
  const uint64_t stream = s->feed.status.lock()->watching->decode->stream;
  watching::decoder_failed(*s, stream, "a broken slice");
  auto kinds = b.kinds();
  std::erase(kinds, std::string("MirrorKeyframe"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"Leave", "MirrorStop"}));
  EXPECT_FALSE((*s->pointer.engine.lock())->typing_to);
  watching::watch_key(*s, mc::keys::KeyCode::KeyA, true);
  watching::watch_pointer(*s, 0.5, 0.5, false);
  EXPECT_TRUE(b.received().empty());
  EXPECT_EQ(error(), "a broken slice");
}

// B's answer to a blackout is kept in the watch, so that the timing report that follows a
// second later does not take it off the published record; the window's own ask notes there why
// it could not be sent, not in the watch's error.
TEST_F(WatchingFlow, ABlackoutAnswerOutlivesTheNextTimingReport) {
  apply_request(s, ipc::Request{ipc::Request::Watch{"B", 0}});
  started();
  Message dark(Message::PrivacyState{true, std::string("Screens are dark while you work.")});
  on_service_message(*s, "B", dark);
  screens::on_watch_update(*s, "B", Message(Message::MirrorTiming{0, 5, 3, 2000, 30}));
  auto watching_now = [&] { return *s->feed.status.lock()->watching; };
  EXPECT_TRUE(watching_now().blackout);
  EXPECT_EQ(watching_now().blackout_note, "Screens are dark while you work.");
  EXPECT_TRUE(watching_now().source);

  apply_request(s, ipc::Request{ipc::Request::BlackOut{false}});
  EXPECT_EQ(got<Kind::PrivacyRequest>().size(), 1u);
  EXPECT_EQ(watching_now().blackout_note, std::nullopt);
  s->net->peers().unregister("B", b.session);
  apply_request(s, ipc::Request{ipc::Request::BlackOut{true}});
  EXPECT_EQ(watching_now().blackout_note, "That computer is not connected.");
  EXPECT_EQ(error(), std::nullopt);
}

}  // namespace
}  // namespace marrowvane::runtime::testing
