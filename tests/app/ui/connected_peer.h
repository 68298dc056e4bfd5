// Computers for the View that tests draw: one with a screen, and one paired and connected now.
#pragma once

#include <string>

#include "app/ipc/view.h"

namespace marrowvane_test {

// A computer with one 1920×1080 screen that offers its internet connection.
inline marrowvane_core::device::DeviceInfo computer(const std::string& id, const std::string& name) {
  marrowvane_core::device::DeviceInfo d;
  d.id = id;
  d.name = name;
  d.monitors.push_back({});
  d.monitors.back().rect = {0, 0, 1920, 1080};
  d.shares_internet = true;
  return d;
}

// Its row is returned for the caller to add what it needs.
inline marrowvane_core::rows::Row& add_connected_peer(marrowvane::ipc::View& v,
                                                     const marrowvane_core::device::DeviceInfo& d) {
  v.engine.peers[d.id] = d;
  v.engine.known[d.id] = d;
  v.config.paired[d.id] = {};
  v.status.connected[d.id] = {};
  marrowvane_core::rows::Row row;
  row.id = d.id;
  row.name = d.name;
  row.online = true;
  row.trust = marrowvane_core::rows::Trust::ByHand;
  v.rows.push_back(row);
  return v.rows.back();
}

}  // namespace marrowvane_test
