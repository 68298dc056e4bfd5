/*
 * Gives a pair of refusal texts for a peer: the first for watching its screen, the second for
 * extending onto it as a new screen. An empty entry means the step is allowed. When screen
 * decoding is unsupported, or there is no device, both entries refuse with the same text. A device
 * with no monitors is treated as a phone.
 */
#include "app/texts/refusals.h"

namespace marrowvane::texts {

std::pair<std::optional<std::string>, std::optional<std::string>> refusal_text(
    const marrowvane_core::device::DeviceInfo* device, bool link_known, std::optional<bool> direct,
    const std::optional<std::string>& screen_decode) {
  if (screen_decode) return {screen_decode, screen_decode};
  if (!device) return {"That computer is not connected.", "That computer is not connected."};
  const bool phone = device->monitors.empty();
  std::optional<std::string> watch;
  if (!phone && !device->mirroring) {
    watch = "That computer does not share its screen. Turn on screen sharing in its settings.";
  } else if (!link_known || !direct) {
    watch = std::string(kStillWorkingOut);
  } else if (!*direct) {
    if (phone)
      watch = "That phone only sends its screen over a direct connection.";
    else if (!device->mirrors_relayed)
      watch = "That computer only sends its screen over a direct connection.";
  }
  std::optional<std::string> extend;
  if (!device->extending)
    extend = "That computer cannot make a new screen.";
  else if (!link_known || !direct)
    extend = std::string(kStillWorkingOut);
  else if (!*direct)
    extend = std::string(kNewScreenNeedsDirect);
  return {watch, extend};
}

}  // namespace marrowvane::texts
