#include "core/async/pool.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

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

// Queues fn on the threads, counted as a job of the blocking pool until it ended.
void post_job(asio::thread_pool& threads, std::function<void()> fn) {
  asio::post(threads, [fn = std::move(fn), job = std::make_unique<BlockingJob>()]() mutable {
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
    case Lane::General: break;
  }
  return 8;
}

void run_blocking(Lane lane, std::function<void()> fn) {
  // Each lane's threads start with its first job and live for the whole process: work may still
  // be running when statics are torn down.
  auto threads = [](Lane l) { return new asio::thread_pool(lane_threads(l)); };
  switch (lane) {
    case Lane::Files: {
      static auto* files = threads(Lane::Files);
      return post_job(*files, std::move(fn));
    }
    case Lane::Clipboard: {
      static auto* clipboard = threads(Lane::Clipboard);
      return post_job(*clipboard, std::move(fn));
    }
    case Lane::Updates: {
      static auto* updates = threads(Lane::Updates);
      return post_job(*updates, std::move(fn));
    }
    case Lane::General: break;
  }
  static auto* general = threads(Lane::General);
  post_job(*general, std::move(fn));
}

void run_aside(std::function<void()> fn) {
  // Lives for the whole process, as the pool does.
  static auto* thread = new asio::thread_pool(1);
  post_job(*thread, std::move(fn));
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
