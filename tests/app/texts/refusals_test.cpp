/*
 * Checks refusal_text, which gives two optional reasons for a device, one against watching its
 * screen and one against using it as a new screen. It works from the device, whether a link
 * exists, whether that link is direct (unknown while still being worked out) and an optional
 * reason of this computer's own.
 */
#include "app/texts/refusals.h"

#include <gtest/gtest.h>

namespace marrowvane::texts {
namespace {

using marrowvane_core::device::DeviceInfo;

TEST(RefusalText, WatchAndNewScreen) {
  const std::string working = "Still working out how this computer is reached.";
  DeviceInfo pc;
  pc.monitors.push_back({});
  pc.mirroring = true;
  pc.extending = true;
  DeviceInfo phone;
  phone.mirroring = true;
  struct Case {
    const DeviceInfo* device;
    bool link;
    std::optional<bool> direct;
    std::optional<std::string> watch, extend;
  };
  DeviceInfo relayed = pc;
  relayed.mirrors_relayed = true;
  DeviceInfo dark = pc;
  dark.mirroring = false;
  dark.extending = false;
  // A null device refuses both. No link, or unknown directness, gives the working text. An
  // indirect link refuses both unless the device mirrors over relays, which frees watching only. A
  // device that cannot extend gets that refusal ahead of any link reason.
  const Case cases[] = {
      {nullptr, true, true, "That computer is not connected.", "That computer is not connected."},
      {&pc, true, true, std::nullopt, std::nullopt},
      {&pc, false, true, working, working},
      {&pc, true, std::nullopt, working, working},
      {&pc, true, false, "That computer only sends its screen over a direct connection.",
       "A new screen needs a direct connection. This computer is reached through the meeting point."},
      {&relayed, true, false, std::nullopt,
       "A new screen needs a direct connection. This computer is reached through the meeting point."},
      {&phone, true, false, "That phone only sends its screen over a direct connection.",
       "That computer cannot make a new screen."},
      {&dark, true, true, "That computer does not share its screen. Turn on screen sharing in its settings.",
       "That computer cannot make a new screen."},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto [watch, extend] = refusal_text(c.device, c.link, c.direct, std::nullopt);
    EXPECT_EQ(watch, c.watch) << i;
    EXPECT_EQ(extend, c.extend) << i;
  }
  // A reason of this computer's own replaces both texts, even where nothing else refuses.
  auto [watch, extend] = refusal_text(&pc, true, true, std::string("No decoder here."));
  EXPECT_EQ(watch, "No decoder here.");
  EXPECT_EQ(extend, "No decoder here.");
}

}  // namespace
}  // namespace marrowvane::texts
