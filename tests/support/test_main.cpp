#include <gtest/gtest.h>

#include "core/log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Tests read log lines through captures; keep standard error quiet unless asked.
  marrowvane_core::log::set_filter(std::getenv("MARROWVANE_LOG") ? std::getenv("MARROWVANE_LOG") : "warn");
  return RUN_ALL_TESTS();
}
