// Settings queries, synced preferences and the settings folders.
#include <gtest/gtest.h>

#include <cmath>

#include "config_env.h"
#include "core/clock.h"
#include "core/engine/settings.h"

namespace marrowvane_core::config::test {
namespace {

// apply_prefs returns false for identical Prefs; any difference makes it adopt the whole record
// and return true, with no timestamp comparison, so a stamp of 1 replaces 5.
TEST(ConfigPrefs, ApplyTakesTheWholeRecordOnAnyDifference) {
  Config c = Config::default_();
  Prefs same = c.prefs();
  EXPECT_FALSE(c.apply_prefs(same));

  Config before = c;
  Prefs newer = same;
  newer.updated_at = 5;
  EXPECT_TRUE(c.apply_prefs(newer));
  Config want = before;
  want.prefs_updated_at = 5;
  EXPECT_EQ(c, want) << "only the time stamp changed";

  Prefs other = c.prefs();
  other.pointer_speed = 2.5;
  other.dead_corners = 3;
  other.updated_at = 1;  // older, and still taken
  EXPECT_TRUE(c.apply_prefs(other));
  EXPECT_EQ(c.pointer_speed, 2.5);
  EXPECT_EQ(c.dead_corners, 3);
  EXPECT_EQ(c.prefs_updated_at, 1u);
}

// With the clock at 0, a stamp of 41 becomes 42 and one of 2^52+1 becomes 1; once the clock reads
// 1'700'000'000'000 that time is taken, and a second touch in the same millisecond adds one.
TEST(ConfigPrefs, TouchAlwaysMovesForward) {
  clock::ManualClock clk(0);
  clock::set_current(&clk);
  Config c = Config::default_();
  c.prefs_updated_at = 41;
  c.touch_prefs();
  EXPECT_EQ(c.prefs_updated_at, 42u);
  c.prefs_updated_at = (uint64_t{1} << 52) + 1;
  c.touch_prefs();
  EXPECT_EQ(c.prefs_updated_at, 1u);
  clk.set_wall_ms(1'700'000'000'000);
  c.touch_prefs();
  EXPECT_EQ(c.prefs_updated_at, 1'700'000'000'000u);
  c.touch_prefs();
  EXPECT_EQ(c.prefs_updated_at, 1'700'000'000'001u);
  // Clearing the clock before clk goes out of scope keeps later code from reaching this test's
  // local.
  clock::set_current(nullptr);
}

// Rows come newest first, b before c at 30; "undone" drops out for its undone note and "paired"
// for being paired again. "both" keeps its forgotten time 20, unflagged; "here", only in
// forgotten_here, is flagged with an empty third field instead of "ignored". That field is absent
// with no note ("c") and empty for a note without a by value ("b").
TEST(ConfigQueries, ForgottenRows) {
  Config c = Config::default_();
  c.forgotten = {{"a", 10}, {"b", 30}, {"undone", 50}, {"paired", 60}, {"both", 20}, {"c", 30}};
  c.forgotten_here = {{"both", 99}, {"here", 40}, {"paired", 70}};
  c.forgotten_notes = {{"a", net::ForgettingNote{"Laptop", "peer-x", false}},
                       {"undone", net::ForgettingNote{"U", std::nullopt, true}},
                       {"b", net::ForgettingNote{"Desk", std::nullopt, false}},
                       {"here", net::ForgettingNote{"Here", "ignored", false}}};
  c.paired["paired"] = Paired{"P"};
  auto rows = c.forgotten_rows();
  std::vector<ForgottenRow> want = {
      {"here", "Here", "", 40, true},  {"b", "Desk", "", 30, false},    {"c", "", std::nullopt, 30, false},
      {"both", "", std::nullopt, 20, false}, {"a", "Laptop", "peer-x", 10, false},
  };
  EXPECT_EQ(rows, want);
}

// A zero port is reported before an unknown peer. A clash names the other forward's host:port even
// when that forward is disabled, and editing excuses only the forward at that index: 8080 passes
// while editing 0, but 2222 still clashes with index 1.
TEST(ConfigQueries, ForwardAndProxyProblems) {
  Config c = Config::default_();
  c.paired["p"] = Paired{"P"};
  c.forwards = {Forward{8080, "p", "web", 80, true}, Forward{2222, "p", "box", 22, false}};
  struct Case {
    Forward f;
    std::optional<size_t> editing;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {Forward{0, "nobody", "h", 1}, {}, "Choose a port for this computer to listen on."},
      {Forward{9000, "nobody", "h", 1}, {}, "Choose a computer for it to go through."},
      {Forward{9000, "p", "", 1}, {}, "No host was given."},
      {Forward{8080, "p", "web", 80}, {}, "Port 8080 here already leads to web:80."},
      {Forward{8080, "p", "web", 81}, 0, std::nullopt},
      {Forward{2222, "p", "web", 81}, 0, "Port 2222 here already leads to box:22."},
      {Forward{1080, "p", "web", 81}, {}, "Port 1080 is the proxy's, under Internet connection."},
      {Forward{9000, "p", "web", 81}, {}, std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(c.forward_problem(k.f, k.editing), k.want) << k.f.local_port;

  // Forwards count against the proxy port whether they are enabled or not.
  EXPECT_EQ(c.proxy_port_problem(0), "Choose a port for the proxy to listen on.");
  EXPECT_EQ(c.proxy_port_problem(2222), "Port 2222 here already leads to box:22, under Port forwards.");
  EXPECT_EQ(c.proxy_port_problem(3128), std::nullopt);
}

// Only port 1 is returned, because port 2 was already off and the forward through q stays on; a
// second call finds nothing to change.
TEST(ConfigQueries, DropRoutesThrough) {
  Config c = Config::default_();
  c.internet_via = "p";
  c.forwards = {Forward{1, "p", "a", 1, true}, Forward{2, "p", "b", 2, false}, Forward{3, "q", "c", 3, true}};
  auto [cleared, ports] = c.drop_routes_through("p");
  EXPECT_TRUE(cleared);
  EXPECT_EQ(ports, std::vector<uint16_t>{1});
  EXPECT_FALSE(c.internet_via);
  EXPECT_FALSE(c.forwards[0].enabled);
  EXPECT_TRUE(c.forwards[2].enabled);
  auto again = c.drop_routes_through("p");
  EXPECT_FALSE(again.first);
  EXPECT_TRUE(again.second.empty());
}

// Each engine setting is taken from the Config member of the same name.
TEST(ConfigQueries, EngineSettingsComeFromTheKeysOfTheSameName) {
  Config c = sample_config();
  c.swap_scroll_direction = true;
  auto s = c.engine_settings();
  EXPECT_EQ(s.hotkeys, c.hotkeys);
  EXPECT_EQ(s.pointer_speed, 1.25);
  EXPECT_EQ(s.edge_reach, 8.0);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.switch_delay_ms, 150u);
  EXPECT_EQ(s.dead_corners, 9);
  EXPECT_EQ(s.dead_corner_px, 30.5);
  EXPECT_EQ(s.scroll_scale_y, 3.0);
  EXPECT_TRUE(s.swap_scroll_direction);
}

class ConfigFolderEnv : public ConfigTest {};

// The override is used as given, even when relative; an empty value gives an empty path rather
// than the default, and a non-UTF-8 value counts as unset.
TEST_F(ConfigFolderEnv, OverrideMovesAllThree) {
  env_.set("MARROWVANE_CONFIG_DIR", "relative/dir");
  EXPECT_EQ(Config::dir(), fs::path("relative/dir"));
  EXPECT_EQ(Config::cache_dir(), fs::path("relative/dir") / "cache");
  EXPECT_EQ(Config::received_dir(), fs::path("relative/dir") / "received");
  env_.set("MARROWVANE_CONFIG_DIR", "");
  EXPECT_EQ(Config::dir(), fs::path(""));
  env_.set("MARROWVANE_CONFIG_DIR", "bad\xff");
  EXPECT_EQ(Config::dir(), scratch_ / ".config" / "app.Marrowvane.Marrowvane") << "not valid UTF-8: not set";
}

// The download folder comes from user-dirs.dirs in the config home with $HOME expanded, unless
// XDG_DOWNLOAD_DIR is set; a relative XDG_CACHE_HOME is ignored.
TEST_F(ConfigFolderEnv, PerUserFoldersFollowXdg) {
  use_default_dir();
  env_.set("XDG_DOWNLOAD_DIR", std::nullopt);
  EXPECT_EQ(Config::dir(), scratch_ / ".config" / "app.Marrowvane.Marrowvane");
  EXPECT_EQ(Config::cache_dir(), scratch_ / ".cache" / "app.Marrowvane.Marrowvane");
  EXPECT_EQ(Config::received_dir(), scratch_ / "Downloads");

  env_.set("XDG_CONFIG_HOME", (scratch_ / "xc").string());
  env_.set("XDG_CACHE_HOME", "not/absolute");
  EXPECT_EQ(Config::dir(), scratch_ / "xc" / "app.Marrowvane.Marrowvane");
  EXPECT_EQ(Config::cache_dir(), scratch_ / ".cache" / "app.Marrowvane.Marrowvane");
  write_text(scratch_ / "xc" / "user-dirs.dirs", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(Config::received_dir(), scratch_ / "Fetched");
  env_.set("XDG_DOWNLOAD_DIR", "/srv/in");
  EXPECT_EQ(Config::received_dir(), fs::path("/srv/in"));

  // Doubled and trailing separators still match the default folder, but a change of case does not.
  EXPECT_TRUE(is_default_dir(scratch_ / "xc" / "app.Marrowvane.Marrowvane"));
  EXPECT_TRUE(is_default_dir(scratch_.string() + "//xc/app.Marrowvane.Marrowvane/"));
  EXPECT_FALSE(is_default_dir(scratch_ / "xc" / "app.Marrowvane.marrowvane"));
  // Naming the default folder through the variable still counts as the default folder.
  env_.set("MARROWVANE_CONFIG_DIR", (scratch_ / "xc" / "app.Marrowvane.Marrowvane").string());
  EXPECT_TRUE(is_default_dir(*Config::dir()));
}

}  // namespace
}  // namespace marrowvane_core::config::test
