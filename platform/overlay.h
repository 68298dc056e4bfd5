// Frameless windows laid over this computer's own screens: the curtain (screens blacked out
// while others watch), the dim, the flash that finds a computer, and a peer's laser dot.
// Setters run on any thread; windows are made and painted on the main thread, through a
// surface that the platform installs (X11 windows, or an in-memory record).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/geometry.h"
#include "platform/platform.h"

namespace marrowvane_platform::overlay {

inline constexpr double kCurtainAlpha = 254.0 / 255.0;
inline constexpr double kFlashAlpha = 0.65;
inline constexpr int kDotSize = 26;

// What one paint asks of every screen window.
struct Paint {
  bool white = false;
  double alpha = 0;
  // The two curtain texts, or none to hide them.
  std::optional<std::string> first;
  std::optional<std::string> second;
  bool operator==(const Paint&) const = default;
};

// Where overlay windows are made; every call comes on the main thread.
class Surface {
 public:
  virtual ~Surface() = default;
  // The screens' frames, in the global space (top-left origin, y downwards).
  virtual std::vector<RawRect> screens() = 0;
  // Makes one window per frame (after taking the old ones away); the windows' numbers.
  virtual std::vector<uint32_t> rebuild(const std::vector<RawRect>& frames) = 0;
  virtual void paint(const Paint& paint) = 0;
  // Shows the dot window at this frame, or hides it; the dot window's number once made.
  virtual std::optional<uint32_t> dot(std::optional<RawRect> frame) = 0;
  // Whether windows can be translucent (a compositor runs). Without, the curtain and the
  // flash are opaque and the dim is not shown.
  virtual bool translucent() = 0;
  // Whether a screen capture can leave these windows out of its picture.
  virtual bool left_out_of_captures() = 0;
};

// Installs the surface; draws go nowhere until one is installed.
void set_surface(std::shared_ptr<Surface> surface);

void set_curtain(std::optional<std::string> text);
void renew_curtain();
// Whether the curtain is up (asked for).
bool curtained();
// Whether the curtain is up and really covers the screens: drawn, and running captures were
// told to leave its windows out. A curtain that nobody can see does not count.
bool curtain_shown();
// Told whenever `curtain_shown` changes.
void watch_curtain_shown(std::function<void(bool)> watcher);

void set_dim(double level);
// Set the first time a level above 0 is set; the core swaps it.
bool swap_dim_used(bool value);
void set_flash(bool on);
void set_laser(std::optional<Point> point);
// The laser dot last asked for; none while hidden.
std::optional<Point> laser();
// The numbers of all overlay windows: the screen windows, then the dot window once made.
std::vector<uint32_t> window_ids();
// Whether screen captures can leave the overlays out (no blackout for watchers otherwise).
bool can_be_left_out();

// Asked after each rebuild while captures run: leave the windows of `window_ids` out; true when
// every running capture did. Without a hook a rebuild counts as left out at once.
void set_refilter(std::function<bool()> refilter);

void refresh();
void draw_on_main();
namespace imp {
// Main thread only.
void draw();
}  // namespace imp

// The command run, without any lock or allocation, when the program dies while the curtain is
// up. Made from the search path at the first raise unless set before.
void set_lock_command(std::vector<std::string> argv);

// Test support: lowers everything and forgets windows, surface and hooks.
void reset_for_tests();

}  // namespace marrowvane_platform::overlay
