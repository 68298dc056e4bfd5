// libcurl's three calls that take one value after an option: curl_easy_setopt,
// curl_easy_getinfo and curl_share_setopt, forwarded to the library opened on first use.
//
// Their options are enums, and va_start may not be given a parameter whose type is promoted
// when passed (an enum is): that is undefined behaviour. So they are defined here with the
// enum's underlying integer type, the value callers pass, and curl.h's own declarations are set
// aside by name; for that this file compiles alone, outside the build's batches.
#include <cstdarg>
#include <type_traits>

#define curl_easy_setopt marrowvane_curl_header_easy_setopt
#define curl_easy_getinfo marrowvane_curl_header_easy_getinfo
#define curl_share_setopt marrowvane_curl_header_share_setopt
#include <curl/curl.h>
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_share_setopt

#include "core/http/curl_library.h"

namespace {

using EasyOption = std::underlying_type_t<CURLoption>;
using InfoKind = std::underlying_type_t<CURLINFO>;
using ShareOption = std::underlying_type_t<CURLSHoption>;
// Passed as the enum is: a type that default promotions leave alone.
static_assert(sizeof(EasyOption) == sizeof(int) && sizeof(InfoKind) == sizeof(int) &&
              sizeof(ShareOption) == sizeof(int));

template <class Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(marrowvane_core::http::detail::curl_entry(name));
}

}  // namespace

// The value's type is given by the option's number range (libcurl's own rule): a long, an
// object, string or function pointer, a curl_off_t or a blob.
extern "C" CURLcode curl_easy_setopt(CURL* curl, EasyOption option, ...) {
  static const auto call = real<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  va_list values;
  va_start(values, option);
  const auto named = static_cast<CURLoption>(option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = call(curl, named, va_arg(values, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = call(curl, named, va_arg(values, curl_off_t));
  } else {
    result = call(curl, named, va_arg(values, void*));
  }
  va_end(values);
  return result;
}

// Every kind of information is written through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* curl, InfoKind info, ...) {
  static const auto call = real<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  va_list values;
  va_start(values, info);
  void* out = va_arg(values, void*);
  va_end(values);
  return call(curl, static_cast<CURLINFO>(info), out);
}

// Sharing and unsharing take a lock data kind (an int); the rest take pointers.
extern "C" CURLSHcode curl_share_setopt(CURLSH* share, ShareOption option, ...) {
  static const auto call = real<CURLSHcode (*)(CURLSH*, CURLSHoption, ...)>("curl_share_setopt");
  va_list values;
  va_start(values, option);
  const auto named = static_cast<CURLSHoption>(option);
  CURLSHcode result;
  if (named == CURLSHOPT_SHARE || named == CURLSHOPT_UNSHARE)
    result = call(share, named, va_arg(values, int));
  else
    result = call(share, named, va_arg(values, void*));
  va_end(values);
  return result;
}
