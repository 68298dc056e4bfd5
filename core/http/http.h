// The program's one HTTPS client (the account, the report upload and the updates use it), and
// the small texts made from its replies.
//
// Requests run on the client's own thread, never on the caller's: every request of a client
// runs there side by side on one libcurl multi handle, which keeps the connections and TLS
// sessions between requests, so a steady caller pays one handshake. The client is shared by
// reference count and may be used from several tasks and threads at once; the thread starts
// with the first request and ends with the client. A cancelled wait gives the interrupted
// failure at once and takes the request off the thread, closing its connection. A request's
// streaming callbacks run on the client's thread: they should be short, and may not wait for
// another request of the same client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/wait.h"
#include "core/error.h"

namespace marrowvane_core::http {

template <class T>
using Task = async::Task<T>;

struct HttpReply;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given; an "Authorization" value is kept out of every log.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is handed over in pieces of at most 64 KiB and this is told the bytes
  // handed over so far after each.
  std::function<void(uint64_t)> on_sent;
  // The time limit of this request, body included; the client's own when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // Streaming: when set, `on_head` sees the final reply's status and headers before its body,
  // and the body goes piece by piece to `on_body` instead of into the reply (with no size
  // limit of the client's). A failure from either stops the request and is its result.
  std::function<Status(const HttpReply& head)> on_head;
  std::function<Status(std::string_view piece)> on_body;
};

struct HttpReply {
  uint16_t status = 0;
  // Names in lower case, in the order they came.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body could not be read whole (cut off, or beyond kMaxReplyBytes): `body` is empty.
  bool body_failed = false;

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
};

// Replies beyond this are not read: no answer of the services comes near it.
inline constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;

struct HttpOptions {
  std::chrono::milliseconds timeout{30'000};
  // "Marrowvane/<version>"; empty sends none.
  std::string user_agent;
  // Certificate authorities trusted beside the system's store (PEM files).
  std::vector<std::string> extra_ca_files;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads its reply, whatever the status. Fails with libcurl's
  // description when no reply came (no connection, TLS refused, the time-out), and before
  // sending anything when the address is neither https nor plain http on this computer:
  // requests carry tokens.
  Task<Result<HttpReply>> send(HttpRequest request);
  // The same, blocking the calling thread until the reply came; fails at once when called from
  // inside a request's callbacks, which run on the client's thread.
  Result<HttpReply> send_now(const HttpRequest& request);

  const HttpOptions& options() const { return options_; }

 private:
  struct Shared;
  HttpOptions options_;
  std::unique_ptr<Shared> shared_;
};

// Whether the address is https, or plain http to a loopback host: the only addresses the client
// sends to, and the only ones a token may go to.
bool is_https_or_loopback(std::string_view url);

// The program's client: 30 s per request, "Marrowvane/" and the version, TLS 1.2 to 1.3
// against the system's store, plus the authority in SSL_CERT_FILE when that is set. When that
// file cannot be read, a warning and the default options (the system's store alone).
std::shared_ptr<HttpClient> http_client();
std::shared_ptr<HttpClient> http_client(HttpOptions options);

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_line(uint16_t status);

// The short text of a failed reply: the JSON body's "error" message (an object's "message", or
// "error" itself when it is a text), else the status line.
std::string brief_error(std::string_view body, uint16_t status);

}  // namespace marrowvane_core::http
