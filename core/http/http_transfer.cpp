/*
 * Turns one HttpRequest into libcurl options and gathers the reply that comes back. `prepare` sets
 * the options on a reset handle and points the three static callbacks at this object, which must
 * not move while the handle runs. The callbacks fill `reply_`, or, for a streaming request, hand
 * the head and the body to the request's own callbacks. They stop the transfer by returning 0 and
 * note why in `too_long_` or `stopped_`. `finish` reads those flags with libcurl's code to make
 * the result, and detaches this transfer's buffers from the handle.
 */
#include "core/http/http_transfer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/ascii.h"

namespace marrowvane_core::http::detail {

namespace {
// Header lines come with their line end.
constexpr std::string_view kLineBlanks = " \t\r\n";
}  // namespace

// `kept_` is declared before `request_`, so it is built first and `request_` can point into it.
Transfer::Transfer(HttpRequest request) : kept_(std::move(request)), request_(&*kept_) {}

Transfer::Transfer(const HttpRequest* request) : request_(request) {}

Transfer::~Transfer() { curl_slist_free_all(headers_); }

// The body handed over piece by piece, counting what went.
size_t Transfer::on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string& body = t->request_->body;
  // Each call copies at most 64 KiB and at most what is left of the body; a finished or empty body
  // gives 0, which tells libcurl the upload is done.
  size_t n = std::min({size * count, body.size() - t->sent_, size_t{65536}});
  std::memcpy(buffer, body.data() + t->sent_, n);
  t->sent_ += n;
  // `on_read` is only installed when `on_sent` is set, so it is never empty here.
  if (n > 0) t->request_->on_sent(t->sent_);
  return n;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->streaming()) {
    // A request that streams only its head still takes every body piece, so libcurl does not abort
    // the transfer.
    if (!t->request_->on_body) return n;
    if (auto s = t->request_->on_body(std::string_view(data, n)); !s) {
      t->stopped_ = std::move(s.error());
      // Returning less than `n` makes libcurl end the transfer with an error; `finish` sees
      // `stopped_` first and reports the caller's own error.
      return 0;
    }
    return n;
  }
  // Only a buffered reply counts bytes against `kMaxReplyBytes`; a streaming caller gets any
  // length.
  if (t->received_ + n > kMaxReplyBytes) {
    t->too_long_ = true;
    return 0;
  }
  t->received_ += n;
  t->reply_.body.append(data, n);
  return n;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (after an interim reply) starts the headers afresh.
  if (line.starts_with("HTTP/")) {
    t->reply_.headers.clear();
    auto space = line.find(' ');
    unsigned status = 0;
    // For "HTTP/1.1 204 No Content" the digits after the first space give 204; a line without a
    // space leaves 0.
    if (space != std::string_view::npos) std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    t->reply_.status = static_cast<uint16_t>(std::min(status, 65535u));
    return n;
  }
  auto colon = line.find(':');
  // The blank line ends the head; a streaming caller looks at the final one before its body.
  if (colon == std::string_view::npos) {
    // `status >= 200` skips the blank line after an interim 1xx head, so `on_head` sees only the
    // final head.
    if (ascii::trim(line, kLineBlanks).empty() && t->streaming() && t->reply_.status >= 200 && t->request_->on_head) {
      if (auto s = t->request_->on_head(t->reply_); !s) {
        t->stopped_ = std::move(s.error());
        return 0;
      }
    }
    return n;
  }
  auto name = ascii::lower(ascii::trim(line.substr(0, colon), kLineBlanks));
  auto value = ascii::trim(line.substr(colon + 1), kLineBlanks);
  // A body announced beyond the limit is not waited for.
  if (name == "content-length" && !t->streaming()) {
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // A length too large for 64 bits counts as too long too; a value that does not parse is kept
    // as a plain header.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > kMaxReplyBytes)) {
      t->too_long_ = true;
      return 0;
    }
  }
  t->reply_.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

void Transfer::prepare(CURL* h, CURLSH* share, const HttpOptions& options) {
  const HttpRequest& request = *request_;
  if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text_);
  // The request's own timeout, when set, replaces the client's.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(options.timeout).count()));
  curl_easy_setopt(h, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.extra_ca_files.empty()) {
    // The extra authority comes on top of the system's store, not in its place.
    curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
    curl_easy_setopt(h, CURLOPT_CAINFO, options.extra_ca_files.front().c_str());
  }
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  // With `on_sent` the body goes through `on_read` to report progress. Otherwise libcurl reads it
  // straight from `request.body`, which must stay alive until the transfer ends.
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.on_sent) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A body goes out at once, without waiting for "100 Continue".
  headers_ = curl_slist_append(headers_, "Expect:");
  std::string line;
  for (const auto& [k, v] : request.headers) {
    line.assign(k).append(": ").append(v);
    // libcurl copies each header text, so `line` can be reused.
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
}

Result<HttpReply> Transfer::finish(CURL* h, CURLcode rc) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle goes back to the client's idle ones: nothing of this transfer may stay on it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (stopped_) return fail(std::move(*stopped_));
  if (rc != CURLE_OK) {
    // A reply whose head arrived but whose body could not be read whole still counts as a reply.
    if (status == 0) status = reply_.status;
    if (!streaming() && status > 0 &&
        (too_long_ || rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR)) {
      reply_.status = static_cast<uint16_t>(status);
      reply_.body.clear();
      reply_.body_failed = true;
      return std::move(reply_);
    }
    // libcurl's own message for this transfer is preferred over the generic text for its code.
    std::string why = error_text_[0] ? std::string(error_text_) : std::string(curl_easy_strerror(rc));
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT                                       ? ErrorKind::TimedOut
                     : (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) ? ErrorKind::NotConnected
                                                                                         : ErrorKind::Io;
    return fail(Error(why, kind));
  }
  reply_.status = static_cast<uint16_t>(std::clamp<long>(status, 0, 65535));
  return std::move(reply_);
}

}  // namespace marrowvane_core::http::detail
