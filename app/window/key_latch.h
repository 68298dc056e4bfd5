// Keeps quick keys for a toolkit that samples key state once a frame. The toolkit sees whether
// a key is down when a frame begins, so a key pressed and released between two frames (Return,
// Backspace, an arrow) would never be seen down, and Ctrl let go before the A it held would be
// seen as a plain A. Here every frame sees a state the keyboard really was in, with each key
// pressed since the last frame still down: a release that comes after a press of the same
// frame is held, with everything after it so that the order stays, and handed on as the next
// frames begin. Pure: the window's callbacks ask `admit`, and the window delivers what
// `frame_begins` returns just before the toolkit's frame starts. One per window, on the
// window's thread.
#pragma once

#include <deque>
#include <set>
#include <vector>

namespace marrowvane::window {

struct KeyEvent {
  enum class Kind { Key, Char } kind = Kind::Key;
  enum class Action { Release, Press, Repeat } action = Action::Press;
  int key = 0, scancode = 0, mods = 0;
  unsigned codepoint = 0;

  static KeyEvent press(int key) { return {Kind::Key, Action::Press, key}; }
  static KeyEvent release(int key) { return {Kind::Key, Action::Release, key}; }
  static KeyEvent typed(unsigned codepoint) { return {Kind::Char, Action::Press, 0, 0, 0, codepoint}; }
  bool operator==(const KeyEvent&) const = default;
};

class KeyLatch {
 public:
  // Whether the event goes to the toolkit now; if not, it is held for a later frame.
  bool admit(const KeyEvent& e);
  // Called as a frame begins, before the toolkit samples the keys: the held events that may go
  // to it now, oldest first.
  std::vector<KeyEvent> frame_begins();
  // Whether events are still held, so the window must draw another frame to hand them on.
  bool holding() const { return !held_.empty(); }

 private:
  bool must_wait(const KeyEvent& e) const;
  void note(const KeyEvent& e);

  // What went to the toolkit since it last sampled the keys: the keys that changed, those
  // pressed, and the last one pressed.
  std::set<int> changed_, pressed_;
  int last_pressed_ = -1;
  std::deque<KeyEvent> held_;
};

}  // namespace marrowvane::window
