// Which connections the relay takes: counted by address block (an IPv4 address, an IPv6 /64)
// within wider ranges (an IPv4 /24 and /16, an IPv6 /56, /48 and /32), and when full, a newcomer
// from a range holding less takes the place of a client of the range holding the most, while
// ranges of equal size cannot push each other out. TLS handshakes take turns by the same ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

#include "relay/admission.h"

namespace {

using marrowvane_relay::address_ranges;
using marrowvane_relay::Admission;
using marrowvane_relay::HandshakeTurns;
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
      {"198.51.100.7:1", {"198.51.0.0/16", "198.51.100.0/24", "198.51.100.7"}},
      {"198.51.100.8:1", {"198.51.0.0/16", "198.51.100.0/24", "198.51.100.8"}},
      {"198.52.100.8:1", {"198.52.0.0/16", "198.52.100.0/24", "198.52.100.8"}},
      {"[2001:db8:1:2::1]:1", {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:0::/56", "2001:db8:1:2::/64"}},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:9",
       {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:0::/56", "2001:db8:1:2::/64"}},
      {"[2001:db8:1:3ff::1]:1", {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:300::/56", "2001:db8:1:3ff::/64"}},
      {"[2001:db8:ffff:ff00::1]:1",
       {"2001:db8::/32", "2001:db8:ffff::/48", "2001:db8:ffff:ff00::/56", "2001:db8:ffff:ff00::/64"}},
      {"[2001:db9:1:2::1]:1", {"2001:db9::/32", "2001:db9:1::/48", "2001:db9:1:0::/56", "2001:db9:1:2::/64"}},
      {"[::1]:1", {"0:0::/32", "0:0:0::/48", "0:0:0:0::/56", "0:0:0:0::/64"}},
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
      {"many /24s of one /16, three addresses each, and a /24 of another; a newcomer from a third /16",
       60, {{"198.18.{}.1:1", 19}, {"198.18.{}.2:1", 19}, {"198.18.{}.3:1", 19}, {"198.19.0.{}:1", 3}},
       "203.0.113.5:1", Kind::Take, "198.18.0.0/16"},
      {"the same; a newcomer from the smaller /16's other /24",
       60, {{"198.18.{}.1:1", 19}, {"198.18.{}.2:1", 19}, {"198.18.{}.3:1", 19}, {"198.19.0.{}:1", 3}},
       "198.19.1.5:1", Kind::Take, "198.18.0.0/16"},
      {"a /24 to each client within one /16; a newcomer from another /16",
       60, {{"198.18.{}.1:1", 60}}, "203.0.113.5:1", Kind::Take, "198.18.0.0/16"},
      {"the same; a newcomer from another /24 of that /16 claims nothing",
       60, {{"198.18.{}.1:1", 60}}, "198.18.200.1:1", Kind::Full},
      {"a /16 to each client: none holds more than its share",
       60, {{"198.{}.0.1:1", 60}}, "203.0.113.5:1", Kind::Full},
      {"a /48 to each client within one /32; a newcomer from another /32",
       64, {{"[2001:db8:{:x}::1]:1", 64}}, "[2001:db9::1]:1", Kind::Take, "2001:db8::/32"},
      {"the same; a newcomer from another /48 of that /32 claims nothing",
       64, {{"[2001:db8:{:x}::1]:1", 64}}, "[2001:db8:ffff::1]:1", Kind::Full},
      {"a /48 and a /24 fill it; an IPv4 newcomer from another /16",
       60, {{"[2001:db8:aa:{:x}::1]:1", 40}, {"198.51.100.{}:1", 20}}, "203.0.113.9:1", Kind::Take,
       "2001:db8::/32"},
      {"the same mix; a newcomer of the /24, below its share",
       60, {{"[2001:db8:aa:{:x}::1]:1", 40}, {"198.51.100.{}:1", 20}}, "198.51.100.77:1", Kind::Take,
       "2001:db8::/32"},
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
  std::vector<std::string> others = {"[2001:db1:b1:{:x}::1]:1", "[2001:db2:b2:{:x}::1]:1", "[2001:db3:b3:{:x}::1]:1",
                                     "[2001:db4:b4:{:x}00::1]:1", "192.0.2.{}:1"};
  size_t taken = 0;
  for (int round = 0; round < 40; ++round)
    for (const auto& other : others)
      if (admit(a, next, ranges_of(fmt::format(fmt::runtime(other), round + 1)))) ++taken;
  EXPECT_EQ(taken, 80u);
  EXPECT_EQ(a.held("2001:db8:aa::/48"), 20u);
  for (std::string_view range : {"2001:db1:b1::/48", "2001:db2:b2::/48", "2001:db3:b3::/48", "2001:db4:b4::/48",
                                 "192.0.2.0/24"})
    EXPECT_EQ(a.held(std::string(range)), 16u) << range;
  EXPECT_EQ(a.decide(ranges_of("[2001:db8:aa:ff::1]:1")).kind, Kind::Full);
  EXPECT_EQ(a.decide(ranges_of("[2001:db1:b1:ff::1]:1")).kind, Kind::Full);
  // A sixth range still gets a place, from the largest.
  auto v = a.decide(ranges_of("198.51.100.1:1"));
  EXPECT_EQ(v.kind, Kind::Take);
  EXPECT_EQ(v.cut_range, "2001:db8::/32");
}

// Handshakes waiting their turn, as the server keeps them: the ranges of each by id, those
// running oldest first.
struct Handshakes {
  HandshakeTurns turns;
  uint64_t next = 0;
  std::map<uint64_t, Ranges> ranges;
  std::deque<uint64_t> running;

  // A connection from `address` waits; the block of the one closed for it, if any.
  std::string arrive(const std::string& address, uint64_t* id = nullptr) {
    const uint64_t mine = next++;
    if (id) *id = mine;
    ranges[mine] = ranges_of(address);
    auto closed = turns.wait(mine, ranges[mine]);
    return closed ? ranges.at(*closed).back() : std::string();
  }
  // Starts what the free places allow.
  std::vector<uint64_t> start() {
    std::vector<uint64_t> started;
    while (auto id = turns.next()) {
      running.push_back(*id);
      started.push_back(*id);
    }
    return started;
  }
  // The oldest running handshake ends and the next starts.
  std::vector<uint64_t> end_one() {
    if (running.empty()) return {};
    turns.done(running.front());
    running.pop_front();
    return start();
  }
};

// A free place goes to the range running the fewest handshakes, at the widest level first, the
// one served longest ago among equals: a newcomer from a range with nothing running is served
// next however many a flood has waiting. Only once too many wait is one closed for a newcomer,
// and then from the range with the most waiting, never from a block alone in waiting.
TEST(RelayHandshakeTurns, RangesTakeTurnsAndGiveWayOnlyToAnother) {
  struct Fill {
    std::string_view address;  // a format taking the connection's number
    int count;
  };
  struct Case {
    std::string_view name;
    size_t places, most_waiting;
    std::vector<Fill> fill;
    int rounds;  // handshakes that end, each making room for the next, before the newcomer comes
    std::string_view newcomer;
    size_t most_ahead;  // handshakes started before the newcomer's, at most
    std::string_view closed = {};  // the block of the connection closed for the newcomer
  };
  const Case cases[] = {
      {"a flood of /64s of one /48; a newcomer from another /32", 4, 10'000,
       {{"[2001:db8:aa:{:x}::1]:1", 500}}, 10, "[2001:db9:1::1]:1", 0},
      {"a flood from 4,000 /48s of one /32; a newcomer from another /32", 4, 10'000,
       {{"[2001:db8:{:x}::1]:1", 4000}}, 10, "[2001:db9:1::1]:1", 0},
      {"a flood from one /24; a newcomer from another /24 of its /16", 4, 10'000, {{"10.64.7.{}:1", 200}}, 10,
       "10.64.8.1:1", 0},
      {"a flood of a /16 each from all over a /10; a newcomer from another /16, once each was served", 4, 10'000,
       {{"10.{}.7.1:1", 64}, {"10.{}.7.2:1", 64}}, 64, "203.0.113.1:1", 0},
      {"a newcomer of a flooded block waits behind it", 1, 10'000, {{"[2001:db8:aa:1::{:x}]:1", 20}}, 0,
       "[2001:db8:aa:1::ff]:1", 19},
      {"too many wait, all from one block: none is closed", 1, 8, {{"[2001:db8:aa:1::{:x}]:1", 20}}, 0,
       "[2001:db8:aa:1::ff]:1", 19},
      {"too many wait, from one block; a newcomer from elsewhere closes its oldest waiting", 1, 8,
       {{"[2001:db8:aa:1::{:x}]:1", 20}}, 0, "[2001:db9::1]:1", 0, "2001:db8:aa:1::/64"},
      {"too many wait, one of another range among them; the flood's newcomer closes the flood's oldest", 1, 8,
       {{"[2001:db8:aa:1::{:x}]:1", 20}, {"[2001:db9::{:x}]:1", 1}}, 0, "[2001:db8:aa:1::ff]:1", 19,
       "2001:db8:aa:1::/64"},
      {"too many wait from two ranges; a newcomer of the smaller closes the larger's oldest", 1, 8,
       {{"[2001:db8:aa:1::{:x}]:1", 20}, {"198.51.100.{}:1", 3}}, 0, "198.51.100.9:1", 5, "2001:db8:aa:1::/64"},
      {"within one /48 flooded from one /64, a newcomer from another /64 closes the flood's oldest", 1, 8,
       {{"[2001:db8:aa:1::{:x}]:1", 20}}, 0, "[2001:db8:aa:2::1]:1", 0, "2001:db8:aa:1::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshakes h{HandshakeTurns(c.places, c.most_waiting)};
    for (const auto& f : c.fill)
      for (int i = 0; i < f.count; ++i) h.arrive(fmt::format(fmt::runtime(f.address), i));
    h.start();
    for (int i = 0; i < c.rounds; ++i) h.end_one();
    uint64_t newcomer = 0;
    EXPECT_EQ(h.arrive(std::string(c.newcomer), &newcomer), c.closed);
    size_t ahead = 0;
    bool served = false;
    for (auto started = h.start(); !served; started = h.end_one()) {
      ASSERT_FALSE(h.running.empty()) << "the newcomer was never served";
      for (uint64_t id : started) {
        if (id == newcomer) served = true;
        else if (!served) ++ahead;
      }
    }
    EXPECT_LE(ahead, c.most_ahead);
  }
}

// Four hundred computers of one /48 with nobody else asking, three hundred at once: each is served
// in turn, every step of its handshake, and none is closed.
TEST(RelayHandshakeTurns, ManyOfOneRangeAloneAreAllServed) {
  Handshakes h{HandshakeTurns(8, 1024)};
  std::map<uint64_t, int> steps;
  auto arrive = [&](int i) {
    uint64_t id = 0;
    EXPECT_EQ(h.arrive(fmt::format("[2001:db8:aa:{:x}::1]:1", i), &id), "");
    steps[id] = 0;
  };
  for (int i = 0; i < 300; ++i) arrive(i);
  h.start();
  size_t finished = 0;
  int arrived = 300;
  while (!h.running.empty()) {
    // The oldest step ends; a handshake's first step is followed by its second, as a client's
    // answer comes.
    const uint64_t id = h.running.front();
    h.end_one();
    if (++steps[id] == 1) {
      EXPECT_FALSE(h.turns.wait(id, h.ranges.at(id)));
    } else {
      ++finished;
      if (arrived < 400) arrive(arrived++);
    }
    h.start();
  }
  EXPECT_EQ(finished, 400u);
  EXPECT_EQ(h.turns.waiting(), 0u);
  EXPECT_EQ(h.turns.running(), 0u);
}

}  // namespace
