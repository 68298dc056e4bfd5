// Renewing the sign-in against the fake identity service, and the readers of its replies.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/account/account.h"
#include "core/account/auth.h"
#include "core/files.h"
#include "core/log.h"
#include "support/async_run.h"
#include "support/fake_cloud.h"
#include "support/test_folder.h"

namespace {

namespace fs = std::filesystem;
namespace acc = marrowvane_core::account;
namespace json = marrowvane_core::json;
using marrowvane_core::Error;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::FakeRequest;
using marrowvane_test::run;

TEST(AuthReplies, LifetimesAndStrings) {
  struct Case {
    const char* reply;
    uint64_t seconds;
  };
  // Seconds are read from a quoted or bare whole number, with a leading plus allowed in the
  // string. Negatives, fractions, values past 64 bits, empty or non-numeric text and a non-object
  // reply fall back to 3600. An explicit 0 is kept.
  for (const auto& c : {Case{R"({"e":"3600"})", 3600}, Case{R"({"e":3600})", 3600}, Case{R"({})", 3600},
                        Case{R"({"e":"+90"})", 90}, Case{R"({"e":"-5"})", 3600}, Case{R"({"e":"abc"})", 3600},
                        Case{R"({"e":1.5})", 3600}, Case{R"({"e":-5})", 3600}, Case{R"({"e":"18446744073709551616"})", 3600},
                        Case{R"({"e":"0"})", 0}, Case{R"({"e":""})", 3600}, Case{R"([])", 3600}})
    EXPECT_EQ(acc::auth::lifetime(*json::parse(c.reply), "e"), c.seconds) << c.reply;
  auto reply = *json::parse(R"({"a":"","b":5})");
  // Only JSON strings count, so an empty string is a value and a number is absent.
  EXPECT_EQ(acc::auth::string(reply, "a"), "");
  EXPECT_EQ(acc::auth::string(reply, "b"), std::nullopt);
  EXPECT_EQ(acc::auth::string(*json::parse("[\"a\"]"), "a"), std::nullopt);
}

TEST(AuthReplies, TerminalAndAudienceRefusalsAreToldApart) {
  // Terminal is judged by the no-longer-signed-in wording on the error's own message.
  EXPECT_TRUE(acc::auth::is_terminal(Error("the account is no longer signed in (TOKEN_EXPIRED)")));
  // Only the failure's own message counts, not its causes.
  EXPECT_FALSE(acc::auth::is_terminal(Error("the account is no longer signed in (X)").context("sync failed")));
  // The INVALID_IDP_RESPONSE code or the lowercase word audience counts as an audience refusal.
  // The capitalised word Audience alone does not, and a context wrapper does not pass its cause's
  // text through.
  EXPECT_TRUE(acc::auth::refused_the_audience(Error("INVALID_IDP_RESPONSE : Invalid Idp Response")));
  EXPECT_TRUE(acc::auth::refused_the_audience(Error("the token's audience is wrong")));
  EXPECT_FALSE(acc::auth::refused_the_audience(Error("Audience")));
  EXPECT_FALSE(acc::auth::refused_the_audience(Error("x").context("y")));
  // Keys come out sorted, and both return flags are set to true.
  EXPECT_EQ(json::to_text(acc::auth::idp_body("id_token=a.b&providerId=google.com", "http://127.0.0.1:5")),
            R"({"postBody":"id_token=a.b&providerId=google.com","requestUri":"http://127.0.0.1:5",)"
            R"("returnIdpCredential":true,"returnSecureToken":true})");
}

class Renewal : public ::testing::Test {
 protected:
  // Each test uses a manual clock and a session holding only a uid and a refresh token issued by
  // the fake. No session file is written up front, so an account.json appearing means refresh
  // saved it.
  void SetUp() override {
    account_ = acc::Account::make(dir_, {{"proj", "key", "client", ""}, acc::Endpoints::under(cloud_.base()), cloud_.client()});
    session_.uid = "u1";
    session_.refresh_token = cloud_.issue_refresh_token("u1");
  }
  // Runs the refresh coroutine to completion against this account's endpoints and client.
  marrowvane_core::Result<std::string> refresh() { return run(session_.refresh(*account_)); }

