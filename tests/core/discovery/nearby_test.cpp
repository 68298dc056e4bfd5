/*
 * Tests the Bluetooth beacon codec and the offering built on it. encode writes a Beacon as compact
 * JSON, and decode turns a received value into one Discovered sighting per acceptable address,
 * refusing the whole value on any malformed part. beacon_of clips a name and an address list into
 * a Beacon. RecordingNearby stands in for the radio: it records Start, Update and Stop calls, and
 * its hear passes a value through decode to the sink given to start. Offering::start and tick
 * drive such a radio, so the tests check both the bytes sent and the order of radio calls.
 */
#include "core/nearby.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace marrowvane_core::nearby {
namespace {

// The parse result is dereferenced unchecked, so only literals known to parse may be passed.
net::SocketAddr at(std::string_view text) { return *net::SocketAddr::parse(text); }

// A valid id: the Ed25519 base point, a point on the curve.
const std::string kId = "58" + std::string(62, '6');

// Renders each sighting's address as text, so content and order can be compared as one vector.
std::vector<std::string> texts(const std::vector<discovery::Discovered>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.addr.to_string());
  return out;
}

// Splices addrs into the array raw, so a test can inject non-string or unparseable entries; the
// protocol is spliced raw too, so "4.0" or "65536" go through as JSON numbers rather than strings.
std::string value(std::string_view addrs, std::string_view id = kId, std::string_view marrowvane = "4") {
  return fmt::format(R"({{"marrowvane":{},"id":"{}","name":"Desk","addrs":[{}]}})", marrowvane, id, addrs);
}

TEST(Beacons, EncodedCompactly) {
  Beacon b{kId, "Desk \"A\"", {at("192.168.1.20:50123")}};
  // The encoded form has no white space, puts members in the order marrowvane, id, name, addrs,
  // and escapes the quotes inside the name.
  EXPECT_EQ(encode(b), R"({"marrowvane":4,"id":")" + kId + R"(","name":"Desk \"A\"","addrs":["192.168.1.20:50123"]})");
  Beacon v6{kId, "x", {at("[fe80::1%3]:7"), at("[fd00::1]:8")}};
  // IPv6 addresses are bracketed and keep their scope id after the percent sign.
  EXPECT_NE(encode(v6).find(R"("addrs":["[fe80::1%3]:7","[fd00::1]:8"])"), std::string::npos);
}

TEST(Beacons, DecodedIntoSightings) {
  // beacon_of is used rather than a literal, so the name and addresses go through the same
  // clipping a real beacon gets.
  Beacon b = beacon_of(kId, "Desk", {at("192.168.1.20:50123"), at("[fe80::1%3]:7")});
  auto ds = decode(encode(b));
  ASSERT_EQ(ds.size(), 2u);
  for (const auto& d : ds) {
    EXPECT_EQ(d.id, kId);
    EXPECT_EQ(d.name, "Desk");
    EXPECT_EQ(d.protocol, 4);
    // A beacon carries no app version, so every sighting leaves it empty.
    EXPECT_EQ(d.app_version, "");
  }
  EXPECT_EQ(texts(ds), (std::vector<std::string>{"192.168.1.20:50123", "[fe80::1%3]:7"}));

  // Array form, members in another order, other members, white space.
  EXPECT_EQ(decode(R"([4,")" + kId + R"(","n",["10.0.0.1:5"]])").size(), 1u);
  // Object form with addrs first, an unknown member holding null, and leading and trailing white
  // space still yields a single sighting.
  EXPECT_EQ(decode(" {\"addrs\":[\"10.0.0.1:5\"],\"x\":null,\"name\":\"n\",\"id\":\"" + kId + "\",\"marrowvane\":4}\n").size(), 1u);
  // Public, loopback, multicast, unspecified, mapped and port-0 addresses are skipped.
  EXPECT_TRUE(decode(value(R"("8.8.8.8:1","127.0.0.1:1","224.0.0.1:1","0.0.0.0:1","[::1]:1","[::ffff:10.0.0.1]:1","10.0.0.1:0")")).empty());
  EXPECT_EQ(texts(decode(value(R"("8.8.8.8:1","100.64.0.1:2","172.31.0.1:3","172.32.0.1:3","169.254.1.1:4")"))),
            (std::vector<std::string>{"100.64.0.1:2", "169.254.1.1:4", "172.31.0.1:3"}));
  // Ten acceptable: the first eight as written, then sorted; repeats go.
  auto ten = decode(value(R"("10.0.0.10:1","10.0.0.9:1","10.0.0.9:1","10.0.0.7:1","10.0.0.6:1","10.0.0.5:1","10.0.0.4:1","10.0.0.3:1","10.0.0.2:1","10.0.0.1:1")"));
  // Trace: the first eight written are .10, .9, .9, .7, .6, .5, .4 and .3, so .2 and .1 are never
  // looked at. The repeated .9 goes, which leaves seven. These are sorted by number, so .10 ends
  // up last rather than first as it would in text order.
  EXPECT_EQ(texts(ten), (std::vector<std::string>{"10.0.0.3:1", "10.0.0.4:1", "10.0.0.5:1", "10.0.0.6:1", "10.0.0.7:1",
                                                  "10.0.0.9:1", "10.0.0.10:1"}));
  // A Base32 id is taken as sent.
  const std::string base32 = "LBTGMZTGMZTGMZTGMZTGMZTGMZTGMZTGMZTGMZTGMZTGMZTGMZTA";
  // The Base32 id passes the id check and is kept exactly as sent, not re-encoded into the other
  // form.
  auto b32 = decode(value(R"("10.0.0.1:5")", base32));
  ASSERT_EQ(b32.size(), 1u);
  EXPECT_EQ(b32[0].id, base32);
  // Names arrive clipped.
  auto named = decode(R"({"marrowvane":4,"id":")" + kId + R"(","name":"a\u0001b","addrs":["10.0.0.1:5"]})");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].name, "a b");
}

