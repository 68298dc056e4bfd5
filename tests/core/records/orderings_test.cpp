/*
 * Checks the ordering helpers in rows and the peer-identity helpers in net. Names are compared by
 * lower-casing them with full Unicode rules and then comparing UTF-8 bytes; arrange and choice
 * sorts build on that compare. Each sort has its own key before the name: the caller's own id for
 * arrange, the marked flag for choices. Origin values are tested for equality and for hashing that
 * agrees with equality. Short ids and the texts of a version mismatch are checked against fixed
 * strings.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/net.h"
#include "core/rows.h"

namespace marrowvane_core {
namespace {

TEST(NameOrder, FullLowerCasing) {
  EXPECT_EQ(rows::lowercase("ALPHA Beta"), "alpha beta");
  EXPECT_EQ(rows::lowercase("ÉCOLE"), "école");
  // Capital I with dot above lower-cases to i and a combining dot: longer than itself.
  EXPECT_EQ(rows::lowercase("\u0130"), "i\u0307");
  EXPECT_EQ(rows::lowercase("ΣΟΦΙΑ"), "σοφια");
  // After lower-casing, "abc" is a strict prefix of "abcd", so it sorts first.
  EXPECT_TRUE(rows::name_less("abc", "ABCD"));
  // The two are equal once lower-cased, so neither is less than the other.
  EXPECT_FALSE(rows::name_less("ABC", "abc"));
  EXPECT_TRUE(rows::name_less("Zed", "\u00e9"));  // compared as UTF-8 bytes
}

TEST(ArrangeOrder, SelfFirstThenNameThenId) {
  // The entry whose id equals the second argument of sort_for_arrange goes first, even though its
  // name "zed" sorts last. The rest follow by lower-cased name: "alpha" before "beta".
  std::vector<rows::ArrangeEntry> entries = {{"b", "beta"}, {"self", "zed"}, {"a", "Alpha"}};
  rows::sort_for_arrange(entries, "self");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "zed");
  EXPECT_EQ(entries[1].name, "Alpha");
  EXPECT_EQ(entries[2].name, "beta");

  rows::ArrangeEntry upper{"id2", "ALPHA"}, lower{"id1", "alpha"};
  // The names tie once lower-cased, so the ids decide: "id1" is before "id2".
  EXPECT_TRUE(rows::arrange_before(lower, upper, "self"));
  EXPECT_FALSE(rows::arrange_before(upper, lower, "self"));
  EXPECT_TRUE(rows::arrange_before({"self", "zz"}, lower, "self"));
  // An entry is never before itself, as a strict ordering needs.
  EXPECT_FALSE(rows::arrange_before(lower, lower, "self"));
  // Names tie, and "id" is a prefix of "idd", so it comes first.
  EXPECT_TRUE(rows::arrange_before({"id", "x"}, {"idd", "x"}, "self"));
}

TEST(ChoiceOrder, MarkedFirstThenNameStable) {
  // Marked entries go first, then the others by name. "mike" and "MIKE" tie, so they keep their
  // input order, 3 before 4.
  std::vector<rows::ChoiceEntry> entries = {
      {"1", "Alpha", false}, {"2", "zulu", true}, {"3", "mike", false}, {"4", "MIKE", false}};
  rows::sort_choices(entries);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "1", "3", "4"}));
}

TEST(Origins, Equality) {
  auto v4 = net::IpAddr::v4({10, 0, 0, 1});
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  auto v6 = net::IpAddr::v6(b);
  std::array<uint8_t, 16> v6_same_low = b;
  std::copy_n(std::array<uint8_t, 4>{10, 0, 0, 1}.begin(), 4, v6_same_low.begin());
  // An IPv4 origin never equals an IPv6 one, whatever the bytes.
  EXPECT_NE(net::Origin::of_ip(v4), net::Origin::of_ip(net::IpAddr::v6(v6_same_low)));
  EXPECT_EQ(net::Origin::of_ip(v4), net::Origin::of_ip(*net::IpAddr::parse("10.0.0.1")));
  // A mapped address counts as its IPv4 address; other IPv6 addresses by their /64.
  EXPECT_EQ(net::Origin::of_ip(*net::IpAddr::parse("::ffff:10.0.0.1")), net::Origin::of_ip(v4));
  // These differ only in the low 64 bits, so they fall in the same /64 and give equal origins.
  EXPECT_EQ(net::Origin::of_ip(*net::IpAddr::parse("2001:db8::1")), net::Origin::of_ip(*net::IpAddr::parse("2001:db8::2")));
  // db8 and db9 differ in the second 16-bit group, inside the top 64 bits, so the origins differ.
  EXPECT_NE(net::Origin::of_ip(*net::IpAddr::parse("2001:db8::1")), net::Origin::of_ip(*net::IpAddr::parse("2001:db9::1")));
  EXPECT_NE(net::Origin::of_ip(v6), net::Origin::of_ip(v4));

  std::array<uint8_t, 32> k1{}, k2{};
  // k2 differs from k1 only in its last byte, and that alone is enough for relay origins to
  // differ.
  k2[31] = 1;
  EXPECT_EQ(net::Origin::relay(k1), net::Origin::relay(k1));
  EXPECT_NE(net::Origin::relay(k1), net::Origin::relay(k2));
  EXPECT_EQ(net::Origin::elsewhere(), net::Origin::elsewhere());
  EXPECT_NE(net::Origin::elsewhere(), net::Origin::relay(k1));
  EXPECT_EQ(net::Origin::cable(1, {1, 2}), net::Origin::cable(1, {1, 2}));
  // Equal second arguments do not make cable origins equal when the first arguments differ.
  EXPECT_NE(net::Origin::cable(1, {1, 2}), net::Origin::cable(2, {1, 2}));
  net::OriginHash hash;
  // The hash must match equality, so a mapped address hashes the same as its plain IPv4 form.
  EXPECT_EQ(hash(net::Origin::of_ip(v4)), hash(net::Origin::of_ip(*net::IpAddr::parse("::ffff:10.0.0.1"))));
}

TEST(ShortIds, ListTheKeysShortFormsInKeyOrder) {
  const std::map<std::string, int> paired{{"b7c1e0aa90f2d3c4", 1}, {"0123456789abcdef", 2}, {"short", 3}};
  // Each key is cut to its first 10 characters, and a shorter key is kept whole. The list follows
  // the map's key order: "0123…" before "b7c1…" before "short".
  EXPECT_EQ(net::short_ids(paired), (std::vector<std::string>{"0123456789", "b7c1e0aa90", "short"}));
  EXPECT_TRUE(net::short_ids(std::map<std::string, int>{}).empty());
}

TEST(VersionMismatches, ReadableFormsAndMessages) {
  struct Case {
    net::Mismatch mismatch;
    const char* readable;
    const char* message;
  };
  // readable() follows a debug-style layout with Some/None and escaped quotes. The message depends
  // only on the protocol: a present value gives "peer speaks protocol N, we speak 4", and an
  // absent one gives "does not speak protocol 4". app_version never changes it.
  const Case cases[] = {
      {{3, "0.1.13"}, R"(Mismatch { protocol: Some(3), app_version: Some("0.1.13") })", "peer speaks protocol 3, we speak 4"},
      {{std::nullopt, std::nullopt}, "Mismatch { protocol: None, app_version: None }", "peer does not speak protocol 4"},
      {{5, std::nullopt}, "Mismatch { protocol: Some(5), app_version: None }", "peer speaks protocol 5, we speak 4"},
      {{std::nullopt, "2.0 \"beta\""}, R"(Mismatch { protocol: None, app_version: Some("2.0 \"beta\"") })",
       "peer does not speak protocol 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readable);
    EXPECT_EQ(c.mismatch.readable(), c.readable);
    net::Skewed skewed{c.mismatch};
    EXPECT_EQ(skewed.readable(), std::string("Skewed(") + c.readable + ")");
    EXPECT_EQ(skewed.message(), c.message);
    // Formatting the error through fmt gives exactly the message text.
    EXPECT_EQ(fmt::format("{}", skewed.error()), c.message);
    EXPECT_EQ(skewed.error().kind(), ErrorKind::Unsupported);
  }
}

}  // namespace
}  // namespace marrowvane_core
