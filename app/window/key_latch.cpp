#include "app/window/key_latch.h"

#include <algorithm>

namespace marrowvane::window {

bool KeyLatch::must_wait(const KeyEvent& e) const {
  if (e.kind == KeyEvent::Kind::Char) {
    // The toolkit takes a frame's characters before its keys: a letter typed after Backspace
    // must not reach the field first. Its own key, pressed just before it, does not count.
    return std::any_of(pressed_.begin(), pressed_.end(), [&](int k) { return k != last_pressed_; });
  }
  switch (e.action) {
    case KeyEvent::Action::Press:
      return changed_.contains(e.key);
    case KeyEvent::Action::Release:
      // Any key pressed this frame stays down for it, and so does what it was pressed with.
      return !pressed_.empty();
    case KeyEvent::Action::Repeat:
      return false;
  }
  return false;
}

void KeyLatch::note(const KeyEvent& e) {
  if (e.kind != KeyEvent::Kind::Key || e.action == KeyEvent::Action::Repeat) return;
  changed_.insert(e.key);
  if (e.action == KeyEvent::Action::Press) {
    pressed_.insert(e.key);
    last_pressed_ = e.key;
  }
}

bool KeyLatch::admit(const KeyEvent& e) {
  // Behind a held event everything waits, characters too, so the order stays.
  if (!held_.empty() || must_wait(e)) {
    held_.push_back(e);
    return false;
  }
  note(e);
  return true;
}

std::vector<KeyEvent> KeyLatch::frame_begins() {
  std::vector<KeyEvent> out;
  while (!held_.empty() && !must_wait(held_.front())) {
    note(held_.front());
    out.push_back(held_.front());
    held_.pop_front();
  }
  // The toolkit samples the keys now: what comes next is for the frame after.
  changed_.clear();
  pressed_.clear();
  last_pressed_ = -1;
  return out;
}

}  // namespace marrowvane::window
