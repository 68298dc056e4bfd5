// The browser sign-in (part of the account sync family, account_sync.h): a listener on the
// loopback address, the browser sent to Google's authorisation page with a PKCE challenge and
// a state, the redirect answered with a page, and the code exchanged for Google's tokens.
//
// One sign-in owns its listener, verifier, state and result channel; all go when it returns,
// whatever the outcome, so a second sign-in gets a new port and state. Each accepted
// connection is answered by a task of its own that ends within 10 s; one still running after
// the sign-in ended writes its page and finds the channel closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/account/account.h"

namespace marrowvane::runtime::account_sync {

namespace mc = marrowvane_core;

// Opens an address with the desktop's default application, waiting for the opener; called on a
// pool thread.
using Opener = std::function<mc::Status(const std::string&)>;

// How long the browser has, from the moment the browser is sent off.
inline constexpr auto kBrowserWait = std::chrono::seconds(300);
// How long one loopback connection has to send its request line.
inline constexpr auto kRequestLineWait = std::chrono::seconds(10);

// The whole browser sign-in; fails with the texts the account then shows.
mc::async::Task<mc::Result<mc::account::GoogleSignIn>> sign_in_with_google(std::shared_ptr<mc::http::HttpClient> http,
                                                                         mc::account::project::Project project,
                                                                         mc::account::Endpoints endpoints,
                                                                         Opener open);

// "HTTP/1.1 200 OK" with the page, its length and "Connection: close".
std::string page_reply(std::string_view page);

}  // namespace marrowvane::runtime::account_sync
