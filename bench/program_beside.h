// Benchmarks that start copies of the program find it beside them in the build folder, unless
// MARROWVANE_TEST_BIN_DIR says where it is.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace marrowvane_bench {

inline void use_program_beside() {
  if (std::getenv("MARROWVANE_TEST_BIN_DIR")) return;
  const auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  ::setenv("MARROWVANE_TEST_BIN_DIR", build.c_str(), 1);
}

}  // namespace marrowvane_bench
