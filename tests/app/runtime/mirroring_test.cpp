#include "app/runtime/mirroring.h"

#include <gtest/gtest.h>

namespace marrowvane::runtime::mirroring {
namespace {

TEST(Mirroring, CoversAndCoversClosely) {
  const ipc::MirrorPlan asked{1000, 1000, 30, 100};
  struct Case {
    ipc::MirrorPlan running;
    bool loose, strict;
  };
  const Case cases[] = {
      {asked, true, true},
      {{1100, 1100, 30, 100}, true, true},   // 1.21 times the picture
      {{1120, 1120, 30, 100}, true, false},  // about 1.254 times
      {{1000, 1000, 60, 100}, true, false},
      {{999, 100000, 255, 1000}, false, false},
      {{100000, 100000, 29, 1000}, false, false},
      {{1000, 1000, 30, 99}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(covers(c.running, asked), c.loose) << c.running.width << "x" << c.running.height;
    EXPECT_EQ(covers_closely(c.running, asked), c.strict) << c.running.width << "x" << c.running.height;
  }
}

TEST(Mirroring, HugeProductsSaturateInsteadOfWrapping) {
  // 2^31 × 2^31 × 4 is exactly 2^64: wrapped, it would be 0 and pass as cheaper than 1 × 1.
  const ipc::MirrorPlan huge{1u << 31, 1u << 31, 1, 4};
  const ipc::MirrorPlan tiny{1, 1, 1, 1};
  EXPECT_TRUE(covers(huge, tiny));
  EXPECT_FALSE(covers_closely(huge, tiny));
  EXPECT_TRUE(covers_closely(huge, huge));
}

}  // namespace
}  // namespace marrowvane::runtime::mirroring
