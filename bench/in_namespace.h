// Runs work inside a named network namespace (under /run/netns) on the calling thread, which
// comes back to its own namespace afterwards: sockets made there stay there.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "transport/quic.h"

namespace marrowvane_bench {

// f's result, or none when the namespace could not be entered.
template <class F>
auto inside_namespace(const std::string& netns, F f) -> std::optional<decltype(f())> {
  const int inside = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  std::optional<decltype(f())> out;
  if (inside >= 0 && home >= 0 && ::setns(inside, CLONE_NEWNET) == 0) {
    out = f();
    // A thread left in the wrong namespace would put every later socket there.
    if (::setns(home, CLONE_NEWNET) != 0) std::abort();
  }
  if (inside >= 0) ::close(inside);
  if (home >= 0) ::close(home);
  return out;
}

// A QUIC endpoint bound at `address` (any port) inside the namespace `netns`; throws when none
// could be.
inline std::shared_ptr<marrowvane_transport::Endpoint> bind_quic_inside(const std::string& netns,
                                                                         const std::string& address,
                                                                         marrowvane_transport::QuicConfig config) {
  auto bound = inside_namespace(netns, [&]() -> std::shared_ptr<marrowvane_transport::Endpoint> {
    config.bind = marrowvane_transport::SocketAddr::parse(address + ":0").value();
    auto made = marrowvane_transport::bind_quic(std::move(config));
    return made ? *made : nullptr;
  });
  if (!bound || !*bound) throw std::runtime_error("no endpoint could be bound inside " + netns);
  return *bound;
}

}  // namespace marrowvane_bench
