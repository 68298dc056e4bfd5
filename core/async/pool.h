// A pool of threads for work that blocks (name resolution, file and system calls), so that it
// never holds up the threads that run tasks. The pool is split into lanes, each with threads of
// its own: work of one kind that waits long (a slow disk under a send, a clipboard owner that
// answers slowly, a download) fills only its own lane and never holds up another kind.
//
// Shutdown: the lanes' threads live for the whole process and are never joined, so a job that
// waits without end never holds up the program's exit; it ends with the process. A task runtime
// that stops waits, with a limit, only for the jobs that may hand it a result
// (wait_for_blocking_jobs).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "core/async/wait.h"

namespace marrowvane_core::async {

enum class Lane : uint8_t {
  // Everything without a lane of its own: name resolution, system calls, saving records.
  General,
  // Gathering, hashing, reading and saving the files of transfers.
  Files,
  // Reading and writing the clipboard and offering copies of it.
  Clipboard,
  // Update checks and downloads.
  Updates,
  // Jobs that wait long on something outside the program and hand no result to a task: an
  // installer run with administrator rights (up to minutes), the lock-screen switch, an opener
  // waiting for the desktop, an update's install, the quit for an update.
  Waits,
  // The user's own commands for the pointer coming and going, each waited for until it ends,
  // which may be never: one that hangs holds up only the commands queued after it.
  Commands,
};

// How many jobs of a lane run at once; the lane's other jobs wait their turn in it.
size_t lane_threads(Lane lane);
// Whether wait_for_blocking_jobs waits for every job queued on the lane. Not for Waits and
// Commands, whose jobs may wait without end and hand nothing to a task's context; a job there
// that does (blocking() below) is counted all the same.
bool lane_counted(Lane lane);

// Queues fn on a lane of the blocking pool.
void run_blocking(Lane lane, std::function<void()> fn);
// Queues fn on the general lane.
inline void run_blocking(std::function<void()> fn) { run_blocking(Lane::General, std::move(fn)); }

// Waits until no counted job of the blocking pool is left running, or the time limit passes;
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

// Runs fn on a lane of the blocking pool and gives its result. A cancelled wait gives the
// interrupted value at once; fn still runs to its end and its result is dropped.
template <class F>
Task<std::invoke_result_t<F>> blocking(Lane lane, F fn) {
  using R = std::invoke_result_t<F>;
  return suspend<R>([lane, fn = std::move(fn)](CompletionPtr<R> c) mutable {
    // Its result goes to a task's context, so the job is counted on every lane; it goes with the
    // job's captures, after the result was handed over.
    auto counted = lane_counted(lane) ? nullptr : std::make_shared<BlockingJob>();
    run_blocking(lane, [c = std::move(c), fn = std::move(fn), counted = std::move(counted)]() mutable {
      c->complete(fn());
    });
  });
}
// The same on the general lane.
template <class F>
Task<std::invoke_result_t<F>> blocking(F fn) {
  return blocking(Lane::General, std::move(fn));
}

}  // namespace marrowvane_core::async
