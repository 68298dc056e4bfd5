// The settings record in JSON: its keys, defaults, omissions and the readers' rules.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>

#include "config_env.h"
#include "core/json/json.h"

namespace marrowvane_core::config::test {
namespace {

// Lists the top-level keys in written order; text that fails to parse fails the test and gives an
// empty list.
std::vector<std::string> top_keys(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v);
  std::vector<std::string> keys;
  if (v)
    for (const auto& m : v->members()) keys.push_back(m.key);
  return keys;
}

// On failure it records the text and the error and returns Config{}, so the caller's comparisons
// fail rather than dereferencing an error.
Config read_ok(std::string_view text) {
  auto c = Config::deserialize(text);
  EXPECT_TRUE(c) << text << "\n" << (c ? "" : c.error().message());
  return c ? *c : Config{};
}

// device_id has the version-4 UUID form, with 4 and one of 8, 9, a or b at the fixed places, and
// differs between two calls, so each fresh record draws a new one.
TEST(ConfigRecord, FreshRecord) {
  Config a = Config::default_();
  Config b = Config::default_();
  EXPECT_TRUE(std::regex_match(a.device_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a.device_id;
  EXPECT_NE(a.device_id, b.device_id);
  EXPECT_EQ(a.device_name, default_device_name());
  EXPECT_FALSE(a.legacy_device_id);
  EXPECT_EQ(a.max_clipboard_mb, 64u);
  EXPECT_EQ(a.proxy_port, 1080);
  EXPECT_EQ(a.dead_corner_px, 24.0);
  EXPECT_EQ(a.pointer_speed, 1.0);
  EXPECT_TRUE(a.enabled && a.share_clipboard && a.hide_cursor && a.keep_awake && a.install_updates && a.nudge);
  EXPECT_FALSE(a.allow_blackout || a.labs || a.welcome_done || a.detailed_log || a.share_internet);
  EXPECT_EQ(a.appearance, Appearance::System);
  EXPECT_EQ(a.screen_desk, ScreenDesk::Sharpest);
  EXPECT_EQ(a.screen_motion, ScreenMotion::Smooth);
  EXPECT_EQ(a.layout.updated_at, 0u);
  EXPECT_TRUE(a.layout.positions.empty());
}

TEST(ConfigRecord, FreshRecordIsWrittenWith68KeysInOrder) {
  Config c = Config::default_();
  std::string text = pretty(c);
  auto keys = top_keys(text);
  EXPECT_EQ(keys.size(), 68u);
  // These six optional keys are left out while unset or empty, giving 68 of the 74.
  for (const char* absent : {"watch_places", "screen_for", "cable_phones", "internet_via", "forgotten_here",
                             "forgotten_notes"})
    EXPECT_EQ(std::find(keys.begin(), keys.end(), absent), keys.end()) << absent;
  EXPECT_EQ(keys.front(), "device_id");
  EXPECT_EQ(keys[1], "device_name");
  EXPECT_EQ(keys[2], "legacy_device_id");
  EXPECT_EQ(keys.back(), "welcome_done");
  // The layout of the file: two spaces per level, ": " after keys, ".0" on whole floats.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_NE(text.find("\n  \"legacy_device_id\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"pointer_speed\": 1.0,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"dead_corner_px\": 24.0,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"relay_url\": \"\",\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"paired\": {},\n"), std::string::npos);
  // The nested layout object is indented one level deeper, with four spaces.
  EXPECT_NE(text.find("\"layout\": {\n    \"updated_at\": 0,\n    \"positions\": {}\n  },"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  // With every optional key set, all 74 are written, in the record's order.
  auto all = top_keys(pretty(sample_config()));
  // Indexes 17, 20 and 71 fix where the optional keys sit among the others.
  ASSERT_EQ(all.size(), kKeyCount);
  EXPECT_EQ(all[17], "watch_places");
  EXPECT_EQ(all[20], "screen_for");
  EXPECT_EQ(all[71], "forgotten_notes");
}

// Empty object, empty array and whitespace-padded braces all read as defaults, each with a new
// 36-character device_id, which is copied over before comparing.
TEST(ConfigRecord, EmptyObjectAndArrayReadAsFreshRecords) {
  for (const char* text : {"{}", "[]", " {\n} \n"}) {
    Config c = read_ok(text);
    Config fresh = Config::default_();
    EXPECT_EQ(c.device_id.size(), 36u);
    EXPECT_NE(c.device_id, fresh.device_id);
    fresh.device_id = c.device_id;
    EXPECT_EQ(c, fresh) << text;
  }
}

TEST(ConfigRecord, RoundTripLosesNothing) {
  Config c = sample_config(5, 9);
  // Both the indented and the compact writing read back equal.
  EXPECT_EQ(read_ok(pretty(c)), c);
  EXPECT_EQ(read_ok(compact(c)), c);
  // Written again, the bytes are the same: nothing depends on the order things were added in.
  EXPECT_EQ(pretty(read_ok(pretty(c))), pretty(c));
}

// The array form lists the values in the record's key order, one per key.
TEST(ConfigRecord, ArrayFormReadsLikeTheObjectForm) {
  Config c = sample_config();
  auto v = json::parse(compact(c));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), kKeyCount);
  json::Value array = json::Value::array();
  for (const auto& m : v->members()) array.push(m.value);
  EXPECT_EQ(read_ok(json::to_text(array)), c);

  // A short array fills only the leading fields by position: two elements set device_id and
  // device_name, a third sets legacy_device_id, and the rest keep their defaults, such as
  // proxy_port 1080.
  Config two = read_ok(R"(["a", "b"])");
  EXPECT_EQ(two.device_id, "a");
  EXPECT_EQ(two.device_name, "b");
  EXPECT_EQ(two.proxy_port, 1080);
  Config three = read_ok(R"(["a", "b", "c"])");
  EXPECT_EQ(three.legacy_device_id, "c");

  // A 75th element is rejected with "trailing characters" rather than ignored.
  array.push(json::Value(true));
  auto too_long = Config::deserialize(json::to_text(array));
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().message().find("trailing characters"), std::string::npos);
}

struct Failing {
  const char* text;
  const char* message;  // a part of the failure's message; empty: any failure
};

// Top-level failures cover broken syntax, a non-object value (message naming struct Config), a key
// given twice even with the same value, null for a field that is not optional, numbers out of
// range or of the wrong kind, and fields missing from nested records.
TEST(ConfigRecord, ReadsThatFail) {
  // In the array forms of Paired and Forward, too few elements fail: none for Paired, three for
  // Forward.
  const Failing cases[] = {
      {"", ""},
      {"not json", ""},
      {R"({"device_id": "a")", ""},
      {R"({"device_id": "a",})", ""},
      {R"({"enabled": true} x)", ""},
      {R"("config")", "struct Config"},
      {"null", "struct Config"},
      {"42", "struct Config"},
      {R"({"enabled": true, "enabled": true})", "duplicate field `enabled`"},
      {R"({"device_id": "a", "device_id": "a"})", "duplicate field `device_id`"},
      {R"({"enabled": null})", ""},
      {R"({"proxy_port": 65536})", "invalid value"},
      {R"({"proxy_port": -1})", ""},
      {R"({"proxy_port": 1080.0})", "invalid type"},
      {R"({"dead_corners": 256})", ""},
      {R"({"max_clipboard_mb": -1})", ""},
      {R"({"max_clipboard_mb": 1.5})", ""},
      {R"({"max_clipboard_mb": 184467440737095516150})", ""},
      {R"({"relay_url": null})", ""},
      {R"({"pointer_speed": null})", ""},
      {R"({"pointer_speed": "fast"})", ""},
      {R"({"hotkeys": {}})", ""},
      {R"({"hotkeys": null})", ""},
      {R"({"paired": null})", ""},
      {R"({"paired": []})", ""},
      {R"({"paired": {"p": {"relay": null}}})", "missing field `name`"},
      {R"({"paired": {"p": []}})", "invalid length 0, expected struct Paired with 5 elements"},
      {R"({"forwards": [{"local_port": 1, "peer": "p", "host": "h", "port": 65536}]})", "invalid value"},
      {R"({"forwards": [{"local_port": 80.5, "peer": "p", "host": "h", "port": 1}]})", "invalid type"},
      {R"({"forwards": [[1, "p", "h"]]})", "invalid length"},
      {R"({"watch_places": {"p/0": {"x": 1, "y": 2, "w": 3, "h": 4}}})", "missing field `scale`"},
      {R"({"watch_places": {"p/0": {"x": 1, "x": 1, "y": 2, "w": 3, "h": 4, "scale": 1}}})", "duplicate field `x`"},
      {R"({"layout": {"updated_at": 1}})", "missing field `positions`"},
      {R"({"blocked": ["a", 1]})", ""},
      {R"({"open_ports": [70000]})", ""},
      {R"({"last_seen": {"a": -5}})", ""},
      {R"({"forgotten_notes": {"a": {"name": )", ""},
      {R"({"known_devices": {"a": 5}})", ""},
      {R"({"screen_desk": [1,})", ""},
  };
  for (const auto& c : cases) {
    auto r = Config::deserialize(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.text << " -> " << r.error().message();
  }

  // Two hundred thousand unclosed brackets must come back as an error instead of crashing the
  // reader.
  std::string many = "[";
  for (size_t i = 0; i < 200000; ++i) many += "[";
  EXPECT_FALSE(Config::deserialize(many)) << "deep nesting";
}

struct Accepting {
  const char* text;
  std::function<void(const Config&)> check;
};

// Keys match case-sensitively, so "Enabled" and "Device_id" are skipped like any unknown key,
// whatever their contents. A Paired missing fields takes their defaults in either form, and its
// name is cleaned: the bell, the zero-width space, the doubled spaces and the trailing newline
// leave "Ev il name". An integer is taken for a float field, and an empty device_id is kept as
// given.
TEST(ConfigRecord, ReadsThatSucceed) {
  const Accepting cases[] = {
      {R"({"Enabled": false})", [](const Config& c) { EXPECT_TRUE(c.enabled); }},
      {R"({"extra": [{"a": [1, {"b": null}]}], "proxy_port": 99})", [](const Config& c) { EXPECT_EQ(c.proxy_port, 99); }},
      {R"({"Device_id": "x"})", [](const Config& c) { EXPECT_NE(c.device_id, "x"); }},
      {R"({"appearance": "dark"})", [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::Dark); }},
      {R"({"appearance": 2})", [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::Dark); }},
      {R"({"appearance": {"dark": null}})", [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::Dark); }},
      {R"({"appearance": "Dark", "proxy_port": 7})",
       [](const Config& c) {
         // An enum reads from its exact name, its number or a one-key object with a null value;
         // "Dark", 3, a non-null value or two keys leave the default without failing the record,
         // as proxy_port 7 shows, and screen_desk takes "LargerText" but not "largertext".
         EXPECT_EQ(c.appearance, Appearance::System);
         EXPECT_EQ(c.proxy_port, 7);
       }},
      {R"({"appearance": 3})", [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::System); }},
      {R"({"appearance": null})", [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::System); }},
      {R"({"appearance": {"dark": 1}})", [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::System); }},
      {R"({"appearance": {"dark": null, "light": null}})",
       [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::System); }},
      {R"({"appearance": {"light": true}})", [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::System); }},
      {R"({"screen_desk": "LargerText"})", [](const Config& c) { EXPECT_EQ(c.screen_desk, ScreenDesk::LargerText); }},
      {R"({"screen_desk": "largertext"})", [](const Config& c) { EXPECT_EQ(c.screen_desk, ScreenDesk::Sharpest); }},
      {R"({"screen_desk": 5})", [](const Config& c) { EXPECT_EQ(c.screen_desk, ScreenDesk::Sharpest); }},
      {R"({"screen_motion": 1})", [](const Config& c) { EXPECT_EQ(c.screen_motion, ScreenMotion::Sharp); }},
      {R"({"screen_motion": 2})", [](const Config& c) { EXPECT_EQ(c.screen_motion, ScreenMotion::Smooth); }},
      {R"({"pointer_speed": 2})", [](const Config& c) { EXPECT_EQ(c.pointer_speed, 2.0); }},
      {R"({"dead_corners": 15})", [](const Config& c) { EXPECT_EQ(c.dead_corners, 15); }},
      {R"({"internet_via": null, "screen_for": null})",
       [](const Config& c) { EXPECT_FALSE(c.internet_via || c.screen_for); }},
      {R"({"relay_url": "", "device_id": ""})", [](const Config& c) { EXPECT_EQ(c.device_id, ""); }},
      {R"({"forgotten_notes": 7, "proxy_port": 5})",
       [](const Config& c) {
         // A forgotten_notes of the wrong type reads as empty without failing the record, and
         // proxy_port is still taken.
         EXPECT_TRUE(c.forgotten_notes.empty());
         EXPECT_EQ(c.proxy_port, 5);
       }},
      {R"({"forgotten_notes": []})", [](const Config& c) { EXPECT_TRUE(c.forgotten_notes.empty()); }},
      {R"({"forgotten_notes": {"a": {"name": "A"}, "b": {"undone": "yes"}}})",
       [](const Config& c) { EXPECT_TRUE(c.forgotten_notes.empty()); }},
      {R"({"forgotten_notes": {"a": {}, "b": ["B", null, true]}})",
       [](const Config& c) {
         // A note may be an empty object, giving the default note, or a positional array; one
         // entry of the wrong type, as with "undone": "yes", empties the whole map rather than
         // just that entry.
         ASSERT_EQ(c.forgotten_notes.size(), 2u);
         EXPECT_EQ(c.forgotten_notes.at("a"), net::ForgettingNote{});
         EXPECT_EQ(c.forgotten_notes.at("b"), (net::ForgettingNote{"B", std::nullopt, true}));
       }},
      {R"({"last_seen": {"a": 1, "a": 2}})", [](const Config& c) { EXPECT_EQ(c.last_seen.at("a"), 2u); }},
      {R"({"paired": {"a": {"name": "A"}, "a": {"name": "B"}}})",
       [](const Config& c) { EXPECT_EQ(c.paired.at("a").name, "B"); }},
      {R"({"blocked": ["b", "a", "b"], "open_ports": [3389, 22, 22]})",
       [](const Config& c) {
         // Sets drop repeats and keep sorted order; repeated map keys, as in last_seen and paired,
         // keep the last value.
         EXPECT_EQ(c.blocked, (std::set<std::string>{"a", "b"}));
         EXPECT_EQ(c.open_ports, (std::set<uint16_t>{22, 3389}));
       }},
      {R"({"paired": {"p": {"name": "Only"}}})",
       [](const Config& c) { EXPECT_EQ(c.paired.at("p"), (Paired{"Only", std::nullopt, false, false, 0})); }},
      {R"({"paired": {"p": ["Arr", null, true]}})",
       [](const Config& c) { EXPECT_EQ(c.paired.at("p"), (Paired{"Arr", std::nullopt, true, false, 0})); }},
      {R"({"paired": {"p": {"name": "Ev\u0007il\u200b  name\n", "extra": 1}}})",
       [](const Config& c) { EXPECT_EQ(c.paired.at("p").name, "Ev il name"); }},
      {R"({"forwards": [{"local_port": 1, "peer": "p", "host": "h", "port": 2}, [3, "q", "k", 4]]})",
       [](const Config& c) {
         // A forward without enabled, in object form or in the four-element array form, is
         // enabled.
         ASSERT_EQ(c.forwards.size(), 2u);
         EXPECT_TRUE(c.forwards[0].enabled);
         EXPECT_EQ(c.forwards[1], (Forward{3, "q", "k", 4, true}));
       }},
      {R"({"watch_places": {"p/0": {"x": -40, "y": 0, "w": 800, "h": 600, "scale": 2, "z": 1}}})",
       [](const Config& c) { EXPECT_EQ(c.watch_places.at("p/0"), (WatchPlace{-40, 0, 800.0f, 600.0f, 2.0f})); }},
      {R"({"layout": {"updated_at": 3, "positions": {"a": {"x": 5000000, "y": -2000000}, "b": [1, 2], "b": [3, 4]}}})",
       [](const Config& c) {
         // Positions are clamped to ±1048576, so 5000000 and -2000000 become those bounds, and the
         // repeated "b" keeps [3, 4].
         EXPECT_EQ(c.layout.positions.at("a"), (layout::RawOffset{1048576, -1048576}));
         EXPECT_EQ(c.layout.positions.at("b"), (layout::RawOffset{3, 4}));
       }},
      {R"({"known_devices": {"a": {"id": "a", "name": "A", "os": "Linux", "monitors": [
            {"name": "M", "rect": {"x": 0, "y": 0, "w": -5, "h": 100000}, "primary": true, "scale": 1}],
            "app_version": "1", "mirroring": false, "platform": null}}})",
       [](const Config& c) {
         // A monitor width of -5 is raised to 0 and a height of 100000 lowered to 65536 instead of
         // failing.
         const auto& r = c.known_devices.at("a").monitors.at(0).rect;
         EXPECT_EQ(r.w, 0);
         EXPECT_EQ(r.h, 65536);
       }},
      {R"({"hotkeys": [{"chord": {"key": "KeyA"}, "action": "home"}, {"chord": {"key": "KeyB"}, "action": "nope"},
                       {"chord": {"key": "KeyC"}, "action": "next"}]})",
       [](const Config& c) {
         // An entry with an unknown action is dropped alone; the entries around it stay.
         ASSERT_EQ(c.hotkeys.size(), 2u);
         EXPECT_EQ(c.hotkeys[0].chord.key, keys::KeyCode::KeyA);
         EXPECT_EQ(c.hotkeys[1].chord.key, keys::KeyCode::KeyC);
       }},
  };
  for (const auto& c : cases) {
    auto r = Config::deserialize(c.text);
    ASSERT_TRUE(r) << c.text << " -> " << r.error().message();
    c.check(*r);
  }
}

