// Which connections the relay takes: counted by address block (an IPv4 address, an IPv6 /64),
// and when full, a newcomer from a smaller block takes the place of the largest block's newest
// client, while blocks of equal size cannot push each other out.
#include <gtest/gtest.h>

#include "relay/admission.h"

namespace {

using marrowvane_relay::address_block;
using marrowvane_relay::Admission;
using marrowvane_transport::SocketAddr;
using Kind = Admission::Verdict::Kind;

std::string block_of(std::string_view text) { return address_block(SocketAddr::parse(text).value()); }

TEST(RelayAdmission, AddressesCountByBlock) {
  struct Case {
    std::string_view address, block;
  };
  const Case cases[] = {
      {"198.51.100.7:1", "198.51.100.7"},
      {"198.51.100.8:1", "198.51.100.8"},
      {"[2001:db8:1:2::1]:1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:9", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:1", "2001:db8:1:3::/64"},
      {"[::1]:1", "0:0:0:0::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(block_of(c.address), c.block) << c.address;
}

// Takes a newcomer as the verdict says, cutting whom it names; the id it was given, or none.
std::optional<uint64_t> admit(Admission& a, uint64_t& next, const std::string& block, bool prove = true) {
  auto v = a.decide(block);
  if (v.kind != Kind::Take) return std::nullopt;
  if (v.cut) a.closed(*v.cut);
  uint64_t id = next++;
  a.opened(id, block);
  if (prove) a.proven(id);
  return id;
}

TEST(RelayAdmission, OneSlash64HoldsNoMoreThanOneAddressDoes) {
  Admission a(1000, 16);
  uint64_t next = 0;
  size_t taken = 0;
  for (int i = 0; i < 200; ++i)
    if (admit(a, next, block_of(fmt::format("[2001:db8:7:7::{:x}]:1", i + 1)))) ++taken;
  EXPECT_EQ(taken, 16u);
  EXPECT_EQ(a.decide(block_of("[2001:db8:7:7::abcd]:1")).kind, Kind::BlockFull);
  EXPECT_EQ(a.decide(block_of("[2001:db8:7:8::1]:1")).kind, Kind::Take);
}

TEST(RelayAdmission, AFullServerOfProvenClientsMakesRoomForASmallerBlock) {
  Admission a(12, 16);
  uint64_t next = 0;
  // Three blocks fill the server with proven clients: 6, 4 and 2.
  std::vector<uint64_t> largest;
  for (int i = 0; i < 6; ++i) largest.push_back(*admit(a, next, "10.0.0.1"));
  for (int i = 0; i < 4; ++i) admit(a, next, "10.0.0.2");
  for (int i = 0; i < 2; ++i) admit(a, next, "10.0.0.3");
  ASSERT_EQ(a.open(), 12u);

  // A newcomer takes the place of the largest block's newest client.
  auto v = a.decide("10.0.0.9");
  ASSERT_EQ(v.kind, Kind::Take);
  EXPECT_EQ(v.cut, largest.back());
  EXPECT_TRUE(v.cut_proven);
  EXPECT_EQ(v.cut_block, "10.0.0.1");
  // Room is made until the blocks are as even as they can be; a block one short of the largest
  // takes nothing from it, so no two blocks take places back and forth.
  size_t newcomers = 0;
  for (int i = 0; i < 10; ++i)
    if (admit(a, next, fmt::format("10.0.1.{}", i))) ++newcomers;
  EXPECT_EQ(a.open(), 12u);
  EXPECT_GT(newcomers, 3u);
  EXPECT_LE(a.held("10.0.0.1"), 3u);
  EXPECT_EQ(a.decide("10.0.0.3").kind, Kind::Full);
  EXPECT_EQ(a.decide("10.0.1.0").kind, Kind::Full);
  // Every block holds one place or more: the newcomers did not push out the small blocks.
  EXPECT_GE(a.held("10.0.0.3"), 1u);
  EXPECT_GE(a.held("10.0.0.2"), 1u);
}

TEST(RelayAdmission, ConnectionsWithoutAProofGiveWayFirstToTheirOwnBlockOrASmallerOne) {
  Admission a(4, 16);
  uint64_t next = 0;
  for (int i = 0; i < 3; ++i) admit(a, next, "10.0.0.1");
  auto silent = admit(a, next, "10.0.0.1", false);
  auto v = a.decide("10.0.0.1");
  // Even from the largest block: a silent connection never keeps a key out.
  ASSERT_EQ(v.kind, Kind::Take);
  EXPECT_EQ(v.cut, silent);
  EXPECT_FALSE(v.cut_proven);
  // With all proven and one block, nobody can claim a place.
  admit(a, next, "10.0.0.1");
  EXPECT_EQ(a.decide("10.0.0.1").kind, Kind::Full);
  // A newcomer still proving its key is not pushed out by a block that holds more than its own,
  // while a silent connection of a larger block gives way to it.
  Admission b(4, 16);
  for (int i = 0; i < 3; ++i) admit(b, next, "10.0.0.1");
  auto proving = admit(b, next, "10.0.0.2", false);
  EXPECT_EQ(b.decide("10.0.0.1").kind, Kind::Full);
  b.closed(*proving);
  auto flooder = admit(b, next, "10.0.0.1", false);
  EXPECT_EQ(b.decide("10.0.0.2").cut, flooder);

  // Closing is counted once, however often it is reported.
  a.closed(0);
  a.closed(0);
  EXPECT_EQ(a.open(), 3u);
  EXPECT_EQ(a.held("10.0.0.1"), 3u);
  EXPECT_EQ(a.decide("10.0.0.2").kind, Kind::Take);
}

}  // namespace
