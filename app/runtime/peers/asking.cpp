// Asking a peer for screens (screen_roles.h): a new screen for this computer, the answers to
// that, asking again when the wanted shape or the picture setting changed, and the driver's own
// screen once a switch away from a new screen has settled.
#include <cmath>
#include <limits>

#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/screens/watching.h"
#include "app/texts/refusals.h"
#include "core/log.h"

namespace marrowvane::runtime::driven {

namespace {

namespace log = mc::log;
using mc::protocol::Message;
using namespace std::chrono_literals;

// NaN, zero and negative values give 0, because !(v > 0) is true for each of them. Values at or
// above T's maximum clamp to it, so 70000.4 as uint16_t gives 65535.
template <class T>
T round_clamped(double v) {
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  return r >= static_cast<double>(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max() : static_cast<T>(r);
}

// A scale that is not finite or not positive falls back to 1.0.
double scale_of(const mc::device::Monitor& m) { return std::isfinite(m.scale) && m.scale > 0 ? m.scale : 1.0; }

std::string optional_text(const std::optional<uint16_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

}  // namespace

// The zoom comes from the desk setting. The display used is the viewed monitor as picked by
// pick_display, or else the largest display that is not already a made screen.
NewScreenRequest new_screen_request(SharedState& s) {
  std::optional<uint16_t> zoom;
  switch (s.config.lock()->screen_desk) {
    case mc::config::ScreenDesk::Sharpest: break;
    case mc::config::ScreenDesk::LargerText: zoom = 125; break;
    case mc::config::ScreenDesk::MoreSpace: zoom = 80; break;
  }
  const auto excluded = extend::made_rects(s);
  const auto displays = s.local_info->read()->monitors;
  const auto view = s.roles->watch_view.lock()->view_monitor;
  std::optional<size_t> chosen;
  if (view) chosen = pick_display(displays, excluded, *view);
  if (!chosen) {
    int64_t best = -1;
    for (size_t i = 0; i < displays.size(); ++i) {
      const auto& r = displays[i].rect;
      if (std::find(excluded.begin(), excluded.end(), r) != excluded.end()) continue;
      const int64_t area = int64_t{r.w} * int64_t{r.h};
      // On equal areas the later display wins.
      if (area >= best) {
        best = area;
        chosen = i;
      }
    }
  }
  // With no display left after exclusion, the request falls back to a fixed 1920x1080 with scale 0
  // and no dpi.
  if (!chosen) return NewScreenRequest{1920, 1080, 0, zoom, std::nullopt};
  const auto& d = displays[*chosen];
  NewScreenRequest out;
  out.zoom = zoom;
  out.scale = s.platform->scale_percent(d);
  const double sc = scale_of(d);
  // Pixels are the rect size times the scale; for example, 1440 wide at scale 2.0 gives 2880.
  out.width = round_clamped<uint32_t>(std::max(d.rect.w, 0) * sc);
  out.height = round_clamped<uint32_t>(std::max(d.rect.h, 0) * sc);
  // dpi is pixel width over width in inches: 2880 px across 600 mm is 23.62 in, which gives 121.9
  // and rounds to 122.
  if (d.size_mm && (*d.size_mm)[0] != 0) out.dpi = round_clamped<uint16_t>(out.width / ((*d.size_mm)[0] / 25.4));
  return out;
}

std::optional<std::string> ask_for_new_screen(SharedState& s, const std::string& p) {
  std::optional<mc::device::DeviceInfo> device;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine)
      if (auto it = (*engine)->peers.find(p); it != (*engine)->peers.end()) device = it->second;
  }
  bool link_known = false;
  std::optional<bool> direct;
  std::optional<std::string> decode;
  {
    auto status = s.feed.status.lock();
    if (auto it = status->connected.find(p); it != status->connected.end()) {
      link_known = true;
      direct = it->second.direct;
    }
    if (status->screen_decode.kind == ipc::Readiness::Kind::Unsupported) decode = status->screen_decode.reason;
  }
  // The refusal check uses the engine's device info, whether a link is known, whether it is
  // direct, and any reason the screen decoder is unsupported.
  auto [unused, refused] = texts::refusal_text(device ? &*device : nullptr, link_known, direct, decode);
  if (refused) return refused;
  const NewScreenRequest request = new_screen_request(s);
  *s.roles->extend_asked.lock() = p;
  *s.roles->last_extend_request.lock() = std::pair{p, request};
  const bool sent = s.net->peers().send(
      p, Message(Message::ExtendRequest{request.width, request.height, request.dpi, request.scale, request.zoom}));
  if (sent) return std::nullopt;
  // A failed send clears only the pending ask; last_extend_request keeps the request.
  s.roles->extend_asked.lock()->reset();
  return "That computer is not connected.";
}

void on_extend_ready(SharedState& s, const std::string& p, uint32_t monitor) {
  {
    auto asked = s.roles->extend_asked.lock();
    // Answers from a peer that was not asked, or that arrive after the ask was cleared, are
    // ignored.
    if (*asked != p) return;
    asked->reset();
  }
  log::info(kLog, "{} made a new screen: screen {}", peer_name(s, p), uint64_t{monitor} + 1);
  watch_seam::watch(s, p, monitor, true);
}

void on_extend_refused(SharedState& s, const std::string& p, const std::string& reason) {
  {
    auto asked = s.roles->extend_asked.lock();
    if (*asked != p) return;
    asked->reset();
  }
  log::info(kLog, "{} would not make a new screen: {}", peer_name(s, p), reason);
  // The refusal reason becomes the watch error that the status shows.
  s.feed.status.lock()->watch_error = reason;
  update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

// Re-asks only when a driver exists, no ask is pending, and the driver's made screen is watched
// and started. It also waits until the viewed monitor has been stable for 1.5 s, and then sends
// only if a fresh request differs from the last one sent to that driver.
void ask_made_screen_again(SharedState& s) {
  const std::optional<std::string> d = s.feed.status.lock()->driver;
  if (!d) return;
  if (s.roles->extend_asked.lock()->has_value()) return;
  const auto w = watch_seam::facts(s);
  if (!w || w->peer != *d || !w->made || !w->started) return;
  if (auto at = s.roles->watch_view.lock()->view_monitor_changed_at) {
    const auto now = s.now();
    // A change 1 s ago returns here; a stamp in the future returns too.
    if (now < *at || now - *at < 1500ms) return;
  }
  std::optional<NewScreenRequest> last;
  {
    auto recorded = s.roles->last_extend_request.lock();
    if (!*recorded || (*recorded)->first != *d) return;
    last = (*recorded)->second;
  }
  const auto request = new_screen_request(s);
  if (request == *last) return;
  log::info(kLog, "the screen {} made for this one is asked for again: {}x{} at {}% zoom {}", peer_name(s, *d),
            request.width, request.height, optional_text(request.scale), optional_text(request.zoom));
  if (auto refused = ask_for_new_screen(s, *d)) log::info(kLog, "could not ask for the screen again: {}", *refused);
  update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

void ask_screen_again(SharedState& s) {
  const bool sharp = s.config.lock()->screen_motion == mc::config::ScreenMotion::Sharp;
  const auto w = watch_seam::facts(s);
  // The watch restarts only when the Sharp setting no longer matches the sharpness of the running
  // watch.
  if (!w || !w->started || w->sharp == sharp) return;
  log::info(kLog, "{} is asked for its screen again, {}", peer_name(s, w->peer), sharp ? "Sharp" : "Smooth");
  if (auto refused = watch_seam::start_watch(s, w->peer, w->monitor, false))
    log::info(kLog, "could not ask for the screen again: {}", *refused);
  update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

void ask_driver_for_screen(SharedState& s) {
  const auto r = *s.roles->own_screen_return.lock();
  if (!r) return;
  std::optional<std::vector<mc::device::Monitor>> list;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine)
      if (auto it = (*engine)->peers.find(r->peer); it != (*engine)->peers.end())
        list = it->second.monitors.empty() ? it->second.shared_screens : it->second.monitors;
  }
  if (r->monitor) {
    const bool gone = list && std::none_of(list->begin(), list->end(), [&](const mc::device::Monitor& m) {
                        return m.name == r->monitor->name && m.rect == r->monitor->rect;
                      });
    const auto now = s.now();
    // With a recorded monitor, this waits up to 5 s for it to vanish from the driver's list. If
    // the list is unknown, gone stays false and the full 5 s applies. Without a recorded monitor,
    // the ask goes out at once.
    if (!gone && (now < r->at || now - r->at < 5s)) return;
  }
  // The return is forgotten before asking, so a refusal cannot make later passes ask again.
  forget_own_screen_return(s);
  log::info(kLog, "{} is asked for screen {}", peer_name(s, r->peer), uint64_t{r->screen} + 1);
  if (auto refused = watch_seam::start_watch(s, r->peer, r->screen, false))
    s.feed.status.lock()->watch_error = std::move(refused);
  update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

std::pair<std::string, std::string> made_screen_names(SharedState& s, const std::string& p) {
  std::string name = fmt::format("{} · Marrowvane", peer_name(s, p));
  std::string id = p;
  uint32_t count = 0;
  {
    auto unseen = s.roles->unseen_screens.lock();
    if (auto it = unseen->find(p); it != unseen->end()) count = it->second;
  }
  // With 2 unseen screens, the name gains " 3" and the id becomes p + " 3"; with none, both stay
  // plain.
  if (count > 0) {
    name = fmt::format("{} {}", name, uint64_t{count} + 1);
    id = fmt::format("{} {}", p, uint64_t{count} + 1);
  }
  return {name, id};
}

}  // namespace marrowvane::runtime::driven
