/*
 * Checks the JSON form of hotkeys both ways: how chords and actions are written, that every action
 * reads back equal, which input forms are accepted or refused, what the refusals say, and how a
 * list read keeps good entries in order. Each test builds JSON text, parses it with the parse
 * helper, then decodes it with Action, Chord or Hotkey deserialize_buffered or read_list. Tables
 * of cases use an empty expectation to mean the input must be refused.
 */
#include "core/hotkeys.h"

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace marrowvane_core::hotkeys {
namespace {

// A parse failure is recorded and an empty Value is returned, so the decoder still runs and the
// following expectations fail too.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(Hotkeys, WrittenFormLeavesFalseModifiersOut) {
  Hotkey home{Chord{false, true, true, false, keys::KeyCode::KeyH}, Action::home()};
  EXPECT_EQ(json::to_text(home), R"({"chord":{"control":true,"alt":true,"key":"KeyH"},"action":"home"})");
  Hotkey left{Chord{true, false, false, false, keys::KeyCode::ArrowLeft}, Action::towards(Direction::Left)};
  EXPECT_EQ(json::to_text(left), R"({"chord":{"shift":true,"key":"ArrowLeft"},"action":{"direction":"left"}})");
  // With every modifier false, only the key is written. A driver of nullopt is written as a JSON
  // null, not left out.
  Hotkey bare{Chord{false, false, false, false, keys::KeyCode::F5}, Action::be_driven_by(std::nullopt)};
  EXPECT_EQ(json::to_text(bare), R"({"chord":{"key":"F5"},"action":{"driver":null}})");
  // Data-free actions are written as bare strings, and actions with data as a map with a single
  // key.
  EXPECT_EQ(json::to_text(Action::go_to("abc")), R"({"go_to":"abc"})");
  EXPECT_EQ(json::to_text(Action::simple(Action::Kind::SendCtrlAltDel)), R"("send_ctrl_alt_del")");
}

TEST(Hotkeys, EveryActionReadsBackAsWritten) {
  std::vector<Action> all = {Action::home(),
                             Action::go_to("peer-1"),
                             Action::towards(Direction::Down),
                             Action::simple(Action::Kind::Next),
                             Action::simple(Action::Kind::Lock),
                             Action::simple(Action::Kind::Pause),
                             Action::be_driven_by("peer-2"),
                             Action::be_driven_by(std::nullopt),
                             Action::simple(Action::Kind::NextDriver),
                             Action::simple(Action::Kind::SendCtrlAltDel)};
  // All four modifiers are true, so every modifier field is written and must survive the round
  // trip for each of the ten actions.
  for (const auto& a : all) {
    Hotkey h{Chord{true, true, true, true, keys::KeyCode::Digit7}, a};
    auto back = Hotkey::deserialize_buffered(parse(json::to_text(h)));
    ASSERT_TRUE(back) << json::to_text(h);
    EXPECT_EQ(*back, h);
  }
}

struct ActionCase {
  const char* json;
  std::optional<Action> want;  // none: refused
};

TEST(Hotkeys, ActionForms) {
  // Numbers are taken too: 0 reads as home and 3 as Next. 1 is refused because go_to needs an id,
  // and -1, 9 and 3.0 are refused as well. Directions accept a name, a number from 0 to 3, or a
  // single-key map with a null value.
  const ActionCase cases[] = {
      {R"("home")", Action::home()},
      {R"({"home":null})", Action::home()},
      {R"("Home")", std::nullopt},
      {R"(3)", Action::simple(Action::Kind::Next)},
      {R"(0)", Action::home()},
      {R"(9)", std::nullopt},
      {R"(1)", std::nullopt},    // go_to carries an id
      {R"(-1)", std::nullopt},
      {R"(3.0)", std::nullopt},
      {R"("go_to")", std::nullopt},
      {R"({"go_to":null})", std::nullopt},
      {R"({"go_to":5})", std::nullopt},
      {R"({"go_to":"x"})", Action::go_to("x")},
      {R"({"driver":null})", Action::be_driven_by(std::nullopt)},
      {R"({"driver":"x"})", Action::be_driven_by("x")},
      {R"({"driver":1})", std::nullopt},
      {R"({"direction":"left"})", Action::towards(Direction::Left)},
      {R"({"direction":0})", Action::towards(Direction::Left)},
      {R"({"direction":{"left":null}})", Action::towards(Direction::Left)},
      {R"({"direction":3})", Action::towards(Direction::Down)},
      {R"({"direction":4})", std::nullopt},
      {R"({"direction":"Left"})", std::nullopt},
      {R"({"direction":{"left":1}})", std::nullopt},
      {R"("direction")", std::nullopt},
      {R"({"home":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"home":null,"next":null})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(true)", std::nullopt},
  };
  // The message after ASSERT_TRUE is only evaluated when the check fails, so got.error() is
  // reached only for a refused input.
  for (const auto& c : cases) {
    auto got = Action::deserialize_buffered(parse(c.json));
    if (c.want) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      EXPECT_FALSE(got) << c.json;
    }
  }
}

