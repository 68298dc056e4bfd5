// Spawned tasks and the ways of waiting on several at once: a task handle that can abort, a
// join set that cancels what is left when dropped, a select that starts at a random branch, and
// a time-out in which the operation wins a tie.
//
// Cancellation: a cancelled wait of ours completes with its interrupted value (see wait.h); once
// a task was cancelled, its next co_await of an awaitable throws operation_aborted, which ends it.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "core/async/time.h"
#include "core/async/wait.h"

namespace marrowvane_core::async {

using Executor = asio::any_io_executor;

// A uniformly chosen index below n (n > 0).
size_t random_below(size_t n);

namespace detail {

// Whether a task's exception is just its cancellation; anything else is a fault, kept to rethrow.
inline bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Waits until all_done() holds; a cancellation of the caller is passed on by forward() and the
// wait goes on, so that nothing a child still holds outlives the wait.
template <class State>
Task<void> wait_all_done(std::shared_ptr<State> st) {
  bool was = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto wait = suspend<bool>(
        [st](CompletionPtr<bool> c) {
          std::unique_lock lock(st->mutex);
          if (st->remaining == 0) {
            lock.unlock();
            c->complete(true);
            return;
          }
          st->waiter = std::move(c);
        },
        [st](const CompletionPtr<bool>&) {
          std::lock_guard lock(st->mutex);
          st->waiter = nullptr;
          st->forward();
        });
    bool done = co_await std::move(wait);
    if (done) break;
  }
  co_await asio::this_coro::throw_if_cancelled(was);
}

template <class T>
struct SelectState {
  std::mutex mutex;
  asio::strand<Executor> strand;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  std::vector<bool> finished;
  std::vector<std::pair<size_t, T>> results;
  std::exception_ptr fault;
  size_t remaining = 0;
  bool decided = false;
  CompletionPtr<bool> waiter;

  explicit SelectState(asio::strand<Executor> s) : strand(std::move(s)) {}

  // Cancels every branch still running; call under the lock.
  void forward() {
    decided = true;
    for (size_t i = 0; i < signals.size(); ++i)
      if (!finished[i]) asio::post(strand, [s = signals[i]] { s->emit(asio::cancellation_type::terminal); });
  }

  void on_branch_done(size_t i, std::exception_ptr e, T value) {
    CompletionPtr<bool> w;
    {
      std::lock_guard lock(mutex);
      finished[i] = true;
      if (e) {
        if (!is_abort(e) && !fault) fault = e;
      } else if (!decided || !looks_interrupted(value)) {
        results.emplace_back(i, std::move(value));
      }
      if (!decided) forward();
      if (--remaining == 0) w = std::move(waiter);
    }
    if (w) w->complete(true);
  }
};

}  // namespace detail

// Runs the branches at once, the first launched at a random index, and waits until all have
// ended: when the first ends, the others are cancelled. Gives the first to end, then any other
// that still ended with a real value (not an interrupted one), so nothing taken is lost; each
// with its branch index. A cancelled select cancels every branch and gives what they still had.
template <class T>
Task<std::vector<std::pair<size_t, T>>> select_each(std::vector<Task<T>> branches) {
  size_t n = branches.size();
  if (n == 0) co_return std::vector<std::pair<size_t, T>>{};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto st = std::make_shared<detail::SelectState<T>>(strand);
  st->remaining = n;
  st->finished.assign(n, false);
  for (size_t i = 0; i < n; ++i) st->signals.push_back(std::make_shared<asio::cancellation_signal>());
  size_t start = random_below(n);
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    asio::co_spawn(strand, std::move(branches[i]),
                   asio::bind_cancellation_slot(st->signals[i]->slot(), [st, i](std::exception_ptr e, T value) {
                     st->on_branch_done(i, std::move(e), std::move(value));
                   }));
  }
  auto all_done = detail::wait_all_done(st);
  co_await std::move(all_done);
  if (st->fault) std::rethrow_exception(st->fault);
  co_return std::move(st->results);
}

namespace detail {
template <size_t I, class V, class A>
Task<V> as_variant(Task<A> op) {
  A value = co_await std::move(op);
  co_return V(std::in_place_index<I>, std::move(value));
}

template <class V, class... Ts, size_t... I>
std::vector<Task<V>> as_variants(std::index_sequence<I...>, Task<Ts>... ops) {
  std::vector<Task<V>> out;
  (out.push_back(as_variant<I, V>(std::move(ops))), ...);
  return out;
}
}  // namespace detail