TEST(ConfigRecord, WrittenFormsOfNestedRecords) {
  Config c = read_ok(R"({"paired": {"p": {"name": "Only"}}, "internet_via": null,
                         "blocked": ["b", "a", "b"], "open_ports": [3389, 22, 22],
                         "forgotten_notes": {"x": {"name": "", "by": null, "undone": false}},
                         "pointer_speed": 2})");
  // The default note writes as {} with its fields left out, and the Paired's fifth field, 0 here,
  // does not appear while the other four do.
  std::string text = compact(c);
  EXPECT_NE(text.find(R"("paired":{"p":{"name":"Only","relay":null,"via_account":false,"introduced":false}})"),
            std::string::npos);
  EXPECT_EQ(text.find("internet_via"), std::string::npos);
  EXPECT_NE(text.find(R"("blocked":["a","b"])"), std::string::npos);
  EXPECT_NE(text.find(R"("open_ports":[22,3389])"), std::string::npos);
  EXPECT_NE(text.find(R"("forgotten_notes":{"x":{}})"), std::string::npos);
  EXPECT_NE(text.find(R"("pointer_speed":2.0)"), std::string::npos);

  Config s = sample_config();
  std::string st = compact(s);
  EXPECT_NE(st.find(R"("forwards":[{"local_port":8080,"peer":"peer-0","host":"localhost","port":80,"enabled":true},)"),
            std::string::npos);
  // Whole floats in watch places are written with ".0" (600.0, 2.0), while x and y are written as
  // integers.
  EXPECT_NE(st.find(R"("watch_places":{"peer-0/1":{"x":-40,"y":20,"w":800.5,"h":600.0,"scale":2.0}})"),
            std::string::npos);
  // A large integer such as this 13-digit time is written in full digits.
  EXPECT_NE(st.find(R"("since":1700000000001)"), std::string::npos);
}

