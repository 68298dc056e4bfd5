// The watch window's body drawn headless on a scripted View: the timing line over the picture,
// full-screen serving (no toolbar, the pointer and the hint going once they rest), the
// dropped-frames mark, a pending switch between mirroring and extending, and the toolbar that
// a new blackout note brings back.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "app/ui/views/app.h"
#include "app/ui/watch/window.h"

namespace marrowvane::ui::watch {
namespace {

namespace mc = marrowvane_core;
using R = ipc::Request;
using screen_gl::Picture;
using namespace std::chrono_literals;

std::shared_ptr<const Picture> picture(uint32_t w, uint32_t h) {
  return std::make_shared<const Picture>(Picture::from_rgba(w, h, std::vector<uint8_t>(size_t{w} * h * 4, 90)));
}

ipc::View studio_view() {
  auto v = ipc::View::start();
  v.engine.local.id = "me";
  mc::device::DeviceInfo studio;
  studio.id = "s1";
  studio.name = "Studio";
  studio.monitors.push_back({});
  studio.monitors.back().rect = {0, 0, 1600, 900};
  v.engine.peers["s1"] = studio;
  v.status.connected["s1"] = {};
  ipc::Watching w;
  w.peer = "s1";
  w.monitor = 0;
  w.plan = ipc::MirrorPlan{.width = 1600, .height = 900, .fps = 60};
  v.status.watching = w;
  return v;
}

// One watch body in a 1000 × 700 headless window, its requests collected.
struct Body : ::testing::Test {
  Body() {
    app.watched = "s1";
    app.watch.frame = {picture(160, 90), 1};
    s.focused = true;
    s.now = std::chrono::steady_clock::now();
  }
  void frame(std::chrono::milliseconds later = 16ms) {
    s.now += later;
    h.frame([&] { out = watch_body(app, state, view, [&](R r) { sent.push_back(std::move(r)); }, nullptr, s); });
  }
  const Item* find(std::string_view text, std::string_view kind = {}) { return h.trace().find(text, kind); }
  const Item* kind(std::string_view k) {
    for (const auto& i : h.trace().items())
      if (i.kind == k) return &i;
    return nullptr;
  }

