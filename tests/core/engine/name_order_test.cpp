#include <gtest/gtest.h>

#include "core/engine/engine.h"

namespace {

using marrowvane_core::device::DeviceInfo;

DeviceInfo named(std::string name, std::string id) {
  DeviceInfo d;
  d.name = std::move(name);
  d.id = std::move(id);
  return d;
}

// People's names are compared in lower case in every script, then by id.
TEST(NameOrder, ComparesFullyLowerCasedNamesThenIds) {
  using marrowvane_core::engine::name_order;
  EXPECT_TRUE(name_order(named("alpha", "2"), named("Beta", "1")));
  EXPECT_TRUE(name_order(named("Studio", "1"), named("studio", "2")));
  EXPECT_FALSE(name_order(named("studio", "2"), named("Studio", "1")));
  // Armenian capitals sort after their small letters byte for byte; lower-cased they compare equal.
  EXPECT_TRUE(name_order(named("\xd5\xa1" "a", "9"), named("\xd4\xb1" "b", "1")));
  EXPECT_TRUE(name_order(named("\xd4\xb1" "a", "9"), named("\xd5\xa1" "b", "1")));
}

}  // namespace