// Only a fragment of each message is checked, so wording around it can change without breaking the
// test.
TEST(Hotkeys, RefusalsNameWhatWasExpected) {
  auto unknown = Action::deserialize_buffered(parse(R"("Home")"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("unknown variant `Home`"), std::string::npos);
  auto bare = Action::deserialize_buffered(parse(R"("go_to")"));
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().message().find("newtype variant"), std::string::npos);
  auto two = Action::deserialize_buffered(parse(R"({"home":null,"next":null})"));
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("map with a single key"), std::string::npos);
  auto array = Action::deserialize_buffered(parse("[]"));
  ASSERT_FALSE(array);
  EXPECT_NE(array.error().message().find("string or map"), std::string::npos);
}

TEST(Hotkeys, ChordForms) {
  struct Case {
    const char* json;
    std::optional<Chord> want;
  };
  // By these cases, unknown extra fields are ignored, an array must hold exactly five items, and
  // an unknown name or a non-integer key becomes Unknown. A non-bool modifier, a missing or
  // repeated key, and a bare string are refused.
  const Case cases[] = {
      {R"({"key":"KeyA"})", Chord{false, false, false, false, keys::KeyCode::KeyA}},
      {R"({"shift":false,"key":"KeyA"})", Chord{false, false, false, false, keys::KeyCode::KeyA}},
      {R"({"meta":true,"key":"KeyA","other":[1]})", Chord{false, false, false, true, keys::KeyCode::KeyA}},
      {R"([true,false,true,false,"Tab"])", Chord{true, false, true, false, keys::KeyCode::Tab}},
      // A key this build does not know keeps its chord, as the catch-all key.
      {R"({"control":true,"key":"HyperKey"})", Chord{false, true, false, false, keys::KeyCode::Unknown}},
      // A key given as its number: below 128 that key, any other number the catch-all key.
      {R"({"key":0})", Chord{false, false, false, false, keys::KeyCode::KeyA}},
      {R"({"alt":true,"key":127})", Chord{false, false, true, false, keys::KeyCode::Unknown}},
      {R"({"key":128})", Chord{false, false, false, false, keys::KeyCode::Unknown}},
      {R"({"key":-1})", Chord{false, false, false, false, keys::KeyCode::Unknown}},
      {R"([false,false,false,false,4])", Chord{false, false, false, false, keys::KeyCode::KeyE}},
      {R"({"key":2.5})", Chord{false, false, false, false, keys::KeyCode::Unknown}},
      {R"({"shift":1,"key":"KeyA"})", std::nullopt},
      {R"({"shift":true})", std::nullopt},
      {R"({"key":"KeyA","key":"KeyB"})", std::nullopt},
      {R"([true,false,true,false])", std::nullopt},
      {R"([true,false,true,false,"Tab",true])", std::nullopt},
      {R"("KeyA")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Chord::deserialize_buffered(parse(c.json));
    if (c.want) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      EXPECT_FALSE(got) << c.json;
    }
  }
  // A key read as a number is written back as its name.
  auto numbered = Chord::deserialize_buffered(parse(R"({"shift":true,"key":2})"));
  ASSERT_TRUE(numbered);
  EXPECT_EQ(json::to_text(*numbered), R"({"shift":true,"key":"KeyC"})");
}

// Of the twelve entries only three decode: the first object, the two-item array [chord, action],
// and the last object, whose extra "note" is ignored. One- and three-item arrays are dropped, as
// are the others.
TEST(Hotkeys, ListDropsBadEntriesAndKeepsOrder) {
  auto v = parse(R"([
    {"chord":{"key":"KeyA"},"action":"home"},
    {"chord":{"key":"KeyB"},"action":"fly"},
    null, "home", {},
    {"chord":{"shift":1,"key":"KeyC"},"action":"home"},
    {"action":"home"},
    {"chord":{"key":"KeyD"}},
    [{"key":"KeyE"}],
    [{"key":"KeyE"},"next","extra"],
    [{"key":"KeyF"},"next"],
    {"chord":{"key":"KeyA"},"action":"lock","note":"ignored"}
  ])");
  std::vector<Hotkey> list;
  ASSERT_TRUE(read_list(v, list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (Hotkey{Chord{.key = keys::KeyCode::KeyA}, Action::home()}));
  EXPECT_EQ(list[1], (Hotkey{Chord{.key = keys::KeyCode::KeyF}, Action::simple(Action::Kind::Next)}));
  // The same chord twice stays twice: the list is the user's.
  EXPECT_EQ(list[2], (Hotkey{Chord{.key = keys::KeyCode::KeyA}, Action::simple(Action::Kind::Lock)}));

  // The three earlier entries are gone, so read_list replaces the list's contents even when no
  // entry decodes.
  ASSERT_TRUE(read_list(parse(R"([1, "x", null])"), list));
  EXPECT_TRUE(list.empty());
  // Only input that is not an array fails the whole read.
  EXPECT_FALSE(read_list(parse("{}"), list));
  EXPECT_FALSE(read_list(parse("null"), list));
}

}  // namespace
}  // namespace marrowvane_core::hotkeys
