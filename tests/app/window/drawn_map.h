// The widget map a window program writes (MARROWVANE_WIDGET_MAP), read once the window has drawn
// all it was given (clicks, keys, wheel notches, the core's Views) and then drawn again without a
// change, since the toolkit places some things a frame late. The window draws at least once a
// second, so that second frame comes by itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/link/raw_peer.h"
#include "app/program.h"
#include "tests/support/settling.h"

namespace marrowvane_test {

inline std::string drawn_map(const std::filesystem::path& map, pid_t window, pid_t x_server,
                             std::chrono::seconds limit) {
  const std::vector<pid_t> busy{window, x_server};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string before = slurp(map);
  while (std::chrono::steady_clock::now() < deadline) {
    settle(busy, limit);
    before = slurp(map);
    const uint64_t ran = main_thread_ran(window);
    eventually([&] { return main_thread_ran(window) != ran; }, std::chrono::seconds(5));
    settle(busy, limit);
    if (slurp(map) == before) return before;
  }
  ADD_FAILURE() << "the window did not come to rest within " << limit.count() << " s";
  return before;
}

}  // namespace marrowvane_test
