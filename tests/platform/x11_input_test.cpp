// Capture, swallowing, cursor hiding and injection against a real X server.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "platform/x11/x11_platform.h"
#include "tests/platform/xvfb.h"

namespace marrowvane_platform {
namespace {

using marrowvane_core::keys::KeyCode;
using marrowvane_core::keys::MouseButton;
using marrowvane_test::eventually;
using marrowvane_test::Harness;
using marrowvane_test::Xvfb;

// What the capture handler was given, and the verdict it answers with.
struct Seen {
  std::mutex mu;
  std::vector<LocalInput> inputs;
  Verdict verdict = Verdict::Pass;

  InputHandler handler() {
    return std::make_shared<const std::function<Verdict(const LocalInput&)>>([this](const LocalInput& in) {
      std::lock_guard lock(mu);
      inputs.push_back(in);
      return verdict;
    });
  }
  template <class T>
  std::vector<T> of() {
    std::lock_guard lock(mu);
    std::vector<T> out;
    for (const auto& in : inputs)
      if (auto* v = std::get_if<T>(&in.value)) out.push_back(*v);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu);
    inputs.clear();
  }
};

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = x11::X11Platform::open(server.display());
    ASSERT_TRUE(made) << made.error().chain();
    platform = *made;
  }
  void start_capture() {
    ASSERT_TRUE(platform->start_capture(seen.handler()));
    ASSERT_TRUE(eventually([&] { return platform->capture_running(); }));
  }

  Xvfb server{1920, 1080};
  Harness user{server.display()};
  std::shared_ptr<x11::X11Platform> platform;
  Seen seen;
};

