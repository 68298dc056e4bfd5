// Which connections the relay takes: counted by address block (an IPv4 address, an IPv6 /64)
// within wider ranges (an IPv4 /24, an IPv6 /56 and /48), and when full, a newcomer from a range
// holding less takes the place of a client of the range holding the most, while ranges of equal
// size cannot push each other out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "relay/admission.h"

namespace {

using marrowvane_relay::address_ranges;
using marrowvane_relay::Admission;
using marrowvane_relay::Ranges;
using marrowvane_transport::SocketAddr;
using Kind = Admission::Verdict::Kind;

Ranges ranges_of(std::string_view text) { return address_ranges(SocketAddr::parse(text).value()); }
Ranges v4(std::string_view address) { return ranges_of(fmt::format("{}:1", address)); }

TEST(RelayAdmission, AddressesCountByBlockWithinWiderRanges) {
  struct Case {
    std::string_view address;
    Ranges ranges;
  };
  const Case cases[] = {
      {"198.51.100.7:1", {"198.51.100.0/24", "198.51.100.7"}},
      {"198.51.100.8:1", {"198.51.100.0/24", "198.51.100.8"}},
      {"[2001:db8:1:2::1]:1", {"2001:db8:1::/48", "2001:db8:1:0::/56", "2001:db8:1:2::/64"}},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:9", {"2001:db8:1::/48", "2001:db8:1:0::/56", "2001:db8:1:2::/64"}},
      {"[2001:db8:1:3ff::1]:1", {"2001:db8:1::/48", "2001:db8:1:300::/56", "2001:db8:1:3ff::/64"}},
      {"[2001:db8:ffff:ff00::1]:1", {"2001:db8:ffff::/48", "2001:db8:ffff:ff00::/56", "2001:db8:ffff:ff00::/64"}},
      {"[::1]:1", {"0:0:0::/48", "0:0:0:0::/56", "0:0:0:0::/64"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges_of(c.address), c.ranges) << c.address;
}

// Takes a newcomer as the verdict says, cutting whom it names; the id it was given, or none.
std::optional<uint64_t> admit(Admission& a, uint64_t& next, const Ranges& ranges, bool prove = true) {
  auto v = a.decide(ranges);
  if (v.kind != Kind::Take) return std::nullopt;
  if (v.cut) a.closed(*v.cut);
  uint64_t id = next++;
  a.opened(id, ranges);
  if (prove) a.proven(id);
  return id;
}

TEST(RelayAdmission, OneSlash64HoldsNoMoreThanOneAddressDoes) {
  Admission a(1000, 16);
  uint64_t next = 0;
  size_t taken = 0;
  for (int i = 0; i < 200; ++i)
    if (admit(a, next, ranges_of(fmt::format("[2001:db8:7:7::{:x}]:1", i + 1)))) ++taken;
  EXPECT_EQ(taken, 16u);
  EXPECT_EQ(a.decide(ranges_of("[2001:db8:7:7::abcd]:1")).kind, Kind::BlockFull);
  EXPECT_EQ(a.decide(ranges_of("[2001:db8:7:8::1]:1")).kind, Kind::Take);
}

TEST(RelayAdmission, AFullServerOfProvenClientsMakesRoomForASmallerBlock) {
  Admission a(12, 16);
  uint64_t next = 0;
  // Three blocks fill the server with proven clients: 6, 4 and 2.
  std::vector<uint64_t> largest;
  for (int i = 0; i < 6; ++i) largest.push_back(*admit(a, next, v4("10.0.0.1")));
  for (int i = 0; i < 4; ++i) admit(a, next, v4("10.0.0.2"));
  for (int i = 0; i < 2; ++i) admit(a, next, v4("10.0.0.3"));
  ASSERT_EQ(a.open(), 12u);

  // A newcomer takes the place of the largest block's newest client.
  auto v = a.decide(v4("10.0.0.9"));
  ASSERT_EQ(v.kind, Kind::Take);
  EXPECT_EQ(v.cut, largest.back());
  EXPECT_TRUE(v.cut_proven);
  EXPECT_EQ(v.cut_range, "10.0.0.1");
  EXPECT_EQ(v.for_range, "10.0.0.9");
  // Room is made until the blocks are as even as they can be; a block one short of the largest
  // takes nothing from it, so no two blocks take places back and forth.
  size_t newcomers = 0;
  for (int i = 0; i < 10; ++i)
    if (admit(a, next, v4(fmt::format("10.0.1.{}", i)))) ++newcomers;
  EXPECT_EQ(a.open(), 12u);
  EXPECT_GT(newcomers, 3u);
  EXPECT_LE(a.held("10.0.0.1"), 3u);
  EXPECT_EQ(a.decide(v4("10.0.0.3")).kind, Kind::Full);
  EXPECT_EQ(a.decide(v4("10.0.1.0")).kind, Kind::Full);
  // Every block holds one place or more: the newcomers did not push out the small blocks.
  EXPECT_GE(a.held("10.0.0.3"), 1u);
  EXPECT_GE(a.held("10.0.0.2"), 1u);
}

TEST(RelayAdmission, ConnectionsWithoutAProofGiveWayFirstToTheirOwnBlockOrASmallerOne) {
  Admission a(4, 16);
  uint64_t next = 0;
  for (int i = 0; i < 3; ++i) admit(a, next, v4("10.0.0.1"));
  auto silent = admit(a, next, v4("10.0.0.1"), false);
  auto v = a.decide(v4("10.0.0.1"));
  // Even from the largest block: a silent connection never keeps a key out.
  ASSERT_EQ(v.kind, Kind::Take);
  EXPECT_EQ(v.cut, silent);
  EXPECT_FALSE(v.cut_proven);
  // With all proven and one block, nobody can claim a place.
  admit(a, next, v4("10.0.0.1"));
  EXPECT_EQ(a.decide(v4("10.0.0.1")).kind, Kind::Full);
  // A newcomer still proving its key is not pushed out by a block that holds more than its own,
  // while a silent connection of a larger block gives way to it.
  Admission b(4, 16);
  for (int i = 0; i < 3; ++i) admit(b, next, v4("10.0.0.1"));
  auto proving = admit(b, next, v4("10.0.0.2"), false);
  EXPECT_EQ(b.decide(v4("10.0.0.1")).kind, Kind::Full);
  b.closed(*proving);
  auto flooder = admit(b, next, v4("10.0.0.1"), false);
  EXPECT_EQ(b.decide(v4("10.0.0.2")).cut, flooder);

  // Closing is counted once, however often it is reported.
  a.closed(0);
  a.closed(0);
  EXPECT_EQ(a.open(), 3u);
  EXPECT_EQ(a.held("10.0.0.1"), 3u);
  EXPECT_EQ(a.decide(v4("10.0.0.2")).kind, Kind::Take);
}

// A full server filled as each case says, and the verdict for one newcomer: for a proven client,
// the range its place is taken from (the place goes from one of the largest blocks there); for
// one without a proof, its block.
TEST(RelayAdmission, WiderRangesShareTheServer) {
  struct Fill {
    std::string_view address;  // a format taking the connection's number
    int count;
    bool proven = true;
  };
  struct Case {
    std::string_view name;
    size_t most;
    std::vector<Fill> fill;
    std::string_view newcomer;
    Kind kind;
    std::string_view cut_range = {};
    bool cut_proven = true;
  };
  const Case cases[] = {
      {"one /64 to each client of a /48; a newcomer from another /48",
       64, {{"[2001:db8:aa:{:x}::1]:1", 64}}, "[2001:db8:bb::1]:1", Kind::Take,
       "2001:db8:aa::/48"},
      {"the same /48 flood; a newcomer from a /64 of the flooded /56",
       64, {{"[2001:db8:aa:{:x}::1]:1", 64}}, "[2001:db8:aa:ff::1]:1", Kind::Full},
      {"the same /48 flood; a newcomer from another /56 within the /48",
       64, {{"[2001:db8:aa:{:x}::1]:1", 64}}, "[2001:db8:aa:100::1]:1", Kind::Take,
       "2001:db8:aa:0::/56"},
      {"the flood spread over the /48's /56s; a newcomer from another /48",
       64, {{"[2001:db8:aa:{:x}00::1]:1", 64}}, "[2001:db8:bb::1]:1", Kind::Take,
       "2001:db8:aa::/48"},
      {"many /24s of a few addresses each and one of more; a newcomer from another /24",
       60, {{"198.18.{}.1:1", 19}, {"198.18.{}.2:1", 19}, {"198.18.{}.3:1", 19}, {"198.19.0.{}:1", 3}},
       "203.0.113.5:1", Kind::Take, "198.19.0.0/24"},
      {"a /24 to each client: none holds more than its share",
       60, {{"198.18.{}.1:1", 60}}, "203.0.113.5:1", Kind::Full},
      {"a /48 and a /24 fill it; an IPv4 newcomer from another /24",
       60, {{"[2001:db8:aa:{:x}::1]:1", 40}, {"198.51.100.{}:1", 20}}, "203.0.113.9:1", Kind::Take,
       "2001:db8:aa::/48"},
      {"the same mix; a newcomer of the /24, below its share",
       60, {{"[2001:db8:aa:{:x}::1]:1", 40}, {"198.51.100.{}:1", 20}}, "198.51.100.77:1", Kind::Take,
       "2001:db8:aa::/48"},
      {"the same mix; a newcomer of the /48, above its share",
       60, {{"[2001:db8:aa:{:x}::1]:1", 40}, {"198.51.100.{}:1", 20}}, "[2001:db8:aa:ff::1]:1", Kind::Full},
      {"within one /56, a /64 holding most gives way to another /64",
       12, {{"[2001:db8:aa:1::{:x}]:1", 10}, {"[2001:db8:aa:2::{:x}]:1", 2}}, "[2001:db8:aa:3::1]:1", Kind::Take,
       "2001:db8:aa:1::/64"},
      {"a silent connection of the flooded /48 gives way to a newcomer from elsewhere",
       64, {{"[2001:db8:aa:{:x}::1]:1", 1, false}, {"[2001:db8:aa:{:x}::2]:1", 63}}, "[2001:db8:bb::1]:1", Kind::Take,
       "2001:db8:aa:0::/64", false},
      {"a newcomer of the flooded /48 does not push out one still proving from a smaller range",
       64, {{"198.51.100.{}:1", 1, false}, {"[2001:db8:aa:{:x}::1]:1", 63}}, "[2001:db8:aa:ff::1]:1", Kind::Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admission a(c.most, 16);
    uint64_t next = 0;
    std::map<uint64_t, Ranges> ranges_of_id;
    for (const auto& f : c.fill)
      for (int i = 0; i < f.count; ++i) {
        auto ranges = ranges_of(fmt::format(fmt::runtime(f.address), i));
        auto id = admit(a, next, ranges, f.proven);
        ASSERT_TRUE(id) << ranges.back();
        ranges_of_id[*id] = ranges;
      }
    ASSERT_EQ(a.open(), c.most);
    const auto newcomer = ranges_of(c.newcomer);
    auto v = a.decide(newcomer);
    EXPECT_EQ(v.kind, c.kind);
    ASSERT_EQ(v.cut.has_value(), !c.cut_range.empty());
    if (!v.cut) continue;
    EXPECT_EQ(v.cut_proven, c.cut_proven);
    const Ranges& cut = ranges_of_id.at(*v.cut);
    if (!c.cut_proven) {
      EXPECT_EQ(cut.back(), c.cut_range);
      continue;
    }
    EXPECT_EQ(v.cut_range, c.cut_range);
    auto level = std::find(cut.begin(), cut.end(), v.cut_range);
    ASSERT_NE(level, cut.end()) << cut.back();
    EXPECT_EQ(v.for_range, newcomer.at(static_cast<size_t>(level - cut.begin())));
    for (const auto& [id, ranges] : ranges_of_id)
      if (std::find(ranges.begin(), ranges.end(), v.cut_range) != ranges.end())
        EXPECT_LE(a.held(ranges.back()), a.held(cut.back())) << ranges.back();
  }
}

// Once one /48 holds every place, newcomers from other ranges each take one, until the /48
// holds no more than an even share; then nobody claims a place from anyone, so none changes hands
// back and forth.
TEST(RelayAdmission, ARangeHoldingEveryPlaceGivesUpAllButItsShare) {
  Admission a(100, 16);
  uint64_t next = 0;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(admit(a, next, ranges_of(fmt::format("[2001:db8:aa:{:x}::1]:1", i))));
  // Four other /48s and a /24 ask for places, in turn, many times over.
  std::vector<std::string> others = {"[2001:db8:b1:{:x}::1]:1", "[2001:db8:b2:{:x}::1]:1", "[2001:db8:b3:{:x}::1]:1",
                                     "[2001:db8:b4:{:x}00::1]:1", "192.0.2.{}:1"};
  size_t taken = 0;
  for (int round = 0; round < 40; ++round)
    for (const auto& other : others)
      if (admit(a, next, ranges_of(fmt::format(fmt::runtime(other), round + 1)))) ++taken;
  EXPECT_EQ(taken, 80u);
  EXPECT_EQ(a.held("2001:db8:aa::/48"), 20u);
  for (std::string_view range : {"2001:db8:b1::/48", "2001:db8:b2::/48", "2001:db8:b3::/48", "2001:db8:b4::/48",
                                 "192.0.2.0/24"})
    EXPECT_EQ(a.held(std::string(range)), 16u) << range;
  EXPECT_EQ(a.decide(ranges_of("[2001:db8:aa:ff::1]:1")).kind, Kind::Full);
  EXPECT_EQ(a.decide(ranges_of("[2001:db8:b1:ff::1]:1")).kind, Kind::Full);
  // A sixth range still gets a place, from the largest.
  auto v = a.decide(ranges_of("198.51.100.1:1"));
  EXPECT_EQ(v.kind, Kind::Take);
  EXPECT_EQ(v.cut_range, "2001:db8:aa::/48");
}

// While many connections are proving their keys, a range proving two or more and at least its
// share of them takes no further one, while others, and that range again once its connections
// are done, are taken: a flood of handshakes from one range, or from addresses all over, cannot
// hold up everyone else's.
TEST(RelayAdmission, ARangeProvingMoreThanItsShareWaits) {
  struct Case {
    std::string_view name;
    std::string_view proving;  // a format taking the connection's number
    std::string_view again, elsewhere;
  };
  const Case cases[] = {
      {"one IPv4 /24", "10.64.7.{}:1", "10.64.7.250:1", "203.0.113.1:1"},
      {"one IPv6 /48, a /64 each", "[2001:db8:aa:{:x}::1]:1", "[2001:db8:aa:ffff::1]:1", "[2001:db8:bb::1]:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admission a(10'000, 16);
    uint64_t next = 0;
    std::vector<uint64_t> flood;
    for (int i = 0; i < 300; ++i) {
      auto id = admit(a, next, ranges_of(fmt::format(fmt::runtime(c.proving), i % 240 + 1)), false);
      if (!id) break;
      flood.push_back(*id);
    }
    // Held to the busy mark, and no further while nobody else proves a key.
    EXPECT_EQ(flood.size(), 256u);
    EXPECT_EQ(a.decide(ranges_of(c.again)).kind, Kind::Proving);
    EXPECT_EQ(a.decide(ranges_of(c.elsewhere)).kind, Kind::Take);
    // Some of the flood prove their keys or go: the range is taken again.
    for (size_t i = 0; i < 10; ++i) a.proven(flood[i]);
    for (size_t i = 10; i < 20; ++i) a.closed(flood[i]);
    EXPECT_EQ(a.decide(ranges_of(c.again)).kind, Kind::Take);
  }

  // A flood from many ranges, one connection each: a new range is taken, and so is a second
  // connection of a range proving one, but not a third.
  Admission a(10'000, 16);
  uint64_t next = 0;
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(admit(a, next, ranges_of(fmt::format("10.{}.{}.1:1", 64 + i / 256, i % 256)), false));
  EXPECT_EQ(a.decide(ranges_of("10.100.0.1:1")).kind, Kind::Take);
  ASSERT_TRUE(admit(a, next, ranges_of("10.64.0.2:1"), false));
  EXPECT_EQ(a.decide(ranges_of("10.64.0.3:1")).kind, Kind::Proving);
}

}  // namespace
