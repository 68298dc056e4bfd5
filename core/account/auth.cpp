/*
 * Reads the identity service's replies and builds its requests: field readers that tolerate
 * malformed replies, the error tests the sign-in and renewal paths use, the sign-in exchange body,
 * and a JSON POST. Session::refresh returns the cached ID token while more than five minutes of it
 * remain. Otherwise it renews with the refresh token, saves a changed refresh token when the
 * account has a directory, and caches the new token with an absolute expiry.
 */
#include "core/account/auth.h"

#include <algorithm>
#include <limits>

#include "core/account/account.h"
#include "core/account/firestore.h"
#include "core/account/oauth.h"
#include "core/log.h"

namespace marrowvane_core::account {

namespace auth {

std::optional<std::string> string(const json::Value& reply, std::string_view field) {
  if (!reply.is_object()) return std::nullopt;
  const auto* v = reply.find(field);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->text());
}

// A missing value, a text that is not digits, or a signed or fractional number all fall back to
// one hour. For example "+120" reads as 120, while "-5" and 1.5 read as 3600.
uint64_t lifetime(const json::Value& reply, std::string_view field) {
  constexpr uint64_t kDefault = 3600;
  const auto* v = reply.is_object() ? reply.find(field) : nullptr;
  if (!v) return kDefault;
  if (v->is_string()) return plus_digits(v->text()).value_or(kDefault);
  if (v->is_number() && v->num_type() == json::NumType::Unsigned) return v->as_u64();
  return kDefault;
}

// Matches the prefix of the message Session::refresh builds for a terminal refusal code, so only
// those renewals count as a permanent sign-out.
bool is_terminal(const Error& e) { return e.message().starts_with("the account is no longer signed in"); }

// A plain substring test over the whole message, so any of these words anywhere in a longer error
// text counts.
bool refused_the_audience(const Error& e) {
  for (std::string_view word : {"INVALID_IDP_RESPONSE", "INVALID_ID_TOKEN", "audience", "AUDIENCE", "CLIENT_ID"})
    if (e.message().find(word) != std::string::npos) return true;
  return false;
}

json::Value idp_body(std::string_view post_body, std::string_view redirect_uri) {
  json::Value v = json::Value::object();
  v.set("postBody", json::Value(post_body));
  v.set("requestUri", json::Value(redirect_uri));
  v.set("returnIdpCredential", json::Value(true));
  v.set("returnSecureToken", json::Value(true));
  return v;
}

Task<Result<json::Value>> post_json(http::HttpClient& http, std::string url, const json::Value& body) {
  http::HttpRequest request{"POST", std::move(url), {{"Content-Type", "application/json"}}, json::to_text(body)};
  auto reply = co_await http.send(std::move(request));
  if (!reply) co_return fail(std::move(reply.error()).context("could not reach Firebase"));
  // A status outside 200–299 fails with the brief error text, so a refusal's body is never parsed
  // as JSON.
  if (reply->status < 200 || reply->status > 299) co_return fail(http::brief_error(reply->body, reply->status));
  auto v = json::parse(reply->body);
  if (!v) co_return fail("Firebase sent an unreadable reply");
  co_return std::move(*v);
}

}  // namespace auth

namespace session {

Task<Result<std::string>> Session::refresh(Account& account) {
  uint64_t now = clock::wall_ms();
  // Renews when no token is cached, when it has expired, or when 300 000 ms or less remain. An
  // expiry at now + 299 999 renews; one at now + 300 001 is reused.
  if (id_token && id_token->expires_at > now && id_token->expires_at - now > auth::kRenewWithinMs)
    co_return id_token->token;
  // The message does not start with the terminal prefix, so is_terminal does not read this as a
  // sign-out.
  if (refresh_token.empty()) co_return fail("waiting for the app to renew the account session");
  http::HttpRequest request{"POST", fmt::format("{}?key={}", account.endpoints().renew, account.project().api_key),
                      {{"Content-Type", "application/x-www-form-urlencoded"}},
                      "grant_type=refresh_token&refresh_token=" + oauth::encode(refresh_token)};
  auto reply = co_await account.http()->send(std::move(request));
  if (!reply) co_return fail(std::move(reply.error()).context("could not reach Firebase to renew the sign-in"));
  if (reply->status < 200 || reply->status > 299) {
    auto brief = http::brief_error(reply->body, reply->status);
    // Only the listed codes produce the prefix is_terminal looks for; any other refusal falls
    // through to the message below.
    if (std::find(std::begin(auth::kTerminalCodes), std::end(auth::kTerminalCodes), brief) != std::end(auth::kTerminalCodes))
      co_return failf("the account is no longer signed in ({})", brief);
    co_return failf("Firebase would not renew the sign-in: {}", brief);
  }
  auto v = json::parse(reply->body);
  if (!v) co_return fail("Firebase sent an unreadable reply");
  auto token = auth::string(*v, "id_token");
  if (!token) co_return fail("no ID token in the reply");
  // When the reply omits a refresh token, the old one is kept and nothing is saved.
  auto renewed = auth::string(*v, "refresh_token").value_or(refresh_token);
  uint64_t life = auth::lifetime(*v, "expires_in");
  // Seconds become milliseconds, saturating instead of wrapping. The expiry below saturates the
  // same way, so a huge expires_in leaves a token that is never renewed early.
  uint64_t life_ms = life > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max() : life * 1000;
  // The clock is read after the reply arrives, so the expiry counts from receipt.
  uint64_t read_at = clock::wall_ms();
  uint64_t expires_at = read_at > std::numeric_limits<uint64_t>::max() - life_ms ? std::numeric_limits<uint64_t>::max()
                                                                                  : read_at + life_ms;
  if (renewed != refresh_token) {
    refresh_token = std::move(renewed);
    // A failed save only logs a warning; the renewed token still takes effect in memory for this
    // run.
    if (account.dir())
      if (auto saved = save(*account.dir()); !saved)
        log::warn("marrowvane_core::account", "could not save the renewed sign-in: {:#}", saved.error());
  }
  // The cache changes only after every check passed, so a failed renewal leaves the old token
  // cached.
  id_token = IdToken{*token, expires_at};
  co_return std::move(*token);
}

}  // namespace session
}  // namespace marrowvane_core::account
