// Why the upload of a diagnostics report failed. The sending and the user texts come with the
// diagnostics service; the readable form is what its log lines print.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace marrowvane_core::account::reports {

struct Failure {
  struct Unavailable {};
  struct TooLarge {};
  struct TooMany {};
  struct Refused {
    std::string text;
  };
  struct Server {
    uint16_t status = 0;
  };
  struct Network {
    std::string text;
  };
  std::variant<Unavailable, TooLarge, TooMany, Refused, Server, Network> value;

  // "Unavailable", "Refused(\"…\")", "Server(503)", …
  std::string readable() const;
};

}  // namespace marrowvane_core::account::reports
