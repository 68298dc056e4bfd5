/*
 * Checks how a tunnel request judges its target host and how the request and its reply travel as
 * JSON. is_for_receiver and problem look only at the request's own host and port. encode and
 * decode handle both the keyed object and the positional array, with strict checks on ports,
 * types, repeated keys and trailing text. Reply reading folds failure names it does not know into
 * Other, while probe parts read only their exact lowercase names.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/protocol/tunnel.h"

namespace marrowvane_core::protocol {
namespace {

using ::testing::HasSubstr;

TEST(TunnelRequestRecord, IsForReceiver) {
  struct Case {
    const char* host;
    bool local;
  };
  const Case cases[] = {
      {"localhost", true},        {"LOCALHOST", true},   {"LocalHost", true}, {"localhost.", true},
      {"LOCALHOST.", true},       {"localhost..", false}, {"localhost.local", false}, {"127.0.0.1", false},
      {"", false},                {".", false},          {"localhos", false},  {"xlocalhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ((TunnelRequest{c.host, 80}.is_for_receiver()), c.local) << c.host;
}

TEST(TunnelRequestRecord, Problem) {
  // 254 characters is one past the 253 that still pass, so this host is refused and clipped in the
  // message.
  const std::string long_host(254, 'a');
  struct Case {
    std::string host;
    uint16_t port;
    std::optional<std::string> problem;
  };
  // An empty host is reported before the port, and a malformed name before port 0. The message
  // shows at most 40 characters of the host. Tab, newline and DEL vanish from it, while no-break
  // and ideographic spaces stay visible and still fail. The clip counts characters, not bytes: é,
  // 50 x and a space show as é and 39 x.
  const Case cases[] = {
      {"", 80, "No host was given."},
      {"", 0, "No host was given."},
      {"a b", 0, "a b is not a name or an address."},
      {"example.com", 0, "example.com has no port 0 to connect to."},
      {std::string(253, 'a'), 1, std::nullopt},
      {long_host, 1, std::string(40, 'a') + " is not a name or an address."},
      {"ho\tst\n", 22, "host is not a name or an address."},
      {"a\u00a0b", 22, "a\u00a0b is not a name or an address."},
      {"a\u3000b", 22, "a\u3000b is not a name or an address."},
      {"a\x7f" "b", 22, "ab is not a name or an address."},
      {"\u00e9" + std::string(50, 'x') + " ", 1, "\u00e9" + std::string(39, 'x') + " is not a name or an address."},
      {"::1", 8080, std::nullopt},
      {"b\u00fccher.example", 443, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ((TunnelRequest{c.host, c.port}.problem()), c.problem) << c.host;
}

TEST(TunnelRequestRecord, EncodeAndDecode) {
  // Encoding writes the keyed form; decoding accepts it and also the positional array with
  // whitespace around it.
  TunnelRequest r{"example.com", 443};
  EXPECT_EQ(r.encode(), R"({"host":"example.com","port":443})");
  EXPECT_EQ(TunnelRequest::decode(r.encode()), r);
  EXPECT_EQ(TunnelRequest::decode(std::string_view(R"( ["example.com",443] )")), r);
  struct Case {
    const char* text;
    const char* error;
  };
  // Every case must fail, and an empty expected text only requires the failure. Refused here are
  // surplus array elements, ports of 65536 or -1, a fractional port, a missing port, a repeated
  // key, trailing characters and a bare string.
  const Case cases[] = {
      {R"(["example.com",443] 1)", "trailing characters"},
      {"", ""},
      {"  ", ""},
      {R"(["example.com"])", "invalid length 1, expected struct TunnelRequest with 2 elements"},
      {R"(["example.com",1,2])", ""},
      {R"({"host":"h","port":65536})", "invalid value"},
      {R"({"host":"h","port":-1})", "invalid value"},
      {R"({"host":"h","port":1.5})", "invalid type"},
      {R"({"host":"h"})", "missing field `port`"},
      {R"({"host":"h","port":1,"host":"g"})", "duplicate field `host`"},
      {R"("h:1")", "expected struct TunnelRequest"},
  };
  for (const auto& c : cases) {
    auto d = TunnelRequest::decode(std::string_view(c.text));
    ASSERT_FALSE(d) << c.text;
    EXPECT_THAT(d.error().message(), HasSubstr(c.error)) << c.text;
  }
  // The byte 0xff is never valid UTF-8, so the span overload refuses the host string.
  const uint8_t bytes[] = {'{', '"', 'h', 'o', 's', 't', '"', ':', '"', 0xff, '"', ',', '"', 'p', 'o', 'r', 't', '"', ':', '1', '}'};
  EXPECT_FALSE(TunnelRequest::decode(std::span<const uint8_t>(bytes)));
}

TEST(TunnelReplyRecord, WritesAndReads) {
  // Encoding writes failure even for a successful reply and leaves out reason when it is empty.
  EXPECT_EQ((TunnelReply{true, "", TunnelFailure::Other}.encode()), R"({"ok":true,"failure":"other"})");
  EXPECT_EQ((TunnelReply{false, "Nothing listens there.", TunnelFailure::Refused}.encode()),
            R"({"ok":false,"reason":"Nothing listens there.","failure":"refused"})");
  struct Case {
    const char* text;
    TunnelReply expected;
  };
  // Unknown failure names, a capitalised Refused among them, read as Other instead of failing. A
  // one-key object holding null reads as the failure it names, and arrays fill missing trailing
  // elements with defaults.
  const Case cases[] = {
      {R"({"ok":false})", {false, "", TunnelFailure::Other}},
      {R"({"ok":false,"failure":"busy"})", {false, "", TunnelFailure::Other}},
      {R"({"ok":false,"failure":"Refused"})", {false, "", TunnelFailure::Other}},
      {R"({"ok":false,"failure":"not_allowed"})", {false, "", TunnelFailure::NotAllowed}},
      {R"({"ok":false,"failure":{"timeout":null}})", {false, "", TunnelFailure::Timeout}},
      {R"([false,"r","unresolved"])", {false, "r", TunnelFailure::Unresolved}},
      {R"([true])", {true, "", TunnelFailure::Other}},
  };
  for (const auto& c : cases) {
    auto r = TunnelReply::decode(std::string_view(c.text));
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // Still refused: an empty array, four elements, a missing ok, a number for failure, and an
  // object whose value is not null.
  const char* bad[] = {R"([])", R"([true,"",  "other", 1])", R"({"reason":"r"})", R"({"ok":false,"failure":7})",
                       R"({"ok":false,"failure":{"timeout":1}})"};
  for (const char* text : bad) EXPECT_FALSE(TunnelReply::decode(std::string_view(text))) << text;
  EXPECT_THAT(TunnelReply::decode(std::string_view("[]")).error().message(),
              HasSubstr("invalid length 0, expected struct TunnelReply with 3 elements"));
}

TEST(ProbePartName, ExactNamesOnly) {
  // Each lowercase name reads into its part, and name writes it back unchanged inside quotes.
  for (auto [text, part] : {std::pair{"\"echo\"", ProbePart::Echo}, std::pair{"\"download\"", ProbePart::Download},
                            std::pair{"\"upload\"", ProbePart::Upload}}) {
    auto v = json::parse(text);
    ProbePart out{};
    ASSERT_TRUE(read_probe_part(*v, out)) << text;
    EXPECT_EQ(out, part);
    EXPECT_EQ(fmt::format("\"{}\"", name(part)), text);
  }
  // Matching is exact: a capitalised name fails with a message listing the accepted names, and a
  // number fails too.
  auto v = json::parse("\"Echo\"");
  ProbePart out{};
  auto s = read_probe_part(*v, out);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("unknown variant `Echo`, expected one of `echo`, `download`, `upload`"));
  EXPECT_FALSE(read_probe_part(*json::parse("1"), out));
}

}  // namespace
}  // namespace marrowvane_core::protocol
