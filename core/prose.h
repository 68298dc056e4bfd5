// Lists in running English text, as the notices and the window write them.
#pragma once

#include <string>
#include <vector>

namespace marrowvane_core::prose {

// "A", "A and B", "A, B and C". An empty list gives an empty text.
std::string names_with_and(const std::vector<std::string>& names);

}  // namespace marrowvane_core::prose
