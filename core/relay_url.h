// A relay's URL read into the parts a connection needs: "http://host[:port][/path]" or the same
// with https (TLS, port 443 by default; http defaults to 80). The one judge of relay URLs: the
// `relay_url` setting, the relay a peer names and the relay client all go through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace marrowvane_core {

struct RelayUrl {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  std::string path;  // "/" at least, without query or fragment

  // One text per relay, so two spellings of it name the same relay: lower-case scheme, the
  // port only when not the scheme's own, then the path ("/" at least).
  std::string text() const;
};

// Fails with the reason on anything but an http or https URL with a valid host (a numeric host
// a valid IPv4 address, a bracketed one IPv6) and port, and without a user part.
Result<RelayUrl> read_relay_url(std::string_view text);

// The path a relay URL's upgrade goes to: "/" for none, the query and fragment dropped.
std::string relay_url_path(std::string_view url);

}  // namespace marrowvane_core
