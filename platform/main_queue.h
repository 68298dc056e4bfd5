// The main thread's job queue. Window work, virtual-screen changes and keyboard readings run on
// the main thread; other threads hand them over here. The window's event loop or `run_headless`
// keeps draining it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace marrowvane_platform {

class MainQueue {
 public:
  // The process's queue.
  static MainQueue& instance();

  MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Makes the calling thread the main thread. Until some thread claims it, the first thread that
  // drains the queue becomes the main thread.
  void claim_main_thread();
  bool on_main_thread() const;

  // Queues a job; it runs in the order queued.
  void post(std::function<void()> job);
  // Runs the job on the main thread and waits for it: at once when called there. False when the
  // main thread did not run it within the limit (the job is then dropped unrun).
  bool run_sync(std::function<void()> job, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Main thread: runs every job queued now and those they queue; returns how many ran.
  size_t drain();
  // Main thread: waits up to the limit for a job, then drains. Returns how many ran.
  size_t wait_and_drain(std::chrono::milliseconds limit);
  // Main thread: drains for ever, waking also for `wake`.
  [[noreturn]] void run_forever();

  // Called whenever a job is queued, for a loop that waits on something else too (the X
  // connection); set once before the loop starts.
  void set_waker(std::function<void()> waker);

 private:
  bool claim_if_unclaimed();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::thread::id main_{};
  std::function<void()> waker_;
};

}  // namespace marrowvane_platform
