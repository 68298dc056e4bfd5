/*
 * Keeps one process-wide queue of jobs under one mutex: post appends and then wakes both the
 * condition variable and any waker, while drain pops jobs one at a time and runs each with the
 * mutex released, so a running job may post more and they run in the same drain. The main thread
 * is whichever thread claims it first, by claim_main_thread or by draining. run_sync posts a
 * wrapper and waits on a slot of its own rather than on the queue.
 */
#include "platform/main_queue.h"

#include <memory>

namespace marrowvane_platform {

MainQueue& MainQueue::instance() {
  static MainQueue* queue = new MainQueue();  // never destroyed: jobs may be posted at exit
  return *queue;
}

void MainQueue::claim_main_thread() {
  std::lock_guard lock(mu_);
  main_ = std::this_thread::get_id();
}

bool MainQueue::on_main_thread() const {
  std::lock_guard lock(mu_);
  return main_ == std::this_thread::get_id();
}

bool MainQueue::claim_if_unclaimed() {
  std::lock_guard lock(mu_);
  if (main_ == std::thread::id{}) main_ = std::this_thread::get_id();
  return main_ == std::this_thread::get_id();
}

void MainQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

// The waker is copied under the lock and called only after it is released, so a waker that itself
// takes the queue's lock does not block.
void MainQueue::post(std::function<void()> job) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    waker = waker_;
  }
  cv_.notify_all();
  if (waker) waker();
}

bool MainQueue::run_sync(std::function<void()> job, std::chrono::milliseconds limit) {
  if (on_main_thread()) {
    job();
    return true;
  }
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
  };
  // The slot is shared with the posted job so that it outlives run_sync when the wait times out
  // and the job is still in the queue; the cancelled flag then makes that job return without
  // running.
  auto slot = std::make_shared<Slot>();
  post([slot, job = std::move(job)] {
    {
      std::lock_guard lock(slot->mu);
      if (slot->cancelled) return;
    }
    job();
    std::lock_guard lock(slot->mu);
    slot->done = true;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  if (slot->cv.wait_for(lock, limit, [&] { return slot->done; })) return true;
  slot->cancelled = true;
  return false;
}

size_t MainQueue::drain() {
  claim_if_unclaimed();
  size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

size_t MainQueue::wait_and_drain(std::chrono::milliseconds limit) {
  claim_if_unclaimed();
  {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups; after the limit with nothing queued, drain returns
    // 0.
    cv_.wait_for(lock, limit, [&] { return !jobs_.empty(); });
  }
  return drain();
}

void MainQueue::run_forever() {
  claim_main_thread();
  for (;;) wait_and_drain(std::chrono::seconds(1));
}

}  // namespace marrowvane_platform
