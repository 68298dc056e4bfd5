// Waiting for one kind of network event in tests, skipping the others.
#pragma once

#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/async/async.h"
#include "net/events.h"

namespace marrowvane_net::testing {

// The next event of type E within the time given; none when it did not come or the channel ended.
template <class E>
asio::awaitable<std::optional<E>> next_event(async::Receiver<NetEvent>& events, std::chrono::seconds within) {
  auto deadline = clock::now() + within;
  for (;;) {
    auto wait = async::timeout_at(deadline, events.recv());
    auto got = co_await std::move(wait);
    if (!got || !*got) co_return std::nullopt;
    if (auto* e = (*got)->template get_if<E>()) co_return *e;
  }
}

}  // namespace marrowvane_net::testing
