// Waiting primitives Asio lacks: a watched value, a notify keeping one pending wake-up, and a
// counting semaphore whose permits travel in a shared holder. Each is shared through a handle
// (copies refer to the same object) and may be used from any thread. Waiters queue in order; a
// cancelled waiter leaves its queue at once and takes nothing from the next one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/async/wait.h"

namespace marrowvane_core::async {

// A value whose changes can be waited for.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : st_(std::make_shared<State>(std::move(initial))) {}

  T get() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }
  void set(T value) {
    // A waiter's predicate may hold the last reference to whatever owns this watch: once the
    // satisfied waiters are let go, only the local reference to the state is safe to touch.
    auto st = st_;
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(st->mutex);
      st->value = std::move(value);
      for (auto it = st->waiters.begin(); it != st->waiters.end();) {
        if (!it->second(st->value)) {
          ++it;
          continue;
        }
        ready.push_back(std::move(*it));
        it = st->waiters.erase(it);
      }
    }
    for (auto& w : ready) w.first->complete(Status{});
  }
  // Waits until the value satisfies pred (at once when it already does).
  Task<Status> wait_for(std::function<bool(const T&)> pred) const {
    auto st = st_;
    return suspend<Status>(
        [st, pred = std::move(pred)](CompletionPtr<Status> c) mutable {
          std::unique_lock lock(st->mutex);
          if (pred(st->value)) {
            lock.unlock();
            c->complete(Status{});
            return;
          }
          st->waiters.emplace_back(std::move(c), std::move(pred));
        },
        [st](const CompletionPtr<Status>& c) {
          std::lock_guard lock(st->mutex);
          std::erase_if(st->waiters, [&](auto& w) { return w.first == c; });
        });
  }

 private:
  using Waiter = std::pair<CompletionPtr<Status>, std::function<bool(const T&)>>;
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;
    std::deque<Waiter> waiters;
  };
  std::shared_ptr<State> st_;
};

// A watched flag whose receivers wait until it is raised.
class Flag {
 public:
  void raise() { w_.set(true); }
  bool is_raised() const { return w_.get(); }
  Task<Status> raised() const {
    return w_.wait_for([](const bool& v) { return v; });
  }

 private:
  Watch<bool> w_{false};
};

// Wakes one waiter; with none waiting it keeps one wake-up for the next (never more than one).
class Notify {
 public:
  Notify();
  void notify_one();
  Task<Status> notified() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

class Semaphore;

// Permits taken from a semaphore, given back when the last copy of the holder goes.
class Permit {
 public:
  Permit() = default;
  uint64_t count() const;
  explicit operator bool() const { return holder_ != nullptr; }

 private:
  friend class Semaphore;
  struct Holder;
  explicit Permit(std::shared_ptr<Holder> h) : holder_(std::move(h)) {}
  std::shared_ptr<Holder> holder_;
};

// A counting semaphore. Waiters are served in order, so a large take is not starved by small
// ones behind it. Closing fails every wait.
class Semaphore {
 public:
  explicit Semaphore(uint64_t permits);
  // Waits until n permits are free; fails "semaphore closed" once closed.
  Task<Result<Permit>> acquire(uint64_t n = 1) const;
  // n permits when free now (and no one waits before us), else nothing.
  std::optional<Permit> try_acquire(uint64_t n = 1) const;
  uint64_t available() const;
  void add_permits(uint64_t n) const;
  void close() const;

 private:
  friend class Permit;
  struct State;
  static Permit make_permit(const std::shared_ptr<State>& st, uint64_t n);
  static void give_back(const std::shared_ptr<State>& st, uint64_t n);
  std::shared_ptr<State> st_;
};

}  // namespace marrowvane_core::async
