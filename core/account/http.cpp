/*
 * Sends HTTP requests through libcurl on the blocking pool, turning each into an HttpReply of
 * status, lowercased headers and body, or into an Error. HttpClient keeps a Shared block: a curl
 * share handle that lets connections, TLS sessions and DNS results be reused across easy handles,
 * and a pool of idle easy handles that send_now takes, resets, configures and gives back. The
 * header and body callbacks fill one Reply per request, capping unstreamed bodies at
 * kMaxReplyBytes, or pass the head and body to the request's on_head and on_body hooks when either
 * is set. may_carry_secrets gates every request before any handle is taken, and status_line and
 * brief_error turn a status or an error body into short text.
 */
#include "core/account/http.h"

#include <algorithm>
#include <cstring>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "core/async/pool.h"
#include "core/clock.h"
#include "core/json/json.h"

namespace marrowvane_core::account {

namespace {

// The cast through unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header lines arrive from curl with their CRLF, so " text/plain\r\n" becomes "text/plain".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The part between "://" and the next "/", "?" or "#", without user information and port.
std::string host_of(std::string_view url) {
  auto scheme_end = url.find("://");
  // Without a scheme there is no host, and may_carry_secrets then refuses the address.
  if (scheme_end == std::string_view::npos) return {};
  auto rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : lower(rest.substr(1, close - 1));
  }
  return lower(rest.substr(0, rest.find(':')));
}

// State shared by the header and body callbacks of one transfer; received counts the body bytes
// kept, and too_long is set once the limit is passed or announced.
struct Reply {
  HttpReply reply;
  size_t received = 0;
  bool too_long = false;
  const HttpRequest* request = nullptr;
  // Why a streaming caller stopped the request.
  std::optional<Error> stopped;
};

// A body handed over piece by piece, counting what went.
struct Pieces {
  const HttpRequest* request;
  // Bytes of the body already handed to curl; each on_read call continues from here.
  size_t offset;
};

// Gives curl at most 64 KiB per call; returning 0 once the body is used up ends the upload. A
// 150000-byte body, where curl's buffer allows, goes as 65536, 65536 and 18928 bytes, and on_sent
// hears 65536, 131072 and 150000.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* p = static_cast<Pieces*>(user);
  const std::string& body = p->request->body;
  size_t n = std::min({size * count, body.size() - p->offset, size_t{65536}});
  std::memcpy(buffer, body.data() + p->offset, n);
  p->offset += n;
  if (n > 0) p->request->on_sent(p->offset);
  return n;
}

// A request with either hook is streaming: its body is not gathered into the reply and no length
// limit applies.
bool streaming(const Reply& r) { return r.request && (r.request->on_head || r.request->on_body); }

// Returning fewer bytes than curl offered makes curl abort with a write error; that is how both a
// stopped stream and an oversized body end the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Reply*>(user);
  size_t n = size * count;
  if (streaming(*r)) {
    // A stream with only on_head reads its body and drops it.
    if (!r->request->on_body) return n;
    if (auto s = r->request->on_body(std::string_view(data, n)); !s) {
      r->stopped = std::move(s.error());
      return 0;
    }
    return n;
  }
  // Checked before appending, so the gathered body never grows beyond kMaxReplyBytes.
  if (r->received + n > kMaxReplyBytes) {
    r->too_long = true;
    return 0;
  }
  r->received += n;
  r->reply.body.append(data, n);
  return n;
}

// Curl calls this once per head line, the status line and the closing blank line included.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Reply*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (after an interim reply) starts the headers afresh.
  if (line.starts_with("HTTP/")) {
    r->reply.headers.clear();
    auto space = line.find(' ');
    unsigned status = 0;
    if (space != std::string_view::npos)
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    r->reply.status = static_cast<uint16_t>(std::min(status, 65535u));
    return n;
  }
  auto colon = line.find(':');
  // The blank line ends the head; a streaming caller looks at the final one before its body.
  if (colon == std::string_view::npos) {
    // The status test keeps the blank line ending an interim 1xx head away from on_head, so the
    // hook sees only the final head.
    if (trim(line).empty() && streaming(*r) && r->reply.status >= 200 && r->request->on_head) {
      if (auto s = r->request->on_head(r->reply); !s) {
        r->stopped = std::move(s.error());
        return 0;
      }
    }
    return n;
  }
  auto name = lower(trim(line.substr(0, colon)));
  auto value = trim(line.substr(colon + 1));
  // A body announced beyond the limit is not waited for.
  if (name == "content-length" && !streaming(*r)) {
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > kMaxReplyBytes)) {
      r->too_long = true;
      return 0;
    }
  }
  // Names are stored lowercased, which is what HttpReply::header compares against.
  r->reply.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

// curl_global_init must run before other curl use and not concurrently, so call_once makes it a
// single call even when clients are built on several threads.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// A linear scan over the final head's headers; with duplicates the first one wins.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  auto wanted = lower(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return v;
  return std::nullopt;
}

namespace {

// A dotted IPv4 literal in 127.0.0.0/8.
bool loopback_v4(std::string_view host) {
  int parts = 0;
  bool first_is_127 = false;
  while (parts < 4) {
    auto dot = host.find('.');
    auto part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (parts == 0) first_is_127 = part == "127";
    ++parts;
    if (dot == std::string_view::npos) break;
    host = host.substr(dot + 1);
  }
  return parts == 4 && host.find('.') == std::string_view::npos && first_is_127;
}

}  // namespace

