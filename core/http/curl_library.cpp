#include "core/http/curl_library.h"

#include <curl/curl.h>

#include <cstdarg>

#include "core/shared_library.h"

namespace {

marrowvane_core::SharedLibrary g_curl("libcurl-gnutls.so.4", "the HTTPS library libcurl");

}  // namespace

namespace marrowvane_core::http::detail {

Status load_curl() { return g_curl.load(); }

}  // namespace marrowvane_core::http::detail

MARROWVANE_FORWARD(g_curl, CURLcode, curl_global_init, (long flags), (flags))
MARROWVANE_FORWARD(g_curl, CURL*, curl_easy_init, (void), ())
MARROWVANE_FORWARD(g_curl, void, curl_easy_cleanup, (CURL* curl), (curl))
MARROWVANE_FORWARD(g_curl, void, curl_easy_reset, (CURL* curl), (curl))
MARROWVANE_FORWARD(g_curl, const char*, curl_easy_strerror, (CURLcode code), (code))
MARROWVANE_FORWARD(g_curl, curl_slist*, curl_slist_append, (curl_slist* list, const char* data), (list, data))
MARROWVANE_FORWARD(g_curl, void, curl_slist_free_all, (curl_slist* list), (list))
MARROWVANE_FORWARD(g_curl, CURLM*, curl_multi_init, (void), ())
MARROWVANE_FORWARD(g_curl, CURLMcode, curl_multi_cleanup, (CURLM* multi), (multi))
MARROWVANE_FORWARD(g_curl, CURLMcode, curl_multi_add_handle, (CURLM* multi, CURL* easy), (multi, easy))
MARROWVANE_FORWARD(g_curl, CURLMcode, curl_multi_remove_handle, (CURLM* multi, CURL* easy), (multi, easy))
MARROWVANE_FORWARD(g_curl, CURLMcode, curl_multi_perform, (CURLM* multi, int* running), (multi, running))
MARROWVANE_FORWARD(g_curl, CURLMcode, curl_multi_poll,
                   (CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeout_ms, int* ret),
                   (multi, extra, count, timeout_ms, ret))
MARROWVANE_FORWARD(g_curl, CURLMcode, curl_multi_wakeup, (CURLM* multi), (multi))
MARROWVANE_FORWARD(g_curl, CURLMsg*, curl_multi_info_read, (CURLM* multi, int* queued), (multi, queued))
MARROWVANE_FORWARD(g_curl, CURLSH*, curl_share_init, (void), ())
MARROWVANE_FORWARD(g_curl, CURLSHcode, curl_share_cleanup, (CURLSH* share), (share))

// The option calls take one value after the option, whose type the option's number range gives
// (libcurl's own rule): a long, an object, string or function pointer, a curl_off_t or a blob.
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  using Real = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto real = g_curl.entry_as<Real>("curl_easy_setopt");
  va_list values;
  va_start(values, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(curl, option, va_arg(values, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = real(curl, option, va_arg(values, curl_off_t));
  } else {
    result = real(curl, option, va_arg(values, void*));
  }
  va_end(values);
  return result;
}

// Every kind of information is written through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  using Real = CURLcode (*)(CURL*, CURLINFO, ...);
  static const auto real = g_curl.entry_as<Real>("curl_easy_getinfo");
  va_list values;
  va_start(values, info);
  void* out = va_arg(values, void*);
  va_end(values);
  return real(curl, info, out);
}

// Sharing and unsharing take a lock data kind (an int); the rest take pointers.
extern "C" CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  using Real = CURLSHcode (*)(CURLSH*, CURLSHoption, ...);
  static const auto real = g_curl.entry_as<Real>("curl_share_setopt");
  va_list values;
  va_start(values, option);
  CURLSHcode result;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
    result = real(share, option, va_arg(values, int));
  else
    result = real(share, option, va_arg(values, void*));
  va_end(values);
  return result;
}
