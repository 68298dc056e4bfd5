// Small questions other parts of the program ask of the settings, and the synced preferences.
#include <algorithm>

#include "core/clock.h"
#include "core/config/config.h"
#include "core/engine/settings.h"
#include "core/protocol/tunnel.h"

namespace marrowvane_core::config {

namespace {

// The twenty synced preferences and their time stamp, for comparing and copying together.
template <class A, class B, class F>
void each_pref(A& settings, B& prefs, F&& f) {
  // The lambda decides the direction of each pair, so one list serves comparing, taking a record
  // in and reading one out; a new synced preference needs a line here as well as fields in Prefs
  // and Config.
  f(settings.prefs_updated_at, prefs.updated_at);
  f(settings.share_clipboard, prefs.share_clipboard);
  f(settings.share_clipboard_images, prefs.share_clipboard_images);
  f(settings.max_clipboard_mb, prefs.max_clipboard_mb);
  f(settings.hide_cursor, prefs.hide_cursor);
  f(settings.swap_meta_control, prefs.swap_meta_control);
  f(settings.remap_shortcuts, prefs.remap_shortcuts);
  f(settings.swap_scroll_direction, prefs.swap_scroll_direction);
  f(settings.pointer_speed, prefs.pointer_speed);
  f(settings.edge_resistance, prefs.edge_resistance);
  f(settings.relative_mouse, prefs.relative_mouse);
  f(settings.scroll_invert_x, prefs.scroll_invert_x);
  f(settings.scroll_invert_y, prefs.scroll_invert_y);
  f(settings.scroll_scale_x, prefs.scroll_scale_x);
  f(settings.scroll_scale_y, prefs.scroll_scale_y);
  f(settings.dim_inactive, prefs.dim_inactive);
  f(settings.nudge, prefs.nudge);
  f(settings.switch_delay_ms, prefs.switch_delay_ms);
  f(settings.switch_double_tap_ms, prefs.switch_double_tap_ms);
  f(settings.dead_corners, prefs.dead_corners);
  f(settings.dead_corner_px, prefs.dead_corner_px);
}

}  // namespace

// Stamps are not ordered here: a record with an older updated_at still replaces every value, stamp
// included, when any pair differs.
bool Config::apply_prefs(const Prefs& p) {
  bool same = true;
  // Floats compare numerically, so a NaN is never the same and is always taken.
  each_pref(*this, p, [&](const auto& mine, const auto& theirs) { same = same && mine == theirs; });
  if (same) return false;
  each_pref(*this, p, [](auto& mine, const auto& theirs) { mine = theirs; });
  return true;
}

Prefs Config::prefs() const {
  Prefs p;
  each_pref(*this, p, [](const auto& mine, auto& theirs) { theirs = mine; });
  return p;
}

void Config::touch_prefs() {
  // The wall clock gives 0 before the epoch, being unsigned milliseconds since it.
  uint64_t now = clock::wall_ms();
  // The next stamp is the old one plus one unless the old one exceeds 2^52, when it restarts at 1.
  // For example, stamp 1000 with a clock of 900 gives 1001; with a clock of 5000 it gives 5000.
  uint64_t next = prefs_updated_at <= (uint64_t{1} << 52) ? prefs_updated_at + 1 : 1;
  prefs_updated_at = std::max(now, next);
}

// Lists ids forgotten everywhere first, then ids forgotten only here that are not already listed;
// any id paired again is left out of both passes.
std::vector<ForgottenRow> Config::forgotten_rows() const {
  std::vector<ForgottenRow> rows;
  for (const auto& [id, at] : forgotten) {
    if (paired.count(id)) continue;
    auto note = forgotten_notes.find(id);
    // A note marked undone hides the row in this pass only; forgotten_here entries below are not
    // checked for it.
    if (note != forgotten_notes.end() && note->second.undone) continue;
    ForgottenRow row{id, {}, std::nullopt, at, false};
    if (note != forgotten_notes.end()) {
      row.name = note->second.name;
      row.by = note->second.by.value_or("");
    }
    rows.push_back(std::move(row));
  }
  for (const auto& entry : forgotten_here) {
    const auto& [id, at] = entry;
    if (paired.count(id)) continue;
    const std::string& wanted = entry.first;
    if (std::any_of(rows.begin(), rows.end(), [&](const ForgottenRow& r) { return r.id == wanted; })) continue;
    auto note = forgotten_notes.find(id);
    // Rows forgotten here get an empty "by" and the note's name when a note exists.
    rows.push_back(ForgottenRow{id, note != forgotten_notes.end() ? note->second.name : "", "", at, true});
  }
  // Newest first, with ties by ascending id: {a:5, b:9, c:5} sorts as b, a, c.
  std::stable_sort(rows.begin(), rows.end(), [](const ForgottenRow& a, const ForgottenRow& b) {
    if (a.forgotten_at != b.forgotten_at) return a.forgotten_at > b.forgotten_at;
    return a.id < b.id;
  });
  return rows;
}

engine::EngineSettings Config::engine_settings() const {
  engine::EngineSettings s;
  s.hotkeys = hotkeys;
  s.pointer_speed = pointer_speed;
  s.edge_resistance = edge_resistance;
  s.switch_delay_ms = switch_delay_ms;
  s.switch_double_tap_ms = switch_double_tap_ms;
  s.dead_corner_px = dead_corner_px;
  // edge_reach is fixed here rather than taken from any setting.
  s.edge_reach = 8.0;
  s.scroll_scale_x = scroll_scale_x;
  s.scroll_scale_y = scroll_scale_y;
  s.dim_inactive = dim_inactive;
  s.enabled = enabled;
  s.share_clipboard = share_clipboard;
  s.swap_meta_control = swap_meta_control;
  s.remap_shortcuts = remap_shortcuts;
  s.swap_scroll_direction = swap_scroll_direction;
  s.scroll_invert_x = scroll_invert_x;
  s.scroll_invert_y = scroll_invert_y;
  s.nudge = nudge;
  s.relative_mouse = relative_mouse;
  s.dead_corners = dead_corners;
  return s;
}

// Checks run in order and the first failure is returned: no port, a peer that is not paired, a bad
// host or port per the tunnel request, a clash with another forward, then the proxy port.
std::optional<std::string> Config::forward_problem(const Forward& f, std::optional<size_t> editing) const {
  if (f.local_port == 0) return "Choose a port for this computer to listen on.";
  if (!paired.count(f.peer)) return "Choose a computer for it to go through.";
  if (auto p = protocol::TunnelRequest{f.host, f.port}.problem()) return p;
  for (size_t i = 0; i < forwards.size(); ++i) {
    // Skipping the forward's own index lets an edit keep its port without clashing with itself.
    if (editing && *editing == i) continue;
    const Forward& other = forwards[i];
    if (other.local_port == f.local_port)
      return fmt::format("Port {} here already leads to {}:{}.", f.local_port, other.host, other.port);
  }
  // The proxy port clashes even while internet sharing is off.
  if (f.local_port == proxy_port) return fmt::format("Port {} is the proxy's, under Internet connection.", f.local_port);
  return std::nullopt;
}

std::optional<std::string> Config::proxy_port_problem(uint16_t port) const {
  if (port == 0) return "Choose a port for the proxy to listen on.";
  // Every forward counts, enabled or not, and the first one with the port is named.
  for (const Forward& f : forwards)
    if (f.local_port == port)
      return fmt::format("Port {} here already leads to {}:{}, under Port forwards.", port, f.host, f.port);
  return std::nullopt;
}

std::pair<bool, std::vector<uint16_t>> Config::drop_routes_through(std::string_view id) {
  bool cleared = false;
  if (internet_via && *internet_via == id) {
    internet_via.reset();
    cleared = true;
  }
  std::vector<uint16_t> ports;
  // Only enabled forwards are switched off and reported; forwards stay in the list, and ones
  // already off are not returned.
  for (Forward& f : forwards) {
    if (f.peer == id && f.enabled) {
      f.enabled = false;
      ports.push_back(f.local_port);
    }
  }
  return {cleared, std::move(ports)};
}

}  // namespace marrowvane_core::config
