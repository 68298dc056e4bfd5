#include "app/window/key_latch.h"

namespace marrowvane::window {

bool KeyLatch::changes_twice(const KeyEvent& e) const {
  return e.kind == KeyEvent::Kind::Key && e.action != KeyEvent::Action::Repeat && changed_.contains(e.key);
}

void KeyLatch::note(const KeyEvent& e) {
  if (e.kind == KeyEvent::Kind::Key && e.action != KeyEvent::Action::Repeat) changed_.insert(e.key);
}

bool KeyLatch::admit(const KeyEvent& e) {
  // Behind a held event everything waits, characters too: Backspace held for the next frame
  // must not find the letter typed after it already in the field.
  if (!held_.empty() || changes_twice(e)) {
    held_.push_back(e);
    return false;
  }
  note(e);
  return true;
}

std::vector<KeyEvent> KeyLatch::frame_begins() {
  std::vector<KeyEvent> out;
  while (!held_.empty() && !changes_twice(held_.front())) {
    note(held_.front());
    out.push_back(held_.front());
    held_.pop_front();
  }
  // The toolkit samples every key now; the next change of each is a frame of its own.
  changed_.clear();
  return out;
}

}  // namespace marrowvane::window
