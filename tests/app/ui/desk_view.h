// A View of a Linux desk with one other computer: this one ("Desk", 1920 × 1080) placed at the
// origin and a connected "Beta" of the same size placed at (x, y), input capture running.
#pragma once

#include <string>
#include <utility>

#include "app/ipc/view.h"

namespace marrowvane_test {

inline marrowvane_core::device::DeviceInfo one_screen(std::string id, std::string name, int32_t w, int32_t h) {
  marrowvane_core::device::DeviceInfo d;
  d.id = std::move(id);
  d.name = std::move(name);
  marrowvane_core::device::Monitor m;
  m.rect = {0, 0, w, h};
  d.monitors = {m};
  return d;
}

inline marrowvane::ipc::View desk_view(int32_t x, int32_t y) {
  marrowvane::ipc::View v = marrowvane::ipc::View::start();
  v.facts.os = marrowvane_core::device::Os::Linux;
  v.status.capture_running = true;
  v.engine.local = one_screen("me", "Desk", 1920, 1080);
  v.engine.peers["b"] = one_screen("b", "Beta", 1920, 1080);
  marrowvane::ipc::Placed here, there;
  here.info = v.engine.local;
  there.info = v.engine.peers["b"];
  there.offset = {x, y};
  v.engine.placed = {here, there};
  marrowvane_core::rows::Row r;
  r.id = "b";
  r.name = "Beta";
  r.online = true;
  v.rows.push_back(r);
  return v;
}

}  // namespace marrowvane_test