TEST(Beacons, RefusedValues) {
  // Unlike the acceptable-but-skipped addresses above, each of these refuses the whole value. The
  // cases are: a protocol other than 4, or one written as 4.0; an address entry that does not
  // parse or is not a string; a bad id; trailing bytes; missing addrs; a duplicate member; an
  // extra array element; and empty input.
  const std::string refused[] = {
      value(R"("10.0.0.1:5")", kId, "3"),
      value(R"("10.0.0.1:5")", kId, "5"),
      value(R"("10.0.0.1:5")", kId, "65536"),
      value(R"("10.0.0.1:5")", kId, "4.0"),
      value(R"("10.0.0.1:5","nonsense")"),
      value(R"("10.0.0.1:5",7)"),
      value(R"("10.0.0.1:5")", "not-an-id"),
      value(R"("10.0.0.1:5")") + "x",
      R"({"marrowvane":4,"id":")" + kId + R"(","name":"n"})",
      R"({"marrowvane":4,"id":")" + kId + R"(","name":"n","name":"m","addrs":["10.0.0.1:5"]})",
      R"([4,")" + kId + R"(","n",["10.0.0.1:5"],1])",
      "",
  };
  for (const auto& r : refused) EXPECT_TRUE(decode(r).empty()) << r;
}

TEST(Beacons, LengthLimit) {
  const std::string base = value(R"("10.0.0.1:5")");
  // Pads with spaces to exactly kMaxValueBytes, which the next line pins at 512. White space at
  // the limit is accepted, and one byte more refuses the value.
  const std::string at_limit = base + std::string(kMaxValueBytes - base.size(), ' ');
  ASSERT_EQ(at_limit.size(), 512u);
  EXPECT_EQ(decode(at_limit).size(), 1u);
  EXPECT_TRUE(decode(at_limit + " ").empty());
}

TEST(Beacons, BuiltFromTheEndpointsAddresses) {
  std::vector<net::SocketAddr> addrs = {at("[fd00::1]:5"), at("8.8.8.8:5"), at("192.168.1.2:5"), at("10.0.0.1:5")};
  for (int i = 0; i < 8; ++i) addrs.push_back(at(fmt::format("10.1.0.{}:5", 20 - i)));
  addrs.push_back(at("10.0.0.1:5"));
  Beacon b = beacon_of(kId, std::string(200, 'x'), addrs);
  // A 200-byte name is clipped to its first 64 bytes.
  EXPECT_EQ(b.name, std::string(64, 'x'));
  ASSERT_EQ(b.addrs.size(), 8u);
  EXPECT_EQ(b.addrs.front().to_string(), "10.0.0.1:5");
  EXPECT_EQ(b.addrs.back().to_string(), "10.1.0.19:5");
}

