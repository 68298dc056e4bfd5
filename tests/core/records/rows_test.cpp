/*
 * Checks the JSON form of a peer row and its parts, plus the helpers that fill and sort rows. A
 * Row writes every key, with null for unset optionals, except words, which appears only when set.
 * It reads either that object or an array of 17 or 18 elements in field order. Link, Skew, Refusal
 * and the Trust/Pending enums have their own written and read forms. trust_for, os_label and
 * shows_words derive row fields, and sort_rows orders rows by group, then name, then id.
 */
#include "core/rows.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"

namespace marrowvane_core::rows {
namespace {

// A row with nothing optional set.
Row plain_row() {
  // Only id, name, named and os_label are set. The rest keep their defaults.
  Row r;
  r.id = "peer-a";
  r.name = "Studio";
  r.named = true;
  r.os_label = "Linux";
  return r;
}

// Every optional field is set, words included, so the written form has all eighteen keys.
Row full_row() {
  Row r = plain_row();
  device::DeviceInfo info;
  info.id = "peer-a";
  info.name = "Studio";
  info.os = device::Os::Linux;
  info.app_version = "1.4.0";
  r.info = info;
  r.trust = Trust::ViaPeer;
  r.online = true;
  r.pending = Pending::Asking;
  r.introduced_by = "Laptop";
  r.words = "apple river stone cloud";
  // Link is {rtt_ms, direct, public_relay, cable}, as the written forms below show.
  r.link = Link{12, true, std::nullopt, false};
  r.refusal = Refusal{"it is busy", true};
  r.last_seen = 1'700'000'000'000;
  r.dropped_us = true;
  // Skew is {theirs, ours, their_app, our_app}.
  r.needs_update = Skew{3, 4, std::string("0.9.0"), "1.4.0"};
  r.older = true;
  r.on_account = true;
  return r;
}

std::string error_of(std::string_view text) {
  auto r = json::from_text<Row>(text);
  return r ? std::string("(read)") : r.error().message();
}

TEST(Rows, PlainRowWritesEveryKeyButWords) {
  // Unset optionals are written as null, but an unset words leaves its key out.
  EXPECT_EQ(json::to_text(plain_row()),
            R"({"id":"peer-a","name":"Studio","named":true,"os_label":"Linux","info":null,"trust":null,)"
            R"("online":false,"nearby":false,"pending":null,"introduced_by":null,"link":null,"refusal":null,)"
            R"("last_seen":null,"dropped_us":false,"needs_update":null,"older":false,"on_account":false})");
}

TEST(Rows, WordsStandBetweenIntroducerAndLink) {
  // words sits at position 10, between introduced_by and link, matching field_index.
  std::string text = json::to_text(full_row());
  auto intro = text.find("\"introduced_by\"");
  auto words = text.find("\"words\":\"apple river stone cloud\"");
  auto link = text.find("\"link\"");
  ASSERT_NE(words, std::string::npos);
  EXPECT_LT(intro, words);
  EXPECT_LT(words, link);
  // Enums are written as their bare names.
  EXPECT_NE(text.find(R"("trust":"ViaPeer")"), std::string::npos);
  EXPECT_NE(text.find(R"("pending":"Asking")"), std::string::npos);
  EXPECT_NE(text.find(R"("needs_update":{"theirs":3,"ours":4,"their_app":"0.9.0","our_app":"1.4.0"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("refusal":{"reason":"it is busy","by_us":true})"), std::string::npos);
}

TEST(Rows, RoundTripInBothForms) {
  for (const Row& row : {plain_row(), full_row()}) {
    auto back = json::from_text<Row>(json::to_text(row));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, row);
  }
  // Row::deserialize reads a whole JSON array of rows, in order.
  auto list = Row::deserialize(json::to_text(std::vector<Row>{full_row(), plain_row()}));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Row>{full_row(), plain_row()}));
}

