// The network half of signing in: the code exchange at Google and the identity service's
// sign-in exchange. The browser and its loopback redirect are the runtime's.
#include "core/account/account.h"
#include "core/account/auth.h"
#include "core/account/oauth.h"
#include "core/log.h"

namespace marrowvane_core::account {

// Exchanges the authorization code for Google tokens with one form-encoded POST that carries the
// PKCE code_verifier. redirect_uri goes into both the form and the result, and sign_in_with later
// passes it on to idp_body.
Task<Result<GoogleSignIn>> exchange_code(http::HttpClient& http, const std::string& token_url,
                                         const project::Project& project, std::string code,
                                         std::string redirect_uri, std::string verifier) {
  std::string form = "code=" + oauth::encode(code) + "&client_id=" + oauth::encode(project.client_id) +
                     "&redirect_uri=" + oauth::encode(redirect_uri) + "&grant_type=authorization_code" +
                     "&code_verifier=" + oauth::encode(verifier);
  // The client secret is sent only when the project has one.
  if (!project.client_secret.empty()) form += "&client_secret=" + oauth::encode(project.client_secret);
  // Built outside the co_await: g++ 12 rejects string literals braced inside a coroutine's
  // awaited call ("array used as initializer").
  http::HttpRequest request{"POST", token_url, {{"Content-Type", "application/x-www-form-urlencoded"}}, form};
  auto reply = co_await http.send(std::move(request));
  // A transport failure and a status outside 200-299 fail with different messages. brief_error
  // condenses the reply body.
  if (!reply) co_return fail(std::move(reply.error()).context("could not reach Google to finish signing in"));
  if (reply->status < 200 || reply->status > 299)
    co_return failf("Google rejected the sign-in: {}", http::brief_error(reply->body, reply->status));
  auto v = json::parse(reply->body);
  if (!v) co_return fail("Google sent an unreadable reply");
  auto id = auth::string(*v, "id_token");
  // An empty id_token counts as missing.
  if (!id || id->empty()) co_return fail("Google's reply did not contain an identity");
  auto access = auth::string(*v, "access_token");
  // An empty access token becomes none, so sign_in_with never retries with it.
  if (access && access->empty()) access.reset();
  co_return GoogleSignIn{std::move(*id), std::move(redirect_uri), std::move(access)};
}

// Trades the Google identity for a Firebase session at signInWithIdp. It saves the session when
// there is a directory, installs it under the session lock, and then marks the summary as signed
// in.
Task<Status> Account::sign_in_with(GoogleSignIn google) {
  auto url = fmt::format("{}/accounts:signInWithIdp?key={}", endpoints_.identity, project_.api_key);
  auto post_body = [](std::string_view kind, std::string_view token) {
    return fmt::format("{}={}&providerId={}", kind, token, auth::GOOGLE_PROVIDER_ID);
  };
  auto reply = co_await auth::post_json(*http_, url, auth::idp_body(post_body("id_token", google.id_token), google.redirect_uri));
  // The request is retried once with the access token. This happens only when the first call
  // failed, an access token exists, and refused_the_audience matches the error.
  if (!reply && google.access_token && auth::refused_the_audience(reply.error())) {
    log::info("marrowvane_core::account::auth",
              "Firebase did not recognise the desktop client id ({}); using the access token instead", reply.error());
    reply = co_await auth::post_json(*http_, url,
                                     auth::idp_body(post_body("access_token", *google.access_token), google.redirect_uri));
  }
  if (!reply) co_return fail(std::move(reply.error()).context("Firebase would not accept the Google sign-in"));
  auto uid = auth::string(*reply, "localId");
  if (!uid) co_return fail("Firebase did not return an account id");
  auto refresh = auth::string(*reply, "refreshToken");
  if (!refresh) co_return fail("Firebase did not return a refresh token");
  auto id_token = auth::string(*reply, "idToken");
  if (!id_token) co_return fail("Firebase did not return an ID token");
  session::Session s{*uid, auth::string(*reply, "email").value_or(""), auth::string(*reply, "displayName").value_or(""),
                     auth::string(*reply, "photoUrl").value_or(""), *refresh};
  // The lifetime is capped before it is multiplied by 1000, so the product cannot overflow. The
  // expiry then saturates at UINT64_MAX. For example, expiresIn 3600 gives now + 3,600,000 ms.
  uint64_t life_ms = std::min<uint64_t>(auth::lifetime(*reply, "expiresIn"), UINT64_MAX / 1000) * 1000;
  uint64_t now = clock::wall_ms();
  s.id_token = session::IdToken{*id_token, now > UINT64_MAX - life_ms ? UINT64_MAX : now + life_ms};
  // A failed save only logs a warning, and the sign-in still goes ahead in memory.
  if (dir_)
    if (auto saved = s.save(*dir_); !saved)
      log::warn("marrowvane_core::account", "could not remember the sign-in: {:#}", saved.error());
  // who is computed before s is moved into the session.
  auto who = who_for(s);
  {
    // The braces release the session guard before edit_summary runs.
    auto guard = co_await lock_session();
    *guard = std::move(s);
  }
  edit_summary([&](Summary& sum) {
    sum.state = AccountState::SignedIn;
    sum.who = who;
    sum.uid = *uid;
    // A fresh sign-in starts with no error and no sync time.
    sum.error.reset();
    sum.synced_at.reset();
  });
  log::info("marrowvane_core::account", "signed in to the account as {}", who);
  co_return Status();
}

// Resets the summary to signed out, clears the identity and device count, and keeps the error's
// whole chain.
void Account::sign_in_failed(const Error& e) {
  edit_summary([&](Summary& s) {
    s.state = AccountState::SignedOut;
    s.who.clear();
    s.uid.clear();
    s.devices = 0;
    s.error = e.chain();
  });
}

}  // namespace marrowvane_core::account
