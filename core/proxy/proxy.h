// The local proxy: listens on 127.0.0.1 and ::1 at one port and carries each connection of
// this user's programs through a tunnel that its `Opener` opens. Without a fixed target every
// program says where it wants to go (SOCKS4, SOCKS4a, SOCKS5 or HTTP); with one (a port
// forward) every connection is carried there at once.
//
// Only programs of this account and of system accounts are served; any other, or one whose
// account cannot be found, is turned away unanswered.
//
// `listen` binds at once and starts one accept task per listener on the given executor.
// `stop` aborts them and waits, so the port is free when it returns; dropping a `Proxy` aborts
// them without waiting. An aborted accept task aborts its connection tasks, each of which
// closes its stream and its tunnel at its next wait. The `Stats` outlive the proxy for as long
// as someone holds them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/proxy/opener.h"
#include "core/proxy/stats.h"

namespace marrowvane_core::proxy {

struct Target {
  std::string host;
  uint16_t port = 0;
};

inline constexpr auto kFirstByteWait = std::chrono::seconds(30);
inline constexpr auto kNegotiationWait = std::chrono::seconds(30);
inline constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(100);
inline constexpr auto kLongestAcceptBackoff = std::chrono::seconds(5);

class Proxy {
 public:
  // Port 0 takes a port the system chooses; ::1 is bound at that same port.
  static Result<Proxy> listen(async::Executor ex, uint16_t port, std::optional<Target> target,
                              std::shared_ptr<Opener> opener, Identify identify, IdentifyQuickly quickly = {});

  Proxy(Proxy&&) noexcept = default;
  Proxy& operator=(Proxy&&) noexcept;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  ~Proxy();

  // Aborts the accept tasks and waits for each; the port is free on return.
  static async::Task<void> stop(Proxy proxy);

  uint16_t port() const { return port_; }
  const std::shared_ptr<Stats>& stats() const { return stats_; }
  // One for 127.0.0.1, and one more when ::1 could be bound.
  size_t listeners() const { return tasks_.size(); }

 private:
  struct Listener;
  Proxy() = default;
  void abort();

  std::vector<async::TaskHandle> tasks_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::shared_ptr<Stats> stats_;
  uint16_t port_ = 0;
};

}  // namespace marrowvane_core::proxy
