/*
 * Tests how the engine routes each local key, button, move and wheel event: pass it to this
 * computer, swallow it, or lift it. They also check what it sends to the computer being driven.
 * The Routing fixture builds desk A with B to its right from the settings in s. A test can edit s
 * and call make() to rebuild A before acting. drive() then crosses to B with one push from the
 * right edge, and the tests follow how held keys, hotkeys, locks, warps and the curtain change the
 * verdicts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desk.h"

namespace marrowvane_core::engine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using K = KeyCode;

// The chord's second and third flags are Control and Alt, matching the recorded chord for
// Ctrl+Alt+H. The other two flags are left false here.
hotkeys::Hotkey hotkey(bool control, bool alt, KeyCode key, hotkeys::Action action) {
  return hotkeys::Hotkey{hotkeys::Chord{false, control, alt, false, key}, std::move(action)};
}

// A with B at its right, both connected; drive() crosses to B.
struct Routing : ::testing::Test {
  // Tests may edit s before calling make() again. The desk built in SetUp is then replaced.
  EngineSettings s = Desk::quiet();
  std::unique_ptr<Desk> a;
  void make() {
    a = std::make_unique<Desk>(computer("A", {{0, 0, 1920, 1080}}), std::map<std::string, Offset>{{"A", {0, 0}}, {"B", {1920, 0}}},
                               s);
    a->connect(computer("B", {{0, 0, 1920, 1080}}));
    // Resting on x 1919 lets drive() cross with one push of 10.
    a->move(1919, 500, 0, 0);
  }
  void SetUp() override { make(); }
  void drive() { ASSERT_EQ(a->move(1919, 500, 10, 0).verdict, Verdict::Swallow); }
};

TEST_F(Routing, RepeatsOfASwallowedHotkeyAreSwallowedQuietly) {
  s.hotkeys = {hotkey(true, true, K::KeyH, hotkeys::Action::home())};
  make();
  drive();
  a->key(K::ControlLeft, true);
  a->key(K::AltLeft, true);
  // The home hotkey swallows its press and brings the pointer back local.
  const Routed press = a->key(K::KeyH, true);
  EXPECT_EQ(press.verdict, Verdict::Swallow);
  EXPECT_TRUE((*a)->mode.local());
  for (int i = 0; i < 3; ++i) {
    // Auto-repeat presses of the swallowed key stay swallowed and emit nothing.
    const Routed repeat = a->key(K::KeyH, true);
    EXPECT_EQ(repeat.verdict, Verdict::Swallow);
    EXPECT_THAT(repeat.effects, IsEmpty());
  }
  // The first release is swallowed and removes H from swallowed. A second release is no longer
  // tracked, so it passes.
  EXPECT_EQ(a->key(K::KeyH, false).verdict, Verdict::Swallow);
  EXPECT_FALSE((*a)->swallowed.contains(K::KeyH));
  EXPECT_EQ(a->key(K::KeyH, false).verdict, Verdict::Pass);
}

TEST_F(Routing, KeyPressedAtHomeIsReleasedAtHome) {
  EXPECT_EQ(a->key(K::KeyQ, true).verdict, Verdict::Pass);
  drive();
  const Routed up = a->key(K::KeyQ, false);
  // Q was pressed while local, so its release passes here even after crossing, and keys_here drops
  // it.
  EXPECT_EQ(up.verdict, Verdict::Pass);
  // The mapper sends a release it never saw pressed; the verdict lets it reach this computer too.
  EXPECT_FALSE((*a)->keys_here.contains(K::KeyQ));
}

TEST_F(Routing, AButtonHeldAtHomeNeverCrossesAndItsReleaseStaysHome) {
  a->button(MouseButton::Left, true);
  // With the left button held at home, a push at the edge passes and does not cross.
  EXPECT_EQ(a->move(1919, 500, 10, 0).verdict, Verdict::Pass);
  EXPECT_TRUE((*a)->mode.local());
  // Sent away by a hotkey while the button is held: its release belongs here.
  Effects out;
  (*a)->go_to("B", std::nullopt, out);
  ASSERT_TRUE((*a)->mode.remote());
  const Routed up = a->button(MouseButton::Left, false);
  EXPECT_EQ(up.verdict, Verdict::Pass);
  // After go_to sends the pointer to B, the release of a button pressed at home passes with no
  // effects and clears both button sets.
  EXPECT_THAT(up.effects, IsEmpty());
  EXPECT_TRUE((*a)->buttons_here.empty());
  EXPECT_TRUE((*a)->buttons_down.empty());
}

TEST_F(Routing, RecordingTakesTheNextChord) {
  // Recording makes the next chord be stored instead of acted on.
  a.get()->engine().recording = true;
  a->key(K::ControlLeft, true);
  a->key(K::AltLeft, true);
  const Routed r = a->key(K::KeyH, true);
  // Alt went down here before the swallowed press: it is set aside.
  EXPECT_EQ(r.verdict, Verdict::Lift);
  EXPECT_THAT(words(r.effects), ElementsAre("Changed"));
  // The recorded chord is Control+Alt+H. Its release is swallowed, and the next press passes
  // because recording has ended.
  EXPECT_EQ((*a)->recorded, (hotkeys::Chord{false, true, true, false, K::KeyH}));
  EXPECT_EQ(a->key(K::KeyH, false).verdict, Verdict::Swallow);
  EXPECT_EQ(a->key(K::KeyH, true).verdict, Verdict::Pass);
}

TEST_F(Routing, PausedSharingLeavesOnlyThePauseAndDriverHotkeys) {
  s.enabled = false;
  s.hotkeys = {hotkey(true, true, K::KeyH, hotkeys::Action::home()),
               hotkey(true, true, K::KeyP, hotkeys::Action::simple(hotkeys::Action::Kind::Pause))};
  make();
  a->key(K::ControlLeft, true);
  a->key(K::AltLeft, true);
  // While sharing is paused, the home hotkey passes.
  EXPECT_EQ(a->key(K::KeyH, true).verdict, Verdict::Pass);
  const Routed pause = a->key(K::KeyP, true);
  // The pause hotkey still works while paused: it lifts and emits SetEnabled(true).
  EXPECT_EQ(pause.verdict, Verdict::Lift);
  EXPECT_THAT(words(pause.effects), ElementsAre("SetEnabled(true)"));
  // Nothing crosses while paused.
  EXPECT_EQ(a->move(1919, 500, 100, 0).verdict, Verdict::Pass);
}

TEST_F(Routing, CtrlAltEndPassesAtHomeAndSendsCtrlAltDelWhileDriving) {
  a->key(K::ControlLeft, true);
  a->key(K::AltLeft, true);
  // At home, Ctrl+Alt+End passes untouched.
  EXPECT_EQ(a->key(K::End, true).verdict, Verdict::Pass);
  a->key(K::End, false);
  a->key(K::ControlLeft, false);
  a->key(K::AltLeft, false);
  drive();
  a->key(K::ControlLeft, true);
  a->key(K::AltLeft, true);
  const Routed r = a->key(K::End, true);
  EXPECT_EQ(r.verdict, Verdict::Swallow);
  // While driving, the held Control and Alt are released on B, then Control, Alt and Delete are
  // pressed and released in nesting order.
  EXPECT_THAT(words(r.effects),
              ElementsAre("Send(B, ControlLeft up)", "Send(B, AltLeft up)", "Send(B, ControlLeft down)",
                          "Send(B, AltLeft down)", "Send(B, Delete down)", "Send(B, Delete up)", "Send(B, AltLeft up)",
                          "Send(B, ControlLeft up)"));
  // Control stays held locally but is no longer marked as sent, because B was told it went up.
  EXPECT_TRUE((*a)->keys.held().contains(K::ControlLeft));
  EXPECT_FALSE((*a)->keys.sent().contains(K::ControlLeft));
}

TEST_F(Routing, RelativeMovesWhileLocked) {
  // pointer_speed 1.5 scales relative moves: 3,-2 becomes 4.5,-3.
  s.pointer_speed = 1.5;
  make();
  drive();
  a->tap(K::ScrollLock);
  ASSERT_TRUE((*a)->locked);
  // While locked, a move with zero delta sends nothing.
  EXPECT_THAT(a->move(1919, 500, 0, 0).effects, IsEmpty());
  EXPECT_THAT(words(a->move(1919, 500, 3, -2).effects), ElementsAre("Send(B, MouseRelMove 4.5,-3)"));
  // Unlocking puts the pointer in the middle of B.
  const Routed unlock = a->key(K::ScrollLock, true);
  // Unlocking places the pointer at 960,540, the centre of B's 1920x1080 screen. The ScrollLock
  // release is swallowed.
  EXPECT_THAT(words(unlock.effects), ElementsAre("Send(B, MouseMove 960,540)", "Changed"));
  EXPECT_EQ(a->key(K::ScrollLock, false).verdict, Verdict::Swallow);
}

TEST_F(Routing, WarpFilterIgnoresStaleEventsAfterComingHome) {
  Effects out;
  (*a)->go_to("B", std::nullopt, out);
  (*a)->on_peer_disconnected("B");  // comes home at (1919, 500)
  ASSERT_EQ((*a)->warp_state, WarpState::Pending);
  const Point home = (*a)->warped_to;
  // A move far from the warp target passes and marks the warp stale.
  const Routed stale = a->move(900, 400, 1, 0);
  EXPECT_EQ(stale.verdict, Verdict::Pass);
  EXPECT_EQ((*a)->warp_state, WarpState::Stale);
  // A move one pixel from the target settles it.
  a->move(home.x + 1, home.y, 1, 0);
  EXPECT_EQ((*a)->warp_state, WarpState::Settled);

  (*a)->warp_state = WarpState::Pending;
  a->move(900, 400, 1, 0);
  // A move 300 ms later, still away from the target, settles the warp and is taken as the new
  // pointer position.
  a->now += 300;
  a->move(800, 300, 1, 0);
  EXPECT_EQ((*a)->warp_state, WarpState::Settled);
  EXPECT_EQ((*a)->pointer, (Point{800, 300}));
}

TEST_F(Routing, AltHeldHereIsLiftedOnceWhenKeysGoAway) {
  // Meta goes down at home before crossing. The first key sent away is a Lift, and later keys are
  // plain swallows.
  a->key(K::MetaLeft, true);
  drive();
  EXPECT_EQ(a->key(K::KeyA, true).verdict, Verdict::Lift);
  EXPECT_EQ(a->key(K::KeyB, true).verdict, Verdict::Swallow);
}

TEST_F(Routing, CurtainHoldsEverythingButTheEscapeChord) {
  a->key(K::KeyQ, true);
  a->button(MouseButton::Left, true);
  (*a)->curtained = true;
  // Under the curtain, presses and moves are swallowed. The right button pressed under it has its
  // release swallowed too.
  EXPECT_EQ(a->button(MouseButton::Right, true).verdict, Verdict::Swallow);
  EXPECT_EQ(a->button(MouseButton::Right, false).verdict, Verdict::Swallow);
  // Left and Q were down before the curtain, so their releases pass.
  EXPECT_EQ(a->button(MouseButton::Left, false).verdict, Verdict::Pass);
  EXPECT_EQ(a->move(10, 10, 1, 1).verdict, Verdict::Swallow);
  EXPECT_EQ(a->key(K::KeyQ, false).verdict, Verdict::Pass);
  EXPECT_EQ(a->key(K::KeyW, true).verdict, Verdict::Swallow);
  a->key(K::ControlLeft, true);
  // Control+Escape without Alt is swallowed and leaves the curtain in place.
  EXPECT_EQ(a->key(K::Escape, true).verdict, Verdict::Swallow);
  EXPECT_TRUE((*a)->curtained);
  a->key(K::Escape, false);
  a->key(K::ControlLeft, false);
  // Either Control or Meta with Alt and Escape emits EscapeChord and lifts the curtain.
  for (auto mod : {K::ControlLeft, K::MetaLeft}) {
    (*a)->curtained = true;
    a->key(mod, true);
    a->key(K::AltLeft, true);
    const Routed r = a->key(K::Escape, true);
    EXPECT_THAT(words(r.effects), ElementsAre("EscapeChord", "Changed"));
    EXPECT_FALSE((*a)->curtained);
    a->key(K::Escape, false);
    a->key(K::AltLeft, false);
    a->key(mod, false);
  }
}

TEST_F(Routing, TypingOnAPicture) {
  (*a)->type_on_picture("B", true);
  // Typing on B's picture sends keys to B even though the pointer is at home.
  EXPECT_THAT(words(a->key(K::KeyA, true).effects), ElementsAre("Send(B, KeyA down)"));
  // Plain Escape passes. Only the chord with Control and Alt ends the typing.
  EXPECT_EQ(a->key(K::Escape, true).verdict, Verdict::Pass);
  a->key(K::Escape, false);
  a->key(K::ControlLeft, true);
  a->key(K::AltLeft, true);
  const Routed esc = a->key(K::Escape, true);
  EXPECT_EQ(esc.verdict, Verdict::Swallow);
  // The escape releases on B the KeyA still held, then Control and Alt. typing_to is cleared and
  // escaped_from is set to B.
  EXPECT_THAT(words(esc.effects), ElementsAre("Send(B, KeyA up)", "Send(B, ControlLeft up)", "Send(B, AltLeft up)"));
  EXPECT_FALSE((*a)->typing_to);
  EXPECT_EQ((*a)->escaped_from, "B");
  // Asking to type on the picture escaped from does nothing until another request.
  (*a)->type_on_picture("B", false);
  EXPECT_FALSE((*a)->typing_to);
  EXPECT_EQ((*a)->escaped_from, "B");
  (*a)->type_on_picture(std::nullopt, false);
  EXPECT_FALSE((*a)->escaped_from);
}

TEST_F(Routing, KeysTypedWhileDrivingCarryTheirText) {
  drive();
  const Routed r = a->input(LocalInput::Key{K::KeyA, true, "a"});
  // The key's text travels with it to B.
  EXPECT_THAT(words(r.effects), ElementsAre("Send(B, KeyA down \"a\")"));
  // CapsLock passes to this computer even while driving.
  EXPECT_EQ(a->key(K::CapsLock, true).verdict, Verdict::Pass);
  EXPECT_THAT(words(a->input(LocalInput::Wheel{1, 2}).effects), ElementsAre("Send(B, MouseWheel 1,2)"));
}

}  // namespace
}  // namespace marrowvane_core::engine::testing
