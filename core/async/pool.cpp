#include "core/async/pool.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/signal_stack.h"
#include "core/threads.h"

namespace marrowvane_core::async {

namespace {

// The jobs queued and not yet ended. Never destroyed, like the pool.
struct InFlight {
  std::mutex mu;
  std::condition_variable ended;
  uint64_t count = 0;
};
InFlight& in_flight() {
  static auto* jobs = new InFlight;
  return *jobs;
}

std::string_view thread_name(Lane lane) {
  switch (lane) {
    case Lane::Files: return "pool-files";
    case Lane::Clipboard: return "pool-clipboard";
    case Lane::Updates: return "pool-updates";
    case Lane::Waits: return "pool-waits";
    case Lane::Commands: return "pool-commands";
    case Lane::General: break;
  }
  return "pool-general";
}

// A lane's thread, before its first job, is named for its lane (crash notes name the thread) and
// given the stack that its crash handlers need after an overflow, as threads::spawn does.
void ready_thread(std::string_view name) {
  thread_local bool ready = false;
  if (ready) return;
  ready = true;
  threads::set_current_name(name);
  signal_stack::give();
}

// Queues fn on the threads; a counted job counts as a job of the blocking pool until it ended.
void post_job(std::string_view name, asio::thread_pool& threads, std::function<void()> fn, bool counted) {
  auto job = counted ? std::make_unique<BlockingJob>() : nullptr;
  asio::post(threads, [name, fn = std::move(fn), job = std::move(job)]() mutable {
    ready_thread(name);
    fn();
    // The job's captures go before it counts as ended.
    fn = nullptr;
    job.reset();
  });
}

}  // namespace

size_t lane_threads(Lane lane) {
  switch (lane) {
    case Lane::Files: return 4;
    case Lane::Clipboard: return 4;
    case Lane::Updates: return 2;
    case Lane::Waits: return 4;
    case Lane::Commands: return 4;
    case Lane::General: break;
  }
  return 8;
}

bool lane_counted(Lane lane) { return lane != Lane::Waits && lane != Lane::Commands; }

void run_blocking(Lane lane, std::function<void()> fn) {
  // Each lane's threads start with its first job and live for the whole process: work may still
  // be running when statics are torn down.
  // Commands is the last of the lanes.
  constexpr size_t kLanes = static_cast<size_t>(Lane::Commands) + 1;
  static std::once_flag started[kLanes];
  static asio::thread_pool* lanes[kLanes];
  const auto at = static_cast<size_t>(lane);
  std::call_once(started[at], [&] { lanes[at] = new asio::thread_pool(lane_threads(lane)); });
  post_job(thread_name(lane), *lanes[at], std::move(fn), lane_counted(lane));
}

void run_aside(std::function<void()> fn) {
  // Lives for the whole process, as the pool does.
  static auto* thread = new asio::thread_pool(1);
  post_job("pool-aside", *thread, std::move(fn), true);
}

BlockingJob::BlockingJob() {
  auto& jobs = in_flight();
  std::lock_guard lock(jobs.mu);
  ++jobs.count;
}

BlockingJob::~BlockingJob() {
  auto& jobs = in_flight();
  std::lock_guard lock(jobs.mu);
  --jobs.count;
  jobs.ended.notify_all();
}

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) {
  auto& jobs = in_flight();
  std::unique_lock lock(jobs.mu);
  return jobs.ended.wait_for(lock, limit, [&] { return jobs.count == 0; });
}

}  // namespace marrowvane_core::async