// select_each over branches of different types: each result is a variant whose index is the
// branch's position.
template <class... Ts>
Task<std::vector<std::variant<Ts...>>> select(Task<Ts>... ops) {
  using V = std::variant<Ts...>;
  auto branches = detail::as_variants<V>(std::index_sequence_for<Ts...>{}, std::move(ops)...);
  auto each = select_each(std::move(branches));
  auto done = co_await std::move(each);
  std::vector<V> out;
  out.reserve(done.size());
  for (auto& [i, v] : done) out.push_back(std::move(v));
  co_return out;
}

// The operation's result, or nothing when the deadline came first. When both are ready, the
// operation wins: its result is never dropped for the time-out.
template <class T>
Task<std::optional<T>> timeout_at(clock::Instant deadline, Task<T> op) {
  auto both = select(std::move(op), sleep_until(deadline));
  auto done = co_await std::move(both);
  for (auto& v : done)
    if (v.index() == 0) co_return std::optional<T>(std::move(std::get<0>(v)));
  co_return std::nullopt;
}

template <class T>
Task<std::optional<T>> timeout(clock::Duration d, Task<T> op) {
  auto deadline = clock::now() + d;
  auto op_or_deadline = timeout_at(deadline, std::move(op));
  auto r = co_await std::move(op_or_deadline);
  co_return r;
}

// A spawned task. Dropping the handle leaves the task running; abort() cancels it.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool is_finished() const;
  // Waits until the task ended; false when this wait was cancelled first.
  Task<bool> join() const;

  struct State {
    explicit State(asio::strand<Executor> s) : strand(std::move(s)) {}
    std::mutex mutex;
    asio::strand<Executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
    bool aborted = false;
    bool finished = false;
    std::vector<CompletionPtr<bool>> joiners;
  };
  explicit TaskHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

// Starts a task on its own strand of ex. A failure other than cancellation escapes the runner,
// as a fault should.
TaskHandle spawn(Executor ex, Task<void> task);

// Tasks waited on one by one; dropping the set cancels those still running.
template <class T>
class JoinSet {
 public:
  explicit JoinSet(Executor ex) : st_(std::make_shared<State>(asio::make_strand(ex))) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  void spawn(Task<T> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    {
      std::lock_guard lock(st_->mutex);
      st_->running.push_back(signal);
    }
    auto st = st_;
    asio::co_spawn(st->strand, run(st, std::move(task)),
                   asio::bind_cancellation_slot(signal->slot(), [st, signal](std::exception_ptr e, T value) {
                     std::lock_guard lock(st->mutex);
                     std::erase(st->running, signal);
                     if (e && !detail::is_abort(e)) std::rethrow_exception(e);
                     if (e) value = interrupted_value<T>();
                     // Handed over under the lock, so a join cancelled meanwhile cannot drop it.
                     if (st->waiter) {
                       st->waiter->complete(std::optional<T>(std::move(value)));
                       st->waiter = nullptr;
                     } else {
                       st->done.push_back(std::move(value));
                     }
                   }));
  }

  size_t size() const {
    std::lock_guard lock(st_->mutex);
    return st_->running.size() + st_->done.size();
  }
  bool empty() const { return size() == 0; }

  // The result of the next task to end; nothing when none is left (or the wait was cancelled).
  Task<std::optional<T>> join_next() {
    auto st = st_;
    return suspend<std::optional<T>>(
        [st](CompletionPtr<std::optional<T>> c) {
          std::lock_guard lock(st->mutex);
          if (!st->done.empty()) {
            c->complete(std::optional<T>(std::move(st->done.front())));
            st->done.pop_front();
          } else if (st->running.empty()) {
            c->complete(std::nullopt);
          } else {
            st->waiter = std::move(c);
          }
        },
        [st](const CompletionPtr<std::optional<T>>& c) {
          std::lock_guard lock(st->mutex);
          if (st->waiter == c) st->waiter = nullptr;
        });
  }

  // Cancels every task still running; their results still arrive, as interrupted values.
  void abort_all() {
    std::lock_guard lock(st_->mutex);
    st_->closing = true;
    for (auto& s : st_->running) asio::post(st_->strand, [s] { s->emit(asio::cancellation_type::terminal); });
  }

 private:
  struct State {
    explicit State(asio::strand<Executor> s) : strand(std::move(s)) {}
    mutable std::mutex mutex;
    asio::strand<Executor> strand;
    std::vector<std::shared_ptr<asio::cancellation_signal>> running;
    std::deque<T> done;
    CompletionPtr<std::optional<T>> waiter;
    bool closing = false;
  };

  // A task aborted before it first ran never starts.
  static Task<T> run(std::shared_ptr<State> st, Task<T> task) {
    {
      std::lock_guard lock(st->mutex);
      if (st->closing) co_return interrupted_value<T>();
    }
    T value = co_await std::move(task);
    co_return value;
  }

  std::shared_ptr<State> st_;
};

}  // namespace marrowvane_core::async
