// The remembered sign-in: `account.json` in the configuration folder, one compact JSON object
// of five texts, private to its owner (0600), replaced through "account.json.tmp" so that a
// reader never sees half of it. In memory the session also carries its current ID token and
// the cache of computers taken off the account; neither is ever written.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/http/http.h"
#include "core/clock.h"
#include "core/error.h"

namespace marrowvane_core::account {

// The account's requests are tasks of the HTTP client's kind.
using http::Task;

class Account;

// Computers known to be taken off the account for good; only grows while the session lasts.
struct Revocations {
  std::set<std::string> ids;
  // The taken-off list is read again only from this instant on.
  clock::Instant next_check{};
};

namespace session {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileName = "account.json";
inline constexpr std::string_view kTempName = "account.json.tmp";

struct IdToken {
  std::string token;
  // Wall-clock milliseconds since the Unix epoch.
  uint64_t expires_at = 0;
};

struct Session {
  std::string uid;
  std::string email;
  std::string name;
  std::string picture;
  std::string refresh_token;

  // In memory only.
  std::optional<IdToken> id_token;
  std::optional<Revocations> revocations;

  // Usable only with both an account id and a refresh token.
  bool usable() const { return !uid.empty() && !refresh_token.empty(); }
  // The stored fields, compact, in their fixed order.
  std::string to_text() const;
  // Reads the stored form: keys in any order, unknown keys skipped, missing keys empty; a key
  // given twice, a value that is not a text, or anything after the object fails.
  static Result<Session> parse(std::string_view text);

  // The session in `dir`, or none (absent, unreadable or unusable; a warn line says which).
  static std::optional<Session> load(const fs::path& dir);
  // Writes `account.json` in `dir`, creating the folder. Fails "writing <path>" over the cause.
  Status save(const fs::path& dir) const;
  // Removes `account.json` in `dir`; a failure other than its absence is logged.
  static void clear(const fs::path& dir);

  // A current ID token: the held one while it lasts beyond five minutes, else a renewed one.
  // The caller holds the account's session lock over this session. Defined with the token
  // requests.
  Task<Result<std::string>> refresh(Account& account);

  bool same_stored(const Session& o) const {
    return uid == o.uid && email == o.email && name == o.name && picture == o.picture &&
           refresh_token == o.refresh_token;
  }
};

}  // namespace session
}  // namespace marrowvane_core::account
