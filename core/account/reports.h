// Why the upload of a diagnostics report failed. The sending and the user texts come with the
// diagnostics service; the readable form is what its log lines print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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
  // This build names no report service (no cloud project, no MARROWVANE_REPORT_URL): nothing
  // was sent anywhere.
  struct NotConfigured {};
  std::variant<Unavailable, TooLarge, TooMany, Refused, Server, Network, NotConfigured> value;

  // "Unavailable", "Refused(\"…\")", "Server(503)", …
  std::string readable() const;
};

// A text fit for a request header: only the characters from space to tilde, at most `max` of
// them (dropped ones do not count), blanks trimmed at both ends.
std::string header_text(std::string_view text, size_t max);

}  // namespace marrowvane_core::account::reports