// Only the tab, the control byte, the quote and the backslash are escaped; "/" and the UTF-8 é
// pass through, and the text reads back byte for byte.
TEST(ConfigRecord, TextsAreEscapedOnlyWhereNeeded) {
  Config c = Config::default_();
  c.device_name = std::string("a\tb\x01/\xc3\xa9\"\\");
  std::string text = compact(c);
  EXPECT_NE(text.find(R"("device_name":"a\tb\u0001/é\"\\")"), std::string::npos) << text;
  EXPECT_EQ(read_ok(text).device_name, c.device_name);
}

// A number that is not finite would be written as null, which no reader takes back: the
// whole file would be set aside and every pairing lost. The writer keeps such values out.
TEST(ConfigRecord, NumbersThatAreNotFiniteNeverReachTheFile) {
  Config c = sample_config();
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  c.pointer_speed = nan;
  c.edge_resistance = -inf;
  c.scroll_scale_x = inf;
  c.scroll_scale_y = nan;
  c.dim_inactive = nan;
  c.dead_corner_px = inf;
  c.watch_places["peer-1/0"] = WatchPlace{1, 2, std::nanf(""), 3, 1};
  c.known_devices.at("peer-0").monitors.at(0).scale = std::numeric_limits<float>::infinity();

  std::string text = pretty(c);
  EXPECT_EQ(text.find("null,\n  \"edge"), std::string::npos);
  auto back = Config::deserialize(text);
  ASSERT_TRUE(back) << back.error().message();
  // Read back, each such number holds its default: 1.0 for pointer speed and the scroll scales,
  // 0.0 for edge resistance and dim_inactive, 24.0 for dead_corner_px and 1.0 for a monitor scale;
  // the watch place with a NaN width is gone while peer-0/1 remains.
  EXPECT_EQ(back->pointer_speed, 1.0);
  EXPECT_EQ(back->edge_resistance, 0.0);
  EXPECT_EQ(back->scroll_scale_x, 1.0);
  EXPECT_EQ(back->scroll_scale_y, 1.0);
  EXPECT_EQ(back->dim_inactive, 0.0);
  EXPECT_EQ(back->dead_corner_px, 24.0);
  EXPECT_FALSE(back->watch_places.count("peer-1/0"));
  EXPECT_TRUE(back->watch_places.count("peer-0/1"));
  EXPECT_EQ(back->known_devices.at("peer-0").monitors.at(0).scale, 1.0f);
  EXPECT_EQ(back->paired, c.paired);
}

// watch_place_key joins the id and the index with "/", up to the largest 32-bit value.
TEST(ConfigFolders, PlaceKeyAndDeviceName) {
  EXPECT_EQ(watch_place_key("abc", 0), "abc/0");
  EXPECT_EQ(watch_place_key("abc", 4294967295u), "abc/4294967295");
  struct Case {
    std::optional<std::string_view> host;
    const char* want;
  };
  // device_name_from_host strips a ".local" ending repeatedly, but not "local" alone or one in the
  // middle; a missing, empty, blank, non-UTF-8 or wholly stripped name gives "My computer".
  const Case cases[] = {
      {"studio.local", "studio"},     {"studio.local.local", "studio"}, {".local", "My computer"},
      {"local", "local"},             {"my.local.box", "my.local.box"}, {std::nullopt, "My computer"},
      {"", "My computer"},            {"  ", "My computer"},            {"bad\xff", "My computer"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name_from_host(c.host), c.want) << (c.host ? *c.host : "none");
}

}  // namespace
}  // namespace marrowvane_core::config::test
