/*
 * Sleeps that follow the replaceable clock. On the system clock, sleep_until gives the deadline to
 * an asio steady timer on the caller's executor, and any wait error becomes Interrupted. On a
 * manual clock, each wait goes into one process-wide multimap keyed by deadline. The clock's
 * advance hook runs fire_due, which takes every entry that has come due and completes it. A
 * cancelled wait is found by identity and removed from the map before it completes with the
 * interrupted value.
 */
#include "core/async/time.h"

#include <map>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace marrowvane_core::async {

namespace {

// Waits on a manual clock, by deadline. Moving the clock completes those that came due.
struct ManualTimers {
  std::mutex mutex;
  std::multimap<clock::Instant, CompletionPtr<Status>> waits;

  void fire_due() {
    std::vector<CompletionPtr<Status>> due;
    {
      std::lock_guard lock(mutex);
      auto now = clock::now();
      // upper_bound includes deadlines equal to now, so a wait for 10s fires when the clock
      // reaches exactly 10s.
      auto end = waits.upper_bound(now);
      for (auto it = waits.begin(); it != end; ++it) due.push_back(std::move(it->second));
      waits.erase(waits.begin(), end);
    }
    // The completions run after the mutex is released, so delivery never holds the timers' lock.
    for (auto& c : due) c->complete(Status{});
  }

  void remove(const CompletionPtr<Status>& c) {
    std::lock_guard lock(mutex);
    for (auto it = waits.begin(); it != waits.end(); ++it)
      if (it->second == c) {
        waits.erase(it);
        return;
      }
  }
};

ManualTimers& manual_timers() {
  // Built once, on first use, and never freed; the advance hook is installed at that moment.
  static ManualTimers* timers = [] {
    auto* t = new ManualTimers;
    clock::set_advance_hook([] { manual_timers().fire_due(); });
    return t;
  }();
  return *timers;
}

}  // namespace

Task<Status> sleep_until(clock::Instant deadline) {
  if (clock::is_system()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(interrupted_error());
    co_return Status{};
  }
  auto& timers = manual_timers();
  auto wait = suspend<Status>(
      [&timers, deadline](CompletionPtr<Status> c) {
        {
          // Checked under the lock, so a clock move cannot slip between check and queueing.
          std::lock_guard lock(timers.mutex);
          if (clock::now() < deadline) {
            timers.waits.emplace(deadline, std::move(c));
            return;
          }
        }
        c->complete(Status{});
      },
      [&timers](const CompletionPtr<Status>& c) { timers.remove(c); });
  Status done = co_await std::move(wait);
  co_return done;
}

Task<Status> sleep_for(clock::Duration d) { return sleep_until(clock::now() + d); }

}  // namespace marrowvane_core::async
