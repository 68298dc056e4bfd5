// What the toolkit sees of quick input, frame by frame: it samples which keys and mouse buttons
// are down and where the pointer is as each frame begins, and takes the characters typed, the
// wheel turned, the focus changes and the files dropped since the last one.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/window/key_latch.h"

namespace {

using marrowvane::window::InputEvent;
using marrowvane::window::KeyLatch;

constexpr int kReturn = 257, kBackspace = 259, kCtrl = 341, kA = 65, kX = 88;
constexpr int kLeft = 0;
using At = std::optional<std::pair<double, double>>;

struct Seen {
  std::set<int> down;
  std::string typed;
  std::set<int> buttons;
  At at;
  double wheel = 0;
  // '+' for each focus taken, '-' for each lost.
  std::string focus;
  std::vector<std::string> dropped;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << "{down";
  for (int k : s.down) os << ' ' << k;
  os << ", typed \"" << s.typed << "\", buttons";
  for (int b : s.buttons) os << ' ' << b;
  if (s.at) os << ", at " << s.at->first << ',' << s.at->second;
  os << ", wheel " << s.wheel << ", focus \"" << s.focus << "\", dropped";
  for (const auto& d : s.dropped) os << ' ' << d;
  return os << "}";
}

// Feeds each poll's events through the latch to a stand-in for the toolkit's input state and
// samples it at every frame, drawing frames after the last poll while events are still held.
std::vector<Seen> frames_after(const std::vector<std::vector<InputEvent>>& polls) {
  using Kind = InputEvent::Kind;
  using Action = InputEvent::Action;
  KeyLatch latch;
  Seen state;
  auto apply = [&](const InputEvent& e) {
    const bool down = e.action == Action::Press;
    switch (e.kind) {
      case Kind::Char:
        state.typed += static_cast<char>(e.codepoint);
        break;
      case Kind::Key:
        if (e.action == Action::Repeat) break;
        if (down) state.down.insert(e.key);
        else state.down.erase(e.key);
        break;
      case Kind::Button:
        if (down) state.buttons.insert(e.key);
        else state.buttons.erase(e.key);
        break;
      case Kind::Move:
        state.at = std::pair{e.x, e.y};
        break;
      case Kind::Scroll:
        state.wheel += e.y;
        break;
      case Kind::Focus:
        state.focus += down ? '+' : '-';
        break;
      case Kind::Drop:
        for (const auto& p : e.paths) state.dropped.push_back(p.string());
        break;
      case Kind::Enter:
        break;
    }
  };
  std::vector<Seen> frames;
  auto frame = [&] {
    for (const auto& e : latch.frame_begins()) apply(e);
    // What the window gives the toolkit of the mouse while events are held.
    EXPECT_EQ(latch.buttons_down(), state.buttons);
    EXPECT_EQ(latch.pointer(), state.at);
    frames.push_back(state);
    state.typed.clear();
    state.wheel = 0;
    state.focus.clear();
    state.dropped.clear();
  };
  for (const auto& poll : polls) {
    for (const auto& e : poll)
      if (latch.admit(e)) apply(e);
    frame();
  }
  for (int spare = 0; latch.holding() && spare < 20; ++spare) frame();
  EXPECT_FALSE(latch.holding());
  return frames;
}

InputEvent press(int key) { return InputEvent::press(key); }
InputEvent release(int key) { return InputEvent::release(key); }
InputEvent repeat(int key) { return {InputEvent::Kind::Key, InputEvent::Action::Repeat, key}; }
InputEvent typed(char c) { return InputEvent::typed(static_cast<unsigned char>(c)); }
InputEvent click(bool down) { return InputEvent::button(kLeft, down); }
InputEvent move(double x, double y) { return InputEvent::move(x, y); }
InputEvent wheel(double y) { return InputEvent::scroll(0, y); }
At at(double x, double y) { return std::pair{x, y}; }

// Events polled in turn, and what each frame after them must see.
struct LatchCase {
  std::string name;
  std::vector<std::vector<InputEvent>> polls;
  std::vector<Seen> seen;
};

void expect_frames(const std::vector<LatchCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(frames_after(c.polls), c.seen) << c.name;
}

TEST(KeyLatch, EachKeyChangeIsSeenByAFrameInTheOrderItCame) {
  const std::vector<LatchCase> cases = {
      {"a key pressed and released within one poll is down for one frame",
       {{press(kReturn), release(kReturn)}},
       {{{kReturn}, ""}, {{}, ""}}},
      {"pressed twice within one poll, it is seen pressed twice",
       {{press(kBackspace), release(kBackspace), press(kBackspace), release(kBackspace)}},
       {{{kBackspace}, ""}, {{}, ""}, {{kBackspace}, ""}, {{}, ""}}},
      {"a key held across frames is let go as soon as its release comes",
       {{press(kX)}, {repeat(kX)}, {release(kX)}},
       {{{kX}, ""}, {{kX}, ""}, {{}, ""}}},
      {"a chord whose key and release came in the poll after its modifier is seen whole",
       {{press(kCtrl)}, {press(kA), release(kA), release(kCtrl)}},
       {{{kCtrl}, ""}, {{kCtrl, kA}, ""}, {{}, ""}}},
      // As xdotool plays a chord, and a quick hand may: Ctrl up before A.
      {"a modifier let go before its key, in the poll of the key's press, still holds it",
       {{press(kCtrl)}, {press(kA), release(kCtrl), release(kA)}},
       {{{kCtrl}, ""}, {{kCtrl, kA}, ""}, {{}, ""}}},
      {"a modifier let go before its key within one poll",
       {{press(kCtrl), press(kA), release(kCtrl), release(kA)}},
       {{{kCtrl, kA}, ""}, {{}, ""}}},
      // Still down when the letter comes: its character waits for the frame after Backspace.
      {"a letter typed over a Backspace still down comes after it",
       {{press(kBackspace), press(kX), typed('x')}, {release(kX), release(kBackspace)}},
       {{{kBackspace, kX}, ""}, {{}, "x"}}},
      // A held Backspace keeps the letter typed after it from reaching the field first.
      {"characters after a held key wait behind it",
       {{press(kBackspace), release(kBackspace), press(kX), typed('x'), release(kX), typed('y')}},
       {{{kBackspace}, ""}, {{kX}, "x"}, {{}, "y"}}},
      {"characters alone go at once",
       {{typed('a'), typed('b')}, {typed('c')}},
       {{{}, "ab"}, {{}, "c"}}},
      {"different keys pressed and released in one poll",
       {{press(kA), release(kA), press(kX), release(kX)}},
       {{{kA}, ""}, {{kX}, ""}, {{}, ""}}},
  };
  expect_frames(cases);
}

TEST(KeyLatch, KeysClicksAndTheRestAreSeenInTheOrderTheyCame) {
  const std::vector<LatchCase> cases = {
      // On a slow window: a click right after typing would move the focus before the field
      // took the letters.
      {"a click after typed text waits until the field took every letter",
       {{press(kA), typed('a'), release(kA), press(kX), typed('x'), release(kX), move(50, 80), click(true),
         click(false)}},
       {{.down = {kA}, .typed = "a"},
        {.down = {kX}, .typed = "x"},
        {.at = at(50, 80)},
        {.buttons = {kLeft}, .at = at(50, 80)},
        {.at = at(50, 80)}}},
      {"keys typed after a click wait for the frame after it",
       {{move(5, 5), click(true), click(false), press(kA), typed('a'), release(kA)}},
       {{.buttons = {kLeft}, .at = at(5, 5)},
        {.at = at(5, 5)},
        {.down = {kA}, .typed = "a", .at = at(5, 5)},
        {.at = at(5, 5)}}},
      {"a double click within one poll is seen pressed twice",
       {{click(true), click(false), click(true), click(false)}},
       {{.buttons = {kLeft}}, {}, {.buttons = {kLeft}}, {}}},
      // A drag that ends between two frames.
      {"a press lands where it was made and a release where the button was last seen down",
       {{move(1, 1), click(true), move(2, 2), move(3, 3), click(false), move(4, 4)}},
       {{.buttons = {kLeft}, .at = at(1, 1)},
        {.buttons = {kLeft}, .at = at(3, 3)},
        {.at = at(3, 3)},
        {.at = at(4, 4)}}},
      {"the wheel adds up within a frame, but a notch after a click waits for the next",
       {{move(9, 9), wheel(1), wheel(1), click(true), click(false), wheel(-1)}},
       {{.buttons = {kLeft}, .at = at(9, 9), .wheel = 2}, {.at = at(9, 9)}, {.at = at(9, 9), .wheel = -1}}},
      {"the pointer moved after the wheel turned waits, so the wheel turns what was under it",
       {{move(1, 1), wheel(1), move(2, 2)}},
       {{.at = at(1, 1), .wheel = 1}, {.at = at(2, 2)}}},
      // Losing the focus lets go of the keys the toolkit has down: a key of the same frame
      // would never be seen.
      {"a focus change waits for the keys before it, and keys after it for the frame after",
       {{press(kReturn), InputEvent::focus(false), InputEvent::focus(true), press(kX)}},
       {{.down = {kReturn}}, {.down = {kReturn}, .focus = "-"}, {.down = {kReturn}, .focus = "+"},
        {.down = {kReturn, kX}}}},
      {"a drop goes at once alone, and behind held keys keeps its place",
       {{InputEvent::drop({"/a"}, 3, 4)}, {press(kA), release(kA), InputEvent::drop({"/b"}, 3, 4)}},
       {{.dropped = {"/a"}}, {.down = {kA}}, {.dropped = {"/b"}}}},
  };
  expect_frames(cases);
}

}  // namespace
