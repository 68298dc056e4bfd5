#include "core/async/pool.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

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

// A lane: its jobs in the order queued, run by at most `limit` threads. A thread starts only
// when a job finds no idle one, so a lane that never has two jobs at once has one thread, and a
// process that never uses a lane has none. The threads then stay for the whole process.
class LaneThreads {
 public:
  LaneThreads(std::string_view name, size_t limit) : name_(name), limit_(limit) {}

  void post(std::function<void()> job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
      --idle_;
      ++wakes_;
      lock.unlock();
      wake_.notify_one();
      return;
    }
    if (started_ == limit_) return;
    ++started_;
    lock.unlock();
    try {
      threads::spawn(std::string(name_), [this] { work(); }).detach();
    } catch (const std::system_error&) {
      // The job waits for a thread the lane has; a lane with none has nothing to run it.
      lock.lock();
      if (--started_ == 0) throw;
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        wake_.wait(lock, [&] { return wakes_ > 0; });
        --wakes_;
        // A running thread may have taken the job this wake was for.
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const std::string_view name_;
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t started_ = 0;
  // Threads waiting for a job that no wake was handed to yet, and wakes handed out not yet taken.
  size_t idle_ = 0;
  size_t wakes_ = 0;
};

// Queues fn on the lane; a counted job counts as a job of the blocking pool until it ended.
void post_job(LaneThreads& lane, std::function<void()> fn, bool counted) {
  auto job = counted ? std::make_shared<BlockingJob>() : nullptr;
  lane.post([fn = std::move(fn), job = std::move(job)]() mutable {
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
  // Each lane lives for the whole process: work may still be running when statics are torn down.
  // Commands is the last of the lanes.
  constexpr size_t kLanes = static_cast<size_t>(Lane::Commands) + 1;
  static std::once_flag made[kLanes];
  static LaneThreads* lanes[kLanes];
  const auto at = static_cast<size_t>(lane);
  std::call_once(made[at], [&] { lanes[at] = new LaneThreads(thread_name(lane), lane_threads(lane)); });
  post_job(*lanes[at], std::move(fn), lane_counted(lane));
}

void run_aside(std::function<void()> fn) {
  // Lives for the whole process, as the lanes do.
  static auto* thread = new LaneThreads("pool-aside", 1);
  post_job(*thread, std::move(fn), true);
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
