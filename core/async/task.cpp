// Tasks, select and time-outs (see task.h).
//
// Why so much of this code writes `auto x = make(...); co_await std::move(x);` instead of
// `co_await make(...)`: g++ 12 destroys the captures of a lambda made inside a co_await's operand
// twice (a double free under AddressSanitizer), so the form is needed wherever the awaited
// expression itself makes a lambda whose captures have destructors (`suspend([st] {...}, ...)`,
// a task made from such a lambda). Elsewhere it is only the house style.
#include "core/async/task.h"

#include <algorithm>
#include <random>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include "core/async/spawned.h"

namespace marrowvane_core::async {

size_t random_below(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

namespace {

// Every task spawn() started and that may still run. Entries of tasks that ended are swept as
// the list grows.
struct Spawned {
  std::mutex mutex;
  std::vector<std::weak_ptr<TaskHandle::State>> tasks;
  size_t sweep_at = 64;

  void add(const std::shared_ptr<TaskHandle::State>& st) {
    std::lock_guard lock(mutex);
    if (tasks.size() >= sweep_at) {
      std::erase_if(tasks, [](const auto& t) { return t.expired(); });
      sweep_at = std::max<size_t>(64, tasks.size() * 2);
    }
    tasks.push_back(st);
  }
};

Spawned& spawned() {
  static auto* list = new Spawned;  // never destroyed: tasks may end during exit
  return *list;
}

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
  spawned().add(st);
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

void abort_all_on(const asio::execution_context& context) {
  std::vector<std::shared_ptr<TaskHandle::State>> running;
  {
    auto& list = spawned();
    std::lock_guard lock(list.mutex);
    for (const auto& t : list.tasks)
      if (auto st = t.lock(); st && &asio::query(st->strand.get_inner_executor(), asio::execution::context) == &context)
        running.push_back(std::move(st));
  }
  for (auto& st : running) TaskHandle(std::move(st)).abort();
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
