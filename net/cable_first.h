// The endpoint's path selector: a cable (the USB cable transport, or an IP path over a phone's
// tether) before any other direct path, any direct path before a relay, and among equals the
// quickest, without flapping between paths a few milliseconds apart.
#pragma once

#include "core/cable/tethers.h"
#include "transport/path_selector.h"

namespace marrowvane_net {

class CableFirst final : public marrowvane_transport::PathSelector {
 public:
  std::optional<size_t> select(std::span<const marrowvane_transport::PeerPath> paths,
                               const std::optional<marrowvane_transport::PeerPath>& current) const override;
  bool worth_waiting_for(const marrowvane_transport::PeerPath& pending,
                         const marrowvane_transport::PeerPath& answered) const override;
};

// 0 for a path over the cable transport or a phone's tether, 1 for another direct path, 2 for
// a relay.
uint8_t cable_rank(const marrowvane_core::cable::Tethers& tethers, const marrowvane_transport::PeerPath& path);

}  // namespace marrowvane_net
