// What every part of `Net` reads and never changes after start-up: the settings and shared
// handles (`NetConfig`), the cable links as the network layer sees them, and the small shared
// words (paired map, blocked set, near or far ground, this build's protocol version).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/async/sync.h"
#include "core/cable/cables.h"
#include "core/config/records.h"
#include "core/device.h"
#include "core/identity.h"
#include "core/protocol/message.h"
#include "core/rows.h"
#include "net/locked.h"
#include "transport/transport.h"

namespace marrowvane_core::nearby {
class Nearby;
}  // namespace marrowvane_core::nearby

namespace marrowvane_transport {
class ExtraTransport;
}  // namespace marrowvane_transport

#include "net/namespace.h"

namespace marrowvane_net {

using marrowvane_transport::Connection;
using marrowvane_transport::PublicKey;
using protocol::Forgotten;
using protocol::RosterEntry;
using rows::Link;
using PairedMap = std::map<std::string, config::Paired>;
using BlockedSet = std::set<std::string>;

// The cable transport as the network layer sees it: the cable address of a computer when a
// cable link to it is up.
class CableLinks {
 public:
  virtual ~CableLinks() = default;
  virtual std::optional<std::string> addr_of(const PublicKey& key) const = 0;
  // Moves when a cable link comes up to a peer or closes; `gone` once the transport has ended.
  using Changes = marrowvane_core::cable::Changes;
  virtual async::Watch<Changes> changes() const { return async::Watch<Changes>(Changes{0, true}); }
  // The packets of the cable links, carried next to UDP by the endpoint.
  virtual std::shared_ptr<marrowvane_transport::ExtraTransport> transport() const { return nullptr; }
};

// The settings and shared handles that the endpoint task, the dial rounds and the handshake
// read. Made once per run and never changed; the shared handles are the settings' own.
struct NetConfig {
  identity::Identity secret_key;
  SharedPtr<device::DeviceInfo> device = std::make_shared<Shared<device::DeviceInfo>>();
  SharedPtr<PairedMap> paired = std::make_shared<Shared<PairedMap>>();
  SharedPtr<BlockedSet> blocked = std::make_shared<Shared<BlockedSet>>();
  std::optional<std::string> legacy_id;
  std::optional<std::string> relay;
  std::shared_ptr<std::atomic<bool>> internet_sharing = std::make_shared<std::atomic<bool>>(false);
  SharedPtr<std::set<uint16_t>> open_ports = std::make_shared<Shared<std::set<uint16_t>>>();
  std::shared_ptr<nearby::Nearby> nearby;
  std::shared_ptr<CableLinks> cables;
};

// Whether a connection is near (local network or cable) or far.
enum class Ground : uint8_t { Near, Far };

// The protocol version this build speaks.
inline constexpr uint16_t kProtocol = protocol::kProtocolVersion;

class Net;

}  // namespace marrowvane_net
