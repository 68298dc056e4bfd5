// The cloud project the account signs in to, and the services' addresses. Both are fixed when
// the program is built (the build settings named in `missing`); the running program reads no
// environment variable for them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marrowvane_core::account {

namespace project {

struct Project {
  std::string project_id;
  std::string api_key;
  std::string client_id;
  // May be empty: it is then left out of the token exchange.
  std::string client_secret;

  // The built-in settings, blanks trimmed at both ends.
  static Project load();
  // The build settings that are empty, in a fixed order; the client secret is not checked.
  std::vector<std::string> missing() const;
};

}  // namespace project

// Where the services answer. Only the hosts are build settings; the paths are the services'.
struct Endpoints {
  // Google's authorisation page: "<root>/o/oauth2/v2/auth".
  std::string authorize;
  // Google's token exchange: "<root>/token".
  std::string google_token;
  // The identity service's sign-in base: "<root>/v1" (":signInWithIdp" is added to it).
  std::string identity;
  // The identity service's renewal: "<root>/v1/token".
  std::string renew;
  // The document store's REST root: "<root>/v1".
  std::string firestore;

  static Endpoints built();
  // Every service under one root, as a fake cloud serves them.
  static Endpoints under(std::string_view root);
};

}  // namespace marrowvane_core::account
