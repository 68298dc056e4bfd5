// What lies over a watched picture and when it shows: the frame-timing samples behind the
// timing line, the floating toolbar's reveal and its deadline, the local pointer hidden after a
// pause while this computer serves as a full screen, and the hint on how to leave. Decisions
// only; the window draws them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ipc/view.h"
#include "app/ui/trace.h"
#include "core/timing.h"

namespace marrowvane::ui::watch {

using Instant = std::chrono::steady_clock::time_point;

// What the decoder thread wrote for the frame it handed over last.
struct DrawTiming {
  std::optional<Instant> handed_over;
  uint64_t seq = 0;
  float wait_ms = 0, decode_ms = 0;
};

// The means of the last 60 frames' wait, decode and draw times.
class TimingSamples {
 public:
  static constexpr size_t kKept = 60;
  // Takes the record once per sequence number; times that are negative or not finite are left out.
  void take(const DrawTiming& record, Instant now);
  // The six steps: capture, send, network, wait, decode, draw.
  std::vector<marrowvane_core::timing::Stage> steps(const ipc::View& view, const std::string& peer) const;

 private:
  static void push(std::deque<float>& q, float v);
  std::optional<uint64_t> seq_;
  std::deque<float> wait_, decode_, draw_;
};

// The timing line of the watch, with the source's frame and bit rate when it reports them.
std::string timing_text(const TimingSamples& samples, const ipc::View& view, const std::string& peer);

struct Toolbar {
  std::optional<Instant> bar_until;
  std::optional<Rect> bar_rect;
  // The mirror-or-extend pop-up is open.
  bool keep_bar = false;
  // How far the toolbar has faded in, 0 to 1, and when that was worked out; none before the
  // first frame, which takes the end value at once.
  std::optional<float> fade;
  Instant faded_at{};
};
struct ToolbarFrame {
  Rect expected;
  bool visible = false;
  // The opacity to draw with; nothing is drawn at 0.
  float alpha = 0;
  // When the next frame is wanted.
  std::optional<Instant> wake_at;
};
// The toolbar fades in and out over this long.
inline constexpr std::chrono::milliseconds kToolbarFade{150};
ToolbarFrame toolbar_frame(Toolbar& bar, const Rect& area, const Rect& picture,
                           std::optional<std::pair<float, float>> pointer, Instant now);

struct PointerSeen {
  std::optional<std::pair<float, float>> at;
  std::optional<Instant> moment;
};
struct PointerFrame {
  bool hidden = false;
  bool recently_moved = false;
  std::optional<Instant> wake_at;
};
PointerFrame pointer_frame(PointerSeen& seen, std::optional<std::pair<float, float>> pointer, Instant now);

struct HintFrame {
  std::optional<std::string> text;
  std::optional<Instant> wake_at;
};
// `stop_label`: the hotkey that stops being a screen, when there is one.
HintFrame serving_hint(std::optional<Instant>& serving_since, bool recently_moved, Instant now,
                       const std::optional<std::string>& stop_label);

// The tip of the remote pointer's arrow for a position in picture pixels; none for a picture
// of no size.
std::optional<std::pair<float, float>> arrow_tip(const Rect& picture, uint32_t w, uint32_t h, double x, double y);

}  // namespace marrowvane::ui::watch
