/*
 * Sends a report archive to the report service and turns its answer into a Receipt or a Failure.
 * send_report gathers the project id, the HTTP options and, when signed in, a fresh ID token from
 * the Account. endpoint picks the URL, request builds the POST with its headers and progress hook,
 * and parse reads the status and JSON body. why turns a Failure into the text users see. The
 * Progress object is shared with the request's send callback, which updates it as the body goes
 * out.
 */
#include "core/account/report_upload.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "core/account/account.h"
#include "core/account/project.h"
#include "core/account/session.h"
#include "core/json/json.h"
#include "core/utf8.h"

namespace marrowvane_core::account::reports {

namespace {

// A missing key gives an empty text and leaves ok alone. A key present with a non-text value
// clears ok, and that later blanks every field of the answer.
std::string answer_field(const json::Value& doc, std::string_view key, bool& ok) {
  const auto* v = doc.find(key);
  if (!v) return {};
  if (!v->is_string()) {
    ok = false;
    return {};
  }
  return std::string(v->text());
}

}  // namespace

std::optional<std::string> endpoint(std::string_view project_id) {
  // An override that is not valid UTF-8 is ignored as if unset, and a blank one falls through to
  // the project's address.
  if (const char* env = std::getenv("MARROWVANE_REPORT_URL"); env && utf8::is_valid(env)) {
    std::string_view url = utf8::trim(env);
    if (!url.empty()) return std::string(url);
  }
  // Without a project the host would be no one's ("europe-west1-.cloudfunctions.net").
  if (utf8::trim(project_id).empty()) return std::nullopt;
  return fmt::format("https://europe-west1-{}.cloudfunctions.net/sendReport", project_id);
}

std::string words_header(std::string_view words) {
  std::string_view trimmed = utf8::trim(words);
  size_t i = 0;
  // Counts code points, not bytes, so a cut never splits a character; the Base64 of 2000
  // characters may run longer than 2000 bytes.
  for (size_t n = 0; i < trimmed.size() && n < 2000; ++n) utf8::next(trimmed, i);
  trimmed = trimmed.substr(0, i);
  if (trimmed.empty()) return {};
  // The length libsodium gives includes a terminating NUL, which is trimmed off after encoding.
  std::string out(sodium_base64_encoded_len(trimmed.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(trimmed.data()), trimmed.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string network_words(const Error& failure) {
  if (failure.kind() == ErrorKind::TimedOut) return "it took too long";
  if (failure.kind() == ErrorKind::NotConnected) return "there was no connection to the server";
  return "the connection broke";
}

Upshot parse(uint16_t status, std::string_view body) {
  std::string id, short_id, error, message;
  if (auto doc = json::parse(body); doc && doc->is_object()) {
    bool ok = true;
    std::set<std::string_view> seen;
    // A key appearing twice makes the whole body count as carrying nothing, just as any non-text
    // field does: all four texts go back to empty.
    for (const auto& m : doc->members())
      if (!seen.insert(m.key).second) ok = false;
    id = answer_field(*doc, "id", ok);
    short_id = answer_field(*doc, "short", ok);
    error = answer_field(*doc, "error", ok);
    message = answer_field(*doc, "message", ok);
    if (!ok) id = short_id = error = message = "";
  }
  // A 2xx answer needs a non-empty "short" to count as a receipt; "id" may be empty.
  if (status >= 200 && status <= 299) {
    if (!short_id.empty()) return Receipt{id, short_id};
    return Failure{Failure::Refused{"The answer had no report id in it."}};
  }
  // These statuses are tested before the general 4xx range, so a 404 reads as unavailable rather
  // than refused.
  if (status == 404 || status == 503) return Failure{Failure::Unavailable{}};
  if (status == 413) return Failure{Failure::TooLarge{}};
  if (status == 429) {
    if (!message.empty()) return Failure{Failure::Refused{message}};
    return Failure{Failure::TooMany{}};
  }
  if (status >= 400 && status <= 499) {
    if (!message.empty()) return Failure{Failure::Refused{message}};
    // Without a message, the text names the status and the error: 418 with error "teapot" gives
    // "It was turned down (418, teapot)."
    return Failure{Failure::Refused{fmt::format("It was turned down ({}{}).", status, error.empty() ? "" : ", " + error)}};
  }
  // Everything left, including 1xx, 3xx and every 5xx other than 503, counts as a server problem.
  return Failure{Failure::Server{status}};
}

std::string why(const Failure& failure) {
  struct Visit {
    std::string operator()(const Failure::Unavailable&) const { return "Reports can't be taken in yet."; }
    std::string operator()(const Failure::TooLarge&) const {
      // The 25 here matches kMaxReportBytes, which is 25 MiB.
      return fmt::format("It is larger than the {} MB a report can be.", 25);
    }
    std::string operator()(const Failure::TooMany&) const {
      return "As many reports as are taken in a day have been sent. Try again tomorrow.";
    }
    std::string operator()(const Failure::Refused& r) const { return r.text; }
    std::string operator()(const Failure::Server& s) const {
      return fmt::format("The server had a problem ({}). Try again in a moment.", s.status);
    }
    std::string operator()(const Failure::Network& n) const { return fmt::format("It didn't get through: {}.", n.text); }
    std::string operator()(const Failure::NotConfigured&) const {
      return "This copy of Marrowvane was built without a report service, so reports cannot be sent from it. Save "
             "the report instead and pass it on yourself.";
    }
  };
  return std::visit(Visit{}, failure.value);
}

http::HttpRequest request(std::string url, std::string archive, const Origin& origin, std::shared_ptr<Progress> progress,
                    const std::optional<std::string>& token) {
  // Progress is reset here so that a reused Progress does not show the previous upload's counts.
  progress->sent = 0;
  progress->total = archive.size();
  http::HttpRequest r;
  r.method = "POST";
  r.headers = {
      {"Content-Type", "application/zip"},
      {"Content-Length", std::to_string(archive.size())},
      {"Accept", "application/json"},
      {"X-Marrowvane-Version", header_text(origin.version, 32)},
      {"X-Marrowvane-Os", header_text(origin.os, 64)},
      {"X-Marrowvane-Platform", origin.phone ? "phone" : "desktop"},
      {"X-Marrowvane-Words", words_header(origin.words)},
  };
  // A token goes only where it cannot be read on the way: https, or plain http to this computer.
  if (token && !token->empty() && http::is_https_or_loopback(url))
    r.headers.emplace_back("Authorization", "Bearer " + *token);
  r.url = std::move(url);
  r.body = std::move(archive);
  // The callback holds its own shared_ptr, so progress stays alive for as long as the request
  // keeps the callback.
  r.on_sent = [progress](uint64_t sent) { progress->sent = sent; };
  return r;
}

Task<Upshot> send_report(std::shared_ptr<Account> account, std::string archive, Origin origin,
                         std::shared_ptr<Progress> progress) {
  std::optional<std::string> token;
  std::string project_id;
  std::shared_ptr<http::HttpClient> base;
  // A failed renewal leaves token empty, and the report then goes out without one; the renewal
  // error is not passed on.
  if (account) {
    project_id = account->project().project_id;
    base = account->http();
    auto guard = co_await account->lock_session();
    if (*guard) {
      auto fresh = co_await (*guard)->refresh(*account);
      if (fresh) token = std::move(*fresh);
    }
  } else {
    project_id = project::Project::load().project_id;
  }
  auto url = endpoint(project_id);
  if (!url) co_return Failure{Failure::NotConfigured{}};
  // Checked after the endpoint, so a build with no report service reports NotConfigured even for
  // an oversize archive.
  if (archive.size() > kMaxReportBytes) co_return Failure{Failure::TooLarge{}};
  // Options come from the account's client when there is one, so its settings carry over; only the
  // timeout is replaced, with ten minutes.
  http::HttpOptions options = base ? base->options() : http::http_client()->options();
  options.timeout = kUploadTimeout;
  auto client = http::http_client(std::move(options));
  auto reply = co_await client->send(request(std::move(*url), std::move(archive), origin, progress, token));
  if (!reply) co_return Failure{Failure::Network{network_words(reply.error())}};
  // A status arrived but the body did not finish, so the answer is treated as a broken connection.
  if (reply->body_failed) co_return Failure{Failure::Network{"the connection broke"}};
  co_return parse(reply->status, reply->body);
}

}  // namespace marrowvane_core::account::reports
