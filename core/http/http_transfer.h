// One request's run on a libcurl handle, inside the HTTP client: the options it sets, the
// callbacks that gather the reply, and the result made once libcurl is done with it. A transfer
// is touched only by the client's thread while its handle runs.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.h"

namespace marrowvane_core::http::detail {

class Transfer {
 public:
  // A request the transfer keeps (a task's, whose wait may be given up before the end).
  explicit Transfer(HttpRequest request);
  // A request the caller keeps alive until the result came (a blocking caller's).
  explicit Transfer(const HttpRequest* request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const HttpRequest& request() const { return *request_; }

  // Sets every option of the request on h, which was reset.
  void prepare(CURL* h, CURLSH* share, const HttpOptions& options);
  // The result once libcurl ended the transfer with rc; h is the handle it ran on.
  Result<HttpReply> finish(CURL* h, CURLcode rc);

 private:
  static size_t on_read(char* buffer, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  bool streaming() const { return request_->on_head || request_->on_body; }

  std::optional<HttpRequest> kept_;
  const HttpRequest* request_;
  HttpReply reply_;
  size_t received_ = 0;
  bool too_long_ = false;
  // Why a streaming caller stopped the request.
  std::optional<Error> stopped_;
  // The bytes of the body handed to libcurl so far.
  size_t sent_ = 0;
  curl_slist* headers_ = nullptr;
  char error_text_[CURL_ERROR_SIZE] = {};
};

}  // namespace marrowvane_core::http::detail
