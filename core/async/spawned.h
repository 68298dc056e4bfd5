// Every task spawn() started, found by the context it runs on.
#pragma once

#include <asio/execution_context.hpp>

namespace marrowvane_core::async {

// Cancels every task spawn() started on `context` that is still running, kept or not by a handle:
// for a runtime that ends, so that its tasks end where they wait instead of being dropped there.
void abort_all_on(const asio::execution_context& context);

}  // namespace marrowvane_core::async
