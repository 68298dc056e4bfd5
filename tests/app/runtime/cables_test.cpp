#include <gtest/gtest.h>

#include <filesystem>

#include "app/runtime/cables/cables.h"
#include "core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {

namespace fs = std::filesystem;
using CablesTest = CoreFixture;

TEST_F(CablesTest, RememberedPhonesFollowTheCableAndOnlyARealForgetSaves) {
  const auto v0 = s->view_version.load();
  update_config_for_cables(*s, {CableEvent::Forget{"P1"}});
  EXPECT_FALSE(fs::exists(folder / "config.json"));
  EXPECT_GT(s->view_version.load(), v0);

  update_config_for_cables(*s, {CableEvent::Remember{"P1"}});
  EXPECT_TRUE(s->cable_phones->read()->contains("P1"));
  EXPECT_TRUE(s->config.lock()->cable_phones.contains("P1"));
  fs::remove(folder / "config.json");
  // Remembered again: the same set, saved again.
  update_config_for_cables(*s, {CableEvent::Remember{"P1"}});
  EXPECT_TRUE(fs::exists(folder / "config.json"));
  EXPECT_EQ(s->cable_phones->read()->size(), 1u);

  update_config_for_cables(*s, {CableEvent::Forget{"P1"}});
  EXPECT_FALSE(s->config.lock()->cable_phones.contains("P1"));
  EXPECT_TRUE(s->cable_phones->read()->empty());
}

TEST_F(CablesTest, FailuresArePlacedReplacedAndCleared) {
  update_config_for_cables(*s, {CableEvent::Plugged{{{"P1", "Phone"}}}});
  EXPECT_EQ(s->status.lock()->plugged_phones.size(), 1u);
  update_config_for_cables(*s, {CableEvent::Failed{"Phone", "no access"}});
  update_config_for_cables(*s, {CableEvent::Failed{"Phone", "cable gone"}});
  EXPECT_EQ(s->status.lock()->cable_failed, (ipc::CableFailure{"Phone", "cable gone"}));
  dismiss_cable_failure(*s);
  EXPECT_EQ(s->status.lock()->cable_failed, std::nullopt);
  update_config_for_cables(*s, {CableEvent::Failed{"Phone", "again"}});
  use_cable(*s, "P1");
  EXPECT_EQ(s->status.lock()->cable_failed, std::nullopt);
  // Forgetting with nothing remembered still saves.
  forget_cable_phones(*s);
  EXPECT_TRUE(fs::exists(folder / "config.json"));
}

}  // namespace
}  // namespace marrowvane::runtime::testing
