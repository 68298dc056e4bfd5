// The identity service's side of the sign-in: the readers of its replies, the sign-in
// exchange's body, and the one JSON request the sign-in task sends. The renewal of the ID
// token is `session::Session::refresh`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.h"
#include "core/error.h"
#include "core/json/json.h"

namespace marrowvane_core::account::auth {

using http::Task;

// The identity service's provider id for a Google account.
inline constexpr std::string_view GOOGLE_PROVIDER_ID = "google.com";
// The renewal refusals after which the account is signed out for good.
inline constexpr std::string_view kTerminalCodes[] = {"INVALID_REFRESH_TOKEN", "TOKEN_EXPIRED", "USER_DISABLED",
                                                      "USER_NOT_FOUND"};
// A token is renewed once it has no more than this left.
inline constexpr uint64_t kRenewWithinMs = 300'000;

// The field's text; none when the reply is no object or the field is absent or no text.
std::optional<std::string> string(const json::Value& reply, std::string_view field);
// Seconds: a text of decimal digits (one leading "+" allowed) within 64 bits, or a
// non-negative whole number; 3600 for anything else.
uint64_t lifetime(const json::Value& reply, std::string_view field);
// Whether the failure itself (not its causes) says the account is signed out for good.
bool is_terminal(const Error& e);
// Whether the service refused an ID token made for another client (the audience).
bool refused_the_audience(const Error& e);

// The sign-in exchange's body: "postBody", "requestUri", "returnIdpCredential",
// "returnSecureToken", in this order.
json::Value idp_body(std::string_view post_body, std::string_view redirect_uri);
// POSTs the value as compact JSON and reads a JSON reply. Fails "could not reach Firebase" over
// the transport's failure, with the short error text of a refusal, or "Firebase sent an
// unreadable reply".
Task<Result<json::Value>> post_json(http::HttpClient& http, std::string url, const json::Value& body);

}  // namespace marrowvane_core::account::auth
