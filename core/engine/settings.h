// The engine's copy of its settings, made from the settings file by Config::engine_settings
// and replaced whole when the settings change.
#pragma once

#include <cstdint>
#include <vector>

#include "core/hotkeys.h"

namespace marrowvane_core::engine {

struct EngineSettings {
  std::vector<hotkeys::Hotkey> hotkeys;
  // Factor on movement while driving.
  double pointer_speed = 1.0;
  // Distance to push against an edge before crossing.
  double edge_resistance = 0.0;
  // Time to push against an edge before crossing.
  uint64_t switch_delay_ms = 0;
  // Window for crossing by touching an edge twice.
  uint64_t switch_double_tap_ms = 0;
  // Size of the corners where no crossing happens.
  double dead_corner_px = 24.0;
  // Margin used when looking for the computer across an edge; it has no setting of its own.
  double edge_reach = 8.0;
  double scroll_scale_x = 1.0;
  double scroll_scale_y = 1.0;
  // How far inactive screens are dimmed (read by the runtime).
  double dim_inactive = 0.0;
  bool enabled = true;
  bool share_clipboard = true;
  bool swap_meta_control = false;
  bool remap_shortcuts = true;
  bool swap_scroll_direction = false;
  bool scroll_invert_x = false;
  bool scroll_invert_y = false;
  bool nudge = true;
  bool relative_mouse = true;
  // Bit 1 top left, 2 top right, 4 bottom left, 8 bottom right.
  uint8_t dead_corners = 0;

  bool operator==(const EngineSettings&) const = default;
};

}  // namespace marrowvane_core::engine
