// The real program: a headless copy holds the lock, a second start reads its note and ends, and
// SIGTERM ends the first with "stopping" and code 0.
#include <gtest/gtest.h>

#include "app/program.h"

namespace {

namespace fs = std::filesystem;
using marrowvane_test::Program;
using marrowvane_test::slurp;

TEST(StartupProcess, HeadlessHoldsTheLockAndStopsOnSigterm) {
  const fs::path dir = fs::temp_directory_path() / ("startup-process-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto config = dir / "config";
  Program first(config, dir / "first.out", {"--headless"});
  ASSERT_TRUE(first.says("running without a window (--headless); Ctrl+C ends it")) << first.out();
  EXPECT_EQ(slurp(config / "instance.holder"), "headless");

  Program second(config, dir / "second.out", {"--headless"});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_NE(second.out().find("Marrowvane is already running without a window (--headless)"), std::string::npos)
      << second.out();

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_NE(first.out().find("] stopping\n"), std::string::npos);
  // The first copy's log heads with its start line; the second copy only appended to it.
  const auto log = slurp(config / "cache" / "marrowvane.log");
  EXPECT_NE(log.find("Marrowvane 0.1.13 starting as"), std::string::npos) << log;
  EXPECT_NE(log.find("] stopping\n"), std::string::npos) << log;
  fs::remove_all(dir);
}

}  // namespace
