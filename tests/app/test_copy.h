// The copy of the program built for the process tests that need what only a test program
// honours: the test release key and the waits shortened from the environment
// (tests/support/test_program.cpp). Everything else in it is the program users run.
#pragma once

#include <cstdlib>
#include <string>

namespace marrowvane_test {

inline std::string test_copy_program() {
  const char* bin_dir = std::getenv("MARROWVANE_TEST_BIN_DIR");
  return std::string(bin_dir ? bin_dir : ".") + "/tests/program/marrowvane";
}

}  // namespace marrowvane_test
