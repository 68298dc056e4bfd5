/*
 * Gives each kind of report Failure a readable form for log lines, and cleans texts for use as
 * request header values.
 */
#include "core/account/reports.h"

#include "core/protocol/readable.h"

namespace marrowvane_core::account::reports {

namespace readable = protocol::readable;

std::string Failure::readable() const {
  struct Visit {
    std::string operator()(const Unavailable&) const { return "Unavailable"; }
    std::string operator()(const TooLarge&) const { return "TooLarge"; }
    std::string operator()(const TooMany&) const { return "TooMany"; }
    // Texts go through readable::text and numbers through readable::number, giving forms such as
    // Server(503).
    std::string operator()(const Refused& r) const { return readable::tuple("Refused", {readable::text(r.text)}); }
    std::string operator()(const Server& s) const {
      return readable::tuple("Server", {readable::number(uint64_t{s.status})});
    }
    std::string operator()(const Network& n) const { return readable::tuple("Network", {readable::text(n.text)}); }
    std::string operator()(const NotConfigured&) const { return "NotConfigured"; }
  };
  return std::visit(Visit{}, value);
}

std::string header_text(std::string_view text, size_t max) {
  std::string kept;
  for (char c : text) {
    // The cap counts only kept characters, so dropped control bytes do not use it up.
    if (kept.size() == max) break;
    if (c >= 0x20 && c <= 0x7E) kept.push_back(c);
  }
  // Only spaces need trimming, because tabs and other control bytes were already dropped: "
  // 1.2\t.3 " gives "1.2.3".
  auto first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

}  // namespace marrowvane_core::account::reports
