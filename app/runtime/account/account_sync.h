// Account sync as the runtime meets it: the account service held in the shared state, when the
// loop starts a sync pass, the pass itself, and the tasks behind the window's account requests.
//
// Every task here runs on the runtime thread's task runtime and holds the shared state only
// weakly: a task still waiting on the network when the runtime ends touches nothing of it. One
// pass runs at a time (the account's `sync_running`); the pass, signing in and out and taking
// a computer off meet only under the account's session lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/async/task.h"

namespace marrowvane_core::account {
class Account;
}

namespace marrowvane::ipc {
struct Account;
}

namespace marrowvane::runtime {

struct SharedState;

namespace account_sync {

// The account service as the runtime reaches it; tests put stand-ins in its place.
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
  // The cloud account behind it; none for a stand-in.
  virtual std::shared_ptr<marrowvane_core::account::Account> cloud() const { return nullptr; }
};

// The account of this build, over the cloud's services.
class CloudAccount final : public Account {
 public:
  explicit CloudAccount(std::shared_ptr<marrowvane_core::account::Account> cloud);
  bool sync_if_due(SharedState& s, const marrowvane_core::async::Executor& ex, std::chrono::seconds spacing) override;
  bool spawn_account_sync(SharedState& s, const marrowvane_core::async::Executor& ex) override;
  bool signed_in() const override;
  std::shared_ptr<marrowvane_core::account::Account> cloud() const override { return cloud_; }

 private:
  std::shared_ptr<marrowvane_core::account::Account> cloud_;
};

inline constexpr std::string_view kSyncTarget = "marrowvane::runtime::account_sync";

// A timer that fires this much early still counts.
inline constexpr auto kSyncSlack = std::chrono::seconds(2);
// Sooner while a computer paired through the account is offline, so that it is found again.
inline constexpr auto kSyncWhileMissing = std::chrono::seconds(30);
inline constexpr auto kSyncOtherwise = std::chrono::seconds(120);

// The spacing of sync passes now: 30 s while a computer paired through the account is not
// connected, else 120 s.
std::chrono::seconds spacing(SharedState& s);

// The window's requests: posted to the loop, which starts the sign-in or sign-out task.
void ask_sign_in(SharedState& s);
void ask_sign_out(SharedState& s);

// The tasks the loop starts for its account commands. Each ends by announcing a change.
// Signing in: the browser, the identity service, then a sync pass at once.
marrowvane_core::async::Task<void> sign_in_to_account(std::weak_ptr<SharedState> weak);
// Signing out: this computer's document off the account, the session and account.json gone,
// and the account's computers dropped from the network.
marrowvane_core::async::Task<void> sign_out_of_account(std::weak_ptr<SharedState> weak);
// Another computer taken off the account for good (the unpair request put it in `removing`);
// on success it is unpaired here and a pass follows.
marrowvane_core::async::Task<void> take_off_account(std::weak_ptr<SharedState> weak, std::string id);

// Starts the task on the loop's runtime; nothing without one.
void spawn_task(SharedState& s, marrowvane_core::async::Task<void> task);

// What windows show of the account; signed out without an account service.
ipc::Account shown(SharedState& s);

}  // namespace account_sync
}  // namespace marrowvane::runtime
