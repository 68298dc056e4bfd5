// How our waiting operations become awaitables: the operation registers a Waiter with the
// protocol state (on the endpoint's thread, or under the in-memory network's lock); whoever
// completes it first wins, and the result is posted to the caller's executor. A cancellation
// from the caller completes the waiter through the same runner, so it never races a completion.
//
// Cancel-safety rests on three rules:
// - A value is built for a waiter only while it still waits (check done() first, under the
//   runner); complete() leaves a value it cannot deliver with the caller, who keeps it.
// - A waiter parked in a WaitQueue leaves the queue the moment it is cancelled.
// - A value that was delivered while the caller's cancellation was already on its way is not
//   dropped: the waiter's give-back puts it back where the next waiter finds it.
#pragma once

#include <atomic>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/wait.h"
#include "core/error.h"

namespace marrowvane_transport::detail {

// What a cancelled wait gives: nothing, false, or the Interrupted failure (the same values as
// every other wait of ours). The waiter itself is not core's Completion: that one takes the value
// even when it can no longer deliver it, and has no way to give a late value back.
using marrowvane_core::async::interrupted_value;

// Whether a delivered value carries something the caller would lose by dropping it.
template <class T>
bool carries_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return false;
  else
    return v.has_value();
}

template <class T>
class Waiter {
 public:
  using GiveBack = std::function<void(T)>;
  using Deliver = std::function<void(T, GiveBack)>;
  explicit Waiter(Deliver deliver) : deliver_(std::move(deliver)) {}

  // Delivers the value when the waiter still waits; true when it did. Otherwise the value is
  // left untouched with the caller.
  template <class U>
  bool complete(U&& value) {
    if (done_.exchange(true)) return false;
    unlink_ = nullptr;
    auto d = std::move(deliver_);
    deliver_ = nullptr;
    d(T(std::forward<U>(value)), std::move(give_back_));
    give_back_ = nullptr;
    return true;
  }
  bool complete(T&& value) { return complete<T>(std::move(value)); }
  // Ends the wait as cancelled and takes the waiter out of its queue.
  void cancel() {
    auto unlink = std::move(unlink_);
    unlink_ = nullptr;
    if (complete(interrupted_value<T>()) && unlink) unlink();
  }
  bool done() const { return done_.load(); }
  // Where a value delivered to a caller who had already cancelled goes back to (run through
  // the runner).
  void on_give_back(GiveBack g) { give_back_ = std::move(g); }
  void on_unlink(std::function<void()> f) { unlink_ = std::move(f); }

 private:
  std::atomic<bool> done_{false};
  Deliver deliver_;
  GiveBack give_back_;
  std::function<void()> unlink_;
};

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

// Waiters in arrival order. Touched only where the protocol state is (under the runner).
template <class T>
class WaitQueue {
 public:
  void push(WaiterPtr<T> w) {
    impl_->items.push_back(w);
    auto it = std::prev(impl_->items.end());
    w->on_unlink([weak = std::weak_ptr<Impl>(impl_), it] {
      if (auto impl = weak.lock()) impl->items.erase(it);
    });
  }
  bool empty() const { return impl_->items.empty(); }
  size_t size() const { return impl_->items.size(); }
  // The first waiter still waiting, taken out of the queue; null when there is none.
  WaiterPtr<T> pop() {
    while (!impl_->items.empty()) {
      auto w = std::move(impl_->items.front());
      impl_->items.pop_front();
      w->on_unlink(nullptr);
      if (!w->done()) return w;
    }
    return nullptr;
  }
  // The first waiter still waiting, left in the queue.
  WaiterPtr<T> front() {
    while (!impl_->items.empty() && impl_->items.front()->done()) impl_->items.pop_front();
    return impl_->items.empty() ? nullptr : impl_->items.front();
  }
  // Completes every waiter with a copy of the value and empties the queue.
  template <class V>
  void complete_all(const V& v) {
    auto items = std::move(impl_->items);
    impl_->items.clear();
    for (auto& w : items) {
      w->on_unlink(nullptr);
      w->complete(T(v));
    }
  }

 private:
  struct Impl {
    std::list<WaiterPtr<T>> items;
  };
  std::shared_ptr<Impl> impl_ = std::make_shared<Impl>();
};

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
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto w = std::make_shared<Waiter<T>>([h, ex, run, cancelled](T value, typename Waiter<T>::GiveBack give_back) mutable {
          asio::post(ex, [h, run, cancelled, give_back = std::move(give_back), v = std::move(value)]() mutable {
            auto handler = std::move(**h);
            h->reset();
            asio::get_associated_cancellation_slot(handler).clear();
            // The caller asked to stop before this value reached it: whoever cancelled drops
            // what we hand over, so the value goes back for the next waiter.
            if (cancelled->load() && give_back && carries_value(v)) {
              auto box = std::make_shared<T>(std::move(v));
              run([g = std::move(give_back), box] { g(std::move(*box)); });
              std::move(handler)(interrupted_value<T>());
              return;
            }
            std::move(handler)(std::move(v));
          });
        });
        if (slot.is_connected()) {
          slot.assign([w, run, cancelled](asio::cancellation_type) mutable {
            cancelled->store(true);
            run([w] { w->cancel(); });
          });
        }
        run([w, init = std::move(init)]() mutable { init(w); });
      },
      asio::use_awaitable);
}

}  // namespace marrowvane_transport::detail
