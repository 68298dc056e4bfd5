// The account service: the one object through which the core knows whether a user account is
// signed in here. Made once when the runtime starts, shared by reference count between the
// runtime thread, the request handler and the account tasks.
//
// Locks, independent of each other (no path holds two): the asynchronous session lock over the
// signed-in session and its tokens, held through every renewal so that renewals never overlap;
// the summary lock, held only to read or replace fields; the small lock of the sync start time.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/account/firestore.h"
#include "core/http/http.h"
#include "core/account/project.h"
#include "core/account/session.h"
#include "core/async/sync.h"
#include "core/clock.h"

namespace marrowvane_core::account {

namespace fs = std::filesystem;

// What the browser sign-in brings back from Google.
struct GoogleSignIn {
  std::string id_token;
  // "http://127.0.0.1:<port>", which the identity service wants again.
  std::string redirect_uri;
  std::optional<std::string> access_token;
};

// Exchanges the code the browser's redirect carried at Google's token endpoint.
Task<Result<GoogleSignIn>> exchange_code(http::HttpClient& http, const std::string& token_url,
                                         const project::Project& project, std::string code,
                                         std::string redirect_uri, std::string verifier);

enum class AccountState : uint8_t { Unconfigured, SignedOut, SigningIn, SignedIn };

// What the account shows.
struct Summary {
  AccountState state = AccountState::SignedOut;
  // The e-mail address, else the display name, else "Signed in"; empty without a session.
  std::string who;
  std::string uid;
  // The empty build settings; only while Unconfigured.
  std::vector<std::string> missing;
  std::optional<std::string> error;
  std::optional<clock::Instant> synced_at;
  // The account's computers at the last sync, this one included.
  uint64_t devices = 0;
};

// How a signed-in person is named.
std::string who_for(const session::Session& s);

// The session slot held under the session lock; the permit goes with the guard.
class SessionGuard {
 public:
  SessionGuard(async::Permit permit, std::optional<session::Session>* slot) : permit_(std::move(permit)), slot_(slot) {}
  std::optional<session::Session>& operator*() const { return *slot_; }
  std::optional<session::Session>* operator->() const { return slot_; }

 private:
  async::Permit permit_;
  std::optional<session::Session>* slot_;
};

class Account {
 public:
  // What a test hands in place of the built-in project, services and client.
  struct Parts {
    project::Project project;
    Endpoints endpoints;
    std::shared_ptr<http::HttpClient> http;
  };

  // The service for this build, with the session remembered in `dir`.
  static std::shared_ptr<Account> make(std::optional<fs::path> dir);
  static std::shared_ptr<Account> make(std::optional<fs::path> dir, Parts parts);

  bool signed_in() const;
  Summary summary() const;
  // Runs fn on the summary under its lock; fn must not wait.
  template <class F>
  void edit_summary(F&& fn) {
    std::lock_guard g(summary_mutex_);
    fn(summary_);
  }

  Task<SessionGuard> lock_session();

  // Completes a sign-in with the identity the browser brought: the identity service's
  // exchange (once more with the access token when it refuses the ID token's audience), the
  // session remembered in `account.json` (for this run only when that cannot be written), and
  // the summary signed in. Failures leave the session slot and the summary as they were.
  Task<Status> sign_in_with(GoogleSignIn google);
  // Shows a failed sign-in: signed out, with the whole failure as the error.
  void sign_in_failed(const Error& e);

  // Takes this computer's device document off the account, forgets the session and removes
  // `account.json`. Never fails: the session is gone from the first step, and a document that
  // could not be removed is named in the summary's error.
  Task<void> sign_out(std::string own_id);
  // Takes another computer off the account for good: a revocation note, then its document.
  Task<Status> take_off(std::string id);

  const project::Project& project() const { return project_; }
  const Endpoints& endpoints() const { return endpoints_; }
  firestore::Firestore& store() { return store_; }
  const std::shared_ptr<http::HttpClient>& http() const { return http_; }
  const std::optional<fs::path>& dir() const { return dir_; }

  // The sync pass's bookkeeping: when the last pass started, and whether one runs.
  std::mutex sync_started_mutex;
  std::optional<clock::Instant> sync_started_at;
  std::atomic<bool> sync_running{false};

  Account(std::optional<fs::path> dir, Parts parts);

 private:
  project::Project project_;
  Endpoints endpoints_;
  std::shared_ptr<http::HttpClient> http_;
  firestore::Firestore store_;
  std::optional<fs::path> dir_;
  async::Semaphore session_lock_{1};
  std::optional<session::Session> session_;
  mutable std::mutex summary_mutex_;
  Summary summary_;
};

}  // namespace marrowvane_core::account
