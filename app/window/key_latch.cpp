#include "app/window/key_latch.h"

#include <algorithm>

namespace marrowvane::window {

bool KeyLatch::must_wait(const InputEvent& e) const {
  using Kind = InputEvent::Kind;
  using Action = InputEvent::Action;
  // A click moves the focus as the toolkit draws the frame: keys and characters of the same
  // frame could reach either field, so the keyboard and the mouse never share a frame.
  const bool keyed = !changed_.empty() || typed_;
  const bool clicked = !buttons_changed_.empty();
  switch (e.kind) {
    case Kind::Char:
      // The toolkit takes a frame's characters before its keys: a letter typed after Backspace
      // must not reach the field first. Its own key, pressed just before it, does not count.
      return clicked ||
             std::any_of(pressed_.begin(), pressed_.end(), [&](int k) { return k != last_pressed_; });
    case Kind::Key:
      // A focus change of the frame lets go of every key the toolkit has down.
      if (e.action != Action::Repeat && (clicked || focus_changed_)) return true;
      switch (e.action) {
        case Action::Press:
          return changed_.contains(e.key);
        case Action::Release:
          // Any key pressed this frame stays down for it, and so does what it was pressed with.
          return !pressed_.empty();
        case Action::Repeat:
          return false;
      }
      return false;
    case Kind::Button:
      if (keyed) return true;
      // As with keys; and a button is let go where the pointer was last seen with it down, so
      // the end of a drag is not lost.
      return e.action == Action::Press ? buttons_changed_.contains(e.key) : !buttons_pressed_.empty() || moved_;
    case Kind::Move:
    case Kind::Enter:
      // The toolkit sees one place a frame: a click or a scroll lands where it was made.
      return clicked || scrolled_;
    case Kind::Scroll:
      // The toolkit scrolls as the frame begins, before its widgets take keys and clicks.
      return keyed || clicked;
    case Kind::Focus:
      // The toolkit keeps only the last focus change of a frame.
      return keyed || clicked || focus_changed_;
    case Kind::Drop:
      // Not the toolkit's input: it only keeps its place among the rest.
      return false;
  }
  return false;
}

void KeyLatch::note(const InputEvent& e) {
  using Kind = InputEvent::Kind;
  using Action = InputEvent::Action;
  switch (e.kind) {
    case Kind::Key:
      if (e.action == Action::Repeat) return;
      changed_.insert(e.key);
      if (e.action == Action::Press) {
        pressed_.insert(e.key);
        last_pressed_ = e.key;
      }
      return;
    case Kind::Char:
      typed_ = true;
      return;
    case Kind::Button:
      buttons_changed_.insert(e.key);
      if (e.action == Action::Press) {
        buttons_pressed_.insert(e.key);
        buttons_down_.insert(e.key);
      } else {
        buttons_down_.erase(e.key);
      }
      return;
    case Kind::Move:
      moved_ = true;
      pointer_ = {e.x, e.y};
      return;
    case Kind::Scroll:
      scrolled_ = true;
      return;
    case Kind::Focus:
      focus_changed_ = true;
      return;
    case Kind::Enter:
    case Kind::Drop:
      return;
  }
}

bool KeyLatch::admit(const InputEvent& e) {
  // Behind a held event everything waits, so the order stays.
  if (!held_.empty() || must_wait(e)) {
    held_.push_back(e);
    return false;
  }
  note(e);
  return true;
}

std::vector<InputEvent> KeyLatch::frame_begins() {
  std::vector<InputEvent> out;
  while (!held_.empty() && !must_wait(held_.front())) {
    note(held_.front());
    out.push_back(std::move(held_.front()));
    held_.pop_front();
  }
  // The toolkit samples its input now: what comes next is for the frame after.
  changed_.clear();
  pressed_.clear();
  last_pressed_ = -1;
  buttons_changed_.clear();
  buttons_pressed_.clear();
  typed_ = moved_ = scrolled_ = focus_changed_ = false;
  return out;
}

}  // namespace marrowvane::window
