// The reader helpers the records rely on: array-form minimum, tuples, pairs, replacing maps
// and unit variants.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/json/json.h"

namespace marrowvane_core::json {
namespace {

// Three members, so the positional form of Two counts three elements; only c has a default value.
struct Two {
  std::optional<int32_t> a;
  std::optional<int32_t> b;
  bool c = false;
};

Status read_two(const Value& v, Two& out) {
  // field_or lets a missing c keep false, and min_items(2) lets an array stop after b. The object
  // form is held to no count, so {} reads.
  return RecordReader(v, "struct Two").field("a", out.a).field("b", out.b).field_or("c", out.c).min_items(2).finish();
}

// Turns both stages into one string: the parse error if the text is not JSON, "(read)" on success,
// otherwise the reader's message.
std::string two_error(std::string_view text) {
  auto v = parse(text);
  if (!v) return v.error().message();
  Two t;
  auto s = read_two(*v, t);
  return s ? std::string("(read)") : s.error().message();
}

TEST(JsonHelpers, MinItemsOnlyBindsTheArrayForm) {
  EXPECT_EQ(two_error("{}"), "(read)");
  EXPECT_EQ(two_error("[null,null]"), "(read)");
  EXPECT_EQ(two_error("[1,2,true]"), "(read)");
  // One element is below the minimum of two, yet the message still quotes the full count of three.
  // Column 3 is just past the closing bracket.
  EXPECT_EQ(two_error("[1]"), "invalid length 1, expected struct Two with 3 elements at line 1 column 3");
  // A bad element before the end is reported before the length.
  EXPECT_NE(two_error(R"(["x"])").find("invalid type"), std::string::npos);
}

TEST(JsonHelpers, TuplesAndPairs) {
  EXPECT_EQ((*from_text<std::array<uint16_t, 2>>("[600,340]")), (std::array<uint16_t, 2>{600, 340}));
  EXPECT_EQ(to_text(std::array<uint32_t, 2>{1, 2}), "[1,2]");
  // 70000 is above 65535, the largest uint16_t, so that element is refused even though the length
  // is right.
  for (std::string_view bad : {"[1]", "[1,2,3]", "{}", "[70000,1]"})
    EXPECT_FALSE((from_text<std::array<uint16_t, 2>>(bad))) << bad;
  auto p = from_text<std::pair<std::string, uint64_t>>(R"(["a",5])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, "a");
  EXPECT_EQ(to_text(*p), R"(["a",5])");
  EXPECT_FALSE((from_text<std::pair<std::string, uint64_t>>(R"(["a"])")));
  EXPECT_FALSE((from_text<std::pair<std::string, uint64_t>>(R"(["a",1,2])")));
}

TEST(JsonHelpers, ReplacingMapKeepsTheLaterEntry) {
  // Key "b" appears twice, and the replacing reader keeps 3, its later value.
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  std::map<std::string, int> m;
  ASSERT_TRUE(read_map_replacing(*v, m));
  EXPECT_EQ(m, (std::map<std::string, int>{{"a", 2}, {"b", 3}}));
  // The default map reader refuses the same text.
  EXPECT_FALSE((from_text<std::map<std::string, int>>(R"({"b":1,"b":3})")));
  auto not_map = parse("[]");
  // A JSON array is not a map, so the replacing reader fails.
  EXPECT_FALSE(read_map_replacing(*not_map, m));
}

TEST(JsonHelpers, UnitVariants) {
  constexpr std::array<std::string_view, 2> names = {"one", "two"};
  auto read = [&](std::string_view text) { return read_unit_variant(*parse(text), names, "enum Count"); };
  // The result is the position in names: "two" gives 1, and the one-key object {"one":null} gives
  // 0.
  EXPECT_EQ(*read(R"("two")"), 1u);
  EXPECT_EQ(*read(R"({"one":null})"), 0u);
  EXPECT_EQ(read(R"("three")").error().message(), "unknown variant `three`, expected `one` or `two` at line 1 column 7");
  EXPECT_FALSE(read(R"({"one":1})"));
  EXPECT_FALSE(read("1"));
}

}  // namespace
}  // namespace marrowvane_core::json
