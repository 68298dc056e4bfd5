#include "net/net.h"

#include "transport/quic.h"

namespace marrowvane_net {

std::shared_ptr<Net> Net::new_(std::span<const uint8_t, 32> public_key, std::optional<std::string> legacy_id,
                               async::Sender<NetEvent> events) {
  return std::shared_ptr<Net>(new Net(identity::to_hex(public_key), std::move(legacy_id), std::move(events)));
}

void Net::emit(NetEvent event) const { events_.try_send(std::move(event)); }

void Net::came_back(const std::vector<std::string>& paired) {
  network_changes_->fetch_add(1);
  // The home relay's connection may have died with the old network or during the sleep.
  if (auto e = endpoint()) marrowvane_transport::network_changed(*e);
  dials_.came_back(paired);
}

}  // namespace marrowvane_net
