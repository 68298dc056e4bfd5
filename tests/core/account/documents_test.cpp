/*
 * Checks the text readers and writers behind the account's cloud store and sign-in. It covers RFC
 * 3339 and HTTP dates read into Unix milliseconds, the typed-field JSON bodies written and read
 * for store documents, store URL building and error wording, and the OAuth helpers for
 * percent-encoding, query parsing, PKCE tokens and the browser page. Each input is built as text
 * and goes through json::parse just as a reply body would. The expectations pin both the accepted
 * values and the inputs that must come back empty.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/account/firestore.h"
#include "core/account/oauth.h"

namespace {

namespace acc = marrowvane_core::account;
namespace fsx = marrowvane_core::account::firestore;
namespace json = marrowvane_core::json;

// Dereferences the parse result directly, so only well-formed JSON is passed in. Cases that probe
// bad shapes use well-formed JSON of the wrong shape, such as an array or a non-object fields
// value.
fsx::Doc doc(std::string_view text) { return fsx::Doc(*json::parse(text)); }
// Wraps one typed value as field f of a document named x. For example, {"integerValue":"7"}
// becomes {"name":"x","fields":{"f":{"integerValue":"7"}}}, so every case reads back through the
// key f.
fsx::Doc field(std::string_view typed) { return doc(std::string(R"({"name":"x","fields":{"f":)") + std::string(typed) + "}}"); }

// Results are milliseconds since the Unix epoch. For example, 2024-02-29T12:34:56.789123Z is
// 1709210096 s plus 789 ms, so fraction digits past the third do not change the result. A
// one-digit .5 is scaled to 500 ms, and an empty fraction after the dot counts as zero.
TEST(Timestamps, ReadRfc3339InUtc) {
  struct Case {
    const char* text;
    // nullopt marks text the parser must refuse.
    std::optional<uint64_t> ms;
  };
  // Day 30 and second 60 roll forward rather than being refused. Month 13, hour 24, a numeric
  // offset, a lowercase z, a space separator, a leading sign, one-digit or missing parts and
  // anything before 1970 are refused. 292278994-08-17T07:12:55.807Z equals 9223372036854775807 ms,
  // the largest signed 64-bit value, so the cap is the signed limit even though the result type is
  // unsigned.
  for (const auto& c : std::vector<Case>{
           {"1970-01-01T00:00:00Z", 0},
           {"2024-02-29T12:34:56.789123Z", 1709210096789},
           {"2024-02-29T12:34:56.5Z", 1709210096500},
           {"2024-02-29T12:34:56.Z", 1709210096000},
           {"2024-02-30T00:00:00Z", 1709251200000},  // counts on into March
           {"2024-02-29T23:59:60Z", 1709251200000},  // a leap second is the next minute
           {"+2024-02-29T12:34:56-extra:x:y:zZ", std::nullopt},
           {"2024-02-29-07T12:34:56:99Z", 1709210096000},  // pieces after the third are ignored
           {"2024-02-29T12:34:56+00:00", std::nullopt},
           {"2024-02-29 12:34:56Z", std::nullopt},
           {"2024-13-01T00:00:00Z", std::nullopt},
           {"2024-02-29T24:00:00Z", std::nullopt},
           {"1969-12-31T23:59:59Z", std::nullopt},
           {"2024-02-29T12:34:56.5z", std::nullopt},
           {"2024-02-29T12:34:56.x5Z", std::nullopt},
           {"2024-02--29T12:34:56Z", std::nullopt},
           {"2024-02T12:34:56Z", std::nullopt},
           {"2024-02-29T12:34Z", std::nullopt},
           {"2024-02-29T12:34:56.\xC3\xA9Z", std::nullopt},
           // Years whose milliseconds do not fit 64 bits are refused, not wrapped.
           {"292278994-08-17T07:12:55.807Z", 9223372036854775807},
           {"292278994-08-17T07:12:55.808Z", std::nullopt},
           {"9223372036854775807-12-31T23:59:59Z", std::nullopt},
       })
    EXPECT_EQ(acc::parse_timestamp(c.text), c.ms) << c.text;
}

// The same instant, 784111777000 ms, is read from three layouts: the fixed GMT form, the dashed
// two-digit-year form with a full weekday, and the asctime form with a space-padded day.
TEST(HttpDates, ReadTheThreeForms) {
  EXPECT_EQ(fsx::date_ms("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777000u);
  EXPECT_EQ(fsx::date_ms("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777000u);
  EXPECT_EQ(fsx::date_ms("Sun Nov  6 08:49:37 1994"), 784111777000u);
  EXPECT_EQ(fsx::date_ms("Thu, 01 Jan 1970 00:00:00 GMT"), 0u);
  // Unlike the RFC 3339 reader, a day that does not exist (31 Nov) is refused rather than rolled
  // on. The refusals also show that the weekday must match the date, the zone must be GMT, the
  // fixed form needs a two-digit day, and a trailing space or a four-digit dashed year is
  // rejected.
  for (const char* bad : {"Mon, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT", "Wed, 31 Dec 1969 23:59:59 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT ", "", "1994-11-06T08:49:37Z", "Sunday, 06-Nov-1994 08:49:37 GMT"})
    EXPECT_FALSE(fsx::date_ms(bad)) << bad;
}

TEST(StoreFields, WriteTypedValuesInNameOrder) {
  fsx::Fields f;
  // b is set twice, and only its last value 7 is kept.
  f.integer("b", -42).double_("a", std::numeric_limits<double>::infinity()).boolean("c", true).string("d", "x\"y");
  f.integer("e", 0).double_("f", 2.0).integer("b", 7);
  // Keys come out sorted a to f whatever the call order. Integers are written as quoted strings.
  // Infinity has no JSON number form, so it is written as null. 2.0 keeps its decimal point, so a
  // double stays distinct from an integer in the body.
  EXPECT_EQ(f.body(),
            R"({"fields":{"a":{"doubleValue":null},"b":{"integerValue":"7"},"c":{"booleanValue":true},)"
            R"("d":{"stringValue":"x\"y"},"e":{"integerValue":"0"},"f":{"doubleValue":2.0}}})");
  // An empty field set still writes the fields object.
  EXPECT_EQ(fsx::Fields().body(), R"({"fields":{}})");
  fsx::Fields neg;
  neg.integer("n", -42);
  EXPECT_EQ(neg.body(), R"({"fields":{"n":{"integerValue":"-42"}}})");
}

// Integers are accepted as a quoted decimal string with an optional leading plus, or as a bare
// JSON whole number, up to 18446744073709551615. Negatives, overflow by one, fraction or exponent
// syntax (even 4.0), empty or sign-only text, other value types and a non-object field all give
// nullopt.
TEST(StoreFields, IntegersReadOnlyAsUnsignedWholeNumbers) {
  struct Case {
    const char* typed;
    std::optional<uint64_t> v;
  };
  for (const auto& c : std::vector<Case>{{R"({"integerValue":"-42"})", std::nullopt},
                                         {R"({"integerValue":"+42"})", 42},
                                         {R"({"integerValue":42})", 42},
                                         {R"({"integerValue":"18446744073709551615"})", 18446744073709551615u},
                                         {R"({"integerValue":"18446744073709551616"})", std::nullopt},
                                         {R"({"integerValue":4.0})", std::nullopt},
                                         {R"({"integerValue":4e2})", std::nullopt},
                                         {R"({"integerValue":-4})", std::nullopt},
                                         {R"({"integerValue":""})", std::nullopt},
                                         {R"({"integerValue":"+"})", std::nullopt},
                                         {R"({"stringValue":"4"})", std::nullopt},
                                         {R"("4")", std::nullopt}})
    EXPECT_EQ(field(c.typed).integer("f"), c.v) << c.typed;
}

TEST(StoreFields, RealsAcceptIntegersAndDecimalTexts) {
  struct Case {
    const char* typed;
    std::optional<double> v;
  };
  // Hex, doubled signs, empty text and a doubleValue given as a string are refused. In the last
  // case the string doubleValue is passed over and the integerValue 3 is used.
  for (const auto& c : std::vector<Case>{{R"({"doubleValue":2.5})", 2.5},
                                         {R"({"doubleValue":3})", 3.0},
                                         {R"({"integerValue":"7"})", 7.0},
                                         {R"({"integerValue":-7})", -7.0},
                                         {R"({"integerValue":"-1.5e1"})", -15.0},
                                         {R"({"integerValue":"+.5"})", 0.5},
                                         {R"({"integerValue":"Infinity"})", std::numeric_limits<double>::infinity()},
                                         {R"({"integerValue":"-inf"})", -std::numeric_limits<double>::infinity()},
                                         {R"({"integerValue":"1e999"})", std::numeric_limits<double>::infinity()},
                                         {R"({"integerValue":"0x10"})", std::nullopt},
                                         {R"({"integerValue":"++1"})", std::nullopt},
                                         {R"({"integerValue":""})", std::nullopt},
                                         {R"({"doubleValue":"2.5"})", std::nullopt},
                                         {R"({"doubleValue":"2.5","integerValue":"3"})", 3.0}})
    EXPECT_EQ(field(c.typed).double_("f"), c.v) << c.typed;
  // NaN is accepted, but NaN never equals itself, so it is checked with isnan instead of
  // EXPECT_EQ.
  auto nan = field(R"({"integerValue":"NaN"})").double_("f");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(StoreFields, OtherReadersAndIds) {
  auto d = doc(R"({"name":"projects/p/databases/(default)/documents/users/u/devices/abc","fields":{)"
               R"("s":{"stringValue":""},"b":{"booleanValue":false},"sb":{"stringValue":"true"},)"
               R"("t":{"timestampValue":"2024-02-29T12:34:56.5Z"},"tb":{"timestampValue":"yesterday"},"o":5}})");
  // The id is the last slash-separated segment of name.
  EXPECT_EQ(d.id(), "abc");
  EXPECT_EQ(d.string("s"), "");
  // Each reader checks the value-type key, so a boolean field is not a string and the text "true"
  // is not a boolean.
  EXPECT_EQ(d.string("b"), std::nullopt);
  EXPECT_EQ(d.boolean("b"), false);
  EXPECT_EQ(d.boolean("sb"), std::nullopt);
  EXPECT_EQ(d.timestamp("t"), 1709210096500u);
  // A timestampValue that does not parse reads as absent rather than failing.
  EXPECT_EQ(d.timestamp("tb"), std::nullopt);
  // o holds the number 5, not a typed-value object, so it reads as absent.
  EXPECT_EQ(d.string("o"), std::nullopt);
  EXPECT_EQ(d.string("absent"), std::nullopt);
  // A name with no slash is its own id. A non-string name gives an empty id.
  EXPECT_EQ(doc(R"({"name":"plain"})").id(), "plain");
  EXPECT_EQ(doc(R"({"name":5})").id(), "");
  // A top-level array, or a fields value that is not an object, makes every read empty.
  EXPECT_EQ(doc(R"([1])").integer("f"), std::nullopt);
  EXPECT_EQ(doc(R"({"fields":[]})").integer("f"), std::nullopt);
}

TEST(StoreUrls, PathsAreTrimmedAndPageTokensEncoded) {
  // server_now gives nothing on this freshly built store.
  fsx::Firestore store(marrowvane_core::http::http_client({}), "https://h/v1", "proj");
  EXPECT_EQ(store.base(), "https://h/v1/projects/proj/databases/(default)/documents");
  // Slashes at either end of the collection path are dropped before joining, and every listing
  // asks for 100 items per page.
  EXPECT_EQ(store.list_url("/users/u1/devices/", std::nullopt),
            "https://h/v1/projects/proj/databases/(default)/documents/users/u1/devices?pageSize=100");
  // The page token is percent-encoded, so the space becomes %20 and the slash %2F, which keeps it
  // inside one query value.
  EXPECT_EQ(store.list_url("users/u1/devices", "a b/c"),
            "https://h/v1/projects/proj/databases/(default)/documents/users/u1/devices?pageSize=100&pageToken=a%20b%2Fc");
  EXPECT_FALSE(store.server_now());
  // Only Unauthorized gets a leading explanation; Forbidden shows the server's text alone.
  EXPECT_EQ((fsx::Error{fsx::Error::Kind::Unauthorized, "nope"}).shown(), "the sign-in was not accepted: nope");
  EXPECT_EQ((fsx::Error{fsx::Error::Kind::Forbidden, "nope"}).shown(), "nope");
}

TEST(OAuthTexts, EncodeAndDecode) {
  // Letters, digits and ~ . _ - pass through unchanged. Every other byte, including each byte of a
  // multi-byte UTF-8 character, becomes %XX in uppercase hex.
  EXPECT_EQ(acc::oauth::encode("a b/c+d~e.f_g-h\xC3\xA9"), "a%20b%2Fc%2Bd~e.f_g-h%C3%A9");
  EXPECT_EQ(acc::oauth::encode("http://127.0.0.1:5"), "http%3A%2F%2F127.0.0.1%3A5");
  struct Case {
    const char* in;
    const char* out;
  };
  // Decoding turns + into a space and accepts lowercase hex. Malformed or truncated escapes are
  // left as written. A decoded byte that is not valid UTF-8 comes out as a three-byte replacement
  // sequence.
  for (const auto& c : {Case{"a%2Bb", "a+b"}, Case{"a+b", "a b"}, Case{"%zz", "%zz"}, Case{"%4", "%4"},
                        Case{"a%4", "a%4"}, Case{"%c3%A9", "\xC3\xA9"}, Case{"%FF", "\xEF\xBF\xBD"}, Case{"%", "%"}})
    EXPECT_EQ(acc::oauth::decode(c.in), c.out) << c.in;
}

TEST(OAuthTexts, QueryParametersKeepOrderAndRepeats) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // A path with no ? has no parameters.
  EXPECT_EQ(acc::oauth::query_params("/favicon.ico"), P{});
  // Pairs keep their order and repeats. A key without = gets an empty value, the empty piece
  // between && is skipped, only the first = splits, and values are percent-decoded.
  EXPECT_EQ(acc::oauth::query_params("/?code&state=a%20b&&code=2&x=y=z"),
            (P{{"code", ""}, {"state", "a b"}, {"code", "2"}, {"x", "y=z"}}));
  EXPECT_EQ(acc::oauth::query_params("/?"), P{});
}

TEST(OAuthTexts, TokensAndChallenges) {
  auto a = acc::oauth::random_token(), b = acc::oauth::random_token();
  // The length and alphabet checks pin the token to unpadded base64url text, and two differing
  // calls show it is not fixed.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // RFC 7636's own example.
  EXPECT_EQ(acc::oauth::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto page = acc::oauth::page("Signed in", "You can close this tab.");
  EXPECT_TRUE(page.starts_with("<!doctype html><meta charset=\"utf-8\"><title>Signed in</title>"));
  EXPECT_NE(page.find(">Signed in</h1><p style=\"margin:0;opacity:.7\">You can close this tab.</p></main>"), std::string::npos);
  // The page is a single line with no newline anywhere.
  EXPECT_EQ(page.find('\n'), std::string::npos);
}

}  // namespace
