// Keeps quick input in order for a toolkit that samples its input once a frame. The toolkit sees
// whether a key or a mouse button is down, and where the pointer is, when a frame begins, so a
// key pressed and released between two frames (Return, Backspace, an arrow) would never be seen
// down, Ctrl let go before the A it held would be seen as a plain A, and a click that came after
// typed text would move the focus before the field took the text. Here every frame sees a state
// the keyboard and the mouse really were in, with at most what the toolkit can tell apart in one
// frame: a press still down, a click where it was pressed, keys and clicks in frames of their
// own. An event that must wait is held, with everything after it (a move, a scroll, a focus
// change, a drop), so that the order stays, and handed on as the next frames begin. Pure: the
// window's callbacks ask `admit`, and the window delivers what `frame_begins` returns just
// before the toolkit's frame starts. One per window, on the window's thread.
#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace marrowvane::window {

struct InputEvent {
  // Key: `key`, `scancode`, `mods`. Char: `codepoint`. Button: mouse `key`, `mods`. Move: the
  // pointer's place `x`, `y`. Scroll: the offsets `x`, `y`. Enter: the pointer came in (Press)
  // or left (Release). Focus: the window took (Press) or lost (Release) the keyboard. Drop:
  // `paths` at `x`, `y`.
  enum class Kind { Key, Char, Button, Move, Scroll, Enter, Focus, Drop } kind = Kind::Key;
  enum class Action { Release, Press, Repeat } action = Action::Press;
  int key = 0, scancode = 0, mods = 0;
  unsigned codepoint = 0;
  double x = 0, y = 0;
  std::vector<std::filesystem::path> paths;

  static InputEvent press(int key) { return {Kind::Key, Action::Press, key}; }
  static InputEvent release(int key) { return {Kind::Key, Action::Release, key}; }
  static InputEvent typed(unsigned codepoint) { return {Kind::Char, Action::Press, 0, 0, 0, codepoint}; }
  static InputEvent button(int button, bool down) {
    return {Kind::Button, down ? Action::Press : Action::Release, button};
  }
  static InputEvent move(double x, double y) { return {Kind::Move, Action::Press, 0, 0, 0, 0, x, y}; }
  static InputEvent scroll(double x, double y) { return {Kind::Scroll, Action::Press, 0, 0, 0, 0, x, y}; }
  static InputEvent enter(bool in) { return {Kind::Enter, in ? Action::Press : Action::Release}; }
  static InputEvent focus(bool in) { return {Kind::Focus, in ? Action::Press : Action::Release}; }
  static InputEvent drop(std::vector<std::filesystem::path> paths, double x, double y) {
    return {Kind::Drop, Action::Press, 0, 0, 0, 0, x, y, std::move(paths)};
  }
  bool operator==(const InputEvent&) const = default;
};

class KeyLatch {
 public:
  // Whether the event goes to the toolkit now; if not, it is held for a later frame.
  bool admit(const InputEvent& e);
  // Called as a frame begins, before the toolkit samples its input: the held events that may go
  // to it now, oldest first.
  std::vector<InputEvent> frame_begins();
  // Whether events are still held, so the window must draw another frame to hand them on.
  bool holding() const { return !held_.empty(); }

  // The mouse as the events handed on so far left it, which the toolkit must see while events
  // are held: its own sampling would take the pointer's and the buttons' state of now, that of
  // events it has not been given yet.
  const std::set<int>& buttons_down() const { return buttons_down_; }
  // The pointer's place at the last move handed on; none before the first.
  std::optional<std::pair<double, double>> pointer() const { return pointer_; }

 private:
  bool must_wait(const InputEvent& e) const;
  void note(const InputEvent& e);

  // What went to the toolkit since it last sampled its input: the keys that changed, those
  // pressed, and the last one pressed; the buttons that changed and those pressed; whether a
  // character, a move, a scroll or a focus change went.
  std::set<int> changed_, pressed_;
  int last_pressed_ = -1;
  std::set<int> buttons_changed_, buttons_pressed_;
  bool typed_ = false, moved_ = false, scrolled_ = false, focus_changed_ = false;

  std::set<int> buttons_down_;
  std::optional<std::pair<double, double>> pointer_;
  std::deque<InputEvent> held_;
};

}  // namespace marrowvane::window
