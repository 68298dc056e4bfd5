/*
 * Checks how the local redirect listener reads a browser request line and what it answers.
 * RequestLine takes bytes one at a time until a line feed, reporting whether more are needed or
 * the limit was passed. answer_request_line checks the finished line against the expected state
 * and turns it into a page title plus a code, a failure or neither.
 */
#include <gtest/gtest.h>

#include "core/account/redirect.h"

namespace {

namespace oauth = marrowvane_core::account::oauth;

TEST(RedirectLines, EndAtALineFeedAndGiveUpPastTheLimit) {
  oauth::RequestLine line;
  // The carriage return before the line feed is not kept in bytes().
  for (char c : std::string_view("GET /?a HTTP/1.1\r")) EXPECT_EQ(line.feed(c), oauth::RequestLine::Step::More);
  EXPECT_EQ(line.feed('\n'), oauth::RequestLine::Step::Done);
  EXPECT_EQ(line.bytes(), "GET /?a HTTP/1.1");

  oauth::RequestLine longest;
  // Exactly kMaxRequestLine content bytes are accepted and a trailing CR still fits, but one more
  // content byte gives TooLong.
  for (size_t i = 0; i < oauth::kMaxRequestLine; ++i) ASSERT_EQ(longest.feed('x'), oauth::RequestLine::Step::More);
  EXPECT_EQ(longest.feed('\r'), oauth::RequestLine::Step::More);
  EXPECT_EQ(longest.feed('x'), oauth::RequestLine::Step::TooLong);
}

TEST(RedirectLines, PagesAndOutcomesFollowTheStateAndParameters) {
  struct Case {
    std::string line;
    std::string title;
    std::optional<std::string> code;
    std::optional<std::string> failure;
  };
  const std::string st = "s1";
  // No code or failure is reported unless the state is present and its first value equals st, so
  // state=s2&state=s1 fails. An error wins over a code, and access_denied is worded as declined.
  // The first code is taken and decoded. The right state with neither code nor error gets the
  // neutral page. The method part is not checked.
  for (const auto& c : std::vector<Case>{
           {"GET /?code=abc&state=s1 HTTP/1.1", "Signed in", "abc", std::nullopt},
           {"GET /?state=s1&code=a%2Bb&code=2 HTTP/1.1", "Signed in", "a+b", std::nullopt},
           {"GET /?state=s1&code HTTP/1.1", "Signed in", "", std::nullopt},
           {"GET /?state=s1&code=abc&error=access_denied HTTP/1.1", "Sign-in was cancelled", std::nullopt, "sign-in was declined"},
           {"GET /?state=s1&error=server_error", "Sign-in was cancelled", std::nullopt, "Google refused the sign-in: server_error"},
           {"GET /?state=s1 HTTP/1.1", "Marrowvane", std::nullopt, std::nullopt},
           {"GET /favicon.ico HTTP/1.1", "Marrowvane", std::nullopt, std::nullopt},
           {"GET /?code=abc&state=s2 HTTP/1.1", "Sign-in could not be verified", std::nullopt, std::nullopt},
           {"GET /?code=abc HTTP/1.1", "Sign-in could not be verified", std::nullopt, std::nullopt},
           {"GET /?state=s2&state=s1&code=abc", "Sign-in could not be verified", std::nullopt, std::nullopt},
           {"garbage\xff /?error=x&state=s1", "Sign-in was cancelled", std::nullopt, "Google refused the sign-in: x"},
       }) {
    auto a = oauth::answer_request_line(c.line, st);
    ASSERT_TRUE(a) << c.line;
    EXPECT_EQ(a->title, c.title) << c.line;
    EXPECT_EQ(a->code, c.code) << c.line;
    EXPECT_EQ(a->failure ? std::optional(a->failure->message()) : std::nullopt, c.failure) << c.line;
  }
  // A line with no target, or only whitespace, gives no answer at all.
  EXPECT_FALSE(oauth::answer_request_line("GET", st));
  EXPECT_FALSE(oauth::answer_request_line("  \t ", st));
}

}  // namespace
