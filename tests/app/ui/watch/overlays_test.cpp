/*
 * Checks the watched picture's timing samples and timing line, the toolbar's show, hide and fade,
 * pointer hiding, the serving hint and the arrow tip. Every call takes an explicit Instant instead
 * of reading a clock. TimingSamples, Toolbar, PointerSeen and the hint's since value carry state
 * from one call to the next, so the order of calls within each test is part of what it checks.
 */
#include "app/ui/watch/overlays.h"

#include <gtest/gtest.h>

#include <cmath>

namespace marrowvane::ui::watch {
namespace {

using namespace std::chrono_literals;
// 100 s past the zero Instant keeps t0 - 4ms and the other backward offsets after that zero.
const Instant t0 = Instant{} + 100s;

TEST(WatchOverlays, TimingSamplesAndLine) {
  auto v = ipc::View::start();
  TimingSamples s;
  EXPECT_EQ(timing_text(s, v, "p"), "");
  s.take({t0 - 4ms, 1, 2, 6}, t0);
  s.take({t0 - 4ms, 1, 100, 100}, t0);  // the same frame again: nothing added
  s.take({t0, 2, -1, NAN}, t0 + 2ms);   // unusable times left out, the draw time kept
  s.take({std::nullopt, 3, 50, 50}, t0);
  auto steps = s.steps(v, "p");
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_FALSE(steps[0].ms);
  EXPECT_FALSE(steps[2].ms);
  EXPECT_EQ(steps[3].ms, 2.0f);
  EXPECT_EQ(steps[4].ms, 6.0f);
  EXPECT_EQ(steps[5].ms, 3.0f);
  v.status.connected["p"].rtt_ms = 20;
  ipc::Watching w;
  w.peer = "p";
  w.source = ipc::SourceTiming{12, std::nullopt, 4500, 60};
  v.status.watching = w;
  // The total is the sum of the steps, 12 + 10 + 2 + 6 + 3 = 33. Network shows 10 ms with the
  // peer's rtt_ms of 20, and the 4500 in SourceTiming shows as 4.5 Mbit/s.
  EXPECT_EQ(timing_text(s, v, "p"),
            "capture 12 ms · network 10 ms · wait 2 ms · decode 6 ms · draw 3 ms · total 33 ms · 60 fps · 4.5 Mbit/s");
  for (uint64_t i = 10; i < 200; ++i) s.take({t0, i, 1, 1}, t0);
  EXPECT_EQ(s.steps(v, "p")[3].ms, 1.0f);  // only the last 60 count
}

TEST(WatchOverlays, ToolbarShowsThenHides) {
  const Rect area{0, 0, 1000, 600};
  const Rect full{0, 0, 1000, 600};
  Toolbar bar;
  auto f = toolbar_frame(bar, area, full, std::nullopt, t0);
  EXPECT_TRUE(f.visible);
  EXPECT_EQ(f.wake_at, t0 + 3s);
  // The bar is 360 wide, centred in the 1000-wide area (320 + 360 = 680) and 8 from the top.
  EXPECT_EQ(f.expected, (Rect{320, 8, 680, 40}));
  EXPECT_FALSE(toolbar_frame(bar, area, full, std::nullopt, t0 + 3s).visible);
  // The pointer near the top brings it back for 1.2 s.
  f = toolbar_frame(bar, area, full, std::pair{300.0f, 50.0f}, t0 + 4s);
  EXPECT_TRUE(f.visible);
  EXPECT_EQ(f.wake_at, t0 + 4s + 1200ms);
  // By t0 + 6s the 1.2 s granted at t0 + 4s has run out, and a pointer at y 53 does not renew it
  // as y 50 did.
  EXPECT_FALSE(toolbar_frame(bar, area, full, std::pair{300.0f, 53.0f}, t0 + 6s).visible);
  // A letterboxed picture leaves room: always shown. So does an open pop-up.
  EXPECT_TRUE(toolbar_frame(bar, area, {0, 44, 1000, 556}, std::nullopt, t0 + 60s).visible);
  bar.keep_bar = true;
  EXPECT_TRUE(toolbar_frame(bar, area, full, std::nullopt, t0 + 90s).visible);
}

TEST(WatchOverlays, ToolbarFadesOverAFractionOfASecondAndAsksForFramesUntilDone) {
  const Rect area{0, 0, 1000, 600};
  Toolbar bar;
  // The first frame shows it whole; hiding starts the fade out.
  EXPECT_FLOAT_EQ(toolbar_frame(bar, area, area, std::nullopt, t0).alpha, 1);
  EXPECT_FLOAT_EQ(toolbar_frame(bar, area, area, std::nullopt, t0 + 2990ms).alpha, 1);
  // 65 ms after hiding began at t0 + 3s, the alpha is half way down. The fade is still running, so
  // a wake time is set.
  auto f = toolbar_frame(bar, area, area, std::nullopt, t0 + 3s + 65ms);
  EXPECT_FALSE(f.visible);
  EXPECT_NEAR(f.alpha, 0.5, 1e-4);
  ASSERT_TRUE(f.wake_at) << "a fading toolbar needs the next frame";
  EXPECT_TRUE(f.wake_at);
  f = toolbar_frame(bar, area, area, std::nullopt, t0 + 3s + 200ms);
  EXPECT_FLOAT_EQ(f.alpha, 0);
  EXPECT_FALSE(f.wake_at) << "done fading, nothing left to change";
  // Revealed again it fades back in; a clock going backwards moves nothing.
  EXPECT_FLOAT_EQ(toolbar_frame(bar, area, area, std::nullopt, t0 + 3995ms).alpha, 0);
  f = toolbar_frame(bar, area, area, std::pair{500.0f, 20.0f}, t0 + 4s + 25ms);
  EXPECT_NEAR(f.alpha, 0.2, 1e-4);
  // Asking at t0 + 4s after already asking at t0 + 4s + 25ms leaves the alpha at 0.2.
  EXPECT_NEAR(toolbar_frame(bar, area, area, std::pair{500.0f, 20.0f}, t0 + 4s).alpha, 0.2, 1e-4);
  ASSERT_TRUE(f.wake_at);
  EXPECT_LT(*f.wake_at, t0 + 4s + 1200ms);
  EXPECT_FLOAT_EQ(toolbar_frame(bar, area, area, std::pair{500.0f, 20.0f}, t0 + 5s).alpha, 1);
}

TEST(WatchOverlays, ServingPointerAndHint) {
  PointerSeen seen;
  auto p = pointer_frame(seen, std::pair{10.0f, 10.0f}, t0);
  EXPECT_FALSE(p.hidden);
  EXPECT_TRUE(p.recently_moved);
  // The first pointer position seen counts as a move, and the pointer hides 1.5 s after it last
  // moved. A 1-pixel move at t0 + 2s shows it again.
  EXPECT_EQ(p.wake_at, t0 + 1500ms);
  EXPECT_TRUE(pointer_frame(seen, std::pair{10.0f, 10.0f}, t0 + 1500ms).hidden);
  EXPECT_FALSE(pointer_frame(seen, std::pair{11.0f, 10.0f}, t0 + 2s).hidden);

  std::optional<Instant> since;
  auto h = serving_hint(since, false, t0, std::string("Ctrl+Alt+S"));
  EXPECT_EQ(h.text, "Esc leaves full screen   ·   Ctrl+Alt+S stops being a screen");
  EXPECT_EQ(h.wake_at, t0 + 4s);
  // The hint lasts 4 s counted from the first call, whatever hotkey text is passed later.
  EXPECT_FALSE(serving_hint(since, false, t0 + 4s, std::nullopt).text);
  EXPECT_EQ(serving_hint(since, true, t0 + 9s, std::nullopt).text, "Esc leaves full screen");
}

TEST(WatchOverlays, ArrowTip) {
  EXPECT_EQ(arrow_tip({10, 20, 110, 70}, 200, 100, 100, 50), (std::pair<float, float>{60, 45}));
  // A first size argument of 0 gives no tip at all.
  EXPECT_FALSE(arrow_tip({10, 20, 110, 70}, 0, 100, 1, 1));
}

}  // namespace
}  // namespace marrowvane::ui::watch
