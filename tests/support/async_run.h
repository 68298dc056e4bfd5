// Runs coroutines to their end on a test's own io_context, with a manual clock in place.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "core/clock.h"

namespace marrowvane_test {

// Puts a manual clock in place for the test's lifetime.
struct ManualTime {
  marrowvane_core::clock::ManualClock clock;
  ManualTime() { marrowvane_core::clock::set_current(&clock); }
  ~ManualTime() { marrowvane_core::clock::set_current(nullptr); }
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;
  // Moves the clock and lets every task that came due run.
  void advance(asio::io_context& ctx, std::chrono::nanoseconds d) {
    clock.advance(d);
    ctx.restart();
    ctx.poll();
  }
};

// A coroutine started on ctx whose result can be looked at once it ended.
template <class T>
struct Started {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  bool done() const { return result->has_value(); }
  T& get() { return **result; }
};

template <class T>
Started<T> start(asio::io_context& ctx, asio::awaitable<T> task) {
  Started<T> s;
  asio::co_spawn(ctx, std::move(task), [r = s.result](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    *r = std::move(v);
  });
  ctx.restart();
  ctx.poll();
  return s;
}

// Runs the task to its end (with real time) and gives its result.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.run();
  return std::move(*out);
}

}  // namespace marrowvane_test