TEST(Beacons, DeliveredUntilTheReceiverIsFull) {
  // The debug filter lets the capture see the drop messages; the default filter is restored
  // further down.
  log::set_filter("marrowvane_core=debug");
  log::Capture logs;
  RecordingNearby radio;
  std::vector<discovery::Discovered> got;
  size_t room = 1;
  const Beacon b{kId, "Desk", {at("10.0.0.1:5")}};
  // The sink returns false once it holds `room` sightings, which tells the radio that the receiver
  // is full.
  ASSERT_TRUE(radio.start(b, [&](discovery::Discovered d) {
    if (got.size() == room) return false;
    got.push_back(std::move(d));
    return true;
  }));
  // One value makes three sightings. The sink takes the first and refuses the second, so only one
  // arrives and the drop is logged.
  radio.hear(value(R"("10.0.0.1:5","10.0.0.2:5","10.0.0.3:5")"));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(logs.contains("a sighting was dropped: the dial loop is behind"));
  // A value that decodes to nothing is logged rather than passed to the sink.
  radio.hear("garbage");
  EXPECT_TRUE(logs.contains("a beacon was read but said nothing worth dialling"));
  radio.update(b);
  radio.stop();
  // After stop, heard values no longer reach the sink.
  radio.hear(value(R"("10.0.0.9:5")"));
  EXPECT_EQ(got.size(), 1u);
  using K = RecordingNearby::Call::Kind;
  const auto calls = radio.calls();
  // hear is not recorded as a call; only start, update and stop are.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (RecordingNearby::Call{K::Start, b}));
  EXPECT_EQ(calls[1], (RecordingNearby::Call{K::Update, b}));
  EXPECT_EQ(calls[2].kind, K::Stop);
  log::set_filter(log::kDefaultFilter);

  // Constructed with both flags set, this radio fails start with the fixed message, so the null
  // sink is never called.
  RecordingNearby broken(true, true);
  auto r = broken.start(b, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the Bluetooth managers could not be made");
}

TEST(Beacons, OfferedAndKeptCurrent) {
  log::Capture logs;
  auto radio = std::make_shared<RecordingNearby>();
  const Beacon b = beacon_of(kId, "Desk", {at("192.168.1.20:5"), at("[fe80::1%3]:5")});
  auto offering = Offering::start(radio, b, nullptr);
  ASSERT_TRUE(offering);
  // The log shows the first ten characters of kId ("58" followed by eight 6s) and the addresses
  // joined by commas.
  EXPECT_TRUE(logs.contains("offering 5866666666 over Bluetooth at 192.168.1.20:5, [fe80::1%3]:5"));
  // A tick with an unchanged beacon returns true and makes no radio call.
  EXPECT_TRUE(offering->tick(b, false));
  EXPECT_TRUE(offering->tick(b, false));
  // A rename is one update, however many looks follow.
  Beacon renamed = beacon_of(kId, "Studio", {at("192.168.1.20:5"), at("[fe80::1%3]:5")});
  // The first tick with the renamed beacon sends one Update; the repeat finds it already current
  // and sends nothing.
  EXPECT_TRUE(offering->tick(renamed, false));
  EXPECT_TRUE(offering->tick(renamed, false));
  EXPECT_EQ(offering->beacon(), renamed);
  // A tick with true stops the radio, records Stop and returns false.
  EXPECT_FALSE(offering->tick(renamed, true));
  using K = RecordingNearby::Call::Kind;
  const auto calls = radio->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (RecordingNearby::Call{K::Start, b}));
  EXPECT_EQ(calls[1], (RecordingNearby::Call{K::Update, renamed}));
  EXPECT_EQ(calls[2].kind, K::Stop);

  auto broken = std::make_shared<RecordingNearby>(true, true);
  // A failed start yields nothing and logs the cause. Only the failed Start attempt is recorded,
  // with no Stop after it.
  EXPECT_FALSE(Offering::start(broken, b, nullptr));
  EXPECT_TRUE(logs.contains("Bluetooth discovery could not start: the Bluetooth managers could not be made"));
  EXPECT_EQ(broken->calls().size(), 1u);
}

}  // namespace
}  // namespace marrowvane_core::nearby
