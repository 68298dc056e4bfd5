/*
 * Opens libcurl at run time instead of linking it, and gives the rest of the program its functions
 * under their usual names. g_curl is the one handle to the library. load_curl opens it, curl_entry
 * looks a symbol up in it, and each MARROWVANE_FORWARD line defines one fixed-argument libcurl
 * function that reaches the library through it. The three variadic functions are built in
 * curl_options.cpp on top of curl_entry.
 */
#include "core/http/curl_library.h"

#include <curl/curl.h>

#include "core/shared_library.h"

namespace {

// Opened by soname, so the dynamic loader's search path decides which file is used; the second
// text is how a failure names the library.
marrowvane_core::SharedLibrary g_curl("libcurl-gnutls.so.4", "the HTTPS library libcurl");

}  // namespace

namespace marrowvane_core::http::detail {

Status load_curl() { return g_curl.load(); }

void* curl_entry(const char* name) { return g_curl.entry(name); }

}  // namespace marrowvane_core::http::detail

// Each argument list is written twice: once with types, for the definition, and once as bare
// names, for the forwarded call.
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
