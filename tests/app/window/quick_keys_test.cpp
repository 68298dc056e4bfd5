// Keys pressed and released between two frames of the real window, as on a busy machine where a
// frame takes longer than a keystroke: the X server has both the press and the release waiting
// when the window next takes its input, and a settings field must still see each key and take
// the text when Return ends it; a click that came after the keys must not take the focus to
// another field before the first took them all.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/settings/frame.h"
#include "app/window/display.h"
#include "app/window/gl_window.h"
#include "app/window/png_read.h"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using marrowvane::window::GlWindow;

constexpr auto kSlow = std::chrono::seconds(60);

// Plays through the X server's test extension, and returns once the server has turned it all
// into events for the window.
void play(const std::string& display, const std::function<void(::Display*)>& strokes) {
  ::Display* d = XOpenDisplay(display.c_str());
  ASSERT_TRUE(d);
  strokes(d);
  XSync(d, False);
  XCloseDisplay(d);
}

// Key presses (true) and releases (false).
void keys(::Display* d, const std::vector<std::pair<KeySym, bool>>& strokes) {
  for (const auto& [key, down] : strokes) XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), down, CurrentTime);
}
void play(const std::string& display, const std::vector<std::pair<KeySym, bool>>& strokes) {
  play(display, [&](::Display* d) { keys(d, strokes); });
}

// Each key pressed and at once released.
std::vector<std::pair<KeySym, bool>> taps(const std::vector<KeySym>& keys) {
  std::vector<std::pair<KeySym, bool>> out;
  for (KeySym k : keys) {
    out.emplace_back(k, true);
    out.emplace_back(k, false);
  }
  return out;
}

// The letters of a word, each tapped.
std::vector<std::pair<KeySym, bool>> letters(const std::string& word) {
  std::vector<KeySym> keys;
  for (char c : word) keys.push_back(XStringToKeysym(std::string(1, c).c_str()));
  return taps(keys);
}

// A small window on a private X server that draws a frame only when the test asks: whatever is
// played in between waits at the X server, as for a window too slow to keep up.
class QuickKeysUnderXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    marrowvane_test::keep_gl_loaded();
    ::setenv("DISPLAY", display.name().c_str(), 1);
    marrowvane::window::Options options;
    options.title = "Quick keys";
    options.width = 360;
    options.height = 120;
    auto opened = GlWindow::open(options);
    ASSERT_TRUE(opened) << opened.error().chain();
    win = std::move(*opened);
  }
  void TearDown() override {
    win.reset();
    ::unsetenv("DISPLAY");
  }

  bool until(const std::function<void(GlWindow&)>& frame, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kSlow;
    while (!done() && std::chrono::steady_clock::now() < deadline) win->poll_and_draw(frame);
    return done();
  }

  // Keys go to the window with the X server's focus.
  void take_keyboard(const std::function<void(GlWindow&)>& frame) {
    ::Display* d = XOpenDisplay(display.name().c_str());
    ASSERT_TRUE(d);
    XSetInputFocus(d, win->x11_id(), RevertToParent, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    ASSERT_TRUE(until(frame, [&] { return win->focused(); }));
  }

  // Moves the pointer to a place in the window and clicks there.
  void click_at(::Display* d, ImVec2 at) {
    const auto [x, y] = win->position();
    XTestFakeMotionEvent(d, -1, x + static_cast<int>(at.x), y + static_cast<int>(at.y), CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
  }

  void shoot(const std::function<void(GlWindow&)>& frame, const std::string& name) {
    win->capture_next_frame(marrowvane_test::screenshot_dir() / name);
    win->poll_and_draw(frame);
    EXPECT_TRUE(win->last_capture() && *win->last_capture());
  }

  marrowvane_test::Display display;
  std::unique_ptr<GlWindow> win;
};

TEST_F(QuickKeysUnderXvfb, KeysTappedBetweenTwoFramesReachTheFieldInOrder) {
  auto buffer = marrowvane::ui::EditBuffer::of("");
  bool typing = false, ctrl = false;
  std::vector<std::string> committed;
  auto frame = [&](GlWindow&) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(360, 120));
    ImGui::Begin("keys", nullptr, ImGuiWindowFlags_NoDecoration);
    // The keys go to the field from the first frame on, and again once Return ended it.
    if (!typing) ImGui::SetKeyboardFocusHere();
    auto field = marrowvane::ui::settings::text_field("Relay", buffer, 240);
    typing = field.focused;
    ctrl = ImGui::GetIO().KeyCtrl;
    if (field.committed) {
      committed.push_back(buffer.text);
      buffer.adopted = buffer.text;
    }
    ImGui::End();
  };
  auto until = [&](const std::function<bool()>& done) { return this->until(frame, done); };

  ASSERT_TRUE(until([&] { return win->visible() && typing; }));
  take_keyboard(frame);
  if (HasFatalFailure()) return;

  // All of them come while the window draws no frame; Backspace must take the "b" typed before
  // it, not a letter still to come, and Return must end the field.
  play(display.name(), taps({XK_a, XK_b, XK_BackSpace, XK_c, XK_Return}));
  EXPECT_TRUE(until([&] { return committed.size() == 1; })) << "the field holds \"" << buffer.text << "\"";
  EXPECT_EQ(committed, std::vector<std::string>{"ac"});

  // A chord as quick, Ctrl let go before A as xdotool does, Ctrl's press seen a frame before:
  // Ctrl+A selects the text, which the next letter replaces.
  ASSERT_TRUE(until([&] { return typing; }));
  play(display.name(), {{XK_Control_L, true}});
  ASSERT_TRUE(until([&] { return ctrl; }));
  auto rest = std::vector<std::pair<KeySym, bool>>{{XK_a, true}, {XK_Control_L, false}, {XK_a, false}};
  for (const auto& t : taps({XK_x, XK_Return})) rest.push_back(t);
  play(display.name(), rest);
  EXPECT_TRUE(until([&] { return committed.size() == 2; })) << "the field holds \"" << buffer.text << "\"";
  EXPECT_EQ(committed, (std::vector<std::string>{"ac", "x"}));

  shoot(frame, "quick-keys.png");
}

