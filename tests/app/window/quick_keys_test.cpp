// Keys pressed and released between two frames of the real window, as on a busy machine where a
// frame takes longer than a keystroke: the X server has both the press and the release waiting
// when the window next takes its input, and a settings field must still see each key and take
// the text when Return ends it.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstring>
#include <filesystem>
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

// Plays key presses (true) and releases (false) through the X server's test extension, and
// returns once the server has turned them all into events for the window.
void play(const std::string& display, const std::vector<std::pair<KeySym, bool>>& strokes) {
  ::Display* d = XOpenDisplay(display.c_str());
  ASSERT_TRUE(d);
  for (const auto& [key, down] : strokes) XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), down, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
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

TEST(QuickKeysUnderXvfb, KeysTappedBetweenTwoFramesReachTheFieldInOrder) {
  marrowvane_test::keep_gl_loaded();
  marrowvane_test::Display display;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  marrowvane::window::Options options;
  options.title = "Quick keys";
  options.width = 360;
  options.height = 120;
  auto opened = GlWindow::open(options);
  ASSERT_TRUE(opened) << opened.error().chain();
  GlWindow& win = **opened;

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
  auto until = [&](const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + kSlow;
    while (!done() && std::chrono::steady_clock::now() < deadline) win.poll_and_draw(frame);
    return done();
  };

  // Keys go to the window with the X server's focus.
  ASSERT_TRUE(until([&] { return win.visible() && typing; }));
  {
    ::Display* d = XOpenDisplay(display.name().c_str());
    ASSERT_TRUE(d);
    XSetInputFocus(d, win.x11_id(), RevertToParent, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
  }
  ASSERT_TRUE(until([&] { return win.focused(); }));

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

  win.capture_next_frame(marrowvane_test::screenshot_dir() / "quick-keys.png");
  win.poll_and_draw(frame);
  EXPECT_TRUE(win.last_capture() && *win.last_capture());
  opened->reset();
  ::unsetenv("DISPLAY");
}

}  // namespace
