// Feeds outside bytes to the reader of the kernel's route-socket messages. Every message is
// either news or skipped, and a reading never counts more messages than the bytes can hold.
#include <linux/netlink.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/route_watch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace route_watch = marrowvane_core::route_watch;
  const auto r = route_watch::read_messages(std::span<const uint8_t>(data, size));
  const size_t most = size / NLMSG_HDRLEN + 1;
  if (r.changes + r.skipped > most) std::abort();
  route_watch::Changes changes(std::chrono::milliseconds(300), std::chrono::seconds(2));
  changes.read(std::span<const uint8_t>(data, size), {});
  if (changes.due().has_value() != (r.changes > 0)) std::abort();
  return 0;
}
