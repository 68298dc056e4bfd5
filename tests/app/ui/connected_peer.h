// A paired computer connected now, in each list of the View that the window reads.
#pragma once

#include "app/ipc/view.h"

namespace marrowvane_test {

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
