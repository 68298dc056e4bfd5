/*
 * Checks the wire names of keys and mouse buttons. Each KeyCode position has one distinct name
 * that writes and reads back, and unknown names or single-key objects fall back to Unknown instead
 * of failing. Other JSON shapes are refused with exact messages. The tests also pin the enum order
 * that std::set sorting and the modifier lookup depend on.
 */
#include "core/keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/json/json.h"

namespace marrowvane_core::keys {
namespace {

TEST(KeyCodes, EveryCodeWritesItsNameAndReadsBack) {
  // Two codes writing the same name would leave the set with fewer than kKeyCodeCount entries.
  std::set<std::string> names;
  for (size_t i = 0; i < kKeyCodeCount; ++i) {
    auto code = static_cast<KeyCode>(i);
    auto text = json::to_text(code);
    names.insert(text);
    auto back = json::from_text<KeyCode>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, code) << text;
  }
  EXPECT_EQ(names.size(), kKeyCodeCount) << "every name is distinct";
}

TEST(KeyCodes, NamesSitAtTheirPlaces) {
  struct Case {
    size_t position;
    std::string_view name;
  };
  // Positions are enum ordinals, so inserting or moving a key breaks these checks and shifts every
  // later code.
  const Case cases[] = {{0, "KeyA"},          {25, "KeyZ"},         {26, "Digit0"},          {36, "Backquote"},
                        {46, "Slash"},        {47, "IntlBackslash"}, {49, "IntlYen"},        {50, "Space"},
                        {55, "CapsLock"},     {56, "ShiftLeft"},    {63, "MetaRight"},       {64, "ContextMenu"},
                        {65, "Fn"},           {66, "F1"},           {85, "F20"},             {86, "Insert"},
                        {95, "ArrowRight"},   {96, "NumLock"},      {107, "NumpadDecimal"},  {114, "NumpadComma"},
                        {115, "PrintScreen"}, {117, "Pause"},       {118, "AudioVolumeUp"},  {121, "Lang1"},
                        {123, "MediaPlayPause"}, {126, "MediaStop"}, {127, "Unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(name(static_cast<KeyCode>(c.position)), c.name);
    EXPECT_EQ(static_cast<size_t>(key_from_name(c.name)), c.position) << c.name;
  }
}

TEST(KeyCodes, NamesOutsideTheListReadAsUnknownWithoutFailing) {
  // Reading is case-sensitive and does not trim blanks. Names past F20, such as F21 and F24, read
  // as Unknown rather than failing.
  for (const char* text : {R"("keya")", R"("KEYA")", R"("F21")", R"("F24")", R"("")", R"("KeyA ")", R"(" KeyA")",
                           R"("Unknown")", R"("Power")"}) {
    auto code = json::from_text<KeyCode>(text);
    ASSERT_TRUE(code) << text << ": " << code.error().message();
    EXPECT_EQ(*code, KeyCode::Unknown) << text;
  }
}

TEST(KeyCodes, ObjectFormAndRefusedShapes) {
  // The single-key object form with a null value is accepted too, and an unknown key there also
  // gives Unknown.
  auto digit = json::from_text<KeyCode>(R"({"Digit7": null})");
  ASSERT_TRUE(digit);
  EXPECT_EQ(*digit, KeyCode::Digit7);
  auto odd = json::from_text<KeyCode>(R"({"Nonsense": null})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, KeyCode::Unknown);

  struct Case {
    const char* text;
    const char* message;
  };
  // In object form the value must be null and the object must hold exactly one key. Numbers,
  // booleans, null and arrays are refused outright instead of becoming Unknown.
  const Case cases[] = {
      {R"({"Digit7": 1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
      {R"({"Digit7": null, "Digit8": null})", "invalid value: map, expected map with a single key at line 1 column 32"},
      {"{}", "invalid value: map, expected map with a single key at line 1 column 2"},
      {"65", "invalid type: integer `65`, expected string or map at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected string or map at line 1 column 4"},
      {"null", "invalid type: null, expected string or map at line 1 column 4"},
      {R"(["KeyA"])", "invalid type: sequence, expected string or map at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto code = json::from_text<KeyCode>(c.text);
    ASSERT_FALSE(code) << c.text;
    EXPECT_EQ(code.error().message(), c.message) << c.text;
  }
}

TEST(KeyCodes, SortByPlaceWithModifiersLeftBeforeRightAndUnknownLast) {
  // std::set orders by the enum's operator<, which follows position: KeyA at 0, then ShiftLeft
  // from 56 with Control, Alt and Meta after it, and Unknown at 127 last.
  std::set<KeyCode> held = {KeyCode::Unknown, KeyCode::MetaLeft, KeyCode::AltLeft, KeyCode::ControlLeft,
                            KeyCode::ShiftLeft, KeyCode::KeyA};
  std::vector<KeyCode> order(held.begin(), held.end());
  EXPECT_EQ(order, (std::vector<KeyCode>{KeyCode::KeyA, KeyCode::ShiftLeft, KeyCode::ControlLeft, KeyCode::AltLeft,
                                         KeyCode::MetaLeft, KeyCode::Unknown}));
}

TEST(KeyCodes, ModifierKinds) {
  EXPECT_EQ(modifier_of(KeyCode::ShiftRight), Modifier::Shift);
  EXPECT_EQ(modifier_of(KeyCode::ControlLeft), Modifier::Control);
  EXPECT_EQ(modifier_of(KeyCode::AltRight), Modifier::Alt);
  EXPECT_EQ(modifier_of(KeyCode::MetaLeft), Modifier::Meta);
  EXPECT_EQ(modifier_of(KeyCode::CapsLock), Modifier::CapsLock);
  EXPECT_EQ(modifier_of(KeyCode::Fn), Modifier::Fn);
  // ContextMenu sits at 64, right after the modifier keys, but has no modifier.
  EXPECT_EQ(modifier_of(KeyCode::ContextMenu), std::nullopt);
  EXPECT_EQ(modifier_of(KeyCode::KeyA), std::nullopt);
  EXPECT_LT(Modifier::Shift, Modifier::Control);
  EXPECT_LT(Modifier::Meta, Modifier::CapsLock);
}

TEST(MouseButtons, NamesReadExactlyAndAnythingElseIsUnknown) {
  for (auto b : {MouseButton::Left, MouseButton::Right, MouseButton::Middle, MouseButton::Back, MouseButton::Forward,
                 MouseButton::Unknown}) {
    auto back = json::from_text<MouseButton>(json::to_text(b));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(json::to_text(MouseButton::Back), R"("Back")");
  // Button names are case-sensitive, and an unknown name reads as Unknown in both string and
  // object form.
  for (const char* text : {R"("Side")", R"("left")", R"("Unknown")", R"({"Side":null})"}) {
    auto b = json::from_text<MouseButton>(text);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(*b, MouseButton::Unknown) << text;
  }
  auto left = json::from_text<MouseButton>(R"({"Left":null})");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, MouseButton::Left);
  // In object form the value must be null, and a bare number is no button at all.
  EXPECT_FALSE(json::from_text<MouseButton>(R"({"Left":true})"));
  EXPECT_FALSE(json::from_text<MouseButton>("3"));
}

}  // namespace
}  // namespace marrowvane_core::keys