TEST(Rows, MissingOptionalKeysReadAsAbsent) {
  // Absent optional keys read as empty, on_account defaults to false, and the unknown "extra" key
  // is skipped.
  auto r = json::from_text<Row>(
      R"({"id":"x","name":"X","named":false,"os_label":"","online":true,"nearby":false,"dropped_us":false,)"
      R"("older":false,"extra":{"any":[1,2]}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->on_account);
  EXPECT_FALSE(r->info || r->trust || r->pending || r->introduced_by || r->words || r->link || r->refusal ||
               r->last_seen || r->needs_update);
}

TEST(Rows, RefusesBadRows) {
  const std::string base = R"("id":"x","name":"X","named":false,"os_label":"","online":true,"nearby":false,)"
                           R"("dropped_us":false,"older":false)";
  struct Case {
    std::string text;
    std::string error;
  };
  // Each error is matched as a substring. 65536 is one past the u16 range, -1 is not a u32, 1.5 is
  // not a u64, a two-key enum object has length 2, and a refusal needs by_us.
  const Case cases[] = {
      {R"({"id":"x","name":"X","named":false,"os_label":"","online":true,"nearby":false,"dropped_us":false})",
       "missing field `older`"},
      {R"({"name":"X","named":false,"os_label":"","online":true,"nearby":false,"dropped_us":false,"older":false})",
       "missing field `id`"},
      {"{" + base + R"(,"id":"y"})", "duplicate field `id`"},
      {"{" + base + R"(,"trust":"byhand"})", "unknown variant `byhand`"},
      {"{" + base + R"(,"trust":{"ByHand":null,"ViaPeer":null}})", "invalid length 2"},
      {"{" + base + R"(,"needs_update":{"theirs":65536,"ours":4,"their_app":null,"our_app":"1"}})",
       "invalid value: integer `65536`, expected u16"},
      {"{" + base + R"(,"link":{"rtt_ms":-1,"direct":true}})", "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"last_seen":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"x","name":"X","named":false,"os_label":"","online":null,"nearby":false,"dropped_us":false,)"
       R"("older":false})",
       "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"refusal":{"reason":"r"}})", "missing field `by_us`"},
      {R"("row")", "invalid type: string \"row\", expected struct Row"},
  };
  for (const auto& c : cases) EXPECT_NE(error_of(c.text).find(c.error), std::string::npos) << c.text << " -> " << error_of(c.text);
}

TEST(Rows, EnumsAcceptTheOneKeyObject) {
  // The one-key object form needs null as its value; {"ByHand":1} and a bare integer both fail.
  auto r = json::from_text<Trust>(R"({"ByHand":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Trust::ByHand);
  EXPECT_EQ(*json::from_text<Trust>(R"("ViaPeer")"), Trust::ViaPeer);
  EXPECT_EQ(*json::from_text<Pending>(R"("Request")"), Pending::Request);
  EXPECT_FALSE(json::from_text<Trust>(R"({"ByHand":1})"));
  EXPECT_FALSE(json::from_text<Pending>("0"));
}

TEST(Rows, PositionalForm) {
  // Positions 0–16 run id, name, named, os_label, info, trust, online, nearby, pending,
  // introduced_by, words, link, refusal, last_seen, dropped_us, needs_update and older. on_account
  // may follow as position 17.
  const std::string seventeen =
      R"(["x","X",false,"",null,"ByHand",true,false,null,null,null,null,null,null,false,null,false)";
  auto r = json::from_text<Row>(seventeen + "]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->trust, Trust::ByHand);
  EXPECT_FALSE(r->on_account);
  auto with_account = json::from_text<Row>(seventeen + ",true]");
  ASSERT_TRUE(with_account);
  EXPECT_TRUE(with_account->on_account);
  // Sixteen elements fail, and the message quotes the full eighteen.
  EXPECT_NE(error_of(R"(["x","X",false,"",null,"ByHand",true,false,null,null,null,null,null,null,false,null])")
                .find("invalid length 16, expected struct Row with 18 elements"),
            std::string::npos);
  // A nineteenth element is refused as trailing characters.
  EXPECT_NE(error_of(seventeen + ",true,1]").find("trailing characters"), std::string::npos);
  // The optional fields hold their places: an array that stops after "pending" fails.
  EXPECT_NE(error_of(R"(["x","X",false,"",null,null,true,false,null])").find("invalid length 9"), std::string::npos);
}

TEST(Links, WrittenForms) {
  struct Case {
    Link link;
    std::string_view json;
  };
  const Case cases[] = {
      {Link{}, R"({"rtt_ms":null,"direct":null})"},
      {Link{40, false, true, false}, R"({"rtt_ms":40,"direct":false,"public_relay":true})"},
      {Link{40, false, false, false}, R"({"rtt_ms":40,"direct":false,"public_relay":false})"},
      {Link{2, true, std::nullopt, true}, R"({"rtt_ms":2,"direct":true,"cable":true})"},
      {Link{9, true, std::nullopt, false}, R"({"rtt_ms":9,"direct":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_text(c.link), c.json);
    auto back = json::from_text<Link>(c.json);
    ASSERT_TRUE(back) << c.json;
    EXPECT_EQ(*back, c.link) << c.json;
  }
  // An rtt above the u32 range is held at 4294967295.
  EXPECT_EQ(Link::clamp_rtt(5'000'000'000ULL), 4294967295u);
  EXPECT_EQ(Link::clamp_rtt(17), 17u);
}

TEST(Links, ReadingForms) {
  // In object form every key may be missing. An array needs two to four elements, cable cannot be
  // null, and rtt_ms must fit a u32.
  auto empty = json::from_text<Link>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Link{});
  for (std::string_view ok : {"[null,null]", "[1,true,null]", "[1,true,null,true]"})
    EXPECT_TRUE(json::from_text<Link>(ok)) << ok;
  for (std::string_view bad : {"[]", "[1]", "[1,true,null,true,5]", R"({"cable":null})", R"({"rtt_ms":4294967296})"})
    EXPECT_FALSE(json::from_text<Link>(bad)) << bad;
}

TEST(Skews, PositionalNeedsAllFour) {
  // By position a Skew needs all four. As an object it needs ours, while theirs and their_app may
  // be missing.
  auto s = json::from_text<Skew>(R"([null,4,null,"1.0.0"])");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Skew{std::nullopt, 4, std::nullopt, "1.0.0"}));
  EXPECT_FALSE(json::from_text<Skew>(R"([null,4,null])"));
  EXPECT_FALSE(json::from_text<Skew>(R"({"theirs":3,"their_app":"x","our_app":"y"})"));
  EXPECT_TRUE(json::from_text<Skew>(R"({"ours":4,"our_app":"y"})"));
  // A Refusal by position needs both the reason and by_us.
  EXPECT_FALSE(json::from_text<Refusal>(R"(["only a reason"])"));
  EXPECT_TRUE(json::from_text<Refusal>(R"(["reason",false])"));
}

TEST(Rows, FieldIndexCoversTheEighteenNames) {
  EXPECT_EQ(Row::field_index("id"), 0u);
  EXPECT_EQ(Row::field_index("words"), 10u);
  EXPECT_EQ(Row::field_index("on_account"), 17u);
  // Lookup is case-sensitive.
  EXPECT_EQ(Row::field_index("On_account"), std::nullopt);
}

TEST(Rows, DerivedFields) {
  // (false, false) gives ByHand, (false, true) ViaPeer and (true, true) ViaAccount.
  EXPECT_EQ(trust_for(false, false), Trust::ByHand);
  EXPECT_EQ(trust_for(true, true), Trust::ViaAccount);
  EXPECT_EQ(trust_for(false, true), Trust::ViaPeer);

  device::DeviceInfo mac;
  mac.os = device::Os::MacOs;
  std::string asker_os = "Windows 11";
  // When info is given, its label wins over the second argument. A non-empty platform replaces the
  // os name, an Unknown os gives "Unknown", and with both arguments null the label is empty.
  EXPECT_EQ(os_label(&mac, &asker_os), "macOS");
  mac.platform = "macOS 15.1";
  EXPECT_EQ(os_label(&mac, nullptr), "macOS 15.1");
  mac.platform = "";
  mac.os = device::Os::Unknown;
  EXPECT_EQ(os_label(&mac, nullptr), "Unknown");
  EXPECT_EQ(os_label(nullptr, &asker_os), "Windows 11");
  EXPECT_EQ(os_label(nullptr, nullptr), "");

  // Asking shows the words only without an introducer, Request shows them even with one, and no
  // pending state shows none.
  EXPECT_TRUE(shows_words(Pending::Request, std::string("intro")));
  EXPECT_TRUE(shows_words(Pending::Asking, std::nullopt));
  EXPECT_FALSE(shows_words(Pending::Asking, std::string("intro")));
  EXPECT_FALSE(shows_words(std::nullopt, std::nullopt));
}

TEST(RowOrder, GroupsThenNameThenId) {
  auto make = [](std::string id, std::string name, bool online, bool nearby, bool pending) {
    Row r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.online = online;
    r.nearby = nearby;
    if (pending) r.pending = Pending::Request;
    return r;
  };
  std::vector<Row> rows = {make("a1", "zulu", false, false, false), make("a2", "alpha", false, false, true),
                           make("a3", "Mike", false, true, false),  make("b2", "Echo", true, false, false),
                           make("b1", "echo", true, false, false),  make("a4", "beta", true, true, false)};
  sort_rows(rows);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  // Names equal but for case fall back to the id.
  EXPECT_EQ(ids, (std::vector<std::string>{"a4", "b1", "b2", "a3", "a2", "a1"}));
  EXPECT_EQ(group(rows[0]), 0);
  EXPECT_EQ(group(rows[3]), 1);
  EXPECT_EQ(group(rows[4]), 2);
  EXPECT_EQ(group(rows[5]), 3);
}

TEST(Rows, ReaderNeverCrashesOnHostileInput) {
  // Deep nesting, huge numbers and odd types inside a row are refused with a message.
  std::string deep = R"({"id":"x","name":"X","named":false,"os_label":"","online":true,"nearby":false,)"
                     R"("dropped_us":false,"older":false,"info":)" +
                     std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(json::from_text<Row>(deep));
  EXPECT_FALSE(json::from_text<Row>(R"({"last_seen":1e999})"));
  EXPECT_FALSE(json::from_text<std::vector<Row>>(R"([{"id":"\ud800"}])"));
}

}  // namespace
}  // namespace marrowvane_core::rows
