// The small records a window reads from the status: proxy counters, lock-screen state, update
// offers, pairing questions, sightings and phones on USB.
#include <gtest/gtest.h>

#include <string>

#include "core/cable/accessory.h"
#include "core/discovery.h"
#include "core/json/json.h"
#include "support/read_error.h"
#include "core/lock_screen.h"
#include "core/net.h"
#include "core/proxy/snapshot.h"
#include "core/update.h"

namespace marrowvane_core {
namespace {

using marrowvane_test::error_of;

// Fails unless parsing text as T is refused with a message containing fragment; on failure it
// prints the input and the whole message, so a changed wording shows at once.
#define EXPECT_REFUSED(T, text, fragment)                                              \
  EXPECT_NE(error_of<T>(text).find(fragment), std::string::npos) << (text) << " -> " \
                                                                 << error_of<T>(text)

// Snapshot is read from a named-field object or a positional array, but is always written as the
// object, with last_error left out when absent.
TEST(ProxySnapshot, Forms) {
  proxy::Snapshot quiet{2, 10, 4096, 8192, std::nullopt};
  EXPECT_EQ(proxy::Snapshot::serialize(quiet), R"({"open":2,"opened":10,"sent":4096,"received":8192})");
  // The array form gives open, opened, sent and received in that order; with no fifth element
  // there is no error.
  EXPECT_EQ(*proxy::Snapshot::deserialize("[2, 10, 4096, 8192]"), quiet);
  EXPECT_EQ(*proxy::Snapshot::deserialize(R"({"open":2,"opened":10,"sent":4096,"received":8192,"last_error":null})"),
            quiet);
  proxy::Snapshot failed = quiet;
  failed.last_error = "connection refused";
  EXPECT_EQ(*proxy::Snapshot::deserialize(proxy::Snapshot::serialize(failed)), failed);
  // Each of the four counters is required; here received is absent.
  EXPECT_REFUSED(proxy::Snapshot, R"({"open":2,"opened":10,"sent":4096})", "missing field `received`");
  EXPECT_REFUSED(proxy::Snapshot, "[1,2,3]", "invalid length 3");
  // A fifth element (last_error, here null) is allowed, but a sixth is refused.
  EXPECT_REFUSED(proxy::Snapshot, R"([1,2,3,4,null,5])", "trailing characters");
  // The counters are unsigned: a negative number is a wrong value, while a fraction is a wrong
  // type.
  EXPECT_REFUSED(proxy::Snapshot, R"({"open":-1,"opened":1,"sent":1,"received":1})", "invalid value");
  EXPECT_REFUSED(proxy::Snapshot, R"({"open":0.5,"opened":1,"sent":1,"received":1})", "invalid type");
  // A repeated key inside one record is refused outright rather than letting the later value win.
  EXPECT_REFUSED(proxy::Snapshot, R"({"open":1,"open":1,"opened":1,"sent":1,"received":1})", "duplicate field `open`");
}

TEST(LockScreenState, Forms) {
  using lock_screen::LockScreen;
  // Kinds that carry no data are written as bare strings; only on carries data, its connected
  // flag, written as an object under the variant name.
  EXPECT_EQ(json::to_text(LockScreen{}), R"("unsupported")");
  EXPECT_EQ(json::to_text(LockScreen{LockScreen::Kind::per_user}), R"("per_user")");
  EXPECT_EQ(json::to_text(LockScreen::on(true)), R"({"on":{"connected":true}})");
  EXPECT_EQ(json::to_text(LockScreen::on(false)), R"({"on":{"connected":false}})");
  // Each of these five values reads back equal to itself after being written.
  for (auto l : {LockScreen{}, LockScreen{LockScreen::Kind::off}, LockScreen{LockScreen::Kind::stopped},
                 LockScreen::on(true), LockScreen::on(false)})
    EXPECT_EQ(*LockScreen::deserialize(json::to_text(l)), l);
  // A unit kind may also arrive tagged with a null payload.
  EXPECT_EQ(LockScreen::deserialize(R"({"off":null})")->kind, LockScreen::Kind::off);
  // The on payload may also be a one-element array holding connected.
  EXPECT_EQ(*LockScreen::deserialize(R"({"on":[true]})"), LockScreen::on(true));
  // A bare "on" is refused because on needs its connected field.
  EXPECT_REFUSED(LockScreen, R"("on")", "invalid type: unit variant, expected struct variant");
  EXPECT_REFUSED(LockScreen, R"({"on":{}})", "missing field `connected`");
  EXPECT_REFUSED(LockScreen, R"({"on":[true,false]})", "trailing characters");
  // Variant names are case-sensitive, and the message lists all five accepted names.
  EXPECT_REFUSED(LockScreen, R"("Off")",
                 "unknown variant `Off`, expected one of `unsupported`, `per_user`, `off`, `stopped`, `on`");
  // A unit kind with a non-null payload is refused.
  EXPECT_REFUSED(LockScreen, R"({"off":true})", "invalid type");
}

// On the platform these tests run on, the state reads unsupported and enabling returns an error,
// not a silent success.
TEST(LockScreenState, NotOnThisOperatingSystem) {
  EXPECT_EQ(lock_screen::current().kind, lock_screen::LockScreen::Kind::unsupported);
  auto s = lock_screen::set_enabled(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "not on this operating system");
}

TEST(UpdateOffer, Forms) {
  update::Available offer{"2.1.0", "Faster screens.", {"https://example.net/a.zip", "ab12", 123456}};
  json::Writer w;
  // write_available_field writes only the "available" key, so the caller must open and close the
  // surrounding object around it.
  w.begin_object();
  update::write_available_field(w, offer);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"available":{"version":"2.1.0","notes":"Faster screens.","artifact":)"
                     R"({"url":"https://example.net/a.zip","sha256":"ab12","size":123456}}})");
  EXPECT_EQ(*update::Available::deserialize(json::to_text(offer)), offer);
  // Positional form: version, notes, then the artifact as [url, sha256, size]; empty notes and a
  // zero size are accepted.
  auto arrays = update::Available::deserialize(R"(["2.1.0","",["u","s",0]])");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->artifact.size, 0u);
  // Unknown fields are ignored at both levels, whatever their type ("x" inside the artifact, "y"
  // at the top).
  EXPECT_TRUE(update::Available::deserialize(
      R"({"version":"1","notes":"","artifact":{"url":"u","sha256":"s","size":1,"x":[]},"y":{"z":1}})"));
  EXPECT_REFUSED(update::Available, R"({"version":"1","artifact":{"url":"u","sha256":"s","size":1}})",
                 "missing field `notes`");
  // notes is required and must be a string; null does not stand in for empty.
  EXPECT_REFUSED(update::Available, R"({"version":"1","notes":null,"artifact":{"url":"u","sha256":"s","size":1}})",
                 "invalid type: null");
  // size is an unsigned integer, so negatives and fractions are refused with different messages.
  EXPECT_REFUSED(update::Artifact, R"({"url":"u","sha256":"s","size":-1})", "invalid value");
  EXPECT_REFUSED(update::Artifact, R"({"url":"u","sha256":"s","size":1.5})", "invalid type");
  // An extra fourth element after the artifact is refused.
  EXPECT_REFUSED(update::Available, R"(["2.1.0","",["u","s",0],4])", "trailing characters");
}

TEST(PairRequests, Forms) {
  // Requests map an asking id to a pair of the asker (name, os, optional introduced_by) and a
  // number.
  net::Asker::Requests requests = {{"id-b", {{"Laptop", "Linux", "id-c"}, 5}}, {"id-a", {{"Desk", "", std::nullopt}, 0}}};
  json::Writer w;
  net::Asker::serialize_requests(w, requests);
  // Entries come out in key order, each as a two-element array, and an absent introduced_by is
  // left out.
  EXPECT_EQ(w.str(), R"({"id-a":[{"name":"Desk","os":""},0],"id-b":[{"name":"Laptop","os":"Linux","introduced_by":"id-c"},5]})");
  auto back = net::Asker::deserialize(w.str());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, requests);
  // A repeated key replaces the earlier entry.
  auto twice = net::Asker::deserialize(R"({"k":[["A","x"],1],"k":[["B","y","i"],2]})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->at("k").first.name, "B");
  EXPECT_EQ(twice->at("k").second, 2u);
  // Refused: pairs of one or three elements, an asker without os, a positional asker of one or
  // four fields, a negative number and a top-level array.
  for (std::string_view bad : {R"({"k":[{"name":"A","os":""}]})", R"({"k":[{"name":"A","os":""},1,2]})",
                               R"({"k":[{"name":"A"},1]})", R"({"k":[["A"],1]})", R"({"k":[["A","o","i",1],1]})",
                               R"({"k":[{"name":"A","os":""},-1]})", R"([])"})
    EXPECT_FALSE(net::Asker::deserialize(bad)) << bad;
}

TEST(Sightings, Forms) {
  discovery::Discovered d{"id-a", "Desk", *net::SocketAddr::parse("192.168.1.20:24800"), 4, "1.0.0"};
  // Sightings map an id to a pair of the sighting and a number.
  discovery::Discovered::Sightings s = {{"id-a", {d, 77}}};
  json::Writer w;
  discovery::Discovered::serialize_sightings(w, s);
  // addr is written as one "ip:port" string.
  EXPECT_EQ(w.str(),
            R"({"id-a":[{"id":"id-a","name":"Desk","addr":"192.168.1.20:24800","protocol":4,"app_version":"1.0.0"},77]})");
  EXPECT_EQ(*discovery::Discovered::deserialize(w.str()), s);
  // protocol defaults to 4 and app_version to empty when omitted, and a link-local IPv6 address
  // keeps its scope id when written back.
  auto defaults = json::from_text<discovery::Discovered>(R"({"id":"i","name":"n","addr":"[fe80::1%3]:9"})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->protocol, 4);
  EXPECT_EQ(defaults->app_version, "");
  EXPECT_EQ(json::to_text(defaults->addr), R"("[fe80::1%3]:9")");
  // The positional form may also stop after id, name and addr, leaving the rest at their defaults.
  EXPECT_TRUE(json::from_text<discovery::Discovered>(R"(["i","n","10.0.0.1:1"])"));
  // An address without a port is refused.
  EXPECT_REFUSED(discovery::Discovered, R"({"id":"i","name":"n","addr":"10.0.0.1"})", "invalid socket address syntax");
  EXPECT_REFUSED(discovery::Discovered, R"({"id":"i","name":"n"})", "missing field `addr`");
  // protocol is a 16-bit unsigned number, so 65536 is refused.
  EXPECT_REFUSED(discovery::Discovered, R"({"id":"i","name":"n","addr":"1.2.3.4:5","protocol":65536})", "expected u16");
  // Each sighting entry must be exactly a two-element pair.
  EXPECT_FALSE(discovery::Discovered::deserialize(R"({"i":[["i","n","1.2.3.4:5"]]})"));
  EXPECT_FALSE(discovery::Discovered::deserialize(R"({"i":[["i","n","1.2.3.4:5"],1,1]})"));
}

TEST(SocketAddrs, TextForms) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // IPv6 is written in lower case with a run of zero groups compressed to "::"; in the fourth case
  // the three-zero run is compressed and the lone zero kept, and an IPv4-mapped address keeps its
  // dotted tail.
  const Case ok[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:24800", "[::1]:24800"},
      {"[2001:DB8:0:0:0:0:0:1]:1", "[2001:db8::1]:1"},
      {"[2001:db8:0:1:0:0:0:1]:1", "[2001:db8:0:1::1]:1"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},
      {"[::ffff:10.1.2.3]:7", "[::ffff:10.1.2.3]:7"},
      {"[::]:0", "[::]:0"},
      {"[fe80::1%4294967295]:65535", "[fe80::1%4294967295]:65535"},
  };
  for (const auto& c : ok) {
    auto a = net::SocketAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->to_string(), c.out);
  }
  // Refused: empty text, no port, empty port, port 65536, a leading-zero octet, host names,
  // unbracketed IPv6, brackets without a port, a non-numeric port, an empty scope, IPv4 in
  // brackets, a signed port and a trailing space.
  for (std::string_view bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "01.2.3.4:1", "host:80", "::1:80",
                               "[::1]", "[::1]:x", "[::1%]:1", "[1.2.3.4]:1", "1.2.3.4:+1", "[::1]:80 "})
    EXPECT_FALSE(net::SocketAddr::parse(bad)) << bad;
}

TEST(PluggedPhones, Forms) {
  std::vector<cable::accessory::PluggedPhone> phones = {{"R58M", "Pixel"}, {"X1", "Galaxy"}};
  // A list is written as an array of objects in input order.
  EXPECT_EQ(json::to_text(phones), R"([{"serial":"R58M","name":"Pixel"},{"serial":"X1","name":"Galaxy"}])");
  EXPECT_EQ(*cable::accessory::PluggedPhone::deserialize(json::to_text(phones)), phones);
  // Each list element may also be a [serial, name] array; both fields are required, and a lone
  // object that is not in a list is refused.
  EXPECT_TRUE(cable::accessory::PluggedPhone::deserialize(R"([["s","n"]])"));
  EXPECT_FALSE(cable::accessory::PluggedPhone::deserialize(R"([["s"]])"));
  EXPECT_FALSE(cable::accessory::PluggedPhone::deserialize(R"([{"serial":"s"}])"));
  EXPECT_FALSE(cable::accessory::PluggedPhone::deserialize(R"({"serial":"s","name":"n"})"));
}

}  // namespace
}  // namespace marrowvane_core