bool may_carry_secrets(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  auto scheme = lower(url.substr(0, scheme_end));
  auto host = host_of(url);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // User information could make a reader see another host than the one connected to.
  auto authority = url.substr(scheme_end + 3);
  if (authority.substr(0, authority.find_first_of("/?#")).find('@') != std::string_view::npos) return false;
  return host == "localhost" || host == "::1" || loopback_v4(host);
}

// Connections, TLS sessions and names are shared between the easy handles, so a request reuses
// what an earlier one opened whichever handle carries it. Idle handles wait in `idle`.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of curl share data, indexed by the curl_lock_data that lock and unlock
  // receive, so connections, sessions and names are guarded separately.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

  // Reuses the most recently returned handle, else makes one; a null from curl_easy_init is
  // reported by send_now.
  CURL* take() {
    {
      std::lock_guard g(idle_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Returned handles stay open in the pool until the client is destroyed.
  void give_back(CURL* h) {
    std::lock_guard g(idle_mutex);
    idle.push_back(h);
  }
};

// If curl_share_init fails the share stays null and each handle works with its own connections;
// the user data pointer is stable because Shared lives behind a unique_ptr.
HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  init_curl_once();
  shared_->share = curl_share_init();
  if (shared_->share) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

// Easy handles are cleaned up before the share they use, since curl will not clean up a share
// still in use.
HttpClient::~HttpClient() {
  for (CURL* h : shared_->idle) curl_easy_cleanup(h);
  if (shared_->share) curl_share_cleanup(shared_->share);
}

// Blocks until the transfer ends; the address check comes first so no handle is spent on a refused
// URL.
Result<HttpReply> HttpClient::send_now(const HttpRequest& request) {
  if (!may_carry_secrets(request.url))
    return failf("will not send to {}: only https addresses, or http on this computer, are used", request.url);
  CURL* h = shared_->take();
  if (!h) return fail("could not start an HTTP request");
  // Reset drops every option of the previous request while the shared connections remain
  // available.
  curl_easy_reset(h);
  Reply r;
  Pieces pieces{&request, 0};
  r.request = &request;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // The request's own timeout overrides the client's, and it bounds the whole transfer in
  // milliseconds.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(options_.timeout).count()));
  // Allows TLS 1.2 up to TLS 1.3.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.extra_ca_files.empty()) {
    // The extra authority comes on top of the system's store, not in its place.
    curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
    // Only the first extra authority file is used.
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.extra_ca_files.front().c_str());
  }
  if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  // GET sends no body; with on_sent the body is pulled through on_read so progress can be
  // reported; otherwise curl reads the body in place from request.body.
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.on_sent) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &pieces);
    // A custom method name keeps the body setup, so PATCH or DELETE still send their body.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_slist* headers = nullptr;
  // A body goes out at once, without waiting for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The header list and the stack error buffer are detached before the handle returns to the pool,
  // so an idle handle points at neither.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  shared_->give_back(h);

  // A hook's own reason takes precedence over the write error curl reports for the stop.
  if (r.stopped) return fail(std::move(*r.stopped));
  if (rc != CURLE_OK) {
    // A reply whose head arrived but whose body could not be read whole still counts as a reply.
    if (status == 0) status = r.reply.status;
    // With a known status the caller gets the reply, flagged body_failed with its body emptied,
    // and can still act on the status.
    if (!streaming(r) && status > 0 && (r.too_long || rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR)) {
      r.reply.status = static_cast<uint16_t>(status);
      r.reply.body.clear();
      r.reply.body_failed = true;
      return std::move(r.reply);
    }
    std::string why = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    // Timeouts and failures to resolve or connect get their own kinds; every other curl failure is
    // Io.
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimedOut
                    : (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) ? ErrorKind::NotConnected
                                                                                          : ErrorKind::Io;
    return fail(Error(why, kind));
  }
  r.reply.status = static_cast<uint16_t>(std::clamp<long>(status, 0, 65535));
  return std::move(r.reply);
}

// self keeps the client alive while the pool runs the transfer, and the request is moved into the
// task so its body outlives it.
Task<Result<HttpReply>> HttpClient::send(HttpRequest request) {
  auto self = shared_from_this();
  co_return co_await async::blocking(
      [self, request = std::move(request)]() -> Result<HttpReply> { return self->send_now(request); });
}

std::shared_ptr<HttpClient> http_client(HttpOptions options) { return std::make_shared<HttpClient>(std::move(options)); }

// The user agent carries the program's name and version; a nonempty SSL_CERT_FILE becomes the
// extra authority file.
std::shared_ptr<HttpClient> http_client() {
  HttpOptions o;
  o.user_agent = std::string("Marrowvane/") + MARROWVANE_VERSION;
  if (const char* extra = std::getenv("SSL_CERT_FILE"); extra && *extra) o.extra_ca_files.emplace_back(extra);
  return http_client(std::move(o));
}

namespace {

struct Phrase {
  uint16_t code;
  std::string_view text;
};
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

// A linear search: 404 gives "404 Not Found", an unlisted 299 gives "299 <unknown status code>".
std::string status_line(uint16_t status) {
  for (const auto& p : kPhrases)
    if (p.code == status) return fmt::format("{} {}", status, p.text);
  return fmt::format("{} <unknown status code>", status);
}

// {"error":{"message":"x"}} gives "x" and {"error":"y"} gives "y"; anything else, an empty message
// or a body that is not JSON included, falls back to the status line.
std::string brief_error(std::string_view body, uint16_t status) {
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

// Wall-clock milliseconds from the core clock.
uint64_t stamp() { return clock::wall_ms(); }

}  // namespace marrowvane_core::account
