/*
 * Tests timing::line, which joins the stage times that are present, their total, frames per second
 * and a bit rate into one status string. The stages helper builds six stages in fixed order, and
 * only capture, decode and draw can be set.
 */
#include "core/timing.h"

#include <gtest/gtest.h>

#include <vector>

namespace marrowvane_core::timing {
namespace {

std::vector<Stage> stages(std::optional<float> capture, std::optional<float> decode, std::optional<float> draw) {
  return {{"capture", capture}, {"send", {}}, {"network", {}}, {"wait", {}}, {"decode", decode}, {"draw", draw}};
}

TEST(TimingLine, Pieces) {
  // Here 12.4 shows as 12, 3.6 as 4, their sum as 16, 59.7 as 60, and 4500 as 4.5 Mbit/s.
  EXPECT_EQ(line(stages(12.4f, {}, 3.6f), 59.7f, 4500), "capture 12 ms · draw 4 ms · total 16 ms · 60 fps · 4.5 Mbit/s");
  EXPECT_EQ(line(stages({}, 7.2f, {}), {}, {}), "decode 7 ms");
  EXPECT_EQ(line(stages({}, {}, {}), {}, {}), "");
  EXPECT_EQ(line(stages({}, {}, {}), {}, 0), "0.0 Mbit/s");
  // Ties go to the even neighbour.
  EXPECT_EQ(line(stages(2.5f, {}, {}), 3.5f, {}), "capture 2 ms · 4 fps");
}

}  // namespace
}  // namespace marrowvane_core::timing
