/*
 * Tests how a remote address becomes an Origin and how Handshakes limits connections still in the
 * handshake. Arrivals are capped at 8 per origin and 32 strangers in all; each cap is kept by
 * displacing the oldest, and expected arrivals never displace a stranger. Once a peer's key is
 * known, admissions are limited per key, per origin and in total, and the surplus is turned away.
 * A turned-away attempt gives its count back, and dropping an Admission frees its permit.
 */
#include "net/handshakes.h"

#include "core/cable/cables.h"

#include "support.h"

namespace marrowvane_net::testing {
namespace {

// Builds an IP origin from text; the text must parse.
Origin ip(std::string_view text) { return Origin::of_ip(IpAddr::parse(text).value()); }

// The key is all zero except its first byte, so keys differ only by `n`.
PublicKey key(uint8_t n) {
  PublicKey k{};
  k[0] = n;
  return k;
}

TEST(Origins, SourcesAndTexts) {
  using marrowvane_transport::RemoteAddr;
  auto direct = [](std::string_view a) {
    return origin_of(RemoteAddr{RemoteAddr::Kind::Direct, marrowvane_transport::SocketAddr::parse(a).value(), ""});
  };
  // Both addresses share the /64 prefix 2001:db8::, so they count as one origin; ports are
  // ignored.
  EXPECT_EQ(direct("[2001:db8::1]:5"), direct("[2001:db8::ffff:2]:6"));
  // An IPv4-mapped IPv6 address counts as the plain IPv4 address.
  EXPECT_EQ(direct("[::ffff:192.0.2.7]:5"), direct("192.0.2.7:9"));
  // An IPv6 origin is printed as its /64 prefix.
  EXPECT_EQ(to_string(direct("[2001:db8:1:2:3::1]:5")), "2001:db8:1:2::/64");
  EXPECT_EQ(to_string(direct("192.0.2.7:9")), "192.0.2.7");
  EXPECT_EQ(to_string(origin_of(RemoteAddr{RemoteAddr::Kind::Extra, {}, "cable:1"})), "the cable");
  std::string id = fresh_id();
  auto k = identity::decode_id(id).value();
  // A relayed origin is printed with the short form of the stamped key.
  EXPECT_EQ(to_string(Origin::relay(k)), std::string(identity::short_(id)) + " through a relay");
  EXPECT_NE(Origin::relay(k), Origin::relay(key(1)));
  EXPECT_EQ(to_string(Origin::elsewhere()), "elsewhere");
}

TEST(Origins, ExtraAddressesTellARelayFromTheCable) {
  using marrowvane_transport::RemoteAddr;
  auto extra = [](std::string text, std::optional<PublicKey> relayed = std::nullopt) {
    return origin_of(RemoteAddr{RemoteAddr::Kind::Extra, {}, std::move(text)}, relayed);
  };
  // Through a relay, the arrival counts under the key the relay stamped, not under the relay.
  EXPECT_EQ(extra("https://relay.example/", key(1)), Origin::relay(key(1)));
  EXPECT_NE(extra("https://relay.example/", key(1)), extra("https://relay.example/", key(2)));
  // A relay address without a stamped key counts as elsewhere.
  EXPECT_EQ(extra("https://relay.example/"), Origin::elsewhere());
  // The cable's own address form names the cable by its transport and number.
  auto cable = extra("4d434c45/00000002");
  EXPECT_EQ(cable.kind, Origin::Kind::Cable);
  EXPECT_EQ(cable.cable_transport, marrowvane_core::cable::kCableTransportId);
  EXPECT_EQ(cable.cable_address, (std::vector<uint8_t>{0, 0, 0, 2}));
  EXPECT_NE(cable, extra("4d434c45/00000003"));
  // A key on an address that is no relay's changes nothing.
  EXPECT_EQ(extra("4d434c45/00000002", key(1)), cable);
}

TEST(Handshakes, ArrivalsDisplaceTheOldestPerOriginAndAmongStrangers) {
  auto hs = Handshakes::new_();
  log::Capture logs;
  std::vector<Arriving> from_one;
  // Eight arrivals from one IP fill that origin's allowance; the ninth displaces the oldest.
  for (int i = 0; i < 8; ++i) from_one.push_back(hs->arrive(ip("192.0.2.1"), false));
  auto ninth = hs->arrive(ip("192.0.2.1"), false);
  EXPECT_TRUE(from_one[0].displaced()->displaced());
  EXPECT_FALSE(from_one[1].displaced()->displaced());
  // The count stays at 8 because the ninth took the first one's place.
  EXPECT_EQ(hs->beginning(), 8u);
  EXPECT_TRUE(logs.contains("8 connections from 192.0.2.1 are already in the handshake"));
  from_one.erase(from_one.begin());  // dropping a displaced one changes nothing
  EXPECT_EQ(hs->beginning(), 8u);

  // Strangers from other places: the 33rd displaces the oldest stranger anywhere.
  std::vector<Arriving> others;
  // The 8 live arrivals plus these 24 make 32 strangers, so the next stranger displaces the oldest
  // anywhere, which is now from_one[0].
  for (int i = 0; i < 24; ++i) others.push_back(hs->arrive(ip(fmt::format("198.51.100.{}", i)), false));
  bool fired = false;
  from_one[0].displaced()->on_displaced([&] { fired = true; });
  // An expected arrival is let in without displacing the stranger.
  auto expected = hs->arrive(ip("203.0.113.1"), true);  // never displaces a stranger
  EXPECT_FALSE(fired);
  auto stranger = hs->arrive(ip("203.0.113.2"), false);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(logs.contains("32 connections are already beginning the handshake; the newest takes the place of the "
                            "oldest, from 192.0.2.1"));
}

TEST(Handshakes, KnownKeysWithinLimitsPerKeyPerOriginAndInAll) {
  auto hs = Handshakes::new_();
  log::Capture logs;
  std::vector<Admission> admitted;
  auto know = [&](const Origin& o, PublicKey k, bool expected = false) {
    return hs->known(hs->arrive(o, expected), k, expected);
  };
  // Two admissions for one key are allowed, even from different origins; a third from any origin
  // is turned away.
  admitted.push_back(know(ip("192.0.2.1"), key(1)));
  admitted.push_back(know(ip("192.0.2.2"), key(1)));
  EXPECT_TRUE(know(ip("192.0.2.3"), key(1)).turned_away());
  EXPECT_TRUE(logs.contains("2 connections from 0100000000 are already in the handshake; turning the next one away"));
  // An expected peer bypasses the per-key cap and is admitted as Expected.
  EXPECT_EQ(know(ip("192.0.2.3"), key(1), true).kind(), Admission::Kind::Expected);
  // With keys known, none of these connections counts as still beginning the handshake.
  EXPECT_EQ(hs->beginning(), 0u);

  for (uint8_t i = 0; i < 6; ++i) admitted.push_back(know(ip("192.0.2.1"), key(10 + i)));
  admitted.push_back(know(ip("192.0.2.1"), key(30)));  // the eighth from that origin
  EXPECT_TRUE(know(ip("192.0.2.1"), key(31)).turned_away());
  EXPECT_TRUE(logs.contains("8 strangers from 192.0.2.1 are already in the handshake"));
  // key 31's count was given back: it can still come from elsewhere.
  admitted.push_back(know(ip("192.0.2.9"), key(31)));
  // Key 31 is admitted twice from .9, which shows the refused attempt used none of its two.
  admitted.push_back(know(ip("192.0.2.9"), key(31)));

  while (admitted.size() < Handshakes::kStrangers)
    admitted.push_back(know(ip(fmt::format("198.51.100.{}", admitted.size())), key(100 + admitted.size())));
  // Every stranger permit is now held.
  EXPECT_EQ(hs->permits_left(), 0u);
  EXPECT_TRUE(know(ip("203.0.113.7"), key(200)).turned_away());
  EXPECT_TRUE(logs.contains("32 strangers are already in the handshake; turning the next one away"));
  // Dropping one Admission frees its permit for the next stranger.
  admitted.pop_back();
  EXPECT_EQ(know(ip("203.0.113.7"), key(200)).kind(), Admission::Kind::Admitted);
}

}  // namespace
}  // namespace marrowvane_net::testing
