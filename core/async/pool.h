// A pool of threads for work that blocks (name resolution, file and system calls), so that it
// never holds up the threads that run tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>

#include "core/async/wait.h"

namespace marrowvane_core::async {

// Queues fn on the blocking pool.
void run_blocking(std::function<void()> fn);

// Waits until no job queued on the blocking pool is left running, or the time limit passes;
// whether none is left. A task runtime calls it before its I/O context goes, since a job that
// ends later hands its result to that context.
bool wait_for_blocking_jobs(std::chrono::milliseconds limit);

// Counts as a job of the blocking pool while it lives: each job queued there holds one, and so
// does work that runs on a thread of its own but hands its result to a task's executor (a
// request on the HTTP client's thread), so that wait_for_blocking_jobs waits for it too.
class BlockingJob {
 public:
  BlockingJob();
  ~BlockingJob();
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
};

// Queues fn on the one thread kept for work that takes a task's thread too long, such as
// decoding a message of megabytes. One thread rather than the pool: its allocator keeps the
// large blocks such work takes and frees, where the pool's threads took them afresh from the
// system each time (a 4 MiB message decoded in 4-9 ms on one thread took 100-340 ms on the
// pool). Jobs run in the order queued and count as jobs of the blocking pool.
void run_aside(std::function<void()> fn);

// Runs fn on that thread and gives its result; a cancelled wait is as for blocking().
template <class F>
Task<std::invoke_result_t<F>> aside(F fn) {
  using R = std::invoke_result_t<F>;
  return suspend<R>([fn = std::move(fn)](CompletionPtr<R> c) mutable {
    run_aside([c = std::move(c), fn = std::move(fn)]() mutable { c->complete(fn()); });
  });
}

// Runs fn on the blocking pool and gives its result. A cancelled wait gives the interrupted value
// at once; fn still runs to its end and its result is dropped.
template <class F>
Task<std::invoke_result_t<F>> blocking(F fn) {
  using R = std::invoke_result_t<F>;
  return suspend<R>([fn = std::move(fn)](CompletionPtr<R> c) mutable {
    run_blocking([c = std::move(c), fn = std::move(fn)]() mutable { c->complete(fn()); });
  });
}

}  // namespace marrowvane_core::async
