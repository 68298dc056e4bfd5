#include "app/ui/watch/window.h"

#include <fmt/format.h>

#include <algorithm>

namespace marrowvane::ui::watch {

namespace mc = marrowvane_core;

const ipc::Watching* stream_of(const ipc::View& view, const std::string& peer) {
  const auto& wt = view.status.watching;
  return wt && wt->peer == peer ? &*wt : nullptr;
}

WatchModel watch_model(const ipc::View& view, const std::string& peer, const Surroundings& s, bool picture_shown) {
  WatchModel m;
  auto it = view.engine.peers.find(peer);
  const mc::device::DeviceInfo* device = it == view.engine.peers.end() ? nullptr : &it->second;
  m.name = device && !device->name.empty() ? device->name : std::string("that computer");
  m.full_screen = s.full_screen;
  m.own_window = s.own_window;
  m.can_fit = s.own_window && !s.maximised && !s.full_screen && picture_shown;
  const ipc::Watching* stream = stream_of(view, peer);
  if (device && stream && stream->plan && (device->privacy || stream->blackout || stream->blackout_note)) {
    m.blackout = Blackout{stream->blackout_note, device->privacy, stream->blackout,
                          device->os == mc::device::Os::MacOs};
  }
  Pieces p;
  p.name = m.name;
  if (device) {
    for (size_t i = 0; i < device->monitors.size(); ++i) {
      const auto& r = device->monitors[i].rect;
      if (stream && stream->extended && stream->monitor == i) continue;
      p.screens.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(std::max(0, r.w)),
                           static_cast<uint32_t>(std::max(0, r.h))});
    }
    p.no_screens = device->monitors.empty();
  }
  if (stream && !stream->extended) p.shown = stream->monitor;
  p.extending = stream && stream->extended;
  if (view.status.mirror_asked == peer) {
    p.pending_mode = false;
  } else if (view.status.driver == peer && !p.extending) {
    p.pending_mode = true;
  }
  std::tie(p.mirror_refusal, p.extend_refusal) = s.refusals;
  if (stream && stream->plan) {
    p.note = fmt::format("{}\u00d7{} \u00b7 {} fps", stream->plan->width, stream->plan->height, stream->plan->fps);
    if (stream->source && stream->source->bitrate_kbps != 0)
      *p.note += fmt::format(" \u00b7 {:.1f} Mbit/s", stream->source->bitrate_kbps / 1000.0);
  }
  p.quality = static_cast<uint8_t>(view.config.screen_motion);
  p.desk_scale = static_cast<uint8_t>(view.config.screen_desk);
  m.choices = std::move(p);
  return m;
}

}  // namespace marrowvane::ui::watch
