// Tasks, select and time-outs (see task.h).
//
// Why so much of this code writes `auto x = make(...); co_await std::move(x);` instead of
// `co_await make(...)`: g++ 12 destroys the captures of a lambda made inside a co_await's operand
// twice (a double free under AddressSanitizer), so the form is needed wherever the awaited
// expression itself makes a lambda whose captures have destructors (`suspend([st] {...}, ...)`,
// a task made from such a lambda). Elsewhere it is only the house style.
#include "core/async/task.h"

#include <random>

namespace marrowvane_core::async {

size_t random_below(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

namespace {
Task<void> run_spawned(std::shared_ptr<TaskHandle::State> st, Task<void> task) {
  {
    std::lock_guard lock(st->mutex);
    if (st->aborted) co_return;
  }
  co_await std::move(task);
}
}  // namespace

TaskHandle spawn(Executor ex, Task<void> task) {
  auto st = std::make_shared<TaskHandle::State>(asio::make_strand(ex));
  asio::co_spawn(st->strand, run_spawned(st, std::move(task)),
                 asio::bind_cancellation_slot(st->signal->slot(), [st](std::exception_ptr e) {
                   std::vector<CompletionPtr<bool>> joiners;
                   {
                     std::lock_guard lock(st->mutex);
                     st->finished = true;
                     joiners.swap(st->joiners);
                   }
                   for (auto& j : joiners) j->complete(true);
                   if (e && !detail::is_abort(e)) std::rethrow_exception(e);
                 }));
  return TaskHandle(st);
}

void TaskHandle::abort() const {
  if (!st_) return;
  std::lock_guard lock(st_->mutex);
  if (st_->finished || st_->aborted) return;
  st_->aborted = true;
  asio::post(st_->strand, [s = st_->signal] { s->emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::is_finished() const {
  if (!st_) return true;
  std::lock_guard lock(st_->mutex);
  return st_->finished;
}

Task<bool> TaskHandle::join() const {
  auto st = st_;
  if (!st) co_return true;
  auto wait = suspend<bool>(
      [st](CompletionPtr<bool> c) {
        std::unique_lock lock(st->mutex);
        if (st->finished) {
          lock.unlock();
          c->complete(true);
          return;
        }
        st->joiners.push_back(std::move(c));
      },
      [st](const CompletionPtr<bool>& c) {
        std::lock_guard lock(st->mutex);
        std::erase(st->joiners, c);
      });
  bool joined = co_await std::move(wait);
  co_return joined;
}

}  // namespace marrowvane_core::async
