// Runs one awaitable on an io_context until it is done and gives its result.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

// The awaited task holds work on `io` while it lives, and its completion runs on `io` too, so
// `io` runs out of work before the task is done only when its count was broken (a result of an
// earlier io_context's wait posted to one built where it stood): nothing would ever run again.
// Said at once, not spun on until the run's time limit.
inline void out_of_work_before_done() {
  std::fputs("the io_context ran out of work before the awaited task finished: a wait outlived its io_context\n",
             stderr);
  std::abort();
}

namespace marrowvane_bench::detail {

// Spawns the task with a completion that runs on `io` itself, then lets `step` run `io` until
// that completion ran. (use_future's completion goes to a thread of its own: a task that ends
// without suspending leaves `io` with no work while its result is still on the way.)
template <class T, class Step>
T run_until_done(asio::io_context& io, asio::awaitable<T> aw, Step step) {
  std::exception_ptr failure;
  bool done = false;
  io.restart();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    while (!done) step();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> value;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) value.emplace(std::move(v));
      done = true;
    });
    while (!done) step();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
}

}  // namespace marrowvane_bench::detail

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  // Detached tasks (a serving side) may outlive the awaited one: run only until it is done.
  return marrowvane_bench::detail::run_until_done(io, std::move(aw), [&] {
    if (io.run_one() == 0) out_of_work_before_done();
  });
}

// The same, but sleeping while nothing is ready where `run` spins: for figures of several
// threads working in turn, where a spinning waiter takes a core from the threads it waits for.
template <class T>
T run_waiting(asio::io_context& io, asio::awaitable<T> aw) {
  auto busy = asio::make_work_guard(io);
  return marrowvane_bench::detail::run_until_done(io, std::move(aw), [&] { io.run_one(); });
}
