/*
 * Builds the account side of the program from a project description, a set of service endpoints
 * and an HTTP client, and from these it also makes the document store. Construction loads any
 * saved session from the optional folder and settles the initial summary: Unconfigured when the
 * project lacks fields, otherwise SignedIn when a session was loaded. `summary_` is read under
 * `summary_mutex_`. Access to `session_` goes through `lock_session`, which waits on an
 * asynchronous lock and hands back a guard holding the permit and a pointer to the session.
 */
#include "core/account/account.h"

#include <cstdlib>

#include <asio/error.hpp>

#include "core/log.h"
#include "marrowvane_cloud.h"

namespace marrowvane_core::account {

namespace {

constexpr std::string_view kAccountTarget = "marrowvane_core::account";

// The override is compiled in only when MARROWVANE_ACCOUNT_TEST_URL is nonzero, and an empty
// variable is ignored, so the built endpoints are used.
Endpoints endpoints_of_this_build() {
#if MARROWVANE_ACCOUNT_TEST_URL
  // A test build may point the program at a fake cloud.
  if (const char* base = std::getenv("MARROWVANE_ACCOUNT_BASE_URL"); base && *base) return Endpoints::under(base);
#endif
  return Endpoints::built();
}

}  // namespace

// Tries the email, then the name, then fixed text, so the result is never empty.
std::string who_for(const session::Session& s) {
  if (!s.email.empty()) return s.email;
  if (!s.name.empty()) return s.name;
  return "Signed in";
}

// Loads the project and takes this build's endpoints and the shared HTTP client, then builds
// through the two-argument overload.
std::shared_ptr<Account> Account::make(std::optional<fs::path> dir) {
  return make(std::move(dir), Parts{project::Project::load(), endpoints_of_this_build(), http::http_client()});
}

std::shared_ptr<Account> Account::make(std::optional<fs::path> dir, Parts parts) {
  return std::make_shared<Account>(std::move(dir), std::move(parts));
}

Account::Account(std::optional<fs::path> dir, Parts parts)
    : project_(std::move(parts.project)),
      endpoints_(std::move(parts.endpoints)),
      http_(std::move(parts.http)),
      store_(http_, endpoints_.firestore, project_.project_id),
      dir_(std::move(dir)) {
  // Without a folder there is nothing to load, so `session_` stays empty.
  if (dir_) session_ = session::Session::load(*dir_);
  auto missing = project_.missing();
  // Missing project fields take precedence over a loaded session: the state becomes Unconfigured
  // even when `session_` is set, though the log line at the end still reports the sign-in.
  if (!missing.empty()) {
    std::string names;
    // Joins the names with ", ", so {"a", "b"} becomes "a, b".
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    log::info(kAccountTarget, "signing in is off: this program was built without {}", names);
    summary_.state = AccountState::Unconfigured;
    summary_.missing = std::move(missing);
  } else if (session_) {
    summary_.state = AccountState::SignedIn;
    summary_.who = who_for(*session_);
    summary_.uid = session_->uid;
  }
  if (session_) log::info(kAccountTarget, "signed in to the account as {}", who_for(*session_));
}

bool Account::signed_in() const {
  std::lock_guard g(summary_mutex_);
  return summary_.state == AccountState::SignedIn;
}

Summary Account::summary() const {
  std::lock_guard g(summary_mutex_);
  return summary_;
}

Task<SessionGuard> Account::lock_session() {
  // The lock is never closed, so the wait ends only with a permit or the caller's cancellation.
  auto permit = co_await session_lock_.acquire();
  // A failed acquire surfaces to the caller as an operation_aborted system_error.
  if (!permit) throw std::system_error(asio::error::operation_aborted);
  co_return SessionGuard(std::move(*permit), &session_);
}

}  // namespace marrowvane_core::account
