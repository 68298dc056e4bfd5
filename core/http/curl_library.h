// libcurl, with the Kerberos, LDAP and SSH libraries it brings, is opened by the first HTTP
// request rather than at start: most runs make none for a long while, or never.
#pragma once

#include "core/error.h"

namespace marrowvane_core::http::detail {

// Opens libcurl unless it is open; the failure names the library.
[[nodiscard]] Status load_curl();
// The address of one of libcurl's functions, for the forwarders that take a value list
// (curl_options.cpp); ends the process when it cannot be had, as every forwarder does.
void* curl_entry(const char* name);

}  // namespace marrowvane_core::http::detail
