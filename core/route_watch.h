// Changes of this computer's network: links, addresses and routes, as the kernel's route socket
// tells them. The socket is read as outside bytes; its news are gathered into one notice per
// quiet spell, so a link that flaps hundreds of times a second gives one notice, not a storm.
//
// `watch` runs on a thread of its own and calls `changed` on that thread; `Changes` is the pure
// bookkeeping behind it, owned by that one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>

#include "core/clock.h"
#include "core/error.h"

namespace marrowvane_core::route_watch {

// What one datagram from the route socket held.
struct Reading {
  // Link, address and route news.
  uint32_t changes = 0;
  // Messages whose header, length or attributes did not hold; the rest of a datagram after a
  // broken header is lost with it.
  uint32_t skipped = 0;
};

// Reads the netlink messages of one datagram. Never reads outside `bytes`.
Reading read_messages(std::span<const uint8_t> bytes);

class Changes {
 public:
  // A notice comes once `quiet` has passed without news, and at the latest `longest` after the
  // first news it reports.
  Changes(clock::Duration quiet, clock::Duration longest) : quiet_(quiet), longest_(longest) {}

  // One datagram read from the socket.
  void read(std::span<const uint8_t> bytes, clock::Instant now);
  // The socket overflowed and news were lost: the whole network is read again, once, by the
  // notice's receiver.
  void overflowed(clock::Instant now);
  // When the next notice is due; none while nothing waits.
  std::optional<clock::Instant> due() const;
  // Whether a notice is due at `now`; taking it clears what it reports.
  bool take(clock::Instant now);
  uint64_t skipped() const { return skipped_; }

 private:
  void note(clock::Instant now);

  clock::Duration quiet_, longest_;
  std::optional<clock::Instant> first_, last_;
  uint64_t skipped_ = 0;
};

struct WatchOptions {
  // Called on the watch's thread once per quiet spell after changes.
  std::function<void()> changed;
  clock::Duration quiet = std::chrono::milliseconds(300);
  clock::Duration longest = std::chrono::seconds(2);
};

// Watches the route socket on the calling thread until the stop is asked. Fails when the socket
// cannot be opened (no netlink here).
Status watch(const WatchOptions& options, std::stop_token stop);

}  // namespace marrowvane_core::route_watch
