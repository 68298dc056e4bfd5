// The bookkeeping of injected input, the same on every backend: held keys and buttons, click
// counts, the fractions of relative moves and wheels carried to the next event, and what
// letting go of everything releases. A backend turns the resulting steps into system events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/keys.h"
#include "platform/platform.h"

namespace marrowvane_platform {

// One step for a backend to post.
struct Posted {
  enum class Kind : uint8_t {
    // Absolute move to (x, y).
    Move,
    // Relative move by (dx, dy) whole points; (x, y) is where it lands.
    RelMove,
    Button,
    // Wheel by whole lines or pixels: `dy` vertical, `dx` horizontal (negative scrolls left).
    Wheel,
    Key,
    // Flip Caps Lock (a press that is not a repeat).
    ToggleCapsLock,
    // Bring the lock to `down` when it is known and differs.
    SetCapsLock,
    SetNumLock,
    ShowApps,
    RaiseWindow,
  };
  Kind kind = Kind::Move;
  double x = 0, y = 0;
  int32_t dx = 0, dy = 0;
  bool lines = false;
  marrowvane_core::keys::MouseButton button = marrowvane_core::keys::MouseButton::Left;
  marrowvane_core::keys::KeyCode key = marrowvane_core::keys::KeyCode::Unknown;
  bool down = false;
  uint32_t clicks = 0;
  std::optional<std::string> text;
  uint64_t window = 0;
  bool operator==(const Posted&) const = default;
};

class InjectionState {
 public:
  // The steps for one injected value. `now` times click counts.
  std::vector<Posted> apply(const Injected& input, marrowvane_core::clock::Instant now);

  // Where the pointer is after the last injected move (the backend may correct it).
  Point pointer() const { return pointer_; }
  void set_pointer(Point p) { pointer_ = p; }
  bool holds(marrowvane_core::keys::KeyCode key) const { return keys_.count(key) != 0; }
  // For a backend that scrolls by whole clicks: a wheel step's clicks, vertical then horizontal.
  // Lines are clicks; pixels are carried until every 10 make one.
  std::pair<int, int> wheel_clicks(const Posted& wheel);

 private:
  void key_steps(const Injected::Key& key, std::vector<Posted>& out);

  std::optional<marrowvane_core::clock::Instant> last_press_;
  marrowvane_core::keys::MouseButton last_button_ = marrowvane_core::keys::MouseButton::Unknown;
  Point last_press_at_;
  std::set<marrowvane_core::keys::KeyCode> keys_;
  std::set<marrowvane_core::keys::MouseButton> buttons_;
  Point pointer_;
  uint32_t clicks_ = 0;
  double rel_x_ = 0, rel_y_ = 0;
  // What is carried to the next wheel step: fractions of a pixel, and pixels short of a click.
  double wheel_x_ = 0, wheel_y_ = 0;
  double click_px_x_ = 0, click_px_y_ = 0;
};

// A float to a 32-bit integer: saturated, NaN 0.
int32_t saturate_i32(double v);

}  // namespace marrowvane_platform
