#include "core/ascii.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/url.h"

namespace marrowvane_core {
namespace {

TEST(Ascii, CaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii::lower("Content-Range: BYTES"), "content-range: bytes");
  EXPECT_EQ(ascii::lower("ÄÖ@[`{"), "ÄÖ@[`{") << "UTF-8 and the bytes beside the letters stay";
  EXPECT_TRUE(ascii::equal_ignoring_case("Upgrade", "uPGRADE"));
  EXPECT_FALSE(ascii::equal_ignoring_case("Upgrade", "Upgrades"));
  EXPECT_EQ(ascii::after_prefix_ignoring_case("HTTP://x/y", "http://"), std::optional<std::string_view>("x/y"));
  EXPECT_EQ(ascii::after_prefix_ignoring_case("http:/", "http://"), std::nullopt);
}

TEST(Ascii, TrimTakesOnlyTheBlanksGiven) {
  EXPECT_EQ(ascii::trim(" \t value \t"), "value");
  EXPECT_EQ(ascii::trim("\r\nvalue\v", ascii::kBlanks), "\r\nvalue\v");
  EXPECT_EQ(ascii::trim("\r\n value\v\f", ascii::kSpaces), "value");
  EXPECT_EQ(ascii::trim(" \t "), "");
  EXPECT_EQ(ascii::trim(""), "");
}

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
      {"relay.example.com:443", "relay.example.com"},
      {"https://", ""},
  };
  for (const auto& c : cases) {
    auto host = url::host(c.url);
    EXPECT_EQ(host ? std::optional<std::string>(*host) : std::nullopt, c.host) << c.url;
  }
}

}  // namespace
}  // namespace marrowvane_core
