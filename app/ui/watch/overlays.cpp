/*
 * Decides, without drawing, what lies over a watched picture each frame and when the window must
 * wake next. TimingSamples keeps bounded histories of the decoder's wait, decode and draw times.
 * It combines their means with the source's reported capture, send and link times for the timing
 * line. The toolbar, pointer and hint helpers each keep their state in structs the caller holds
 * between frames. Each returns a wake time so that reveals, fades and hides end on time without
 * input.
 */
#include "app/ui/watch/overlays.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace marrowvane::ui::watch {

using namespace std::chrono_literals;

void TimingSamples::push(std::deque<float>& q, float v) {
  // The deque is bounded to kKept (60): the oldest sample goes before a new one is added.
  if (q.size() == kKept) q.pop_front();
  q.push_back(v);
}

void TimingSamples::take(const DrawTiming& r, Instant now) {
  // A record whose sequence was already taken adds nothing, so frames redrawn without a new
  // picture don't skew the means.
  if (!r.handed_over || seq_ == r.seq) return;
  seq_ = r.seq;
  if (std::isfinite(r.wait_ms) && r.wait_ms >= 0) push(wait_, r.wait_ms);
  if (std::isfinite(r.decode_ms) && r.decode_ms >= 0) push(decode_, r.decode_ms);
  const float drawn =
      *r.handed_over < now ? std::chrono::duration<float, std::milli>(now - *r.handed_over).count() : 0.0f;
  if (std::isfinite(drawn)) push(draw_, drawn);
}

namespace {
std::optional<float> mean(const std::deque<float>& q) {
  if (q.empty()) return std::nullopt;
  // The mean is a plain float average; an empty history gives none, so that step shows as unknown.
  return std::accumulate(q.begin(), q.end(), 0.0f) / float(q.size());
}
}  // namespace

std::vector<marrowvane_core::timing::Stage> TimingSamples::steps(const ipc::View& view, const std::string& peer) const {
  std::optional<float> capture, send, network;
  if (view.status.watching && view.status.watching->source) {
    const auto& s = *view.status.watching->source;
    if (s.capture_ms) capture = float(*s.capture_ms);
    if (s.send_ms) send = float(*s.send_ms);
  }
  if (auto link = view.status.connected.find(peer); link != view.status.connected.end() && link->second.rtt_ms)
    network = float(*link->second.rtt_ms) / 2;
  return {{"capture", capture}, {"send", send},          {"network", network},
          {"wait", mean(wait_)}, {"decode", mean(decode_)}, {"draw", mean(draw_)}};
}

std::string timing_text(const TimingSamples& samples, const ipc::View& view, const std::string& peer) {
  std::optional<float> fps;
  std::optional<uint32_t> kbps;
  if (view.status.watching && view.status.watching->source) {
    // Frame and bit rate are passed only when the source reports; timing::line does the
    // formatting.
    fps = float(view.status.watching->source->fps);
    kbps = view.status.watching->source->bitrate_kbps;
  }
  auto steps = samples.steps(view, peer);
  return marrowvane_core::timing::line(steps, fps, kbps);
}

ToolbarFrame toolbar_frame(Toolbar& bar, const Rect& area, const Rect& picture,
                           std::optional<std::pair<float, float>> pointer, Instant now) {
  const float cx = (area.x0 + area.x1) / 2;
  ToolbarFrame out;
  // Last frame's toolbar rectangle is reused while it is still centred within 1 pt. Otherwise a
  // 360×32 box 8 pt below the top is assumed.
  out.expected = (bar.bar_rect && std::fabs(bar.bar_rect->cx() - cx) < 1) ? *bar.bar_rect
                                                                          : Rect{cx - 180, area.y0 + 8, cx + 180, area.y0 + 40};
  const Rect& e = out.expected;
  // The bar stays up while the picture leaves room above it or the pop-up is open. It also shows
  // when the pointer comes within 12 pt below it or 24 pt to either side.
  bool reveal = picture.y0 - area.y0 >= e.height() + 12 || bar.keep_bar;
  if (pointer) {
    const auto [x, y] = *pointer;
    if (y <= e.y1 + 12 && x >= e.x0 - 24 && x <= e.x1 + 24 && y >= area.y0) reveal = true;
  }
  // Each revealing frame pushes the deadline to 1.2 s ahead. Before any reveal, the first frame
  // grants 3 s.
  if (reveal) bar.bar_until = now + 1200ms;
  if (!bar.bar_until) bar.bar_until = now + 3s;
  out.visible = now < *bar.bar_until;
  if (out.visible) out.wake_at = bar.bar_until;
  // The fade moves linearly towards its end; while it is under way the next frame is wanted at
  // once, so it finishes without input.
  const float target = out.visible ? 1.0f : 0.0f;
  float fade = bar.fade.value_or(target);
  // The step is the share of the 150 ms fade that has passed since the last call. A 16 ms frame
  // moves about 0.107, so a full fade takes roughly ten frames. A negative interval counts as 0.
  const float step = std::chrono::duration<float>(std::max(Instant::duration::zero(), now - bar.faded_at)) /
                     std::chrono::duration<float>(kToolbarFade);
  if (bar.fade && std::isfinite(step)) fade = fade < target ? std::min(target, fade + step) : std::max(target, fade - step);
  bar.fade = fade;
  bar.faded_at = now;
  out.alpha = fade;
  // While opacity is between its ends, the next frame is asked for 16 ms on.
  if (fade != target) out.wake_at = now + 16ms;
  return out;
}

PointerFrame pointer_frame(PointerSeen& seen, std::optional<std::pair<float, float>> pointer, Instant now) {
  // The record moves only when a pointer is reported at a new position. A lost pointer keeps the
  // last one, and a pointer never seen leaves everything unset.
  if ((pointer && pointer != seen.at) || !seen.moment) {
    if (pointer) seen = {pointer, now};
  }
  PointerFrame out;
  if (!seen.moment) return out;
  // The pointer hides after 1.5 s at rest; until then the window wakes at that mark.
  if (now - *seen.moment >= 1500ms) {
    out.hidden = true;
  } else {
    out.recently_moved = true;
    out.wake_at = *seen.moment + 1500ms;
  }
  return out;
}

HintFrame serving_hint(std::optional<Instant>& serving_since, bool recently_moved, Instant now,
                       const std::optional<std::string>& stop_label) {
  // The start is stamped on the first serving frame; the caller clears it when serving ends. The
  // hint shows for 4 s, then only while the pointer moves.
  if (!serving_since) serving_since = now;
  HintFrame out;
  const bool fresh = now - *serving_since < 4s;
  if (fresh) out.wake_at = *serving_since + 4s;
  if (fresh || recently_moved) {
    std::string text = "Esc leaves full screen";
    if (stop_label) text += fmt::format("   ·   {} stops being a screen", *stop_label);
    out.text = std::move(text);
  }
  return out;
}

std::optional<std::pair<float, float>> arrow_tip(const Rect& picture, uint32_t w, uint32_t h, double x, double y) {
  if (w == 0 || h == 0) return std::nullopt;
  // Pixels are scaled to the picture's points: x 960 of 1920 on a picture drawn from 0 to 960
  // gives 480.
  return std::pair{float(picture.x0 + picture.width() * (x / w)), float(picture.y0 + picture.height() * (y / h))};
}

}  // namespace marrowvane::ui::watch
