/*
 * Joins names as running English text.
 */
#include "core/prose.h"

namespace marrowvane_core::prose {

std::string names_with_and(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string out = names[0];
  // Commas go before each middle name only, so three names give "A, B and C".
  for (size_t i = 1; i + 1 < names.size(); ++i) out += ", " + names[i];
  if (names.size() > 1) out += " and " + names.back();
  return out;
}

}  // namespace marrowvane_core::prose