  Headless h{1000, 700};
  App app;
  WindowState state;
  ipc::View view = studio_view();
  Surroundings s;
  Outcome out;
  std::vector<R> sent;
};

TEST_F(Body, TimingLineFollowsTheSettingAndSitsAtThePicturesCorner) {
  auto& w = *view.status.watching;
  w.source = ipc::SourceTiming{.capture_ms = 4, .send_ms = 1, .bitrate_kbps = 4500, .fps = 60};
  view.status.connected["s1"].rtt_ms = 20;
  const auto t0 = s.now;
  s.timing = DrawTiming{t0, 1, 2.0f, 3.0f};
  frame();
  EXPECT_FALSE(kind("timing")) << "off by default";

  view.config.screen_timings = true;
  frame();
  const Item* line = kind("timing");
  ASSERT_TRUE(line);
  // Drawn 32 ms after the hand-over: two frames of 16 ms.
  EXPECT_EQ(line->text,
            "capture 4 ms \u00b7 send 1 ms \u00b7 network 10 ms \u00b7 wait 2 ms \u00b7 decode 3 ms \u00b7 draw 32 ms "
            "\u00b7 total 52 ms \u00b7 60 fps \u00b7 4.5 Mbit/s");
  const Item* pic = kind("picture");
  ASSERT_TRUE(pic);
  // The box is 5 points larger than the text, whose corner is 10 points into the picture.
  EXPECT_FLOAT_EQ(line->rect.x0, pic->rect.x0 + 5);
  EXPECT_FLOAT_EQ(line->rect.y0, pic->rect.y0 + 5);

  // Without a picture the samples keep coming but nothing is drawn; off again, the line goes.
  app.watch.frame = {};
  s.timing = DrawTiming{s.now, 2, 6.0f, 3.0f};
  frame();
  EXPECT_FALSE(kind("timing"));
  app.watch.frame = {picture(160, 90), 3};
  frame();
  ASSERT_TRUE(kind("timing"));
  EXPECT_NE(kind("timing")->text.find("wait 4 ms"), std::string::npos) << kind("timing")->text;
  view.config.screen_timings = false;
  frame();
  EXPECT_FALSE(kind("timing"));
}

// The timing line keeps its columns while the figures change: its face gives every letter one width.
TEST_F(Body, TimingLineFaceIsMonospaced) {
  float mono_narrow = 0, mono_wide = 0, body_narrow = 0, body_wide = 0;
  h.frame([&] {
    push_face(Face::Mono);
    mono_narrow = ImGui::CalcTextSize("iiii 1111").x;
    mono_wide = ImGui::CalcTextSize("MMMM 8888").x;
    pop_face();
    body_narrow = ImGui::CalcTextSize("iiii 1111").x;
    body_wide = ImGui::CalcTextSize("MMMM 8888").x;
  });
  EXPECT_GT(mono_narrow, 0);
  EXPECT_FLOAT_EQ(mono_narrow, mono_wide);
  EXPECT_LT(body_narrow, body_wide) << "the proportional face differs";
}

TEST_F(Body, ServingHidesTheToolbarThenThePointerAndTheHintOnceTheyRest) {
  view.status.driver = "s1";
  view.status.watching->extended = true;
  s.full_screen = true;
  h.move(500, 400);
  frame();
  // Pixel for pixel, without the floating toolbar, with the hint on how to leave.
  ASSERT_TRUE(kind("picture"));
  EXPECT_FLOAT_EQ(kind("picture")->rect.width(), 160);
  EXPECT_FALSE(find("Close", "button"));
  const Item* hint = kind("serving-hint");
  ASSERT_TRUE(hint);
  // Nothing else extends over a direct link, so the built-in next-driver chord hands back.
  EXPECT_EQ(hint->text, "Esc leaves full screen   \u00b7   Ctrl+Alt+F12 stops being a screen");
  EXPECT_NEAR(hint->rect.cx(), kind("picture")->rect.cx(), 0.5);
  EXPECT_FLOAT_EQ(hint->rect.y1, kind("picture")->rect.y1 - 36 + 8);
  EXPECT_FALSE(out.pointer_hidden);
  ASSERT_TRUE(out.wake_at);
  EXPECT_EQ(*out.wake_at, s.now + 1500ms) << "the pointer's deadline comes first";

  // The pointer rests: gone after 1.5 s, the hint after 4 s.
  frame(1500ms);
  EXPECT_TRUE(out.pointer_hidden);
  EXPECT_TRUE(kind("serving-hint"));
  frame(2500ms);
  EXPECT_TRUE(out.pointer_hidden);
  EXPECT_FALSE(kind("serving-hint"));
  EXPECT_FALSE(out.wake_at) << "nothing left to change by itself";
  // Moving brings both back.
  h.move(510, 400);
  frame();
  EXPECT_FALSE(out.pointer_hidden);
  EXPECT_TRUE(kind("serving-hint"));

  // Each rule of serving, broken on its own, gives the toolbar back and no hint.
  struct Case {
    const char* what;
    std::function<void(ipc::View&, Surroundings&)> set;
  };
  const Case cases[] = {
      {"not in full screen", [](ipc::View&, Surroundings& s) { s.full_screen = false; }},
      {"driven by another", [](ipc::View& v, Surroundings&) { v.status.driver = "other"; }},
      {"mirrored itself", [](ipc::View& v, Surroundings&) { v.status.mirroring.push_back({"x", 0, {}}); }},
      {"a mirror, not a new screen", [](ipc::View& v, Surroundings&) { v.status.watching->extended = false; }},
  };
  for (const auto& c : cases) {
    const ipc::View kept = view;
    const Surroundings kept_s = s;
    c.set(view, s);
    state.bar.bar_until.reset();
    frame();
    EXPECT_TRUE(find("Close", "button")) << c.what;
    EXPECT_FALSE(kind("serving-hint")) << c.what;
    EXPECT_FALSE(out.pointer_hidden) << c.what;
    EXPECT_FALSE(state.serving_since) << c.what;
    view = kept;
    s.full_screen = kept_s.full_screen;
  }
  // A new spell of serving shows the hint again, though the pointer rests.
  frame(5s);
  EXPECT_TRUE(kind("serving-hint"));
  EXPECT_TRUE(out.pointer_hidden);
}

TEST_F(Body, DroppedFramesAreMarkedForFiveSecondsAfterTheCountRises) {
  // The header row, drawn while no picture is at hand.
  app.watch.frame = {};
  frame();
  EXPECT_FALSE(kind("dropped"));
  view.status.watching->dropped = 5;
  frame();
  const Item* mark = kind("dropped");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->hover, "Dropping frames: 5 so far. The connection or this computer is not keeping up.");
  EXPECT_EQ(mark->colour, palette().warning);
  ASSERT_TRUE(out.wake_at);
  EXPECT_EQ(*out.wake_at, s.now + 5s);
  frame(4900ms);
  EXPECT_TRUE(kind("dropped")) << "the same count keeps its moment";
  frame(100ms);
  EXPECT_FALSE(kind("dropped"));
  view.status.watching->dropped = 7;
  frame();
  ASSERT_TRUE(kind("dropped"));
  EXPECT_NE(kind("dropped")->hover.find("7 so far"), std::string::npos);
  // The stream gone and back with the same count: counted from nothing again.
  view.status.watching.reset();
  frame();
  EXPECT_EQ(state.dropped_seen.count, 0u);
  view = studio_view();
  view.status.watching->dropped = 7;
  frame(6s);
  EXPECT_TRUE(kind("dropped"));
}

TEST_F(Body, APendingSwitchShowsInTheMenuUntilTheStreamHasIt) {
  app.watch.frame = {};
  frame();
  const Item* menu = find("Mirror     ", "button");
  ASSERT_TRUE(menu);
  const Item open = *menu;
  auto draw = [&] { out = watch_body(app, state, view, [&](R r) { sent.push_back(std::move(r)); }, nullptr, s); };
  h.click(open, draw);
  const Item* extend = find("Extend", "button");
  ASSERT_TRUE(extend);
  const Item pick = *extend;
  sent.clear();
  h.click(pick, draw);
  auto show_as = [](const R& r) { return std::holds_alternative<R::ShowAs>(r.value); };
  ASSERT_EQ(std::count_if(sent.begin(), sent.end(), show_as), 1);
  ASSERT_TRUE(state.pending_show);
  EXPECT_TRUE(state.pending_show->extended);
  // Until the stream is extended, the menu shows the mode asked for.
  frame(10s);
  EXPECT_TRUE(find("Extend     ", "button"));
  view.status.watching->extended = true;
  frame();
  EXPECT_FALSE(state.pending_show);
  EXPECT_TRUE(find("Extend     ", "button"));
}

TEST_F(Body, HeaderMarksRelayAndViewOnly) {
  // Without a picture the header row stands over the card.
  app.watch.frame = {};
  frame();
  EXPECT_EQ(find("Studio \u00b7 Screen 1", "label")->hover, "1600\u00d7900 at 60 fps");
  EXPECT_FALSE(find("view only")) << "a computer with monitors takes input";
  EXPECT_FALSE(find("Through the meeting point \u00b7 lower quality"));

  view.status.watching->relayed = true;
  view.engine.peers["s1"].monitors.clear();
  frame();
  const Item* relay = find("Through the meeting point \u00b7 lower quality", "label");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->colour, palette().warning);
  EXPECT_NE(relay->hover.find("smaller, slower picture: 1600\u00d7900 at 60 fps."), std::string::npos) << relay->hover;
  const Item* view_only = find("view only");
  ASSERT_TRUE(view_only);
  EXPECT_GT(view_only->rect.x0, relay->rect.x1) << "after the relay mark";

