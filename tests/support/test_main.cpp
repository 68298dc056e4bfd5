#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/log.h"
#include "tests/support/children.h"

namespace {

// At the end of the run no process a test started may still run: each test stops what it starts
// on every way out. One left is named, failed and ended here, so that it does not outlive the run.
class NoChildLeft : public ::testing::Environment {
 public:
  void TearDown() override {
    // A child stopped just now may take a moment to end.
    auto left = marrowvane_test::running_children();
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      left = marrowvane_test::running_children();
    }
    if (left.empty()) return;
    ADD_FAILURE() << "processes started by the tests still run at their end: " << marrowvane_test::describe(left);
    for (const auto& p : left) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, nullptr, 0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new NoChildLeft);
  // Tests read log lines through captures; keep standard error quiet unless asked.
  marrowvane_core::log::set_filter(std::getenv("MARROWVANE_LOG") ? std::getenv("MARROWVANE_LOG") : "warn");
  return RUN_ALL_TESTS();
}
