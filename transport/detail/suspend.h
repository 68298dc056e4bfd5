// How our waiting operations become awaitables: the operation registers a Waiter with the
// protocol state (on the endpoint's thread, or under the in-memory network's lock); whoever
// completes it first wins, and the result is posted to the caller's executor. A cancellation
// from the caller completes the waiter through the same runner, so it never races a completion.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.h"

namespace marrowvane_transport::detail {

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class T>
T cancelled_value() {
  if constexpr (is_optional<T>::value)
    return T{};
  else if constexpr (std::is_same_v<T, bool>)
    return false;
  else
    return T(tl::unexpect, marrowvane_core::Error("operation cancelled", marrowvane_core::ErrorKind::Interrupted));
}

template <class T>
class Waiter {
 public:
  explicit Waiter(std::function<void(T)> deliver) : deliver_(std::move(deliver)) {}
  // True when this call delivered the value; false when the waiter was already done.
  bool complete(T value) {
    if (done_.exchange(true)) return false;
    auto d = std::move(deliver_);
    deliver_ = nullptr;
    d(std::move(value));
    return true;
  }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::function<void(T)> deliver_;
};

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

// Runs init(waiter) through run (which executes a function where the protocol state may be
// touched) and suspends the caller until the waiter completes.
// Run: void(std::function<void()>). Init: void(WaiterPtr<T>).
template <class T, class Run, class Init>
auto suspend(Run run, Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [run = std::move(run), init = std::move(init)](auto handler) mutable {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<std::optional<H>>(std::move(handler));
        auto w = std::make_shared<Waiter<T>>([h, ex](T value) mutable {
          asio::post(ex, [h, v = std::move(value)]() mutable {
            auto handler = std::move(**h);
            h->reset();
            std::move(handler)(std::move(v));
          });
        });
        if (slot.is_connected()) {
          slot.assign([w, run](asio::cancellation_type) mutable {
            run([w] { w->complete(cancelled_value<T>()); });
          });
        }
        run([w, init = std::move(init)]() mutable { init(w); });
      },
      asio::use_awaitable);
}

}  // namespace marrowvane_transport::detail
