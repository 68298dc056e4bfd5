// Peers are untrusted: whatever screens, layouts and messages they send, the engine neither
// crashes nor sends numbers a computer cannot use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "desk.h"

namespace marrowvane_core::engine::testing {
namespace {

// Extreme int32 values, used to probe overflow in coordinate arithmetic.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

struct Chaos {
  // A fixed seed makes every run pick the same sequence, so a failure repeats.
  std::mt19937 rng{20261213};

  int32_t coordinate() {
    // Zero, small values, a common screen width, 2^20 and the int32 limits, so sums and widths of
    // these can overflow.
    static constexpr int32_t kPicks[] = {0, 1, -1, 1920, -1920, 1 << 20, -(1 << 20), kMax, kMin, kMax - 1, 7};
    return kPicks[rng() % std::size(kPicks)];
  }
  double number() {
    // Includes NaN, both infinities, values near the double limit and ±3e9, which lie outside the
    // int32 range.
    static const double kPicks[] = {0,    1,    -1,   0.5, 1919, 1e308, -1e308, std::nan(""),
                                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                    3e9, -3e9};
    return kPicks[rng() % std::size(kPicks)];
  }
  DeviceInfo device(std::string id) {
    DeviceInfo d = computer(std::move(id), {});
    // Zero to three monitors, so some devices have no screen at all.
    const size_t n = rng() % 4;
    for (size_t i = 0; i < n; ++i) {
      d.monitors.push_back(screen({coordinate(), coordinate(), coordinate(), coordinate()}, rng() % 2));
      // About one monitor in five claims to show computer A or B at an index from 0 to 2.
      if (rng() % 5 == 0) d.monitors.back().shows = device::Shown{rng() % 2 ? "A" : "B", uint32_t(rng() % 3)};
      // About one in four gets the name "same", so duplicate monitor names occur.
      if (rng() % 4 == 0) d.monitors.back().name = "same";
    }
    d.shape = rng() % 3;
    d.accepts_input = rng() % 2;
    if (rng() % 3 == 0) d.shared_screens.push_back(screen({coordinate(), coordinate(), coordinate(), coordinate()}));
    return d;
  }
  Layout layout() {
    Layout l;
    // Half of the layouts carry the largest possible stamp, so stamp comparisons meet their limit.
    l.updated_at = rng() % 2 ? std::numeric_limits<uint64_t>::max() : rng();
    for (const char* id : {"A", "B", "C"})
      if (rng() % 4) l.positions[id] = Offset{coordinate(), coordinate()};
    return l;
  }
};

TEST(Untrusted, AbsurdScreensLayoutsAndEventsNeverBreakTheEngine) {
  Chaos chaos;
  // 150 fresh desks with 40 random steps each.
  for (int round = 0; round < 150; ++round) {
    Desk a(chaos.device("A"), chaos.layout().positions);
    for (int step = 0; step < 40; ++step) {
      Effects out;
      // Cases 0 to 8 are single events; the default takes remainders 9 to 11, so pointer motion
      // makes up a quarter of the steps.
      switch (chaos.rng() % 12) {
        case 0: out = a.connect(chaos.device(chaos.rng() % 2 ? "B" : "C")); break;
        case 1: out = a->on_peer_disconnected(chaos.rng() % 2 ? "B" : "C"); break;
        case 2: out = a->on_message("B", Message(chaos.device("B"))); break;
        case 3: out = a->on_message("C", Message(chaos.layout())); break;
        case 4: out = a->update_local_monitors(chaos.device("A").monitors); break;
        // go_to writes into out instead of returning its effects.
        case 5: a->go_to(chaos.rng() % 2 ? "B" : "C", std::nullopt, out); break;
        case 6: a->run_action(hotkeys::Action::towards(hotkeys::Direction(chaos.rng() % 4)), out); break;
        case 7:
          out = a->on_message("B", Message(protocol::body::Enter{chaos.number(), chaos.number(), std::nullopt, 0}));
          break;
        case 8: out = a->move_device("B", chaos.coordinate(), chaos.coordinate()); break;
        default:
          out = a.move(chaos.number(), chaos.number(), chaos.number(), chaos.number()).effects;
          break;
      }
      // Every step's effects must hold only values a computer can use.
      expect_usable(out);
      // These are called only to show that they neither crash nor trip a sanitizer; their results
      // are not checked.
      a->all_placed();
      a->recent_past(a.clock.wall_ms());
    }
  }
}

}  // namespace
}  // namespace marrowvane_core::engine::testing
