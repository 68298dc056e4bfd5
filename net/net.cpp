#include "net/net.h"

namespace marrowvane_net {

std::shared_ptr<Net> Net::new_(std::span<const uint8_t, 32> public_key, std::optional<std::string> legacy_id,
                               async::Sender<NetEvent> events) {
  return std::shared_ptr<Net>(new Net(identity::to_hex(public_key), std::move(legacy_id), std::move(events)));
}

void Net::emit(NetEvent event) const { events_.try_send(std::move(event)); }

}  // namespace marrowvane_net
