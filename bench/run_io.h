// Runs one awaitable on an io_context until it is done and gives its result.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

// The awaited task holds work on `io` while it lives, so `io` runs out of work before the task is
// done only when its count was broken (a result of an earlier io_context's wait posted to one
// built where it stood): nothing would ever run again. Said at once, not spun on until the run's
// time limit.
inline void out_of_work_before_done() {
  std::fputs("the io_context ran out of work before the awaited task finished: a wait outlived its io_context\n",
             stderr);
  std::abort();
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  // Detached tasks (a serving side) may outlive the awaited one: run only until it is done.
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    if (io.run_one() == 0 && fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) out_of_work_before_done();
  return fut.get();
}

// The same, but sleeping while nothing is ready where `run` spins: for figures of several
// threads working in turn, where a spinning waiter takes a core from the threads it waits for.
template <class T>
T run_waiting(asio::io_context& io, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.restart();
  auto busy = asio::make_work_guard(io);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return fut.get();
}