  // Without a plan: the relay mark stays, neither it nor the title has a tooltip.
  view.status.watching->plan.reset();
  frame();
  relay = find("Through the meeting point \u00b7 lower quality", "label");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->hover, "");
  EXPECT_EQ(find("Studio \u00b7 Screen 1", "label")->hover, "");
}

// The mode menu of the floating toolbar opens above the toolbar; Escape closes it, and the next
// click on the picture goes to the watched computer rather than to closing the menu.
TEST_F(Body, TheModeMenuOpensAboveTheToolbarAndEscapeLeavesTheNextClickToThePicture) {
  auto draw = [&] {
    s.now += 16ms;
    out = watch_body(app, state, view, [&](R r) { sent.push_back(std::move(r)); }, nullptr, s);
  };
  frame();
  frame();
  const Item* menu = find("Mirror     ", "button");
  ASSERT_TRUE(menu);
  const Item button = *menu;
  h.click(button, draw);
  frame();
  ASSERT_TRUE(find("Picture")) << "the menu opened";
  // Back to front: the toolbar, then its pop-up.
  int bar_at = -1, popup_at = -1;
  h.frame([&] {
    draw();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    for (int i = 0; i < g.Windows.Size; ++i) {
      const std::string_view name = g.Windows[i]->Name;
      if (name.find("##watch-toolbar") != std::string_view::npos && !(g.Windows[i]->Flags & ImGuiWindowFlags_Popup))
        bar_at = i;
      if ((g.Windows[i]->Flags & ImGuiWindowFlags_Popup) && g.Windows[i]->Active) popup_at = i;
    }
  });
  ASSERT_GE(bar_at, 0);
  ASSERT_GE(popup_at, 0);
  EXPECT_GT(popup_at, bar_at) << "the pop-up is drawn under the toolbar";

  h.escape(draw);
  frame();
  EXPECT_FALSE(find("Picture")) << "Escape closed the menu";
  const Item* pic = kind("picture");
  ASSERT_TRUE(pic);
  sent.clear();
  h.click(pic->rect.cx(), pic->rect.cy(), draw);
  const bool pressed = std::any_of(sent.begin(), sent.end(), [](const R& r) {
    const auto* b = std::get_if<R::WatchButton>(&r.value);
    return b && b->down;
  });
  EXPECT_TRUE(pressed) << "the click after Escape reached the picture";
}

