/*
 * Tests for the json module, grouped into three parts: parsing (exact error messages with line and
 * column, the nesting limit, 64-bit integers, string escapes), writing (float formatting, string
 * escaping, compact and pretty layout), and typed reading into primitives, containers, records and
 * variants. Each check looks at success and, where it fails, at the exact message text, most of
 * which ends with a line and column position. Sample and Single supply read_json and write_json
 * overloads that from_text and to_text are expected to find when given those types.
 */
#include "core/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = marrowvane_core::json;
using marrowvane_core::Status;

namespace {

// Pairs an input text with the exact message parse must give for it.
struct Bad {
  std::string text;
  std::string error;
};

// Value-parameterised fixture: each Bad listed in the instantiation below runs once through the
// single test that follows.
class RejectsDocument : public ::testing::TestWithParam<Bad> {};

TEST_P(RejectsDocument, WithMessageAndPosition) {
  // ASSERT_FALSE stops the case if parsing succeeds, so error() is read only from a failed result;
  // streaming the text names the failing input in the output.
  auto r = json::parse(GetParam().text);
  ASSERT_FALSE(r) << GetParam().text;
  EXPECT_EQ(r.error().message(), GetParam().error) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Json, RejectsDocument,
    ::testing::Values(
        Bad{"", "EOF while parsing a value at line 1 column 0"},
        Bad{"   ", "EOF while parsing a value at line 1 column 3"},
        Bad{"{\"a\":1}x", "trailing characters at line 1 column 8"},
        Bad{"1 2", "trailing characters at line 1 column 3"},
        Bad{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        Bad{"[1,]", "trailing comma at line 1 column 4"},
        Bad{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Bad{"{1:2}", "key must be a string at line 1 column 2"},
        Bad{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Bad{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Bad{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        Bad{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        Bad{"[1", "EOF while parsing a list at line 1 column 2"},
        Bad{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Bad{"tru", "EOF while parsing a value at line 1 column 3"},
        Bad{"nul!", "expected ident at line 1 column 4"},
        Bad{"01", "invalid number at line 1 column 2"},
        Bad{"-", "EOF while parsing a value at line 1 column 1"},
        Bad{"1.", "EOF while parsing a value at line 1 column 2"},
        Bad{"1.e5", "invalid number at line 1 column 3"},
        Bad{"1e", "EOF while parsing a value at line 1 column 2"},
        Bad{"+1", "expected value at line 1 column 1"},
        Bad{"1e400", "number out of range at line 1 column 1"},
        Bad{"\"\\x\"", "invalid escape at line 1 column 3"},
        Bad{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        Bad{"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        Bad{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 14"},
        Bad{"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
        Bad{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        Bad{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        Bad{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong slash
        Bad{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // encoded surrogate
        Bad{"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
        Bad{"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},          // truncated sequence
        Bad{"[\n  1,\n  x\n]", "expected value at line 3 column 3"}));

// Exactly 128 nested arrays parse; the 129th opening bracket fails at column 129, so depth is
// checked on entering each level rather than on closing it.
TEST(Json, NestingStopsAt128Levels) {
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(json::parse(ok));

  std::string deep(129, '[');
  deep += std::string(129, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 129");

  // Far deeper input fails the same way instead of exhausting the stack.
  std::string huge(1'000'000, '{');
  // The braces are never closed, so only failure is checked, not which message wins.
  EXPECT_FALSE(json::parse(huge));
}

TEST(Json, IntegersAreExactTo64Bits) {
  // The five values probe the integer boundaries: the u64 maximum, the i64 minimum, one above the
  // u64 maximum, zero and negative zero.
  auto v = json::parse("[18446744073709551615, -9223372036854775808, 18446744073709551616, 0, -0]");
  ASSERT_TRUE(v);
  const auto& items = v->items();
  // The maximum u64 is typed Unsigned while the negative i64 minimum is typed Signed, and both
  // read back without loss.
  EXPECT_EQ(items[0].num_type(), json::NumType::Unsigned);
  EXPECT_EQ(items[0].as_u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(items[1].num_type(), json::NumType::Signed);
  EXPECT_EQ(items[1].as_i64(), std::numeric_limits<int64_t>::min());
  // One past the largest integer is still a number, read as a float.
  EXPECT_EQ(items[2].num_type(), json::NumType::Float);
  EXPECT_EQ(items[3].as_u64(), 0u);
  // "-0" reads back as unsigned zero rather than failing or becoming a float.
  EXPECT_EQ(items[4].as_u64(), 0u);
}

TEST(Json, StringsDecodeEscapesAndKeepUnicode) {
  auto v = json::parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "héllo ✓"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items()[0].text(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(v->items()[1].text(), "é€😀");
  EXPECT_EQ(v->items()[2].text(), "héllo ✓");
}

TEST(Json, DuplicateKeysAreKeptForRecordsToRefuse) {
  // The parser keeps both members instead of overwriting the first; refusing duplicates is left to
  // typed readers, as the map and record cases below show.
  auto v = json::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(Json, FloatsAreShortestWithPointOnWholeValues) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values keep a ".0" so they read back as floats, exponents are written without a plus
  // sign or leading zeros, and NaN and infinity become null because JSON has no literal for them.
  // 1e16 switches to exponent form while the 16-digit 1234567890123456.0 stays positional.
  for (const auto& c : std::initializer_list<Case>{
           {0.0, "0.0"},
           {-0.0, "-0.0"},
           {1.0, "1.0"},
           {-3.0, "-3.0"},
           {0.1, "0.1"},
           {1.5, "1.5"},
           {123456.789, "123456.789"},
           {1e16, "1e16"},
           {1234567890123456.0, "1234567890123456.0"},
           {1e20, "1e20"},
           {1.25e-7, "1.25e-7"},
           {0.0001, "0.0001"},
           {5e-324, "5e-324"},
           {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
           {std::nan(""), "null"},
           {std::numeric_limits<double>::infinity(), "null"},
       }) {
    // Streaming the expected text identifies which case failed.
    EXPECT_EQ(json::format_f64(c.value), c.text) << c.text;
  }
  // f32 output uses the shortest digits at float precision, so 0.1f prints as 0.1 rather than as
  // its widened double value.
  EXPECT_EQ(json::format_f32(0.1f), "0.1");
  EXPECT_EQ(json::format_f32(16777216.0f), "16777216.0");
  EXPECT_EQ(json::format_f32(3.4028235e38f), "3.4028235e38");
}

TEST(Json, FloatsRoundTripThroughText) {
  // Each value is formatted, parsed and read back, and must compare exactly equal; 2.5e-300 and
  // 1e-40f, a subnormal float, test precision near the bottom of each range.
  for (double d : {0.1, 1.0 / 3, 2.5e-300, 1e300, -123.456, 9007199254740993.0}) {
    auto v = json::parse(json::format_f64(d));
    ASSERT_TRUE(v);
    double back = 0;
    ASSERT_TRUE(json::read(*v, back));
    EXPECT_EQ(back, d);
  }
  for (float f : {0.1f, 1.0f / 3, 1e-40f, 3.4e38f, 16777217.0f}) {
    auto v = json::parse(json::format_f32(f));
    ASSERT_TRUE(v);
    float back = 0;
    ASSERT_TRUE(json::read(*v, back));
    EXPECT_EQ(back, f);
  }
}

TEST(Json, StringsEscapeOnlyWhatTheyMust) {
  json::Writer w;
  static const char raw[] = "q\"b\\s/\b\f\n\r\t\x01\x1f é✓";
  w.string(std::string_view(raw, sizeof raw - 1));
  EXPECT_EQ(w.str(), R"("q\"b\\s/\b\f\n\r\t\u0001\u001f é✓")");
}

TEST(Json, CompactAndPrettyWriters) {
  // The same call sequence goes to both writers, so the two expected strings differ only in
  // layout.
  auto build = [](json::Writer& w) {
    w.begin_object();
    w.field("n", 1);
    w.key("list");
    w.begin_array();
    w.value(true);
    w.null();
    w.end_array();
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.key("none");
    w.begin_array();
    w.end_array();
    w.end_object();
  };
  json::Writer compact;
  build(compact);
  EXPECT_EQ(compact.str(), R"({"n":1,"list":[true,null],"empty":{},"none":[]})");
  json::Writer pretty(true);
  build(pretty);
  // Pretty mode indents by two spaces, puts a space after each colon and keeps empty containers as
  // {} and [] on one line.
  EXPECT_EQ(pretty.str(), "{\n  \"n\": 1,\n  \"list\": [\n    true,\n    null\n  ],\n  \"empty\": {},\n  \"none\": []\n}");
}

TEST(Json, ValueTreeRoundTrips) {
  // Compact to_text must reproduce the input exactly, so member order, 3.5 and the u64 maximum all
  // survive; the pretty form parsed again must compare equal to the first tree.
  const char* text = R"({"a":[1,-2,3.5,"x",{"b":null}],"c":true,"d":18446744073709551615})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_text(*v), text);
  auto again = json::parse(json::to_text(*v, true));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

// ---------------------------------------------------------------------------------------------
// Typed reading

TEST(Json, PrimitiveReadersNameWhatTheyExpected) {
  // Each case pairs an input with a reader that returns "ok" or the error message.
  struct Case {
    const char* text;
    std::string (*read)(const json::Value&);
    const char* error;
  };
  // Each lambda reads into one target type; none captures anything, so each converts to the
  // function pointer that Case holds.
  auto as_u8 = [](const json::Value& v) {
    uint8_t x;
    auto s = json::read(v, x);
    return s ? std::string("ok") : s.error().message();
  };
  auto as_i16 = [](const json::Value& v) {
    int16_t x;
    auto s = json::read(v, x);
    return s ? std::string("ok") : s.error().message();
  };
  auto as_u64 = [](const json::Value& v) {
    uint64_t x;
    auto s = json::read(v, x);
    return s ? std::string("ok") : s.error().message();
  };
  auto as_string = [](const json::Value& v) {
    std::string x;
    auto s = json::read(v, x);
    return s ? std::string("ok") : s.error().message();
  };
  auto as_bool = [](const json::Value& v) {
    bool x;
    auto s = json::read(v, x);
    return s ? std::string("ok") : s.error().message();
  };
  auto as_f32 = [](const json::Value& v) {
    float x;
    auto s = json::read(v, x);
    return s ? std::string("ok") : s.error().message();
  };
  auto as_f64 = [](const json::Value& v) {
    double x;
    auto s = json::read(v, x);
    return s ? std::string("ok") : s.error().message();
  };
  auto as_list = [](const json::Value& v) {
    std::vector<uint32_t> x;
    auto s = json::read(v, x);
    return s ? std::string("ok") : s.error().message();
  };
  auto as_map = [](const json::Value& v) {
    std::map<std::string, bool> x;
    auto s = json::read(v, x);
    return s ? std::string("ok") : s.error().message();
  };
  // Messages name the JSON kind found and the type expected. Out-of-range integers are "invalid
  // value", but any float read as an integer type is "invalid type", even 1e2, shown as 100.0.
  // Positions mark the end of the offending value: "256" at column 3, and in "[1,\"x\"]" column 6
  // is the closing quote of "x". The duplicate key is reported at column 13, just after the second
  // "a".
  for (const auto& c : std::initializer_list<Case>{
           {"255", as_u8, "ok"},
           {"256", as_u8, "invalid value: integer `256`, expected u8 at line 1 column 3"},
           {"-1", as_u8, "invalid value: integer `-1`, expected u8 at line 1 column 2"},
           {"1.0", as_u8, "invalid type: floating point `1.0`, expected u8 at line 1 column 3"},
           {"1e2", as_u8, "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
           {"\"7\"", as_u8, "invalid type: string \"7\", expected u8 at line 1 column 3"},
           {"-32768", as_i16, "ok"},
           {"-32769", as_i16, "invalid value: integer `-32769`, expected i16 at line 1 column 6"},
           {"32768", as_i16, "invalid value: integer `32768`, expected i16 at line 1 column 5"},
           {"18446744073709551615", as_u64, "ok"},
           {"null", as_string, "invalid type: null, expected a string at line 1 column 4"},
           {"[]", as_string, "invalid type: sequence, expected a string at line 1 column 2"},
           {"{}", as_bool, "invalid type: map, expected a boolean at line 1 column 2"},
           {"1", as_bool, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
           {"null", as_f64, "invalid type: null, expected f64 at line 1 column 4"},
           {"7", as_f64, "ok"},
           {"1e39", as_f32, "invalid value: floating point `1e39`, expected f32 at line 1 column 4"},
           {"[1,\"x\"]", as_list, "invalid type: string \"x\", expected u32 at line 1 column 6"},
           {"{\"a\":true,\"a\":false}", as_map, "duplicate key `a` at line 1 column 13"},
       }) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(c.read(*v), c.error) << c.text;
  }
}

// Has required, optional and defaulted fields, so one type covers every RecordReader field kind.
struct Sample {
  uint32_t id = 0;
  std::string name;
  std::optional<std::string> note;
  bool flag = false;
  std::vector<uint8_t> list;
};

Status read_json(const json::Value& v, Sample& s) {
  // field requires its key; with an optional target, field also accepts a missing key or null;
  // field_or keeps the current value when the key is absent but rejects null. Arrays are matched
  // by position in the order of these calls.
  return json::RecordReader(v, "struct Sample")
      .field("id", s.id)
      .field("name", s.name)
      .field("note", s.note)
      .field_or("flag", s.flag)
      .field_or("list", s.list)
      .finish();
}

void write_json(json::Writer& w, const Sample& s) {
  w.begin_object();
  w.field("id", s.id);
  w.field("name", s.name);
  w.field("note", s.note);
  // flag is written only when set; field_or reads a missing flag back as false, so the round trip
  // holds.
  if (s.flag) w.field("flag", s.flag);
  w.field("list", s.list);
  w.end_object();
}

// With one field, it checks the singular "element" wording in the length error.
struct Single {
  uint8_t only = 0;
};

Status read_json(const json::Value& v, Single& s) { return json::RecordReader(v, "struct Single").field("only", s.only).finish(); }

TEST(Json, RecordsReadFromObjectsAndArrays) {
  // Keys may come in any order, and the unknown key is skipped along with all its nested content.
  auto s = json::from_text<Sample>(R"({"list":[1,2],"name":"n","unknown":{"deep":[1,{"x":null}]},"id":7})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, 7u);
  EXPECT_EQ(s->name, "n");
  EXPECT_FALSE(s->note);
  EXPECT_FALSE(s->flag);
  EXPECT_EQ(s->list, (std::vector<uint8_t>{1, 2}));

  // Positional form: the four elements fill id, name, note and flag, and the omitted list keeps
  // its default.
  auto positional = json::from_text<Sample>(R"([9,"p","memo",true])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->id, 9u);
  EXPECT_EQ(positional->note, "memo");
  EXPECT_TRUE(positional->flag);
  EXPECT_TRUE(positional->list.empty());

  auto null_note = json::from_text<Sample>(R"({"id":1,"name":"a","note":null})");
  ASSERT_TRUE(null_note);
  EXPECT_FALSE(null_note->note);
}

TEST(Json, RecordFailuresNameTheField) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A missing field is reported at the end of the object (column 8 of {"id":1}), and a duplicate
  // field just after its second key (column 23). The length message always names 5 elements,
  // though a 4-element array is accepted above. A sixth element is reported as trailing characters
  // at its own column, 22.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"id":1})", "missing field `name` at line 1 column 8"},
           {R"({"id":1,"name":"a","id":2})", "duplicate field `id` at line 1 column 23"},
           {R"({"id":-1,"name":"a"})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
           {R"({"id":1,"name":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 30"},
           {R"(5)", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
           {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
           {R"([1])", "invalid length 1, expected struct Sample with 5 elements at line 1 column 3"},
           {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
           {R"([1,"a",null,false,[],7])", "trailing characters at line 1 column 22"},
       }) {
    auto r = json::from_text<Sample>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  auto one = json::from_text<Single>("[]");
  ASSERT_FALSE(one);
  // A count of 1 uses the singular "element".
  EXPECT_EQ(one.error().message(), "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

TEST(Json, RecordsRoundTrip) {
  // Covers escaping and non-ASCII text in a round trip; the expected text follows the field order
  // of write_json.
  Sample s{42, "näme \"q\"", std::string("line\nbreak"), true, {0, 255}};
  auto text = json::to_text(s);
  EXPECT_EQ(text, R"({"id":42,"name":"näme \"q\"","note":"line\nbreak","flag":true,"list":[0,255]})");
  auto back = json::from_text<Sample>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, s.name);
  EXPECT_EQ(back->note, s.note);
  EXPECT_EQ(back->list, s.list);
  EXPECT_TRUE(back->flag);
}

TEST(Json, VariantsReadAsStringsOrOneKeyObjects) {
  // Variant indices are positions in this array.
  static constexpr std::string_view names[] = {"Leave", "Ping", "Hello"};
  // Returns the parsed value in a pair so each block can bind it with a structured binding; the
  // second member is ignored.
  auto variant = [](const char* text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return std::make_pair(std::move(*v), 0);
  };
  {
    // A bare string selects a unit variant; asking it for a payload fails with the "unit variant"
    // message, positioned at the end of the string.
    auto [v, _] = variant(R"("Leave")");
    auto r = json::read_variant(v, names, "enum Message");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->index, 0u);
    EXPECT_TRUE(json::expect_unit(*r));
    EXPECT_FALSE(json::expect_payload(*r, "struct variant"));
    EXPECT_EQ(json::expect_payload(*r, "struct variant").error().message(),
              "invalid type: unit variant, expected struct variant at line 1 column 7");
  }
  {
    // {"Leave":null} also counts as a unit variant, while {"Leave":{}} carries a payload, so
    // expect_unit fails for it.
    auto [v, _] = variant(R"({"Leave":null})");
    auto r = json::read_variant(v, names, "enum Message");
    ASSERT_TRUE(r);
    EXPECT_TRUE(json::expect_unit(*r));
  }
  {
    auto [v, _] = variant(R"({"Leave":{}})");
    auto r = json::read_variant(v, names, "enum Message");
    ASSERT_TRUE(r);
    EXPECT_FALSE(json::expect_unit(*r));
  }
  {
    // Names match case-sensitively, and the error lists every accepted name in order.
    auto [v, _] = variant(R"("leave")");
    auto r = json::read_variant(v, names, "enum Message");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "unknown variant `leave`, expected one of `Leave`, `Ping`, `Hello` at line 1 column 7");
  }
  {
    // An object with more than one key, or with none, is rejected.
    auto [v, _] = variant(R"({"Ping":1,"Pong":2})");
    EXPECT_FALSE(json::read_variant(v, names, "enum Message"));
  }
  {
    auto [v, _] = variant(R"({})");
    EXPECT_FALSE(json::read_variant(v, names, "enum Message"));
  }
  static constexpr std::string_view two[] = {"A", "B"};
  // Two names are joined with "or", a single name stands alone, and this helper's text carries no
  // position.
  EXPECT_EQ(json::unknown_variant_text("C", two), "unknown variant `C`, expected `A` or `B`");
  EXPECT_EQ(json::unknown_variant_text("C", std::span(two, 1)), "unknown variant `C`, expected `A`");
}

}  // namespace
