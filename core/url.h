// The host an address names, read the one way the HTTP client's guard and the reports read it.
#pragma once

#include <optional>
#include <string_view>

namespace marrowvane_core::url {

// The host of "scheme://user@host:port/path?query#fragment" as written: what stands between the
// scheme (when there is one) and the path, query or fragment, without the user part and the
// port, and without brackets for IPv6. None for a bracket that is not closed.
std::optional<std::string_view> host(std::string_view url);

}  // namespace marrowvane_core::url
