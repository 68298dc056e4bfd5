// Signing out, and taking another computer off the account: the two ways computers leave it.
#include "core/account/account.h"
#include "core/account/checkin.h"
#include "core/identity.h"
#include "core/log.h"

namespace marrowvane_core::account {

namespace {
constexpr std::string_view kLeavingTarget = "marrowvane_core::account";
}  // namespace

Task<void> Account::sign_out(std::string own_id) {
  std::optional<session::Session> taken;
  {
    auto guard = co_await lock_session();
    // Moving out of an optional leaves it engaged with an emptied session, so the reset below is
    // what makes the shared slot read as signed out for the next holder of the lock.
    taken = std::move(*guard);
    guard->reset();
  }
  // Stays false when no session was held, so signing out a second time shows no error.
  bool removal_failed = false;
  if (taken) {
    auto token = co_await taken->refresh(*this);
    if (!token) {
      log::warn(kLeavingTarget, "could not remove this computer from the account: {:#}", token.error());
      removal_failed = true;
    } else {
      auto deleted = co_await store_.delete_(*token, paths::device(taken->uid, own_id));
      if (!deleted) {
        log::warn(kLeavingTarget, "could not remove this computer from the account: {}", deleted.error().shown());
        removal_failed = true;
      }
    }
    taken.reset();
  }
  // Runs even after a failed removal, so the local sign-in is dropped in every case.
  if (dir_) session::Session::clear(*dir_);
  edit_summary([&](Summary& s) {
    s.state = AccountState::SignedOut;
    s.who.clear();
    s.uid.clear();
    s.devices = 0;
    s.synced_at.reset();
    s.error = removal_failed ? std::optional<std::string>(
                                   "Signed out, but this computer is still on the account's list: take it off from "
                                   "another computer, or sign in again and out while online.")
                             : std::nullopt;
  });
  log::info(kLeavingTarget, "signed out of the account");
}

// The revoked note is written before the device document is deleted. A failed note only warns, but
// a failed delete fails the call, and the early return means the in-memory cache gains the id only
// when both steps succeeded.
Task<Status> Account::take_off(std::string id) {
  // Only a key names a computer: anything else would address another document of the account.
  auto canonical = identity::canonical(id);
  if (!canonical) co_return fail("that id does not name a computer");
  std::string token, uid;
  {
    // The token and uid are copied out so that the lock is not held across the store requests
    // below.
    auto guard = co_await lock_session();
    if (!*guard) co_return fail("no account is signed in");
    auto t = co_await (*guard)->refresh(*this);
    if (!t) co_return fail(std::move(t.error()));
    token = std::move(*t);
    uid = (*guard)->uid;
  }
  bool marked = false;
  auto note = co_await store_.commit(token, paths::revoked_note(uid, *canonical), "revoked_at");
  if (note) marked = true;
  else
    log::warn(kLeavingTarget, "could not mark {} as taken off for good: {}", identity::short_(*canonical),
              note.error().shown());
  auto deleted = co_await store_.delete_(token, paths::device(uid, *canonical));
  if (!deleted) co_return fail(Error(deleted.error().shown()).context("could not take that computer off your account"));
  if (marked) {
    // The lock is taken again because the store calls ran without it: the session may have been
    // signed out meanwhile, hence the check, and a cache not yet loaded stays unloaded.
    auto guard = co_await lock_session();
    if (*guard && (*guard)->revocations) (*guard)->revocations->ids.insert(*canonical);
  }
  co_return Status();
}

}  // namespace marrowvane_core::account
