// A test's helper thread that is ended and joined however the test leaves. A failed ASSERT
// returns early, and a std::thread still joinable at that point ends the whole program
// ("terminate called without an active exception") instead of reporting the failure.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace marrowvane_test {

class EndingThread {
 public:
  // `end` makes `body` return (a flag, a socket shut); it runs only when the test left without
  // joining.
  EndingThread(std::function<void()> body, std::function<void()> end)
      : end_(std::move(end)), thread_(std::move(body)) {}
  ~EndingThread() {
    if (!thread_.joinable()) return;
    end_();
    thread_.join();
  }
  EndingThread(const EndingThread&) = delete;
  EndingThread& operator=(const EndingThread&) = delete;

  void join() { thread_.join(); }

 private:
  std::function<void()> end_;
  std::thread thread_;
};

}  // namespace marrowvane_test
