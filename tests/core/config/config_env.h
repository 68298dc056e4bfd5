// Test helpers for the settings store: a scratch folder, environment variables set for one
// test, a fresh keychain and clean registries.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/config/config.h"
#include "core/files.h"
#include "core/json/json.h"
#include "core/keychain.h"

namespace marrowvane_core::config::test {

namespace fs = std::filesystem;

// Sets or unsets environment variables for the life of the object, restoring them after.
class ScopedEnv {
 public:
  // Only the default constructor exists, so an object starts with nothing recorded and restores
  // nothing until set is called.
  ScopedEnv() = default;
  // Copies are refused because each copy's destructor would restore the same variables a second
  // time.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Each name in saved_ appears once and holds its value from before this object first touched it,
  // so the restore order does not matter.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Only the first set of a name records its old value. Setting HOME again or unsetting
  // MARROWVANE_CONFIG_DIR after SetUp set it still restores the value from before the test.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // An unset variable is kept as nullopt, so the destructor unsets it again instead of setting
      // it to an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // A nullopt value unsets the variable for the test, as use_override_dir does with both XDG
    // variables.
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// mkdtemp fills the XXXXXX in tmpl's own buffer, so returning tmpl returns the folder it made. A
// failure is recorded but not fatal, and the test goes on.
inline fs::path make_scratch() {
  std::string tmpl = (fs::temp_directory_path() / "mv-config-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return fs::path(tmpl);
}

// A scratch folder as the configuration folder (MARROWVANE_CONFIG_DIR), or as the home whose
// default configuration folder is sealed with a key in an in-memory keychain.
class ConfigTest : public ::testing::Test {
 protected:
  // The scratch folder comes first because use_override_dir points HOME and MARROWVANE_CONFIG_DIR
  // into it. Every test therefore starts in override mode, with a fresh in-memory keychain held by
  // ScopedKeychain.
  void SetUp() override {
    scratch_ = make_scratch();
    testing::reset_registries();
    keychain_ = std::make_shared<keychain::MemoryKeychain>();
    scoped_keychain_ = std::make_unique<keychain::ScopedKeychain>(keychain_);
    use_override_dir();
  }
  // Clearing the write fault stops a fault injected by one test from reaching the next. remove_all
  // takes an error_code so a failed delete does not throw. The environment is restored later, when
  // env_ is destroyed with the fixture.
  void TearDown() override {
    files::testing::set_write_fault(nullptr);
    scoped_keychain_.reset();
    testing::reset_registries();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  // MARROWVANE_CONFIG_DIR names a folder of its own: no seal.
  void use_override_dir() {
    // HOME is the scratch folder and both XDG variables are unset, so after use_default_dir the
    // default folder should land at scratch/.config/..., which is where folder_ points.
    env_.set("HOME", scratch_.string());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    env_.set("XDG_CACHE_HOME", std::nullopt);
    env_.set("MARROWVANE_CONFIG_DIR", (scratch_ / "cfg").string());
    folder_ = scratch_ / "cfg";
  }
  // The default per-user folder under a scratch home: sealed.
  void use_default_dir() {
    // Only the override is removed, and HOME and the XDG settings stay as use_override_dir left
    // them. The method therefore relies on SetUp having called use_override_dir.
    env_.set("MARROWVANE_CONFIG_DIR", std::nullopt);
    folder_ = scratch_ / ".config" / "app.Marrowvane.Marrowvane";
  }

  fs::path config_file() const { return folder_ / "config.json"; }
  fs::path seal_file() const { return folder_ / "config.json.seal"; }

  // On a failed read this records a failure and returns an empty string, so the caller's
  // comparison fails visibly instead of crashing.
  std::string read_text(const fs::path& p) const {
    auto r = files::read(p);
    EXPECT_TRUE(r) << p;
    return r ? *r : std::string();
  }
  // An ASSERT in a helper only leaves the helper, not the test. The parent folder is made first so
  // a write into a fresh folder_ can succeed.
  void write_text(const fs::path& p, std::string_view text) const {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(files::write_atomic(p, text));
  }

  fs::path scratch_;
  fs::path folder_;
  ScopedEnv env_;
  std::shared_ptr<keychain::MemoryKeychain> keychain_;
  std::unique_ptr<keychain::ScopedKeychain> scoped_keychain_;
};

// Settings with something other than the default in every kind of key.
inline Config sample_config(size_t peers = 2, size_t hotkey_count = 2) {
  Config c = Config::default_();
  c.device_id = "self-id";
  c.device_name = "Desk \"main\"\t/é";
  c.legacy_device_id = "old-self";
  // For peers=2: peer-0 has no relay URL, flags true/false, time 0 and position (1920, 0). peer-1
  // has relay.example, flags false/true, time 1'700'000'000'001 and position (3840, -1).
  for (size_t i = 0; i < peers; ++i) {
    std::string id = "peer-" + std::to_string(i);
    c.paired[id] = Paired{"Peer " + std::to_string(i), i % 2 ? std::optional<std::string>("https://relay.example")
                                                              : std::nullopt,
                          i % 3 == 0, i % 2 == 1, i == 0 ? 0 : 1'700'000'000'000 + i};
    device::DeviceInfo d;
    d.id = id;
    d.name = "Peer " + std::to_string(i);
    d.os = device::Os::Linux;
    device::Monitor m;
    m.name = "Built-in";
    m.rect = geometry::RawRect{0, 0, 1920, 1080};
    m.primary = true;
    m.scale = 2.0f;
    d.monitors.push_back(m);
    d.app_version = "1.2.3";
    c.known_devices[id] = d;
    c.layout.positions[id] = layout::RawOffset{static_cast<int32_t>(1920 * (i + 1)), -static_cast<int32_t>(i)};
    c.last_seen[id] = 1'700'000'000'000 + i;
  }
  c.layout.updated_at = 1'700'000'000'123;
  c.relay_url = "https://my.relay";
  c.enabled = false;
  c.max_clipboard_mb = 12;
  c.watch_places[watch_place_key("peer-0", 1)] = WatchPlace{-40, 20, 800.5f, 600.0f, 2.0f};
  c.screen_desk = ScreenDesk::MoreSpace;
  c.screen_motion = ScreenMotion::Sharp;
  c.screen_for = "peer-1";
  c.notification_apps = {"Mail", "Chat"};
  c.appearance = Appearance::Dark;
  c.terminal_apps = {"org.term"};
  c.pointer_speed = 1.25;
  c.edge_resistance = 0.1;
  c.cable_phones = {"phone-1"};
  c.internet_via = "peer-0";
  c.proxy_port = 1081;
  c.forwards = {Forward{8080, "peer-0", "localhost", 80, true}, Forward{2222, "peer-1", "10.0.0.2", 22, false}};
  c.open_ports = {22, 3389};
  c.scroll_scale_x = 0.5;
  c.scroll_scale_y = 3.0;
  c.dim_inactive = 0.3;
  c.no_nudge = {"stranger"};
  c.switch_delay_ms = 150;
  c.switch_double_tap_ms = 400;
  c.dead_corners = 9;
  c.dead_corner_px = 30.5;
  c.enter_command = "echo in";
  c.exit_command = "echo out";
  // Hotkey i has shift when i is even, control always, alt when i%3==0, no meta, and key code
  // i%26. Its action cycles with i%4, so the default two give home on key 0 and go_to("peer-1").
  for (size_t i = 0; i < hotkey_count; ++i) {
    hotkeys::Hotkey h;
    h.chord = hotkeys::Chord{i % 2 == 0, true, i % 3 == 0, false, static_cast<keys::KeyCode>(i % 26)};
    switch (i % 4) {
      case 0: h.action = hotkeys::Action::home(); break;
      case 1: h.action = hotkeys::Action::go_to("peer-" + std::to_string(i)); break;
      case 2: h.action = hotkeys::Action::towards(hotkeys::Direction::Up); break;
      default: h.action = hotkeys::Action::be_driven_by(std::nullopt);
    }
    c.hotkeys.push_back(h);
  }
  c.prefs_updated_at = 99;
  c.blocked = {"bad-1"};
  c.forgotten = {{"gone-1", 5}};
  c.forgotten_here = {{"gone-2", 6}};
  c.forgotten_notes = {{"gone-1", net::ForgettingNote{"Old laptop", "peer-0", false}}};
  c.welcome_done = true;
  return c;
}

// The writer's flag picks indented output here and single-line output in compact.
inline std::string pretty(const Config& c) {
  json::Writer w(true);
  Config::serialize(w, c);
  return w.take();
}

inline std::string compact(const Config& c) {
  json::Writer w(false);
  Config::serialize(w, c);
  return w.take();
}

}  // namespace marrowvane_core::config::test