  marrowvane_test::ManualTime time_;
  FakeCloud cloud_;
  marrowvane_test::TestFolder folder_{"marrowvane-renewal"};
  fs::path dir_ = folder_.path() / "config";
  std::shared_ptr<acc::Account> account_;
  acc::session::Session session_;
};

TEST_F(Renewal, ATokenIsKeptUntilFiveMinutesBeforeItEnds) {
  auto first = refresh();
  ASSERT_TRUE(first) << first.error().chain();
  auto sent = cloud_.requests().back();
  // Renewal posts a form body to the token endpoint, with the API key in the query.
  EXPECT_EQ(sent.target, "/v1/token?key=key");
  EXPECT_EQ(sent.headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.body, "grant_type=refresh_token&refresh_token=" + session_.refresh_token);
  ASSERT_TRUE(session_.id_token);
  // expires_at is the wall clock at the request plus 3'600'000 ms.
  EXPECT_EQ(session_.id_token->expires_at, time_.clock.wall_ms() + 3'600'000);
  // The fake gave back the same refresh token: nothing to remember.
  EXPECT_FALSE(fs::exists(dir_ / "account.json"));

  // At 301 s before expiry the cached token comes back with no request. At exactly 300 s a new
  // token is fetched, so the five-minute margin is inclusive.
  time_.clock.set_wall_ms(session_.id_token->expires_at - 301'000);
  EXPECT_EQ(refresh(), first);
  EXPECT_EQ(cloud_.requests().size(), 1u);
  time_.clock.set_wall_ms(session_.id_token->expires_at - 300'000);
  auto second = refresh();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(cloud_.requests().size(), 2u);
}

TEST_F(Renewal, ANewRefreshTokenIsSavedOnce) {
  // Every request gets the same reply, whose refresh token holds characters that need encoding.
  cloud_.intercept = [](const FakeRequest&) {
    return std::optional(FakeReply::json(200, R"({"id_token":"t1","refresh_token":"r2 /+","expires_in":90})"));
  };
  ASSERT_TRUE(refresh());
  EXPECT_EQ(session_.refresh_token, "r2 /+");
  auto saved = acc::session::Session::load(dir_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->refresh_token, "r2 /+");
  // expires_in of 90 gives an expiry 90'000 ms ahead.
  EXPECT_EQ(session_.id_token->expires_at, time_.clock.wall_ms() + 90'000);
  // With the file removed and the ID token dropped, the next refresh sends the stored token
  // percent-encoded. The reply repeats r2, so the file is not written again.
  fs::remove(dir_ / "account.json");
  session_.id_token.reset();
  ASSERT_TRUE(refresh());
  EXPECT_EQ(cloud_.requests().back().body, "grant_type=refresh_token&refresh_token=r2%20%2F%2B");
  EXPECT_FALSE(fs::exists(dir_ / "account.json"));
}

TEST_F(Renewal, FailuresSayWhetherTheAccountIsGone) {
  struct Case {
    std::optional<FakeReply> reply;
    std::string message;
    bool terminal;
  };
  FakeReply dropped;
  dropped.drop = true;
  // Only the bare TOKEN_EXPIRED and USER_DISABLED codes are terminal; the same code with trailing
  // text is an ordinary refusal. In every case the stored fields stay unchanged and no ID token is
  // left behind.
  std::vector<Case> cases = {
      {FakeReply::error(400, "TOKEN_EXPIRED"), "the account is no longer signed in (TOKEN_EXPIRED)", true},
      {FakeReply::error(400, "USER_DISABLED"), "the account is no longer signed in (USER_DISABLED)", true},
      {FakeReply::error(400, "TOKEN_EXPIRED : the token is old"), "Firebase would not renew the sign-in: TOKEN_EXPIRED : the token is old", false},
      {FakeReply::error(503, "busy"), "Firebase would not renew the sign-in: busy", false},
      {FakeReply::json(200, "not json"), "Firebase sent an unreadable reply", false},
      {FakeReply::json(200, R"({"refresh_token":"x"})"), "no ID token in the reply", false},
      {dropped, "could not reach Firebase to renew the sign-in", false},
  };
  for (const auto& c : cases) {
    // c is captured by reference, which holds because each refresh finishes within its own loop
    // pass.
    cloud_.intercept = [&](const FakeRequest&) { return c.reply; };
    auto before = session_;
    auto r = refresh();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(acc::auth::is_terminal(r.error()), c.terminal) << c.message;
    EXPECT_TRUE(session_.same_stored(before));
    EXPECT_FALSE(session_.id_token);
  }
  cloud_.intercept = nullptr;
  // After revocation the fake's real reply is a terminal INVALID_REFRESH_TOKEN.
  cloud_.revoke_refresh_tokens("u1");
  auto revoked = refresh();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "the account is no longer signed in (INVALID_REFRESH_TOKEN)");

  size_t sent = cloud_.requests().size();
  // With an empty refresh token, refresh fails at once without a request, and the failure is not
  // terminal.
  session_.refresh_token.clear();
  auto waiting = refresh();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message(), "waiting for the app to renew the account session");
  EXPECT_FALSE(acc::auth::is_terminal(waiting.error()));
  EXPECT_EQ(cloud_.requests().size(), sent);
}

// post_json sends the body as JSON text. A 200 reply with bad JSON, a refusal and an unreachable
// host each give a distinct error. The refusal keeps the server's text as its message, so
// refused_the_audience can match it.
TEST_F(Renewal, PostJsonReadsRepliesAndRefusals) {
  cloud_.intercept = [](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.path == "/ok") return FakeReply::json(200, R"({"localId":"u"})");
    if (r.path == "/garbled") return FakeReply::json(200, "{");
    return FakeReply::error(400, "INVALID_IDP_RESPONSE : audience");
  };
  auto body = acc::auth::idp_body("id_token=x&providerId=google.com", "http://127.0.0.1:1");
  auto ok = run(acc::auth::post_json(*account_->http(), cloud_.base() + "/ok", body));
  ASSERT_TRUE(ok);
  EXPECT_EQ(acc::auth::string(*ok, "localId"), "u");
  EXPECT_EQ(cloud_.requests().back().body, json::to_text(body));
  EXPECT_EQ(cloud_.requests().back().headers["content-type"], "application/json");
  auto garbled = run(acc::auth::post_json(*account_->http(), cloud_.base() + "/garbled", body));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "Firebase sent an unreadable reply");
  auto refused = run(acc::auth::post_json(*account_->http(), cloud_.base() + "/no", body));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "INVALID_IDP_RESPONSE : audience");
  EXPECT_TRUE(acc::auth::refused_the_audience(refused.error()));
  // Nothing answers at this address in the test, so the connection failure is kept as a cause
  // under the general message.
  auto unreachable = run(acc::auth::post_json(*account_->http(), "https://127.0.0.1:1/x", body));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "could not reach Firebase");
  EXPECT_FALSE(unreachable.error().causes().empty());
}

}  // namespace
