// The dial book's relay throttling hold: after a relay says it throttles this computer, screens
// through relays step down for a while.
#include "core/log.h"
#include "net/net.h"

namespace marrowvane_net {

bool DialBook::note_relay_limits(uint64_t throttle_count) {
  clock::Instant now = clock::now();
  auto limits = relay_limits_.lock();
  auto before = limits->until;
  if (throttle_count > limits->seen) limits->until = now + kRelayHold;
  limits->seen = throttle_count;
  bool began = limits->until && (!before || *before <= now) && now < *limits->until;
  if (began)
    log::warn(kTarget,
              "a relay says it is throttling this computer; screens through relays step down and stay down for a "
              "minute");
  return began;
}

bool DialBook::relay_holds(bool relayed) const {
  auto limits = relay_limits_.lock();
  return relayed && limits->until && clock::now() < *limits->until;
}

}  // namespace marrowvane_net
