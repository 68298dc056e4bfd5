// The building block of our waiting primitives: a one-shot completion that whoever finishes
// first wins, posted to the waiter's executor. A cancelled wait completes with its "interrupted"
// value through the same completion, so a value handed over is never lost to a cancellation
// that came later: it still reaches the waiter.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.h"

namespace marrowvane_core::async {

template <class T>
using Task = asio::awaitable<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... U>
struct IsVariant<std::variant<U...>> : std::true_type {};
template <class T>
struct IsExpected : std::false_type {};
template <class U>
struct IsExpected<tl::expected<U, Error>> : std::true_type {};

inline Error interrupted_error() { return Error("operation cancelled", ErrorKind::Interrupted); }

// What a wait gives when it was cancelled: nothing, false, or the Interrupted failure.
template <class T>
T interrupted_value() {
  if constexpr (IsOptional<T>::value)
    return T{};
  else if constexpr (std::is_same_v<T, bool>)
    return false;
  else if constexpr (IsExpected<T>::value)
    return T(tl::unexpect, interrupted_error());
  else
    return T{};
}

// Whether a value is what a cancelled wait gives, so a select can tell lost races from results.
template <class T>
bool looks_interrupted(const T& value) {
  if constexpr (IsVariant<T>::value)
    return std::visit([](const auto& v) { return looks_interrupted(v); }, value);
  else if constexpr (IsOptional<T>::value)
    return !value.has_value();
  else if constexpr (std::is_same_v<T, bool>)
    return !value;
  else if constexpr (IsExpected<T>::value)
    return !value.has_value() && value.error().kind() == ErrorKind::Interrupted;
  else
    return false;
}

// One waiter's completion. complete() is safe from any thread; only the first call counts.
template <class T>
class Completion {
 public:
  explicit Completion(std::function<void(T)> deliver) : deliver_(std::move(deliver)) {}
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
using CompletionPtr = std::shared_ptr<Completion<T>>;

// Suspends the caller until the completion handed to init is completed. A cancellation of the
// caller runs on_cancel (which should drop the completion from wherever it is queued, under the
// same lock as completions) and then completes it with the interrupted value.
// Init: void(CompletionPtr<T>). OnCancel: void(const CompletionPtr<T>&).
template <class T, class Init, class OnCancel>
Task<T> suspend(Init init, OnCancel on_cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [init = std::move(init), on_cancel = std::move(on_cancel)](auto handler) mutable {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<std::optional<H>>(std::move(handler));
        auto c = std::make_shared<Completion<T>>([h, ex](T value) mutable {
          asio::post(ex, [h, v = std::move(value)]() mutable {
            auto handler = std::move(**h);
            h->reset();
            std::move(handler)(std::move(v));
          });
        });
        if (slot.is_connected()) {
          slot.assign([c, on_cancel](asio::cancellation_type) mutable {
            on_cancel(c);
            c->complete(interrupted_value<T>());
          });
        }
        init(c);
      },
      asio::use_awaitable);
}

template <class T, class Init>
Task<T> suspend(Init init) {
  return suspend<T>(std::move(init), [](const CompletionPtr<T>&) {});
}

}  // namespace marrowvane_core::async
