// A relay's URL read into the parts a connection needs: "http://host[:port][/path]" or the same
// with https (TLS, port 443 by default; http defaults to 80).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace marrowvane_transport::relay {

struct RelayUrl {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  std::string path;  // "/" at least, without query or fragment
};

marrowvane_core::Result<RelayUrl> read_relay_url(std::string_view text);

}  // namespace marrowvane_transport::relay
