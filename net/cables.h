// The cable links as the network layer meets them: a peer's cable address for dialling, the
// change counter that wakes the dial loop, and the cables as the endpoint's extra transport.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/cable/cables.h"
#include "net/net_config.h"

namespace marrowvane_net {

// `Cables` behind the network layer's interface. Its extra transport binds the cables to the
// one endpoint that starts with it (a second endpoint fails to start) and hands the datagrams
// that arrive on any cable to that endpoint from a thread of its own, "marrowvane-cables".
class CableTransport final : public CableLinks {
 public:
  explicit CableTransport(marrowvane_core::cable::Cables cables);
  std::optional<std::string> addr_of(const PublicKey& key) const override { return cables_.addr_of(key); }
  async::Watch<Changes> changes() const override { return cables_.changes(); }
  std::shared_ptr<marrowvane_transport::ExtraTransport> transport() const override { return extra_; }
  const marrowvane_core::cable::Cables& cables() const { return cables_; }

 private:
  marrowvane_core::cable::Cables cables_;
  std::shared_ptr<marrowvane_transport::ExtraTransport> extra_;
};

}  // namespace marrowvane_net
