/*
 * Writes the two from-elsewhere attributes onto a received path, stopping at the first refusal; a
 * nul byte in the path or a failed call only yields a debug line.
 */
#include "core/transfer/elsewhere.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"

namespace marrowvane_core::transfer::elsewhere {

// Milliseconds become whole seconds in at least eight hex digits: 1,000,000 ms gives 1000 s,
// written 000003e8.
std::string mark_value(uint64_t wall_ms) { return fmt::format("0081;{:08x};Marrowvane;", wall_ms / 1000); }

void mark_from_elsewhere(const std::filesystem::path& path) {
  const std::string value = mark_value(clock::wall_ms());
  std::string error;
  if (path.native().find('\0') != std::string::npos) {
    error = "data provided contains a nul byte";
  } else if (::lsetxattr(path.c_str(), kAttribute, value.data(), value.size(), 0) != 0 ||
             ::lsetxattr(path.c_str(), kPublisherAttribute, kPublisher.data(), kPublisher.size(), 0) != 0) {
    error = std::strerror(errno);
  } else {
    return;
  }
  log::debug("marrowvane_core::transfer::elsewhere", "could not mark {} as from another computer: {}",
             path.string(), error);
}

}  // namespace marrowvane_core::transfer::elsewhere