TEST(PendingShow, ClearedWhenDoneMovedOrTimedOut) {
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    std::function<void(ipc::View&)> set;
    std::chrono::milliseconds after;
    bool kept;
  };
  const Case cases[] = {
      {"waiting", [](ipc::View&) {}, 149s, true},
      {"waited too long", [](ipc::View&) {}, 151s, false},
      {"done", [](ipc::View& v) { v.status.watching->extended = true; }, 1ms, false},
      {"extended without a plan yet",
       [](ipc::View& v) {
         v.status.watching->extended = true;
         v.status.watching->plan.reset();
       },
       1ms, true},
      {"no stream", [](ipc::View& v) { v.status.watching.reset(); }, 1ms, true},
      {"error, within a second", [](ipc::View& v) { v.status.watch_error = "no"; }, 900ms, true},
      {"error, after a second", [](ipc::View& v) { v.status.watch_error = "no"; }, 1100ms, false},
  };
  for (const auto& c : cases) {
    auto v = studio_view();
    c.set(v);
    std::optional<PendingShow> pending = PendingShow{"s1", true, t0};
    follow_pending(pending, v, "s1", t0 + c.after);
    EXPECT_EQ(pending.has_value(), c.kept) << c.what;
  }
  // Another computer watched now.
  std::optional<PendingShow> pending = PendingShow{"s1", true, t0};
  follow_pending(pending, studio_view(), "s2", t0);
  EXPECT_FALSE(pending);
}

