#include "platform/injection.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace marrowvane_platform {

using marrowvane_core::keys::KeyCode;
using marrowvane_core::keys::MouseButton;

int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

namespace {
// A non-finite coordinate from a peer is not a place; it keeps the pointer where it is.
double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }
}  // namespace

void InjectionState::key_steps(const Injected::Key& key, std::vector<Posted>& out) {
  if (key.code == KeyCode::Unknown) return;
  if (key.code == KeyCode::CapsLock) {
    if (key.down) {
      // A held Caps Lock repeats; only its first press flips the lock.
      if (keys_.insert(KeyCode::CapsLock).second) out.push_back({.kind = Posted::Kind::ToggleCapsLock});
    } else {
      keys_.erase(KeyCode::CapsLock);
    }
    return;
  }
  if (key.down) keys_.insert(key.code);
  else keys_.erase(key.code);
  Posted p{.kind = Posted::Kind::Key, .key = key.code, .down = key.down};
  if (key.down) p.text = key.text;
  out.push_back(std::move(p));
}

std::vector<Posted> InjectionState::apply(const Injected& input, marrowvane_core::clock::Instant now) {
  std::vector<Posted> out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Injected::MoveTo>) {
          pointer_ = {finite_or(v.x, pointer_.x), finite_or(v.y, pointer_.y)};
          out.push_back({.kind = Posted::Kind::Move, .x = pointer_.x, .y = pointer_.y});
        } else if constexpr (std::is_same_v<T, Injected::MoveBy>) {
          rel_x_ += finite_or(v.dx, 0);
          rel_y_ += finite_or(v.dy, 0);
          double wx = std::trunc(rel_x_), wy = std::trunc(rel_y_);
          rel_x_ -= wx;
          rel_y_ -= wy;
          if (wx == 0 && wy == 0) return;
          pointer_ = {pointer_.x + wx, pointer_.y + wy};
          out.push_back({.kind = Posted::Kind::RelMove,
                         .x = pointer_.x,
                         .y = pointer_.y,
                         .dx = saturate_i32(wx),
                         .dy = saturate_i32(wy)});
        } else if constexpr (std::is_same_v<T, Injected::Button>) {
          if (v.button == MouseButton::Unknown) return;
          if (v.down) {
            double ddx = pointer_.x - last_press_at_.x, ddy = pointer_.y - last_press_at_.y;
            bool again = last_press_ && last_button_ == v.button && now - *last_press_ <= std::chrono::nanoseconds(499'999'999) &&
                         ddx * ddx + ddy * ddy <= 25.0;
            clicks_ = again ? clicks_ + 1 : 1;
            last_press_ = now;
            last_button_ = v.button;
            last_press_at_ = pointer_;
            buttons_.insert(v.button);
          } else {
            buttons_.erase(v.button);
          }
          out.push_back({.kind = Posted::Kind::Button,
                         .x = pointer_.x,
                         .y = pointer_.y,
                         .button = v.button,
                         .down = v.down,
                         .clicks = clicks_ == 0 ? 1 : clicks_});
        } else if constexpr (std::is_same_v<T, Injected::Wheel>) {
          double dx = finite_or(v.dx, 0), dy = finite_or(v.dy, 0);
          Posted p{.kind = Posted::Kind::Wheel};
          if (std::fabs(dx) >= 1.0 || std::fabs(dy) >= 1.0) {
            p.lines = true;
            p.dy = saturate_i32(std::round(dy));
            p.dx = saturate_i32(std::round(-dx));
          } else {
            wheel_x_ += dx * 10.0;
            wheel_y_ += dy * 10.0;
            double wx = std::trunc(wheel_x_), wy = std::trunc(wheel_y_);
            wheel_x_ -= wx;
            wheel_y_ -= wy;
            p.dy = saturate_i32(wy);
            p.dx = saturate_i32(-wx);
          }
          if (p.dx == 0 && p.dy == 0) return;
          out.push_back(p);
        } else if constexpr (std::is_same_v<T, Injected::Key>) {
          key_steps(v, out);
        } else if constexpr (std::is_same_v<T, Injected::ShowApps>) {
          out.push_back({.kind = Posted::Kind::ShowApps});
        } else if constexpr (std::is_same_v<T, Injected::RaiseWindow>) {
          out.push_back({.kind = Posted::Kind::RaiseWindow, .window = v.id});
        } else if constexpr (std::is_same_v<T, Injected::SetLocks>) {
          if (v.caps) out.push_back({.kind = Posted::Kind::SetCapsLock, .down = *v.caps});
          if (v.num) out.push_back({.kind = Posted::Kind::SetNumLock, .down = *v.num});
        } else if constexpr (std::is_same_v<T, Injected::ReleaseAll>) {
          auto keys = keys_;
          for (KeyCode k : keys) key_steps(Injected::Key{.code = k, .down = false}, out);
          auto buttons = buttons_;
          buttons_.clear();
          for (MouseButton b : buttons)
            out.push_back({.kind = Posted::Kind::Button,
                           .x = pointer_.x,
                           .y = pointer_.y,
                           .button = b,
                           .down = false,
                           .clicks = clicks_ == 0 ? 1 : clicks_});
          wheel_x_ = wheel_y_ = 0;
        }
      },
      input.value);
  return out;
}

std::pair<int, int> InjectionState::wheel_clicks(const Posted& wheel) {
  if (wheel.lines) return {wheel.dy, wheel.dx};
  click_px_y_ += wheel.dy;
  click_px_x_ += wheel.dx;
  const int vertical = static_cast<int>(std::trunc(click_px_y_ / 10.0));
  const int horizontal = static_cast<int>(std::trunc(click_px_x_ / 10.0));
  click_px_y_ -= vertical * 10.0;
  click_px_x_ -= horizontal * 10.0;
  return {vertical, horizontal};
}

}  // namespace marrowvane_platform
