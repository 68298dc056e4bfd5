/*
 * Checks the small text helpers against fixed inputs. Case changes and comparisons touch ASCII
 * letters only, trimming strips just the characters it is given, names are joined with commas and
 * a final "and", and URLs are taken apart into host, authority, host and port, and port number.
 */
#include "core/ascii.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/prose.h"
#include "core/url.h"

namespace marrowvane_core {
namespace {

TEST(Ascii, CaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii::lower("Content-Range: BYTES"), "content-range: bytes");
  // Only A to Z change. Multibyte UTF-8 letters stay as they are, and so do the characters just
  // outside the letter ranges: '@' and '[' beside 'A'..'Z', '`' and '{' beside 'a'..'z'.
  EXPECT_EQ(ascii::lower("ÄÖ@[`{"), "ÄÖ@[`{") << "UTF-8 and the bytes beside the letters stay";
  EXPECT_TRUE(ascii::equal_ignoring_case("Upgrade", "uPGRADE"));
  EXPECT_FALSE(ascii::equal_ignoring_case("Upgrade", "Upgrades"));
  EXPECT_EQ(ascii::after_prefix_ignoring_case("HTTP://x/y", "http://"), std::optional<std::string_view>("x/y"));
  EXPECT_EQ(ascii::after_prefix_ignoring_case("http:/", "http://"), std::nullopt);
}

TEST(Ascii, TrimTakesOnlyTheBlanksGiven) {
  EXPECT_EQ(ascii::trim(" \t value \t"), "value");
  // With kBlanks, carriage return, line feed and vertical tab survive at both ends; kSpaces strips
  // them, form feed and the space.
  EXPECT_EQ(ascii::trim("\r\nvalue\v", ascii::kBlanks), "\r\nvalue\v");
  EXPECT_EQ(ascii::trim("\r\n value\v\f", ascii::kSpaces), "value");
  // An all-blank or empty input trims to an empty string rather than failing.
  EXPECT_EQ(ascii::trim(" \t "), "");
  EXPECT_EQ(ascii::trim(""), "");
}

TEST(Prose, NamesWithAnd) {
  EXPECT_EQ(prose::names_with_and({"Studio"}), "Studio");
  EXPECT_EQ(prose::names_with_and({"Studio", "MacBook"}), "Studio and MacBook");
  EXPECT_EQ(prose::names_with_and({"A", "B", "C", "D"}), "A, B, C and D");
  // An empty list gives an empty string; two names take "and" alone, and more take commas up to
  // the last pair.
  EXPECT_EQ(prose::names_with_and({}), "");
}

// The host keeps its case, drops everything up to the last '@', and loses its IPv6 brackets. An
// unbracketed IPv6 address, an unclosed bracket, text after ']', a non-numeric or too-large port,
// or an empty authority gives nullopt. Input without a scheme is read as an authority, and '?'
// ends the authority even with no path.
TEST(UrlHost, TheHostAsWritten) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://Relay.Example.com/path?q#f", "Relay.Example.com"},
      {"http://user:pw@127.0.0.1:8080/x", "127.0.0.1"},
      {"http://a@b@host/", "host"},
      {"https://[::1]:443/", "::1"},
      {"https://[::1/x", std::nullopt},
      {"https://[::1]x/", std::nullopt},
      {"http://[fe80::1]:8080?q", "fe80::1"},
      {"http://::1/", std::nullopt},
      {"http://localhost:http/", std::nullopt},
      {"http://localhost:65536/", std::nullopt},
      {"relay.example.com:443", "relay.example.com"},
      {"http://h/?next=https://other/", "h"},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    auto host = url::host(c.url);
    EXPECT_EQ(host ? std::optional<std::string>(*host) : std::nullopt, c.host) << c.url;
  }
  // The authority keeps its user part and port; host_port parts it, a bare IPv6 address whole.
  EXPECT_EQ(url::authority("http://u@h:1/p?q#f"), "u@h:1");
  EXPECT_EQ(url::authority("h#f"), "h");
  // The third field is true for the bracketed address and false for both bare forms checked here.
  EXPECT_EQ(url::host_port("u@[::1]:8080"), (url::HostPort{"::1", 8080, true}));
  EXPECT_EQ(url::host_port("::1"), (url::HostPort{"::1", std::nullopt, false}));
  // A leading '+' on the port is accepted here, as it is by port_number below.
  EXPECT_EQ(url::host_port("h:+81"), (url::HostPort{"h", 81, false}));
  // Ports as the settings' fields take them too.
  EXPECT_EQ(url::port_number("+8080"), std::optional<uint16_t>(8080));
  EXPECT_EQ(url::port_number("65535"), std::optional<uint16_t>(65535));
  // Each is refused: empty, a sign with no digits, a negative, one past 65535, trailing letters,
  // and a leading space.
  for (std::string_view bad : {"", "+", "-1", "65536", "8a", " 80"})
    EXPECT_EQ(url::port_number(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace marrowvane_core
