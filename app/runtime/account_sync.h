// Account sync as the runtime meets it: the account's part of the shared state, and when the
// loop starts a sync pass.
#pragma once

#include <chrono>

#include "core/async/task.h"

namespace marrowvane::runtime {

struct SharedState;

namespace account_sync {

// The account service, as it will provide itself.
class Account {
 public:
  virtual ~Account() = default;
  // Starts a sync pass on `ex` when one is due (none ran yet, or the last began at least
  // `spacing` ago, counting 2 s early), the account is signed in and no pass runs; whether one
  // started.
  virtual bool sync_if_due(SharedState& s, const marrowvane_core::async::Executor& ex,
                           std::chrono::seconds spacing) = 0;
  // Starts a pass on `ex` now when signed in and none runs; whether one started.
  virtual bool spawn_account_sync(SharedState& s, const marrowvane_core::async::Executor& ex) = 0;
  // Whether an account is signed in on this computer.
  virtual bool signed_in() const { return false; }
};

// Sooner while a computer paired through the account is offline, so that it is found again.
inline constexpr auto kSyncWhileMissing = std::chrono::seconds(30);
inline constexpr auto kSyncOtherwise = std::chrono::seconds(120);

// The spacing of sync passes now: 30 s while a computer paired through the account is not
// connected, else 120 s.
std::chrono::seconds spacing(SharedState& s);

}  // namespace account_sync
}  // namespace marrowvane::runtime