TEST_F(Body, ANewBlackoutNoteBringsTheToolbarBack) {
  // 4:3 fills the area's height: no room above the picture keeps the toolbar out.
  app.watch.frame = {picture(160, 120), 1};
  h.move(500, 650);
  frame();
  EXPECT_TRUE(find("Close", "button")) << "shown for the first 3 s";
  frame(3100ms);
  EXPECT_FALSE(find("Close", "button"));
  view.status.watching->blackout_note = "Blacked out by Studio's owner";
  frame();
  EXPECT_TRUE(find("Close", "button"));
  EXPECT_TRUE(find("Blacked out by Studio's owner", "hint")) << "the note is read in the toolbar";
  frame(1300ms);
  EXPECT_FALSE(find("Close", "button"));
  // The same note again does nothing; a changed one reveals again.
  frame();
  EXPECT_FALSE(find("Close", "button"));
  view.status.watching->blackout_note = "Back soon";
  frame();
  EXPECT_TRUE(find("Close", "button"));
}

TEST_F(Body, BadPicturesAndScalesDrawNothingHarmful) {
  view.config.screen_timings = true;
  s.timing = DrawTiming{s.now, 1, NAN, -1.0f};
  view.status.watching->pointer = mc::protocol::Point{NAN, 1e300};
  for (auto [pw, ph] : {std::pair{0u, 90u}, std::pair{160u, 0u}, std::pair{1u, 1u}, std::pair{UINT32_MAX / 4, 1u}}) {
    app.watch.frame = {std::make_shared<const Picture>(Picture::from_rgba(pw, ph, {})), 1};
    s.ppp = NAN;
    frame();
    // A picture of no width or height is no picture; others are fitted without the scale.
    EXPECT_EQ(kind("picture") != nullptr, pw != 0 && ph != 0) << pw << "x" << ph;
  }
  // Times that are not numbers or negative are left out, not shown.
  ASSERT_TRUE(kind("timing"));
  EXPECT_EQ(kind("timing")->text.find("wait"), std::string::npos);
  EXPECT_EQ(kind("timing")->text.find("decode"), std::string::npos);
  EXPECT_EQ(kind("timing")->text.find("nan"), std::string::npos);
  // Serving with no usable scale: fitted rather than shown pixel for pixel.
  view.status.driver = "s1";
  view.status.watching->extended = true;
  s.full_screen = true;
  s.ppp = 0;
  frame();
  ASSERT_TRUE(kind("picture"));
  EXPECT_TRUE(std::isfinite(kind("picture")->rect.width()));
  EXPECT_GT(kind("picture")->rect.width(), 1);
}

TEST_F(Body, TheTimingLineStaysInsideASmallPicture) {
  view.config.screen_timings = true;
  auto& w = *view.status.watching;
  w.source = ipc::SourceTiming{.capture_ms = 4, .send_ms = 1, .bitrate_kbps = 4500, .fps = 60};
  s.timing = DrawTiming{s.now, 1, 2.0f, 3.0f};
  // A tall, narrow picture: its width is far less than the line's.
  app.watch.frame = {picture(20, 700), 1};
  frame();
  const Item* line = kind("timing");
  const Item* pic = kind("picture");
  ASSERT_TRUE(line && pic);
  EXPECT_LT(pic->rect.width(), 60);
  EXPECT_GE(line->rect.x0, pic->rect.x0);
  EXPECT_LE(line->rect.x1, pic->rect.x1);
  EXPECT_LE(line->rect.y1, pic->rect.y1);
}

TEST_F(Body, AWindowOfItsOwnMaximisesOnADoubleClickOnItsHeader) {
  // No picture yet: the header stands at the top of the window.
  app.watch.frame = {};
  s.own_window = true;
  frame();
  ASSERT_TRUE(kind("drag handle")) << "the grip leads the header";
  const Item name = *find("Studio \u00b7 Screen 1");
  bool maximise = false;
  auto draw = [&] {
    out = watch_body(app, state, view, [&](R r) { sent.push_back(std::move(r)); }, nullptr, s);
    maximise = maximise || out.toggle_maximize;
  };
  h.click(name, draw);
  EXPECT_FALSE(maximise) << "one click";
  h.click(name, draw);
  EXPECT_TRUE(maximise) << "a double click";
  // In the main window the header is no title bar.
  s.own_window = false;
  maximise = false;
  h.click(name, draw);
  h.click(name, draw);
  EXPECT_FALSE(maximise);
  EXPECT_FALSE(kind("drag handle"));
}

}  // namespace
}  // namespace marrowvane::ui::watch
