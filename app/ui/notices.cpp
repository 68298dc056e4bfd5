/*
 * Builds the presence notices' texts; an offline notice names at most two computers and counts the
 * rest.
 */
#include "app/ui/notices.h"

#include <fmt/format.h>

namespace marrowvane::ui {

std::string presence_notice(const CameOnline& came) { return fmt::format("{} is online", came.name); }

std::string presence_notice(const WentOffline& went) {
  const auto& n = went.names;
  switch (n.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("{} went offline", n[0]);
    case 2:
      return fmt::format("{} and {} went offline", n[0], n[1]);
    default:
      // Example: names a, b and c give "a and 2 others went offline".
      return fmt::format("{} and {} others went offline", n[0], n.size() - 1);
  }
}

}  // namespace marrowvane::ui
