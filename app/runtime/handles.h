// The runtime record's handles: set once while the record is built, before any other thread
// sees it, and read afterwards without a lock. What they point to guards itself: the platform
// and the network may be called from any thread, the settings parts shared with the network
// (device, paired, blocked, ports) carry read-write locks of their own and are locked after
// every lock of the record.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/runtime/account/account_sync.h"
#include "app/runtime/commands.h"
#include "app/runtime/diagnostics/updating.h"
#include "core/async/channel.h"
#include "core/async/locked.h"
#include "core/clock.h"
#include "core/wake.h"
#include "net/net.h"
#include "platform/pasteboard.h"
#include "platform/platform.h"

namespace marrowvane::runtime {

// The peers waiting for the window listing that runs now; none while no listing runs. Its
// handle is set once; the listing's own thread hands the waiters back under its lock.
using WindowListWaiting = marrowvane_core::async::Locked<std::optional<std::vector<std::string>>>;

struct Handles {
  std::shared_ptr<marrowvane_platform::Platform> platform;
  // The system clipboard; absent where nothing may touch it.
  std::shared_ptr<marrowvane_platform::Pasteboard> pasteboard;
  std::shared_ptr<marrowvane_net::Net> net;
  marrowvane_core::async::Sender<RuntimeCommand> commands;
  marrowvane_core::async::SharedPtr<marrowvane_core::device::DeviceInfo> local_info;
  marrowvane_core::async::SharedPtr<marrowvane_net::PairedMap> paired;
  marrowvane_core::async::SharedPtr<marrowvane_net::BlockedSet> blocked;
  marrowvane_core::async::SharedPtr<std::set<std::string>> cable_phones =
      std::make_shared<marrowvane_core::async::Shared<std::set<std::string>>>();
  marrowvane_core::async::SharedPtr<std::set<uint16_t>> open_ports;
  std::shared_ptr<std::atomic<bool>> internet_shared;
  // The network settings and shared handles the pairing answers need (the kit's own copy).
  std::shared_ptr<const marrowvane_net::NetConfig> net_config;
  std::optional<std::filesystem::path> received_dir;
  std::string permission_help;
  std::optional<bool> elevation;
  marrowvane_core::device::Os os = marrowvane_core::device::Os::Linux;
  // Set once when the updater starts, after the runtime did; empty before.
  updating::UpdaterSlot updater;
  // Absent until the account service runs.
  std::shared_ptr<account_sync::Account> account;
  // Where magic packets go (tests put loopback addresses in place of broadcasts).
  marrowvane_core::wake::Destinations wake_to = [](const marrowvane_core::wake::Wake& w) {
    return marrowvane_core::wake::destinations(w);
  };
  std::shared_ptr<WindowListWaiting> window_list_waiting = std::make_shared<WindowListWaiting>();
  // The clock that deadlines and stamps follow (the process's replaceable one unless a test gives
  // its own).
  const marrowvane_core::clock::Clock* clock = &marrowvane_core::clock::current();

  // Stamps and deadlines follow this clock.
  marrowvane_core::clock::Instant now() const { return clock->now(); }
  uint64_t wall_ms() const { return clock->wall_ms(); }
};

}  // namespace marrowvane::runtime