TEST_F(X11Input, CapturesTheUsersInputButNeverItsOwn) {
  start_capture();
  user.place_pointer(500, 500);
  user.user_move(10, 5);
  ASSERT_TRUE(eventually([&] { return !seen.of<LocalInput::Move>().empty(); }));
  auto move = seen.of<LocalInput::Move>().back();
  EXPECT_EQ(move.x, 510);
  EXPECT_EQ(move.y, 505);
  EXPECT_EQ(move.dx, 10);
  EXPECT_EQ(move.dy, 5);

  user.user_button(1, true);
  user.user_button(1, false);
  user.user_key(user.keycode("a"), true);
  user.user_key(user.keycode("a"), false);
  ASSERT_TRUE(eventually([&] { return seen.of<LocalInput::Key>().size() >= 2; }));
  auto buttons = seen.of<LocalInput::Button>();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].button, MouseButton::Left);
  EXPECT_TRUE(buttons[0].down);
  auto keys = seen.of<LocalInput::Key>();
  EXPECT_EQ(keys[0].code, KeyCode::KeyA);
  EXPECT_TRUE(keys[0].down);
  EXPECT_EQ(keys[0].text, "a");
  EXPECT_FALSE(keys[1].down);
  EXPECT_EQ(keys[1].text, std::nullopt);

  // Shift changes the text; Control takes it away.
  seen.clear();
  user.user_key(user.keycode("Shift_L"), true);
  user.user_key(user.keycode("a"), true);
  user.user_key(user.keycode("a"), false);
  user.user_key(user.keycode("Shift_L"), false);
  user.user_key(user.keycode("Control_L"), true);
  user.user_key(user.keycode("a"), true);
  user.user_key(user.keycode("a"), false);
  user.user_key(user.keycode("Control_L"), false);
  ASSERT_TRUE(eventually([&] { return seen.of<LocalInput::Key>().size() >= 8; }));
  keys = seen.of<LocalInput::Key>();
  EXPECT_EQ(keys[0].code, KeyCode::ShiftLeft);
  EXPECT_EQ(keys[1].text, "A");
  EXPECT_EQ(keys[4].code, KeyCode::ControlLeft);
  EXPECT_EQ(keys[5].code, KeyCode::KeyA);
  EXPECT_EQ(keys[5].text, std::nullopt);

  // Injected input and warps are this program's own.
  seen.clear();
  platform->inject(Injected::MoveTo{700, 700});
  platform->inject(Injected::Key{KeyCode::KeyB, true});
  platform->inject(Injected::Key{KeyCode::KeyB, false});
  platform->warp_cursor(300, 300);
  EXPECT_TRUE(eventually([&] { return user.pointer() == std::make_pair(300, 300); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(seen.of<LocalInput::Move>().empty());
  EXPECT_TRUE(seen.of<LocalInput::Key>().empty());

  // A second start keeps the first handler.
  Seen other;
  EXPECT_TRUE(platform->start_capture(other.handler()));
  user.user_move(1, 0);
  ASSERT_TRUE(eventually([&] { return !seen.of<LocalInput::Move>().empty(); }));
  EXPECT_TRUE(other.of<LocalInput::Move>().empty());
}

TEST_F(X11Input, GrabSwallowsInputAndHidesTheCursor) {
  user.open_window();
  seen.verdict = Verdict::Swallow;
  start_capture();
  platform->set_grab(true);
  // The grab is taken on the capture thread: wait until a typed key no longer reaches the window.
  ASSERT_TRUE(eventually([&] {
    XFixesCursorImage* c = XFixesGetCursorImage(user.dpy());
    bool blank = c != nullptr && c->width == 1 && c->height == 1 && (c->pixels[0] & 0xFF000000ul) == 0;
    if (c) XFree(c);
    return blank;
  }));
  user.clear_events();
  user.user_key(user.keycode("a"), true);
  user.user_key(user.keycode("a"), false);
  user.user_button(1, true);
  user.user_button(1, false);
  ASSERT_TRUE(eventually([&] { return seen.of<LocalInput::Key>().size() >= 2 && seen.of<LocalInput::Button>().size() >= 2; }));
  EXPECT_EQ(user.count(KeyPress), 0u);
  EXPECT_EQ(user.count(ButtonPress), 0u);
  // Each event is reported once, though the grab delivers it beside the root selection.
  EXPECT_EQ(seen.of<LocalInput::Key>().size(), 2u);
  EXPECT_EQ(seen.of<LocalInput::Button>().size(), 2u);

  // Pushing towards the edge while grabbed keeps the pointer near the middle.
  user.user_move(900, 0);
  EXPECT_TRUE(eventually([&] { return user.pointer().first == 960; }));

  platform->set_grab(false);
  ASSERT_TRUE(eventually([&] {
    user.user_key(user.keycode("a"), true);
    user.user_key(user.keycode("a"), false);
    return user.count(KeyPress) > 0;
  }));
}

// While grabbed, a move's place comes from the grab's own motion event: each move is reported
// once, in order with the clicks around it, and neither a warp nor the recentring is a move.
TEST_F(X11Input, GrabbedMovesAreReportedOnceWithThePlaceTheyReached) {
  seen.verdict = Verdict::Swallow;
  start_capture();
  platform->set_grab(true);
  ASSERT_TRUE(eventually([&] {
    XFixesCursorImage* c = XFixesGetCursorImage(user.dpy());
    bool blank = c != nullptr && c->width == 1 && c->height == 1;
    if (c) XFree(c);
    return blank;
  }));
  user.place_pointer(900, 500);
  seen.clear();
  user.user_move(10, 5);
  user.user_move(-3, 0);
  user.user_button(1, true);
  user.user_button(1, false);
  // Far enough to be brought back to the middle.
  user.user_move(800, 0);
  ASSERT_TRUE(eventually([&] { return user.pointer() == std::make_pair(960, 540); }));
  user.user_move(1, 0);
  ASSERT_TRUE(eventually([&] { return seen.of<LocalInput::Move>().size() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  struct Want {
    double x, y, dx, dy;
  };
  const Want want[] = {{910, 505, 10, 5}, {907, 505, -3, 0}, {1707, 505, 800, 0}, {961, 540, 1, 0}};
  auto moves = seen.of<LocalInput::Move>();
  ASSERT_EQ(moves.size(), std::size(want));
  for (size_t i = 0; i < moves.size(); ++i) {
    EXPECT_EQ(moves[i].x, want[i].x) << "move " << i;
    EXPECT_EQ(moves[i].y, want[i].y) << "move " << i;
    EXPECT_EQ(moves[i].dx, want[i].dx) << "move " << i;
    EXPECT_EQ(moves[i].dy, want[i].dy) << "move " << i;
  }
  std::lock_guard lock(seen.mu);
  std::vector<size_t> kinds;
  for (const auto& in : seen.inputs) kinds.push_back(in.value.index());
  const size_t move = LocalInput(LocalInput::Move{}).value.index();
  const size_t button = LocalInput(LocalInput::Button{}).value.index();
  EXPECT_EQ(kinds, (std::vector<size_t>{move, move, button, button, move, move}));
}

TEST_F(X11Input, LocalBlockSwallowsMotionWithoutReportingIt) {
  user.open_window();
  start_capture();
  platform->set_local_block(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  user.clear_events();
  user.user_move(5, 5);
  user.user_key(user.keycode("b"), true);
  user.user_key(user.keycode("b"), false);
  ASSERT_TRUE(eventually([&] { return seen.of<LocalInput::Key>().size() >= 2; }));
  EXPECT_TRUE(seen.of<LocalInput::Move>().empty());
  EXPECT_EQ(user.count(MotionNotify), 0u);
  EXPECT_GT(user.count(KeyPress), 0u);
}

TEST_F(X11Input, HotkeyChordsAreHeldForTheRuntimeAndReplayedOnPass) {
  user.open_window();
  start_capture();
  platform->set_hotkey_chords({marrowvane_core::hotkeys::Chord{.control = true, .alt = true, .key = KeyCode::KeyM}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto chord = [&] {
    user.user_key(user.keycode("Control_L"), true);
    user.user_key(user.keycode("Alt_L"), true);
    user.user_key(user.keycode("m"), true);
    user.user_key(user.keycode("m"), false);
    user.user_key(user.keycode("Alt_L"), false);
    user.user_key(user.keycode("Control_L"), false);
  };
  auto m_presses = [&] {
    size_t n = 0;
    for (const auto& e : user.events()) n += e.type == KeyPress && e.xkey.keycode == user.keycode("m");
    return n;
  };
  {
    std::lock_guard lock(seen.mu);
    seen.verdict = Verdict::Swallow;
  }
  user.clear_events();
  chord();
  ASSERT_TRUE(eventually([&] {
    for (const auto& k : seen.of<LocalInput::Key>())
      if (k.code == KeyCode::KeyM && k.down) return true;
    return false;
  }));
  EXPECT_EQ(m_presses(), 0u);
  size_t reported = 0;
  for (const auto& k : seen.of<LocalInput::Key>()) reported += k.code == KeyCode::KeyM && k.down;
  EXPECT_EQ(reported, 1u);

  {
    std::lock_guard lock(seen.mu);
    seen.verdict = Verdict::Pass;
  }
  user.clear_events();
  chord();
  EXPECT_TRUE(eventually([&] { return m_presses() == 1; }));
  // A plain m was never held.
  user.clear_events();
  user.user_key(user.keycode("m"), true);
  user.user_key(user.keycode("m"), false);
  EXPECT_TRUE(eventually([&] { return m_presses() == 1; }));
}

TEST_F(X11Input, InjectionReachesAnotherClient) {
  user.open_window();
  platform->inject(Injected::MoveTo{100, 120});
  EXPECT_TRUE(eventually([&] { return user.pointer() == std::make_pair(100, 120); }));
  platform->inject(Injected::MoveBy{10.5, 0});
  platform->inject(Injected::MoveBy{0.5, 0});
  EXPECT_TRUE(eventually([&] { return user.pointer() == std::make_pair(111, 120); }));
  EXPECT_EQ(platform->cursor_position(), (Point{111, 120}));
  platform->inject(Injected::MoveTo{std::nan(""), 5});
  platform->inject(Injected::Wheel{std::nanf(""), std::nanf("")});

  user.clear_events();
  platform->inject(Injected::Button{MouseButton::Right, true});
  platform->inject(Injected::Button{MouseButton::Right, false});
  platform->inject(Injected::Wheel{0, 1});
  platform->inject(Injected::Wheel{3, 0});
  for (int i = 0; i < 10; ++i) platform->inject(Injected::Wheel{0, -0.1f});
  platform->inject(Injected::Key{KeyCode::ShiftLeft, true});
  platform->inject(Injected::Key{KeyCode::KeyQ, true});
  platform->inject(Injected::Key{KeyCode::KeyQ, false});
  platform->inject(Injected::ReleaseAll{});
  std::vector<unsigned> pressed;
  std::vector<std::string> typed;
  for (const auto& e : user.events(std::chrono::milliseconds(300))) {
    if (e.type == ButtonPress) pressed.push_back(e.xbutton.button);
    if (e.type == KeyPress) {
      XKeyEvent k = e.xkey;
      char buf[8] = {};
      XLookupString(&k, buf, sizeof buf, nullptr, nullptr);
      typed.push_back(buf);
    }
  }
  // Right, one line up, three clicks right, and ten tenths of a line down summed into one.
  EXPECT_EQ(pressed, (std::vector<unsigned>{3, 4, 7, 7, 7, 5}));
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[1], "Q");
  // Letting go of everything released Shift.
  char keys[32];
  XQueryKeymap(user.dpy(), keys);
  unsigned shift = user.keycode("Shift_L");
  EXPECT_FALSE(keys[shift / 8] & (1 << (shift % 8)));
}

TEST_F(X11Input, LockKeysAndLanguagesComeFromTheKeyboard) {
  EXPECT_EQ(platform->lock_keys(), (LockKeys{false, false}));
  platform->inject(Injected::Key{KeyCode::CapsLock, true});
  platform->inject(Injected::Key{KeyCode::CapsLock, true});
  platform->inject(Injected::Key{KeyCode::CapsLock, false});
  EXPECT_TRUE(eventually([&] { return platform->lock_keys().caps_lock == true; }));
  platform->inject(Injected::SetLocks{.caps = false, .num = true});
  EXPECT_TRUE(eventually([&] { return platform->lock_keys() == LockKeys{false, true}; }));
  auto languages = platform->keyboard_languages();
  ASSERT_FALSE(languages.empty());
  EXPECT_EQ(languages.front(), "en");
  EXPECT_EQ(platform->secure_input(), std::nullopt);
}

TEST_F(X11Input, FixedAnswersOfThisSystem) {
  EXPECT_EQ(platform->os(), Os::Linux);
  EXPECT_EQ(platform->runs_elevated(), std::nullopt);
  EXPECT_EQ(platform->lock_screen_shown(), 255);
  EXPECT_EQ(platform->switch_lock_screen(true).error().message(), text::kNotHere);
  EXPECT_EQ(platform->platform_setup().error().message(), text::kNotNeeded);
  EXPECT_EQ(platform->install_display_driver().error().message(), text::kNothingToInstall);
  EXPECT_TRUE(platform->sends_pointer_separately());
  EXPECT_EQ(platform->permission_help(), x11::kPermissionHelp);
}

TEST_F(X11Input, ALostServerLeavesAnswersNotCrashes) {
  start_capture();
  server.stop();
  platform->inject(Injected::MoveTo{1, 1});
  EXPECT_TRUE(eventually([&] { return !platform->capture_running(); }));
  EXPECT_EQ(platform->cursor_position(), std::nullopt);
  EXPECT_TRUE(platform->monitors().empty());
  EXPECT_EQ(platform->lock_keys(), LockKeys{});
  platform->set_grab(true);
  platform->warp_cursor(1, 1);
}

}  // namespace
}  // namespace marrowvane_platform
