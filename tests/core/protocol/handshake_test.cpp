/*
 * Checks the handshake side of the protocol layer against literal text. It covers how a protocol
 * version is read back from an ALPN string, and how the turn-away sentence for an outdated peer is
 * built and parsed again. It also covers which relay addresses are accepted and how different
 * spellings reduce to one text, and how roster, forgotten and handshake bodies are written to and
 * read from JSON. Each case compares the exact result or the exact error message, so a change to
 * wording, column counting or field order shows here.
 */
#include "core/protocol/handshake.h"
#include "core/relay_url.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"
#include "core/protocol/message.h"

namespace marrowvane_core::protocol {
namespace {

// The version must be the whole remainder after the exact, case-sensitive prefix and consist only
// of ASCII digits that fit in uint16_t. Leading zeros pass, so "04" gives 4. A sign, a blank on
// either side or 65536 (one past the largest uint16_t) give nullopt.
TEST(VersionOfAlpn, ReadsOnlyDigitsAfterThePrefix) {
  struct Case {
    std::string alpn;
    std::optional<uint16_t> version;
  };
  const Case cases[] = {
      {"marrowvane/4", 4},       {"marrowvane/04", 4},      {"marrowvane/65535", 65535},
      {"marrowvane/", std::nullopt},  {"marrowvane/x", std::nullopt}, {"marrowvane/+4", std::nullopt},
      {"marrowvane/ 4", std::nullopt}, {"marrowvane/65536", std::nullopt}, {"marrowvane/4 ", std::nullopt},
      {"Marrowvane/4", std::nullopt}, {"other/4", std::nullopt}, {"", std::nullopt},
      {std::string("marrowvane/\xff", 12), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_of_alpn(c.alpn), c.version) << c.alpn;
  // The ALPN constant must read back as the current protocol version, tying the two constants
  // together.
  EXPECT_EQ(version_of_alpn(kAlpn), kProtocolVersion);
}

TEST(ReadOutdated, FindsVersionAndProtocolOfTheTurnAwayText) {
  // outdated_text puts the app version and the protocol number into a fixed sentence, and
  // read_outdated must recover both from that sentence and from shortened forms of it.
  auto full = outdated_text("0.1.13", 4);
  EXPECT_EQ(full,
            "it runs Marrowvane 0.1.13 (protocol 4), which this version cannot talk to: update this computer to "
            "connect");
  using Pair = std::optional<std::pair<uint16_t, std::string>>;
  struct Case {
    std::string text;
    Pair result;
  };
  // Parsing tolerates text after "cannot talk to" and a plus sign or leading zeros in the number.
  // It refuses a number above the uint16_t range such as 70000, a number with trailing letters, an
  // empty number, a parenthesis closed only after more text, and any sentence cut before "cannot
  // talk to". An empty version is read when both blanks around it are present, but with a single
  // blank the text is refused.
  const Case cases[] = {
      {full, Pair{{4, "0.1.13"}}},
      {"it runs Marrowvane 0.1.13 (protocol 4), which this version cannot talk to", Pair{{4, "0.1.13"}}},
      {"it runs Marrowvane 0.1.13 (protocol +4), which this version cannot talk to", Pair{{4, "0.1.13"}}},
      {"it runs Marrowvane 0.1.13 (protocol 004), which this version cannot talk to!", Pair{{4, "0.1.13"}}},
      {"it runs Marrowvane  (protocol 3), which this version cannot talk to", Pair{{3, ""}}},
      {"it runs Marrowvane (protocol 3), which this version cannot talk to", std::nullopt},
      {"it runs Marrowvane 0.1.13 (protocol 70000), which this version cannot talk to", std::nullopt},
      {"it runs Marrowvane 0.1.13 (protocol 4a), which this version cannot talk to", std::nullopt},
      {"it runs Marrowvane 0.1.13 (protocol ), which this version cannot talk to", std::nullopt},
      {"it runs Marrowvane 0.1.13 (protocol 4) and more), which this version cannot talk to", std::nullopt},
      {"it runs Marrowvane 0.1.13 (protocol 4), which", std::nullopt},
      {"it runs Marrowvane 0.1.13 (protocol 4", std::nullopt},
      {"it runs Marrowvane 0.1.13", std::nullopt},
      {"not paired", std::nullopt},
  };
  // Each failing case prints its text, so a broken line is named in the test output.
  for (const auto& c : cases) EXPECT_EQ(read_outdated(c.text), c.result) << c.text;
}

// Accepted addresses come back byte for byte, with scheme case, port, dot segments, query and
// fragment left untouched. The second list shows what is refused: other schemes, a missing or
// blank-containing host, a port above 65535, an IPv4 part above 255, a bad bracketed IPv6 host, a
// user part and a leading blank.
TEST(RelayUrl, KeepsAcceptableAddressesExactlyAsWritten) {
  for (std::string url : {"https://relay.example.com", "http://relay.example.com:8080/",
                          "HTTPS://Relay.Example.COM/a/../b?x=1#f", "https://[2001:db8::1]:443/",
                          "https://10.0.0.1/", "https://b\xc3\xbc\x63her.example/"}) {
    EXPECT_EQ(relay_url(url), url) << url;
  }
  for (std::string url : {"ftp://relay.example.com", "not a url", "", "https://", "https://:80/path",
                          "https://exa mple.com", "https://example.com:99999", "https://1.2.3.999/",
                          "relay.example.com", "mailto:someone@example.com", "https://[zz]/",
                          // The relay client could not use these: no user part, no blank around it.
                          "https://user@relay.example.com/", " https://relay.example.com"}) {
    EXPECT_EQ(relay_url(url), std::nullopt) << url;
  }
}

TEST(RelayUrl, TwoSpellingsOfOneRelayGiveOneText) {
  // Relay paths are told apart by this text: a peer's spelling must meet the home relay's.
  struct Case {
    std::string_view written, text;
  } cases[] = {
      {"HTTPS://Relay.Example.COM", "https://relay.example.com/"},
      {"https://relay.example.com:443/", "https://relay.example.com/"},
      {"http://relay.example.com:80/r?x=1#f", "http://relay.example.com/r"},
      {"http://10.0.0.1:8088", "http://10.0.0.1:8088/"},
      {"https://[2001:DB8::1]:8443", "https://[2001:db8::1]:8443/"},
  };
  for (const auto& c : cases) {
    auto url = marrowvane_core::read_relay_url(c.written);
    ASSERT_TRUE(url) << c.written;
    EXPECT_EQ(url->text(), c.text) << c.written;
  }
}

TEST(RelayUrl, LimitsTheJsonFormTo512Bytes) {
  std::string base = "https://relay.example.com/";
  // The bound is on the escaped string content without its quotes. base is 26 bytes, so fits holds
  // 26 + 486 = 512 bytes and passes, and one more byte fails.
  std::string fits = base + std::string(512 - base.size(), 'a');
  EXPECT_EQ(relay_url(fits), fits);
  EXPECT_EQ(relay_url(fits + "a"), std::nullopt);
  // Escapes count: a quotation mark takes two bytes once written.
  std::string quoted = base + "\"" + std::string(510 - base.size(), 'a');
  // 26 bytes of base, one quotation mark and 484 letters make 511 raw bytes. These escape to 512
  // and still pass, while one more letter reaches 513 and fails.
  EXPECT_EQ(quoted.size(), 511u);
  EXPECT_EQ(relay_url(quoted), quoted);
  EXPECT_EQ(relay_url(quoted + "a"), std::nullopt);
}

TEST(RosterEntry, WritesSinceOnlyWhenSetAndRelayAlways) {
  RosterEntry e{"peer-1", "Desk", std::nullopt, 0};
  // An absent relay is written as null, and since is left out entirely while it is 0.
  EXPECT_EQ(json::to_text(e), R"({"id":"peer-1","name":"Desk","relay":null})");
  e.since = 1700000000000;
  e.relay = "https://relay.example.com";
  EXPECT_EQ(json::to_text(e),
            R"({"id":"peer-1","name":"Desk","relay":"https://relay.example.com","since":1700000000000})");
  auto back = json::from_text<RosterEntry>(json::to_text(e));
  ASSERT_TRUE(back);
  // With both fields set, the written text reads back to an equal entry.
  EXPECT_EQ(*back, e);
}

TEST(RosterEntry, ReadsLenientlyWhereAllowedAndStrictlyElsewhere) {
  // A left-out relay reads as nullopt and a left-out since as 0.
  auto plain = json::from_text<RosterEntry>(R"({"id":"a","name":"B"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->since, 0u);
  EXPECT_EQ(plain->relay, std::nullopt);

  // A relay string that relay_url refuses is dropped to nullopt instead of failing the whole
  // entry.
  auto bad_relay = json::from_text<RosterEntry>(R"({"id":"a","name":"B","relay":"ftp://x.example"})");
  ASSERT_TRUE(bad_relay);
  EXPECT_EQ(bad_relay->relay, std::nullopt);

  // Names are cleaned on reading. The control character between the words ends up as one space,
  // and the zero-width space and the outer blanks are removed.
  auto cleaned = json::from_text<RosterEntry>("{\"id\":\"a\",\"name\":\"  Office\\u0007Mac\\u200b  \"}");
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->name, "Office Mac");

  struct Case {
    const char* text;
    const char* message;
  };
  // A wrongly typed relay still fails, unlike an unacceptable one, and the array form wants all
  // four fields. Columns give the last character read when the error was found, e.g. column 10 is
  // the closing brace of {"id":"a"}.
  const Case cases[] = {
      {R"({"id":"a","name":"B","relay":5})", "invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"({"id":"a"})", "missing field `name` at line 1 column 10"},
      {R"({"name":"a"})", "missing field `id` at line 1 column 12"},
      {R"([])", "invalid length 0, expected struct RosterEntry with 4 elements at line 1 column 2"},
      {R"(7)", "invalid type: integer `7`, expected struct RosterEntry at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<RosterEntry>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Forgotten, BothFieldsAreRequired) {
  auto f = json::from_text<Forgotten>(R"({"id":"x","at":12})");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (Forgotten{"x", 12}));
  EXPECT_EQ(json::to_text(*f), R"({"id":"x","at":12})");
  // Unlike RosterEntry, at has no default, so leaving it out fails.
  auto missing = json::from_text<Forgotten>(R"({"id":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `at` at line 1 column 10");
}

TEST(HandshakeMessages, HelloWithOnlyVersionAndDeviceTakesTheDefaults) {
  // Every field after device is optional here: relay and legacy_id read as nullopt and
  // direct_redial as false.
  auto m = Message::decode(R"({"Hello":{"version":4,"device":{"id":"k","name":"N","os":"Linux","monitors":[],)"
                           R"("app_version":"0.1.0"}}})");
  ASSERT_TRUE(m) << m.error().message();
  auto* hello = m->get_if<Message::Kind::Hello>();
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->version, 4);
  EXPECT_EQ(hello->device.id, "k");
  EXPECT_EQ(hello->relay, std::nullopt);
  EXPECT_EQ(hello->legacy_id, std::nullopt);
  EXPECT_FALSE(hello->direct_redial);
  auto text = m->encode();
  // Absent relay and legacy_id are still written as null, in that order and last, while a false
  // direct_redial is left out.
  EXPECT_NE(text.find(R"(,"relay":null,"legacy_id":null}})"), std::string::npos) << text;
  EXPECT_EQ(text.find("direct_redial"), std::string::npos) << text;

  hello->direct_redial = true;
  hello->relay = "https://relay.example.com";
  hello->legacy_id = "old";
  text = m->encode();
  // Once true, direct_redial is written after legacy_id, and the whole message decodes back equal.
  EXPECT_NE(text.find(R"(,"relay":"https://relay.example.com","legacy_id":"old","direct_redial":true}})"),
            std::string::npos)
      << text;
  auto back = Message::decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *m);
}

TEST(HandshakeMessages, RelayOfHelloReadsLeniently) {
  // An unusable relay scheme in Hello is dropped to nullopt as in a roster entry, but a non-string
  // relay fails the whole message.
  auto m = Message::decode(R"({"Hello":{"version":4,"device":{"id":"k","name":"N","os":"Linux","monitors":[],)"
                           R"("app_version":"1"},"relay":"gopher://x"}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->get_if<Message::Kind::Hello>()->relay, std::nullopt);
  auto wrong = Message::decode(R"({"Hello":{"version":4,"device":{"id":"k","name":"N","os":"Linux","monitors":[],)"
                               R"("app_version":"1"},"relay":1}})");
  EXPECT_FALSE(wrong);
}

TEST(HandshakeMessages, RequiredFieldsAndLists) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A missing required field fails with that field's name. Inside Roster and Forgotten one bad
  // element fails the whole message, and negative numbers are refused for u64 fields such as at
  // and the Ping value.
  const Case cases[] = {
      {R"({"Hello":{"device":{"id":"k","name":"N","os":"Linux","monitors":[],"app_version":"1"}}})",
       "missing field `version` at line 1 column 86"},
      {R"({"Hello":{"version":4}})", "missing field `device` at line 1 column 22"},
      {R"({"Ready":{}})", "missing field `roster` at line 1 column 11"},
      {R"({"Ready":[]})", "invalid length 0, expected struct variant Message::Ready with 1 element at line 1 column 11"},
      {R"({"Rejected":{}})", "missing field `reason` at line 1 column 14"},
      {R"({"Roster":[{"id":"a","name":"A"},{"id":"b"}]})", "missing field `name` at line 1 column 43"},
      {R"({"Forgotten":[{"id":"a","at":1},{"id":"b","at":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {R"({"Unpaired":["a"]})", "invalid type: sequence, expected a string at line 1 column 17"},
      {R"({"Ping":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto m = Message::decode(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.message);
  }
  // Auth is the one handshake body whose fields all have defaults.
  auto auth = Message::decode(R"({"Auth":[]})");
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth, Message(Message::Auth{false}));
  // Even at its default value, request is written out explicitly.
  EXPECT_EQ(Message(Message::Auth{false}).encode(), R"({"Auth":{"request":false}})");
}

TEST(StreamKinds, ReadableNamesAndBytes) {
  EXPECT_EQ(name(StreamKind::Blobs), "Blobs");
  EXPECT_EQ(name(StreamKind::Video), "Video");
  EXPECT_EQ(name(StreamKind::Tunnel), "Tunnel");
  EXPECT_EQ(name(StreamKind::Probe), "Probe");
  // stream_kind_of maps a byte to a kind: 2 gives Tunnel and 4 gives no kind.
  EXPECT_EQ(stream_kind_of(2), StreamKind::Tunnel);
  EXPECT_EQ(stream_kind_of(4), std::nullopt);
}

}  // namespace
}  // namespace marrowvane_core::protocol
