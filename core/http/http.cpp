/*
 * Sends requests through one background driver per client, after refusing any address that is not
 * https or plain http to localhost or a loopback literal. send_now blocks on a promise that the
 * driver's completion callback fulfils. send suspends a coroutine instead and keeps the transfer's
 * number, so a given-up wait can abort that transfer. http_client builds the program's default
 * client, adding SSL_CERT_FILE only when it is readable. status_line and brief_error turn failed
 * replies into short texts.
 */
#include "core/http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>

#include "core/ascii.h"
#include "core/async/pool.h"
#include "core/http/http_driver.h"
#include "core/http/http_transfer.h"
#include "core/json/json.h"
#include "core/log.h"
#include "core/url.h"

namespace marrowvane_core::http {

// Names are stored in lower case, so the asked name is lowered and compared exactly, e.g.
// "Content-Type" finds "content-type"; a linear scan returns the first of duplicates.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  auto wanted = ascii::lower(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return v;
  return std::nullopt;
}

namespace {

// Only an address literal is this computer for sure: a name such as "127.0.0.1.com" is anyone's
// to answer for, so the host must parse whole as 127.0.0.0/8 or ::1.
bool loopback_literal(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool is_https_or_loopback(std::string_view url) {
  // Without "://" there is no scheme to check, so the address is refused.
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  auto scheme = ascii::lower(url.substr(0, scheme_end));
  const std::string host = ascii::lower(url::host(url).value_or(""));
  if (host.empty()) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // User information could make a reader see another host than the one connected to.
  if (url::authority(url).find('@') != std::string_view::npos) return false;
  return host == "localhost" || loopback_literal(host);
}

struct HttpClient::Shared {
  explicit Shared(const HttpOptions& options) : driver(options) {}
  detail::HttpDriver driver;
};

HttpClient::HttpClient(HttpOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>(options_)) {}

// Defined here, where Shared is complete; destroying the driver stops its thread, or detaches it
// when run from inside a callback.
HttpClient::~HttpClient() = default;

namespace {

Error refused(const std::string& url) {
  return Error(fmt::format("will not send to {}: only https addresses, or http on this computer, are used", url));
}

}  // namespace

Result<HttpReply> HttpClient::send_now(const HttpRequest& request) {
  if (!is_https_or_loopback(request.url)) return fail(refused(request.url));
  // The promise is fulfilled on the driver's thread, so waiting on that same thread would never
  // return.
  if (shared_->driver.on_own_thread())
    return fail("a request of the HTTP client cannot wait for another from inside its callbacks");
  std::promise<Result<HttpReply>> promise;
  auto result = promise.get_future();
  // The transfer keeps a pointer to request, which stays valid because this call blocks until done
  // runs; start calls done inline when it fails.
  shared_->driver.start(std::make_unique<detail::Transfer>(&request),
                        [&promise](Result<HttpReply> r) { promise.set_value(std::move(r)); });
  return result.get();
}

Task<Result<HttpReply>> HttpClient::send(HttpRequest request) {
  if (!is_https_or_loopback(request.url)) co_return fail(refused(request.url));
  // The client stays while the request runs; a given-up wait takes the transfer off the
  // client's thread, which closes its connection.
  auto self = shared_from_this();
  // Shared by begin and give_up. It stays 0 until start returns, and abort ignores 0, so giving up
  // before the transfer is numbered, or after start failed, aborts nothing.
  auto number = std::make_shared<std::atomic<uint64_t>>(0);
  auto begin = [self, number, request = std::move(request)](async::CompletionPtr<Result<HttpReply>> c) mutable {
    // Counts as a job of the blocking pool until the result was handed over, so a runtime
    // shutting down waits for it as for the pool's own.
    auto job = std::make_shared<async::BlockingJob>();
    number->store(self->shared_->driver.start(std::make_unique<detail::Transfer>(std::move(request)),
                                              [c = std::move(c), job](Result<HttpReply> r) { c->complete(std::move(r)); }));
  };
  // Only queues the abort; the driver's thread removes the handle on its next round.
  auto give_up = [self, number](const async::CompletionPtr<Result<HttpReply>>&) {
    self->shared_->driver.abort(number->load());
  };
  auto reply = async::suspend<Result<HttpReply>>(std::move(begin), std::move(give_up));
  co_return co_await std::move(reply);
}

std::shared_ptr<HttpClient> http_client(HttpOptions options) { return std::make_shared<HttpClient>(std::move(options)); }

std::shared_ptr<HttpClient> http_client() {
  HttpOptions o;
  o.user_agent = std::string("Marrowvane/") + MARROWVANE_VERSION;
  // An empty SSL_CERT_FILE is treated as unset.
  if (const char* extra = std::getenv("SSL_CERT_FILE"); extra && *extra) {
    // An authority file that cannot be read would fail every https request made with it: the
    // client is built without it instead, on the system's store alone.
    if (::access(extra, R_OK) != 0) {
      // errno is saved before anything else can overwrite it.
      const int why = errno;
      log::warn("marrowvane_core::account", "could not build the HTTP client ({}); using the default one",
                Error::from_errno(why).context(fmt::format("could not read SSL_CERT_FILE {}", extra)).chain());
      return http_client(HttpOptions{});
    }
    o.extra_ca_files.emplace_back(extra);
  }
  return http_client(std::move(o));
}

namespace {

struct Phrase {
  uint16_t code;
  std::string_view text;
};
// Scanned linearly by status_line; codes missing from it get the unknown-status text.
constexpr Phrase kPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
    {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
    {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
    {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
};

}  // namespace

// 306 is absent from the table, so it gives "306 <unknown status code>".
std::string status_line(uint16_t status) {
  for (const auto& p : kPhrases)
    if (p.code == status) return fmt::format("{} {}", status, p.text);
  return fmt::format("{} <unknown status code>", status);
}

std::string brief_error(std::string_view body, uint16_t status) {
  // {"error":{"message":"bad token"}} gives "bad token" and {"error":"expired"} gives "expired". A
  // body that is not JSON, {"error":{"code":5}}, or an empty message all fall through to the
  // status line.
  if (auto v = json::parse(body); v && v->is_object()) {
    if (const auto* error = v->find("error")) {
      const json::Value* taken = error;
      if (error->is_object())
        if (const auto* message = error->find("message")) taken = message;
      if (taken->is_string() && !taken->text().empty()) return std::string(taken->text());
    }
  }
  return status_line(status);
}

}  // namespace marrowvane_core::http
