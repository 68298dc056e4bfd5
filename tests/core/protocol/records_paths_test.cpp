/*
 * Checks how Paths and PathLink are written and read as JSON, and when Paths::worth_resending
 * judges a change big enough to send again. Writing leaves absent fields out, and reading lets
 * every field but a link's id be absent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/protocol/paths.h"

namespace marrowvane_core::protocol {
namespace {

using ::testing::HasSubstr;

// links is always written. Other fields, and a link's direct and rtt_ms, appear only when set, in
// the order relay, links, internet_via, watching, driving, watched_by, driven_by.
TEST(PathsRecord, WritesOnlyWhatIsPresent) {
  EXPECT_EQ(json::to_text(Paths{}), R"({"links":[]})");
  Paths p;
  p.relay = "https://relay.example/";
  p.links = {PathLink{"a", std::nullopt, std::nullopt}, PathLink{"b", false, 40}, PathLink{"c", true, std::nullopt}};
  p.internet_via = "b";
  p.watching = "c";
  p.driving = "a";
  p.watched_by = {"c", "a"};
  p.driven_by = "b";
  const auto text = json::to_text(p);
  EXPECT_EQ(text,
            R"({"relay":"https://relay.example/","links":[{"id":"a"},{"id":"b","direct":false,"rtt_ms":40},)"
            R"({"id":"c","direct":true}],"internet_via":"b","watching":"c","driving":"a","watched_by":["c","a"],"driven_by":"b"})");
  EXPECT_EQ(json::from_text<Paths>(text), p);
}

TEST(PathsRecord, ReadsEveryFieldAsOptional) {
  EXPECT_EQ(json::from_text<Paths>("{}"), Paths{});
  EXPECT_EQ(json::from_text<Paths>("[]"), Paths{});
  EXPECT_EQ(json::from_text<Paths>(R"({"relay":null,"watching":null,"future":[1]})"), Paths{});
  Paths two;
  two.relay = "r";
  two.links = {PathLink{"x", std::nullopt, 3}};
  // The array form is positional, with relay then links. Each link is itself an array of id,
  // direct and rtt_ms.
  EXPECT_EQ(json::from_text<Paths>(R"(["r",[["x",null,3]]])"), two);
  // Refused here: an eight-element array, null links, a non-string watcher, a link without id, an
  // rtt_ms that is negative, fractional or past 32 bits, a repeated key, and a bare number.
  const char* bad[] = {
      R"([null,[],null,null,null,[],null,1])",
      R"({"links":null})",
      R"({"watched_by":[1]})",
      R"({"links":[{"direct":true}]})",
      R"({"links":[{"id":"a","rtt_ms":4294967296}]})",
      R"({"links":[{"id":"a","rtt_ms":-1}]})",
      R"({"links":[{"id":"a","rtt_ms":1.5}]})",
      R"({"relay":"a","relay":"b"})",
      R"(5)",
  };
  for (const char* text : bad) EXPECT_FALSE(json::from_text<Paths>(text)) << text;
  EXPECT_THAT(json::from_text<Paths>(R"({"links":[{"direct":true}]})").error().message(), HasSubstr("missing field `id`"));
  EXPECT_THAT(json::from_text<PathLink>("[]").error().message(),
              HasSubstr("invalid length 0, expected struct PathLink with 3 elements"));
  EXPECT_EQ(json::to_text(*json::from_text<PathLink>(R"({"id":"a"})")), R"({"id":"a"})");
}

Paths with_rtt(std::optional<uint32_t> rtt) {
  Paths p;
  p.links = {PathLink{"a", true, 10}, PathLink{"b", true, rtt}};
  return p;
}

TEST(PathsRecord, ResendRule) {
  struct Case {
    std::optional<uint32_t> sent;
    std::optional<uint32_t> now;
    bool resend;
  };
  // A time that moves by at least a fifth of the earlier value, and by at least 5 ms, is resent.
  // So 40 to 32 or to 48 resends while 33 to 47 does not, and 12 to 7 or to 17 resends while 8 to
  // 16 does not. Gaining or losing a time resends, but two missing times do not. The 4000000000
  // pair checks the fifth near the top of 32 bits.
  const Case cases[] = {
      {40, 40, false}, {40, 33, false}, {40, 47, false}, {40, 32, true},  {40, 48, true},
      {12, 8, false},  {12, 7, true},   {12, 17, true},  {12, 16, false}, {std::nullopt, 5, true},
      {5, std::nullopt, true},          {std::nullopt, std::nullopt, false}, {0, 4, false},
      {4000000000u, 3200000000u, true}, {4000000000u, 3200000001u, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Paths::worth_resending(with_rtt(c.sent), with_rtt(c.now)), c.resend)
        << (c.sent ? *c.sent : -1) << " -> " << (c.now ? *c.now : -1);

  // Changing a link's direct or id, the link count, relay, watched_by or driven_by resends. Link a
  // going from 10 to 12 ms stays under the 5 ms floor.
  const Paths base = with_rtt(40);
  auto changed = [&](auto edit) {
    Paths p = base;
    edit(p);
    return Paths::worth_resending(base, p);
  };
  EXPECT_TRUE(changed([](Paths& p) { p.links[1].direct = false; }));
  EXPECT_TRUE(changed([](Paths& p) { p.links[1].direct = std::nullopt; }));
  EXPECT_TRUE(changed([](Paths& p) { p.links[1].id = "c"; }));
  EXPECT_TRUE(changed([](Paths& p) { p.links.pop_back(); }));
  EXPECT_TRUE(changed([](Paths& p) { p.relay = "r"; }));
  EXPECT_TRUE(changed([](Paths& p) { p.watched_by = {"x"}; }));
  EXPECT_TRUE(changed([](Paths& p) { p.driven_by = "x"; }));
  EXPECT_FALSE(changed([](Paths& p) { p.links[0].rtt_ms = 12; }));
}

}  // namespace
}  // namespace marrowvane_core::protocol
