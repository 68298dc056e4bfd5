// Runs work inside a named network namespace (under /run/netns) on the calling thread, which
// comes back to its own namespace afterwards: sockets made there stay there.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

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

}  // namespace marrowvane_bench
