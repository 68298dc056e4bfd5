// The small client of the cloud document store's REST interface: one project's default
// database, each request carrying the caller's ID token, replies and failures turned into
// values, and an estimate of the store's clock from the replies' Date headers. It knows nothing
// of the account's documents, never obtains a token itself and never retries.
//
// Requests run through the shared HTTP client and may be in flight several at once; the clock
// lock is held only to record or read the pair, never across a wait.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/http.h"
#include "core/async/wait.h"
#include "core/clock.h"
#include "core/json/json.h"

namespace marrowvane_core::account {

// The account's requests are tasks of the HTTP client's kind.
using http::Task;

// A text of one or more ASCII digits, one leading "+" allowed, within 64 unsigned bits.
std::optional<uint64_t> plus_digits(std::string_view text);

// Milliseconds since the Unix epoch of an RFC 3339 time in UTC ("2024-02-29T12:34:56.789Z"),
// or none: another zone, a field out of range, a time before the epoch or beyond 64 bits.
std::optional<uint64_t> parse_timestamp(std::string_view text);

namespace firestore {

// A failure of the store. Unauthorized shows as "the sign-in was not accepted: {}", the others
// as their text.
struct Error {
  enum class Kind { Unauthorized, Forbidden, Other };
  Kind kind = Kind::Other;
  std::string text;
  std::string shown() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using StoreResult = tl::expected<T, Error>;

// Milliseconds since the Unix epoch of an HTTP Date header (the preferred form and the two
// obsolete ones), or none for any other text or a time before the epoch.
std::optional<uint64_t> date_ms(std::string_view text);

// The typed fields of a document write, kept in ascending name order.
class Fields {
 public:
  Fields& double_(std::string_view name, double v);
  Fields& boolean(std::string_view name, bool v);
  Fields& integer(std::string_view name, int64_t v);
  Fields& string(std::string_view name, std::string_view v);
  // {"fields": {...}}, compact.
  std::string body() const;
  const std::map<std::string, json::Value, std::less<>>& map() const { return fields_; }

 private:
  std::map<std::string, json::Value, std::less<>> fields_;
};

// A document as the store returns it. Readers look inside and never fail: none for anything
// absent or of another type.
class Doc {
 public:
  Doc() = default;
  explicit Doc(json::Value v) : v_(std::move(v)) {}
  // The part of "name" after the last "/"; empty without a "name" text.
  std::string id() const;
  std::optional<double> double_(std::string_view field) const;
  std::optional<std::string> string(std::string_view field) const;
  std::optional<uint64_t> integer(std::string_view field) const;
  std::optional<uint64_t> timestamp(std::string_view field) const;
  // Only from a "booleanValue" that holds a truth value.
  std::optional<bool> boolean(std::string_view field) const;
  const json::Value& value() const { return v_; }

 private:
  // The typed value object of a field, or null.
  const json::Value* typed(std::string_view field) const;
  json::Value v_;
};

class Firestore {
 public:
  // `root` is the store's REST root ("https://firestore.googleapis.com/v1").
  Firestore(std::shared_ptr<http::HttpClient> http, std::string_view root, std::string_view project_id);

  // The document, or none when the store has none there.
  Task<StoreResult<std::optional<Doc>>> get(std::string token, std::string path);
  // Writes the document with exactly these fields (created or replaced whole).
  Task<StoreResult<void>> patch(std::string token, std::string path, Fields fields);
  // Every document of a collection over all its pages, in the store's order.
  Task<StoreResult<std::vector<Doc>>> list(std::string token, std::string path);
  // Creates the document with `field` set to the store's request time, only when none is there;
  // whether it did.
  Task<StoreResult<bool>> commit(std::string token, std::string path, std::string field);
  // Removes a document; an absent one counts as removed.
  Task<StoreResult<void>> delete_(std::string token, std::string path);

  std::string list_url(std::string_view path, std::optional<std::string_view> page_token) const;
  // The store's time now as the last dated reply and the monotonic clock make it.
  std::optional<uint64_t> server_now() const;

  const std::string& base() const { return base_; }
  const std::string& name_prefix() const { return name_prefix_; }

 private:
  Task<StoreResult<http::HttpReply>> send(std::string method, std::string url, std::string token, std::string body);
  std::string doc_url(std::string_view path) const;

  std::shared_ptr<http::HttpClient> http_;
  std::string base_;
  std::string name_prefix_;
  mutable std::mutex clock_mutex_;
  std::optional<std::pair<uint64_t, clock::Instant>> clock_;
};

// A reply read after an operation's own status checks: the parsed body, or the failure.
StoreResult<json::Value> read_reply(const http::HttpReply& reply);

}  // namespace firestore
}  // namespace marrowvane_core::account
