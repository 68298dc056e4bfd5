/*
 * Implements Notify and Semaphore, each as a State behind a mutex that every copy of the handle
 * shares. A waiter is a completion handed to suspend's start function, and the paired cancel
 * function erases it from the queue. A Permit's Holder gives its count back through give_back when
 * the last copy goes; give_back then serves queued waiters from the head, completing them outside
 * the lock.
 */
#include "core/async/sync.h"

#include <algorithm>

namespace marrowvane_core::async {

struct Notify::State {
  std::mutex mutex;
  // A bool, not a count: three notify_one calls with no waiter leave one wake-up.
  bool pending = false;
  std::deque<CompletionPtr<Status>> waiters;
};

Notify::Notify() : st_(std::make_shared<State>()) {}

// Completed under the lock: a waiter still queued has not been cancelled, so the wake-up
// reaches it rather than vanishing.
void Notify::notify_one() {
  std::lock_guard lock(st_->mutex);
  if (st_->waiters.empty()) {
    st_->pending = true;
    return;
  }
  st_->waiters.front()->complete(Status{});
  st_->waiters.pop_front();
}

Task<Status> Notify::notified() const {
  auto st = st_;
  return suspend<Status>(
      [st](CompletionPtr<Status> c) {
        std::unique_lock lock(st->mutex);
        // A kept wake-up is used up by this waiter alone; it completes after unlocking.
        if (st->pending) {
          st->pending = false;
          lock.unlock();
          c->complete(Status{});
          return;
        }
        st->waiters.push_back(std::move(c));
      },
      [st](const CompletionPtr<Status>& c) {
        std::lock_guard lock(st->mutex);
        // A waiter that notify_one already completed is no longer queued, so erasing finds
        // nothing.
        std::erase(st->waiters, c);
      });
}

struct Semaphore::State {
  std::mutex mutex;
  uint64_t free = 0;
  bool closed = false;
  std::deque<std::pair<uint64_t, CompletionPtr<Result<Permit>>>> waiters;
};

struct Permit::Holder {
  // Weak, so a permit outliving every semaphore handle gives nothing back.
  std::weak_ptr<Semaphore::State> sem;
  uint64_t count = 0;
  ~Holder() {
    if (auto st = sem.lock()) Semaphore::give_back(st, count);
  }
};

uint64_t Permit::count() const { return holder_ ? holder_->count : 0; }

Semaphore::Semaphore(uint64_t permits) : st_(std::make_shared<State>()) { st_->free = permits; }

Permit Semaphore::make_permit(const std::shared_ptr<State>& st, uint64_t n) {
  auto h = std::make_shared<Permit::Holder>();
  h->sem = st;
  h->count = n;
  return Permit(std::move(h));
}

void Semaphore::give_back(const std::shared_ptr<State>& st, uint64_t n) {
  std::vector<std::pair<CompletionPtr<Result<Permit>>, Permit>> ready;
  {
    std::lock_guard lock(st->mutex);
    st->free += n;
    // Serves strictly from the head: with 3 free, a head wanting 5 holds back a waiter behind it
    // wanting 1. Giving back 2 makes 5, the head takes all 5, and 0 are left.
    while (!st->waiters.empty() && st->waiters.front().first <= st->free) {
      auto [want, c] = std::move(st->waiters.front());
      st->waiters.pop_front();
      st->free -= want;
      ready.emplace_back(std::move(c), make_permit(st, want));
    }
  }
  // Completed outside the lock: a permit refused by a waiter cancelled meanwhile comes back here.
  for (auto& [c, p] : ready) c->complete(Result<Permit>(std::move(p)));
}

Task<Result<Permit>> Semaphore::acquire(uint64_t n) const {
  auto st = st_;
  return suspend<Result<Permit>>(
      [st, n](CompletionPtr<Result<Permit>> c) {
        std::unique_lock lock(st->mutex);
        if (st->closed) {
          lock.unlock();
          c->complete(fail("semaphore closed", ErrorKind::Closed));
          return;
        }
        // A new taker joins the queue while anyone waits, even when enough are free, so it never
        // overtakes.
        if (st->waiters.empty() && st->free >= n) {
          st->free -= n;
          lock.unlock();
          c->complete(Result<Permit>(make_permit(st, n)));
          return;
        }
        st->waiters.emplace_back(n, std::move(c));
      },
      [st](const CompletionPtr<Result<Permit>>& c) {
        bool was_first = false;
        {
          std::lock_guard lock(st->mutex);
          // Only removing the head can unblock the waiters behind it.
          was_first = !st->waiters.empty() && st->waiters.front().second == c;
          std::erase_if(st->waiters, [&](auto& w) { return w.second == c; });
        }
        // A large take at the head may have held back smaller ones behind it.
        if (was_first) give_back(st, 0);
      });
}

std::optional<Permit> Semaphore::try_acquire(uint64_t n) const {
  std::lock_guard lock(st_->mutex);
  // Refused while anyone waits, keeping the same order as acquire.
  if (st_->closed || !st_->waiters.empty() || st_->free < n) return std::nullopt;
  st_->free -= n;
  return make_permit(st_, n);
}

uint64_t Semaphore::available() const {
  std::lock_guard lock(st_->mutex);
  return st_->free;
}

// Through give_back, so queued waiters are served from the added permits at once.
void Semaphore::add_permits(uint64_t n) const { give_back(st_, n); }

void Semaphore::close() const {
  std::deque<std::pair<uint64_t, CompletionPtr<Result<Permit>>>> waiters;
  {
    std::lock_guard lock(st_->mutex);
    st_->closed = true;
    // Waiters are taken out under the lock and failed after it. Later acquires and try_acquires
    // see closed.
    waiters.swap(st_->waiters);
  }
  for (auto& [n, c] : waiters) c->complete(fail("semaphore closed", ErrorKind::Closed));
}

}  // namespace marrowvane_core::async
