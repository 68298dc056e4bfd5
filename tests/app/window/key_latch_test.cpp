// What the toolkit sees of quick keys, frame by frame: it samples which keys are down as each
// frame begins and takes the characters typed since the last one.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/window/key_latch.h"

namespace {

using marrowvane::window::KeyEvent;
using marrowvane::window::KeyLatch;

constexpr int kReturn = 257, kBackspace = 259, kCtrl = 341, kA = 65, kX = 88;

struct Seen {
  std::set<int> down;
  std::string typed;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << "{down";
  for (int k : s.down) os << ' ' << k;
  return os << ", typed \"" << s.typed << "\"}";
}

// Feeds each poll's events through the latch to a stand-in for the toolkit's input state and
// samples it at every frame, drawing frames after the last poll while events are still held.
std::vector<Seen> frames_after(const std::vector<std::vector<KeyEvent>>& polls) {
  KeyLatch latch;
  Seen state;
  auto apply = [&](const KeyEvent& e) {
    if (e.kind == KeyEvent::Kind::Char) {
      state.typed += static_cast<char>(e.codepoint);
    } else if (e.action == KeyEvent::Action::Press) {
      state.down.insert(e.key);
    } else if (e.action == KeyEvent::Action::Release) {
      state.down.erase(e.key);
    }
  };
  std::vector<Seen> frames;
  auto frame = [&] {
    for (const auto& e : latch.frame_begins()) apply(e);
    frames.push_back(state);
    state.typed.clear();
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

KeyEvent press(int key) { return KeyEvent::press(key); }
KeyEvent release(int key) { return KeyEvent::release(key); }
KeyEvent repeat(int key) { return {KeyEvent::Kind::Key, KeyEvent::Action::Repeat, key}; }
KeyEvent typed(char c) { return KeyEvent::typed(static_cast<unsigned char>(c)); }

TEST(KeyLatch, EachKeyChangeIsSeenByAFrameInTheOrderItCame) {
  struct Case {
    std::string name;
    std::vector<std::vector<KeyEvent>> polls;
    std::vector<Seen> seen;
  };
  const std::vector<Case> cases = {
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
  for (const auto& c : cases) EXPECT_EQ(frames_after(c.polls), c.seen) << c.name;
}

}  // namespace
