// Keeps one UDP port mapped on the router while it is wanted: PCP first, then NAT-PMP, then
// UPnP IGD, at the default route's gateway; renewed at half the granted lifetime, mapped anew
// when asked (the home relay came back, the network changed) and deleted when the mapper goes.
//
// The mapper runs on a thread of its own; `changed` is called there. `map_now` and `mapping`
// may be called from any thread. Dropping the mapper deletes the mapping (waiting at most the
// exchange time-out) and joins the thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "transport/nat/protocol.h"

namespace marrowvane_transport::nat {

struct MapperOptions {
  // The local UDP port to open.
  uint16_t port = 0;
  // Where the router is and this computer's address toward it; replaced in tests.
  std::function<std::optional<SocketAddr>()> gateway;
  std::function<marrowvane_core::Result<SocketAddr>(const SocketAddr&)> local_toward;
  // The protocols in the order tried; none gives PCP, NAT-PMP, UPnP IGD.
  std::vector<std::unique_ptr<MappingProtocol>> protocols;
  std::chrono::seconds lifetime{7200};
  std::chrono::milliseconds timeout{2000};
  // After every protocol failed: tried again after this, doubling to the last.
  std::chrono::milliseconds first_retry{30'000};
  std::chrono::milliseconds last_retry{30 * 60'000};
  // The mapping was made, moved or lost.
  std::function<void(const std::optional<Mapping>&)> changed;
};

// When to renew a mapping granted for `lifetime`: at half of it, never sooner than a second.
std::chrono::milliseconds renewal_delay(std::chrono::seconds lifetime);

class PortMapper {
 public:
  explicit PortMapper(MapperOptions options);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Maps (again) at once: the first call starts the mapping.
  void map_now();
  std::optional<Mapping> mapping() const;
  // How many times a mapping was made or renewed since the start.
  uint64_t grants() const;
  // How many times the router was asked (every protocol in turn), whatever came of it.
  uint64_t attempts() const;

 private:
  void run();
  void attempt(std::unique_lock<std::mutex>& lock);
  void set_mapping(std::unique_lock<std::mutex>& lock, std::optional<Mapping> mapping);

  MapperOptions options_;
  // Guards everything below but holder_ and request_, which only the mapper's thread touches;
  // released while the router is asked.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false, asked_ = false;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::optional<Mapping> mapping_;
  // The protocol that holds the mapping, and the request it was made with.
  MappingProtocol* holder_ = nullptr;
  std::optional<MapRequest> request_;
  std::chrono::milliseconds retry_{0};
  uint64_t grants_ = 0, attempts_ = 0;
  std::thread thread_;
};

}  // namespace marrowvane_transport::nat
