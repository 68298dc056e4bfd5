/*
 * Tests Host. Host decides a mirror plan (width, height, fps, detail) for each peer and monitor
 * from the request, the monitor list, the share and capture permissions and the path profile, and
 * gives refusal text instead when one of them fails. It records each stream it grants. It also
 * runs a privacy curtain: ask_privacy adds or removes a watcher's hold, and settle(now in ms)
 * reports when the curtain goes up or comes down. The Blackout fixture opens one Direct stream on
 * monitor 0 so that privacy asks have a stream to belong to.
 */
#include "core/video/host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace marrowvane_core::video {
namespace {

using protocol::body::MirrorRequest;

device::Monitor screen(int32_t w, int32_t h, float scale = 1) {
  device::Monitor m;
  m.rect = {0, 0, w, h};
  m.scale = scale;
  return m;
}

MirrorRequest ask(uint32_t w, uint32_t h, uint8_t fps = 60, std::optional<uint16_t> detail = {}, uint32_t monitor = 0) {
  return {monitor, w, h, fps, {"h264"}, detail};
}

OrRefusal<MirrorPlan> plan(const device::Monitor& m, const MirrorRequest& r, Profile p = Profile::Direct) {
  Host h;
  return h.request("peer", r, {m}, true, true, p);
}

TEST(Host, PlansFollowWatcherScreenAndPath) {
  const MirrorPlan mac{1728, 1080, 60, 100};
  // The monitor is 2880x1800 in pixels (1440x900 at scale 2). The smaller ratio, 1080 / 1800 =
  // 0.6, fits the request, giving 1728x1080.
  EXPECT_EQ(plan(screen(1440, 900, 2), ask(1920, 1080)), OrRefusal<MirrorPlan>(mac));
  // A public relay brings the same screen down to 1152x720 at 15 fps. An own relay caps fps at 30,
  // and portrait shapes come through.
  EXPECT_EQ(plan(screen(1440, 900, 2), ask(1920, 1080), Profile::PublicRelay),
            OrRefusal<MirrorPlan>(MirrorPlan{1152, 720, 15, 100}));
  EXPECT_EQ(plan(screen(1080, 1920), ask(4096, 4096), Profile::OwnRelay),
            OrRefusal<MirrorPlan>(MirrorPlan{1080, 1920, 30, 100}));
  // The odd height 767 is sent as 766.
  EXPECT_EQ(plan(screen(1366, 767), ask(4000, 4000)), OrRefusal<MirrorPlan>(MirrorPlan{1366, 766, 60, 100}));
  // fps 0 becomes 1 and 120 becomes 60. Detail defaults to 100, and 10 and 1000 are brought to 50
  // and 400.
  EXPECT_EQ(plan(screen(800, 600), ask(1000, 1000, 0)), OrRefusal<MirrorPlan>(MirrorPlan{800, 600, 1, 100}));
  EXPECT_EQ(plan(screen(800, 600), ask(1000, 1000, 120)), OrRefusal<MirrorPlan>(MirrorPlan{800, 600, 60, 100}));
  EXPECT_EQ(plan(screen(800, 600), ask(1000, 1000, 30, 10)), OrRefusal<MirrorPlan>(MirrorPlan{800, 600, 30, 50}));
  EXPECT_EQ(plan(screen(800, 600), ask(1000, 1000, 30, 1000)), OrRefusal<MirrorPlan>(MirrorPlan{800, 600, 30, 400}));
  // A scale of zero, below zero, NaN or infinite is treated as 1.
  for (float bad : {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    EXPECT_EQ(plan(screen(800, 600, bad), ask(4000, 4000)), OrRefusal<MirrorPlan>(MirrorPlan{800, 600, 60, 100}));
}

TEST(Host, Refusals) {
  const std::string size(host_text::kCannotSendSize);
  EXPECT_EQ(plan(screen(800, 600), ask(0, 1000)), OrRefusal<MirrorPlan>(size));
  EXPECT_EQ(plan(screen(0, 600), ask(1000, 1000)), OrRefusal<MirrorPlan>(size));
  EXPECT_EQ(plan(screen(-5, 600), ask(1000, 1000)), OrRefusal<MirrorPlan>(size));
  // Shrunk below two pixels.
  EXPECT_EQ(plan(screen(8000, 600), ask(1, 1000)), OrRefusal<MirrorPlan>(size));
  // Monitor 1 is asked for when only monitor 0 exists.
  EXPECT_EQ(plan(screen(800, 600), ask(1000, 1000, 60, {}, 1)), OrRefusal<MirrorPlan>(std::string(host_text::kScreenGone)));

  Host h;
  EXPECT_EQ(h.request("p", ask(100, 100), {screen(800, 600)}, false, false, Profile::Direct),
            OrRefusal<MirrorPlan>(std::string(host_text::kNotShared)));
  EXPECT_EQ(h.request("p", ask(100, 100), {screen(800, 600)}, true, false, Profile::Direct),
            OrRefusal<MirrorPlan>(std::string(host_text::kCannotCapture)));
  // When the profile argument holds text, that text comes back as the refusal.
  EXPECT_EQ(h.request("p", ask(100, 100), {screen(800, 600)}, true, true, std::string("path unknown")),
            OrRefusal<MirrorPlan>(std::string("path unknown")));
  // No refusal leaves a stream on record.
  EXPECT_TRUE(h.streams().empty());
}

TEST(Host, OnePublicRelayStreamAtATime) {
  Host h;
  const Host::Monitors two{screen(800, 600), screen(800, 600)};
  // Only one public-relay stream is allowed across all peers and monitors. The holder is refused
  // too for another monitor, but a Direct stream is unaffected.
  ASSERT_TRUE(std::holds_alternative<MirrorPlan>(h.request("a", ask(640, 480), two, true, true, Profile::PublicRelay)));
  const OrRefusal<MirrorPlan> busy{std::string(host_text::kPublicBusy)};
  EXPECT_EQ(h.request("b", ask(640, 480), two, true, true, Profile::PublicRelay), busy);
  EXPECT_EQ(h.request("a", ask(640, 480, 60, {}, 1), two, true, true, Profile::PublicRelay), busy);
  EXPECT_TRUE(std::holds_alternative<MirrorPlan>(h.request("b", ask(640, 480), two, true, true, Profile::Direct)));
  auto again = h.decide({"a", 0}, ask(640, 480), two, Profile::PublicRelay);
  EXPECT_EQ(again.index(), 0u);
}

TEST(Host, StreamBookkeeping) {
  Host h;
  const Host::Monitors two{screen(800, 600), screen(800, 600)};
  // Peer b holds monitor 1 over its own relay and monitor 0 directly; streams_to lists monitors in
  // ascending order.
  h.request("b", ask(640, 480, 60, {}, 1), two, true, true, Profile::OwnRelay);
  h.request("b", ask(640, 480), two, true, true, Profile::Direct);
  h.request("a", ask(640, 480), two, true, true, Profile::Direct);
  EXPECT_EQ(h.streams_to("b"), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(h.profile_for("b", 1), Profile::OwnRelay);
  EXPECT_EQ(h.profile_for("c", 0), std::nullopt);
  // adopt replaces the plan of a stream that exists and ignores one that does not.
  h.adopt("b", 0, {320, 240, 10, 100});
  EXPECT_EQ(h.stream("b", 0)->plan, (MirrorPlan{320, 240, 10, 100}));
  h.adopt("c", 0, {1, 1, 1, 1});
  EXPECT_EQ(h.stream("c", 0), nullptr);
  EXPECT_TRUE(h.stop("a", 0));
  EXPECT_FALSE(h.stop("a", 0));
  EXPECT_FALSE(h.has_stream_to("a"));
  // forget returns the peer's monitors and removes them.
  EXPECT_EQ(h.forget("b"), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(h.streams().empty());
}

struct Blackout : ::testing::Test {
  Host h;
  void watch(const std::string& peer) {
    h.request(peer, ask(640, 480), {screen(800, 600)}, true, true, Profile::Direct);
  }
};

TEST_F(Blackout, AsksAreRefusedWithoutAStreamOrPermission) {
  // Asking for the curtain needs permission first and then a stream; withdrawing an ask is never
  // refused.
  EXPECT_EQ(h.ask_privacy("a", true, false), PrivacyRefusal::NotAllowed);
  EXPECT_EQ(h.ask_privacy("a", true, true), PrivacyRefusal::NotWatching);
  EXPECT_EQ(h.ask_privacy("a", false, false), std::nullopt);
}

TEST_F(Blackout, HeldFiveSecondsAfterTheWatchingEnds) {
  watch("a");
  ASSERT_EQ(h.ask_privacy("a", true, true), std::nullopt);
  auto up = h.settle(1000);
  EXPECT_EQ(up.kind, CurtainChange::Kind::Up);
  EXPECT_EQ(up.holders, std::vector<std::string>{"a"});
  // Once a is stopped, settle(2000) is the first call with no watcher, so the curtain is held
  // until 2000 + 5000 = 7000.
  h.stop("a", 0);
  EXPECT_EQ(h.settle(2000).kind, CurtainChange::Kind::Unchanged);
  EXPECT_EQ(h.settle(6999).kind, CurtainChange::Kind::Unchanged);
  auto down = h.settle(7000);
  EXPECT_EQ(down.kind, CurtainChange::Kind::Down);
  EXPECT_TRUE(down.watching_ended);
  EXPECT_EQ(h.settle(8000).kind, CurtainChange::Kind::Unchanged);
}

TEST_F(Blackout, SwitchedOffEndsWithoutWatchingEnded) {
  watch("a");
  h.ask_privacy("a", true, true);
  h.settle(0);
  // Switching privacy off lowers the curtain at the next settle, and watching_ended stays false.
  h.privacy_off();
  auto down = h.settle(1);
  EXPECT_EQ(down.kind, CurtainChange::Kind::Down);
  EXPECT_FALSE(down.watching_ended);
  EXPECT_EQ(h.settle(2).kind, CurtainChange::Kind::Unchanged);
}

TEST_F(Blackout, WatchersJoinInPeerOrder) {
  watch("b");
  watch("a");
  h.ask_privacy("b", true, true);
  EXPECT_EQ(h.settle(0).holders, std::vector<std::string>{"b"});
  h.ask_privacy("a", true, true);
  // Holders come back sorted by peer, not in the order they asked.
  EXPECT_EQ(h.settle(0).holders, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.settle(0).kind, CurtainChange::Kind::Unchanged);
}

TEST_F(Blackout, BroughtBackRefusesUntilNothingIsStreamedOrAsked) {
  watch("a");
  h.ask_privacy("a", true, true);
  h.settle(0);
  h.bring_back();
  auto down = h.settle(1);
  EXPECT_EQ(down.kind, CurtainChange::Kind::Down);
  EXPECT_FALSE(down.watching_ended);
  // After bring_back, asks are refused until the ask is withdrawn, the stream stops and a settle
  // passes.
  EXPECT_EQ(h.ask_privacy("a", true, true), PrivacyRefusal::BroughtBack);
  h.ask_privacy("a", false, true);
  h.stop("a", 0);
  h.settle(2);
  watch("a");
  EXPECT_EQ(h.ask_privacy("a", true, true), std::nullopt);
}

TEST_F(Blackout, ClockSetBackCountsAsNoTimePassed) {
  watch("a");
  h.ask_privacy("a", true, true);
  h.settle(10'000);
  h.stop("a", 0);
  h.settle(10'000);
  // The clock going back to 1000 counts as no time passed, so the hold that began at 10 000 still
  // ends at 15 000.
  EXPECT_EQ(h.settle(1'000).kind, CurtainChange::Kind::Unchanged);
  EXPECT_EQ(h.settle(15'000).kind, CurtainChange::Kind::Down);
}

}  // namespace
}  // namespace marrowvane_core::video
