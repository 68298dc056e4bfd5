// The value form of the settings and the merge of a window's edited copy.
#include <gtest/gtest.h>

#include <cmath>

#include "config_env.h"
#include "core/log.h"

namespace marrowvane_core::config::test {
namespace {

json::Value value_of(const Config& c) {
  auto v = c.to_value();
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

TEST(ConfigValue, FreshSettingsHold68KeysInByteOrder) {
  json::Value v = value_of(Config::default_());
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.members().size(), 68u);
  for (size_t i = 1; i < v.members().size(); ++i) EXPECT_LT(v.members()[i - 1].key, v.members()[i].key);
  for (const char* absent : {"watch_places", "screen_for", "cable_phones", "internet_via", "forgotten_here",
                             "forgotten_notes"})
    EXPECT_FALSE(v.find(absent)) << absent;
  ASSERT_TRUE(v.find("legacy_device_id"));
  EXPECT_TRUE(v.find("legacy_device_id")->is_null());
  // Nested objects are sorted too.
  json::Value s = value_of(sample_config());
  const auto& paired = s.find("paired")->members().front().value.members();
  EXPECT_EQ(paired.front().key, "introduced");
  EXPECT_EQ(paired.back().key, "via_account");
}

TEST(ConfigValue, KindsAndOptionalKeys) {
  Config c = Config::default_();
  c.screen_for = "peer";
  json::Value v = value_of(c);
  EXPECT_EQ(*v.find("screen_for"), json::Value("peer"));
  EXPECT_EQ(v.find("pointer_speed")->num_type(), json::NumType::Float);
  EXPECT_EQ(v.find("proxy_port")->num_type(), json::NumType::Unsigned);
  c.screen_for.reset();
  EXPECT_FALSE(value_of(c).find("screen_for"));
  c.pointer_speed = std::nan("");
  EXPECT_TRUE(value_of(c).find("pointer_speed")->is_null());
}

TEST(ConfigValue, ValueReadsBackToTheSameSettings) {
  Config c = sample_config(3, 5);
  auto back = Config::deserialize_value(value_of(c));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(ConfigMerge, OnlyWhatTheWindowChangedIsCarriedOver) {
  const Config base = sample_config();

  // Nothing changed in the window: the running settings stay as they are, changes included.
  Config running = base;
  running.hide_cursor = false;
  running.paired["late"] = Paired{"Late"};
  EXPECT_EQ(Config::merge_edit(base, base, running).value(), running);

  // The window changed one key while another changed elsewhere: both survive.
  Config edited = base;
  edited.pointer_speed = 3.5;
  Config merged = Config::merge_edit(base, edited, running).value();
  EXPECT_EQ(merged.pointer_speed, 3.5);
  EXPECT_FALSE(merged.hide_cursor);
  EXPECT_TRUE(merged.paired.count("late"));

  // Cleared in the window: the key is removed and reads back as none.
  edited = base;
  edited.internet_via.reset();
  edited.forgotten_notes.clear();
  merged = Config::merge_edit(base, edited, running).value();
  EXPECT_FALSE(merged.internet_via);
  EXPECT_TRUE(merged.forgotten_notes.empty());

  // Set in the window where the start copy had none.
  Config base2 = base;
  base2.internet_via.reset();
  edited = base2;
  edited.internet_via = "peer-1";
  running.internet_via.reset();
  EXPECT_EQ(Config::merge_edit(base2, edited, running)->internet_via, "peer-1");

  // Keys compare whole at the top level: one changed hotkey brings the window's whole list.
  running = base;
  running.hotkeys.push_back(hotkeys::Hotkey{hotkeys::Chord{.key = keys::KeyCode::F9}, hotkeys::Action::home()});
  edited = base;
  edited.hotkeys[0].action = hotkeys::Action::simple(hotkeys::Action::Kind::Pause);
  EXPECT_EQ(Config::merge_edit(base, edited, running)->hotkeys, edited.hotkeys);
}

TEST(ConfigMerge, AMergeThatDoesNotReadBackFailsWithoutAWord) {
  const Config base = sample_config();
  Config edited = base;
  edited.pointer_speed = std::nan("");  // null in the value form, which reads back as nothing
  Config running = base;
  log::Capture capture;
  auto merged = Config::merge_edit(base, edited, running);
  EXPECT_FALSE(merged);
  EXPECT_FALSE(capture.contains("could not tell")) << "the caller logs the fallback";
}

// Load, edit in a window, merge, save and load again: nothing is lost on the way.
TEST_F(ConfigTest, RoundTripThroughLoadEditMergeSave) {
  Config::LoadOptions o;
  o.identity = [](const fs::path&) -> Result<std::string> { return std::string("me"); };
  Config first = Config::load(o);
  Config sample = sample_config(4, 6);
  sample.device_id = first.device_id;
  sample.legacy_device_id = first.legacy_device_id;
  ASSERT_TRUE(sample.save());

  testing::reset_registries();
  Config running = Config::load(o);
  ASSERT_EQ(running, sample);
  // The window's copies travel as compact text, as on the link between core and window.
  auto base = Config::deserialize(compact(running));
  ASSERT_TRUE(base);
  Config edited = *base;
  edited.appearance = Appearance::Light;
  edited.forwards.push_back(Forward{9000, "peer-2", "db.local", 5432, true});
  running.last_seen["peer-3"] = 1'800'000'000'000;  // learnt meanwhile
  Config merged = Config::merge_edit(*base, edited, running).value();
  ASSERT_TRUE(merged.snapshot().save());

  testing::reset_registries();
  Config again = Config::load(o);
  Config want = sample;
  want.appearance = Appearance::Light;
  want.forwards = edited.forwards;
  want.last_seen["peer-3"] = 1'800'000'000'000;
  EXPECT_EQ(again, want);
}

}  // namespace
}  // namespace marrowvane_core::config::test
