// The top-level keys whose values differ between two settings, compared in their value form:
// an edit is right when exactly its own key changed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/json/json.h"

namespace marrowvane_test {

inline std::vector<std::string> changed_keys(const marrowvane_core::config::Config& a,
                                             const marrowvane_core::config::Config& b) {
  auto va = a.to_value(), vb = b.to_value();
  EXPECT_TRUE(va && vb);
  std::vector<std::string> out;
  if (!va || !vb) return out;
  for (const auto& m : va->members()) {
    const auto* other = vb->find(m.key);
    if (!other || !(*other == m.value)) out.push_back(m.key);
  }
  return out;
}

}  // namespace marrowvane_test