TEST_F(QuickKeysUnderXvfb, AClickAfterTypedTextWaitsUntilTheFieldTookItAll) {
  auto arrive = marrowvane::ui::EditBuffer::of(""), leave = marrowvane::ui::EditBuffer::of("");
  bool started = false, arrive_typing = false, leave_typing = false;
  ImVec2 arrive_at, leave_at;
  auto centre = [] {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    return ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2);
  };
  auto frame = [&](GlWindow&) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(360, 120));
    ImGui::Begin("fields", nullptr, ImGuiWindowFlags_NoDecoration);
    if (!started) ImGui::SetKeyboardFocusHere();
    arrive_typing = marrowvane::ui::settings::text_field("Arrive", arrive, 240).focused;
    arrive_at = centre();
    started = started || arrive_typing;
    leave_typing = marrowvane::ui::settings::text_field("Leave", leave, 240).focused;
    leave_at = centre();
    ImGui::End();
  };
  auto held = [&] { return "\"" + arrive.text + "\" and \"" + leave.text + "\""; };

  ASSERT_TRUE(until(frame, [&] { return win->visible() && arrive_typing; }));
  take_keyboard(frame);
  if (HasFatalFailure()) return;

  // A word and a click into the field below, all while the window draws no frame.
  const std::string word = "orderabc";
  play(display.name(), [&](::Display* d) {
    keys(d, letters(word));
    click_at(d, leave_at);
  });
  EXPECT_TRUE(until(frame, [&] { return leave_typing && arrive.text.size() + leave.text.size() == word.size(); }))
      << "the fields hold " << held();
  EXPECT_EQ(arrive.text, word);
  EXPECT_EQ(leave.text, "");

  // The other way round: a click back into the first field and a word typed at once go to it.
  play(display.name(), [&](::Display* d) {
    click_at(d, arrive_at);
    keys(d, letters("xyz"));
  });
  EXPECT_TRUE(until(frame, [&] { return arrive_typing && arrive.text.size() + leave.text.size() == word.size() + 3; }))
      << "the fields hold " << held();
  EXPECT_EQ(arrive.text, word + "xyz");
  EXPECT_EQ(leave.text, "");
  shoot(frame, "quick-click-after-keys.png");
}

}  // namespace
