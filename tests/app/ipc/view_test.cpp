// The View a window draws, and how a window takes the stream of views.
#include "app/ipc/view.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/ipc/helpers.h"
#include "app/ipc/sample.h"
#include "core/json/json.h"
#include "core/log.h"

namespace marrowvane::ipc {
namespace {

namespace json = marrowvane_core::json;
using testing::error_of;

// The view's JSON as an object, to take keys out or put values in.
json::Value as_value(const View& v) { return *json::parse(View::serialize(v)); }

// The value is taken by copy, so the caller's object keeps the key for later calls.
std::string without(json::Value v, std::string_view key) {
  v.erase(key);
  return json::to_text(v);
}

TEST(ViewRecord, BusyViewRoundTrips) {
  View busy = sample::busy_view();
  std::string text = View::serialize(busy);
  auto back = View::deserialize(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, busy);
  EXPECT_EQ(View::serialize(*back), text);

  auto v = as_value(busy);
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.key);
  // The keys are written in this field order, and the positional form depends on that order.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "config", "rows", "blocked", "account", "engine", "facts",
                                            "watch_dragging", "cursor"}));
  // The array form holds all nine.
  json::Value array = json::Value::array();
  for (const auto& m : v.members()) array.push(m.value);
  EXPECT_EQ(*View::deserialize(json::to_text(array)), busy);
  json::Value shorter = json::Value::array();
  // Dropping the last element removes cursor. The object form may omit cursor, but the array form
  // must have all nine.
  for (const auto& item : array.items().first(array.items().size() - 1)) shorter.push(item);
  array = std::move(shorter);
  EXPECT_EQ(error_of<View>(json::to_text(array)), "invalid length 8, expected struct View with 9 elements");
}

TEST(ViewRecord, FieldRules) {
  View v = View::start();
  v.blocked = {"b", "a"};
  auto value = as_value(v);
  // blocked is written sorted, whatever order it was given in.
  EXPECT_EQ(json::to_text(*value.find("blocked")), R"(["a","b"])");
  EXPECT_EQ(json::to_text(*value.find("cursor")), "null");

  auto no_cursor = View::deserialize(without(value, "cursor"));
  ASSERT_TRUE(no_cursor);
  EXPECT_FALSE(no_cursor->cursor);
  EXPECT_EQ(error_of<View>(without(value, "watch_dragging")), "missing field `watch_dragging`");
  EXPECT_EQ(error_of<View>(without(value, "config")), "missing field `config`");

  // A cursor that is not a number is written as none rather than as a view no window reads.
  v.cursor = marrowvane_core::protocol::Point{std::nan(""), 4};
  // A NaN in either coordinate turns the whole cursor into null.
  EXPECT_EQ(json::to_text(*as_value(v).find("cursor")), "null");
  v.cursor = marrowvane_core::protocol::Point{-1.5, 4};
  // A finite negative point is written as it is, with y written in float form as 4.0.
  EXPECT_EQ(json::to_text(*as_value(v).find("cursor")), R"({"x":-1.5,"y":4.0})");

  // A monitor scale that is not a number is written as 1.0, so the device record reads back.
  marrowvane_core::device::Monitor m;
  // Had the NaN scale been written, the device record would fail to read back.
  m.scale = std::nanf("");
  v.engine.local.monitors = {m};
  auto text = View::serialize(v);
  auto back = View::deserialize(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->engine.local.monitors.at(0).scale, 1.0f);
}

TEST(WindowView, KeepsTheLastViewThatRead) {
  WindowView window;
  // Before any take, the window holds the start view.
  EXPECT_EQ(window.current().status, Status::default_());

  View first = View::start();
  first.watch_dragging = true;
  ASSERT_TRUE(window.take(View::serialize(first)));
  EXPECT_TRUE(window.current().watch_dragging);

  marrowvane_core::log::Capture log;
  // A view missing a required key is refused and logged with the reader's own message.
  auto broken = window.take(without(as_value(first), "watch_dragging"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(log.contains("the core sent a view this build cannot read: missing field `watch_dragging`"));
  // Cut-off JSON is refused too.
  EXPECT_FALSE(window.take("{\"status\":"));
  // Neither failed take replaced the last view that read successfully.
  EXPECT_EQ(window.current(), first);
}

TEST(WindowView, RecordedChordTravelsOnceAndIsKept) {
  WindowView window;
  View with_chord = View::start();
  marrowvane_core::hotkeys::Chord chord;
  chord.alt = true;
  chord.key = marrowvane_core::keys::KeyCode::F5;
  with_chord.engine.recorded = chord;
  ASSERT_TRUE(window.take(View::serialize(with_chord)));

  View later = View::start();
  ASSERT_TRUE(window.take(View::serialize(later)));
  // A later view without a chord does not clear the chord already kept.
  EXPECT_EQ(window.current().engine.recorded, chord);

  // drop_recorded clears the kept chord.
  window.drop_recorded();
  EXPECT_FALSE(window.current().engine.recorded);
  ASSERT_TRUE(window.take(View::serialize(later)));
  // After the drop, a later view without a chord does not bring the old chord back.
  EXPECT_FALSE(window.current().engine.recorded);
}

}  // namespace
}  // namespace marrowvane::ipc
