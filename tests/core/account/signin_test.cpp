// The network half of signing in against the fake: Google's code exchange and the identity
// service's sign-in exchange.
#include <gtest/gtest.h>

#include "core/account/account.h"
#include "core/account/oauth.h"
#include "core/log.h"
#include "support/async_run.h"
#include "support/fake_cloud.h"
#include "support/test_folder.h"

namespace {

namespace acc = marrowvane_core::account;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::FakeRequest;
using marrowvane_test::run;

// Each test gets a fresh fake cloud, a temporary folder and an account over both; the account's
// endpoints sit under the fake's base address and it sends through the fake's client.
class SigningIn : public ::testing::Test {
 protected:
  SigningIn() {
    // Built in the body, after every member is initialised. The folder given here is where
    // Session::load later finds the saved sign-in.
    account_ = acc::Account::make(folder_.path(), {project_, acc::Endpoints::under(cloud_.base()), cloud_.client()});
  }
  // Runs Google's code exchange to completion against the fake's token endpoint. project_ is read
  // at each call, so clearing its secret changes the next exchange's form.
  marrowvane_core::Result<acc::GoogleSignIn> exchange(const std::string& code, const std::string& verifier) {
    return run(acc::exchange_code(*account_->http(), account_->endpoints().google_token, project_, code, redirect_, verifier));
  }
  FakeCloud cloud_;
  marrowvane_test::TestFolder folder_{"marrowvane-signin"};
  acc::project::Project project_{"proj", "key", "client", "secret"};
  std::shared_ptr<acc::Account> account_;
  std::string redirect_ = "http://127.0.0.1:4711";
};

// The code is registered with this verifier's challenge and this redirect. The form then sends the
// code with '/' escaped as %2F, and sign-in both updates the summary and writes a session file
// that loads back.
TEST_F(SigningIn, ACodeBecomesASessionThatIsRemembered) {
  auto verifier = acc::oauth::random_token();
  cloud_.add_code("c/1", {"u1", "", "Ann"}, acc::oauth::challenge(verifier), redirect_);
  auto google = exchange("c/1", verifier);
  ASSERT_TRUE(google) << google.error().chain();
  EXPECT_EQ(cloud_.requests().back().body, "code=c%2F1&client_id=client&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711"
                                           "&grant_type=authorization_code&code_verifier=" + verifier + "&client_secret=secret");
  EXPECT_EQ(google->access_token, "google-access-u1");
  // Opened before sign_in_with so the line it logs is captured.
  marrowvane_core::log::Capture log;
  auto in = run(account_->sign_in_with(*google));
  ASSERT_TRUE(in) << in.error().chain();
  auto s = account_->summary();
  EXPECT_EQ(s.state, acc::AccountState::SignedIn);
  EXPECT_EQ(s.who, "Ann");
  EXPECT_EQ(s.uid, "u1");
  EXPECT_TRUE(log.contains("signed in to the account as Ann"));
  auto saved = acc::session::Session::load(folder_.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->uid, "u1");
  EXPECT_EQ(saved->name, "Ann");
  // Read after the sign-in, so the last request is the identity service call rather than the token
  // exchange.
  auto sent = cloud_.requests().back();
  EXPECT_EQ(sent.target, "/v1/accounts:signInWithIdp?key=key");
  EXPECT_EQ(sent.body, R"({"postBody":"id_token=google-id-u1&providerId=google.com","requestUri":"http://127.0.0.1:4711",)"
                       R"("returnIdpCredential":true,"returnSecureToken":true})");
}

TEST_F(SigningIn, TheExchangeFailsWithItsOwnTexts) {
  auto verifier = acc::oauth::random_token();
  cloud_.add_code("c1", {"u1", "", ""}, acc::oauth::challenge(verifier), redirect_);
  auto wrong_verifier = exchange("c1", acc::oauth::random_token());
  ASSERT_FALSE(wrong_verifier);
  EXPECT_EQ(wrong_verifier.error().message(), "Google rejected the sign-in: invalid_grant");
  struct Case {
    FakeReply reply;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{FakeReply{400, "<html>"}, "Google rejected the sign-in: 400 Bad Request"},
                                         {FakeReply::json(200, "nope"), "Google sent an unreadable reply"},
                                         {FakeReply::json(200, R"({"id_token":""})"), "Google's reply did not contain an identity"}}) {
    // c is captured by reference; each round installs its interceptor before its own exchange, so
    // it never sees a later case.
    cloud_.intercept = [&](const FakeRequest&) { return std::optional(c.reply); };
    auto r = exchange("c1", verifier);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  cloud_.intercept = [](const FakeRequest&) { return std::optional(FakeReply::json(200, R"({"id_token":"i","access_token":""})")); };
  auto no_access = exchange("c1", verifier);
  ASSERT_TRUE(no_access);
  // An empty access_token becomes no token at all, whereas an empty id_token fails the exchange.
  EXPECT_FALSE(no_access->access_token);
  // An empty secret is left out of the form.
  project_.client_secret.clear();
  ASSERT_TRUE(exchange("c1", verifier));
  EXPECT_EQ(cloud_.requests().back().body.find("client_secret"), std::string::npos);
}

// The ID token is replaced so the fake refuses it. The sign-in then logs the refusal and retries
// once with the access token, and with an empty name the summary shows the second field, "a@b".
TEST_F(SigningIn, AnAudienceRefusalTriesTheAccessTokenOnce) {
  cloud_.add_code("c1", {"u1", "a@b", ""}, acc::oauth::challenge("v"), redirect_);
  auto google = exchange("c1", "v");
  ASSERT_TRUE(google);
  google->id_token = "made-for-another-client";
  marrowvane_core::log::Capture log;
  ASSERT_TRUE(run(account_->sign_in_with(*google)));
  EXPECT_TRUE(log.contains("Firebase did not recognise the desktop client id (INVALID_IDP_RESPONSE : the token is not ours); "
                           "using the access token instead"));
  EXPECT_NE(cloud_.requests().back().body.find("access_token=google-access-u1"), std::string::npos);
  EXPECT_EQ(account_->summary().who, "a@b");

  // Without an access token the refusal stands.
  account_ = acc::Account::make(std::nullopt, {project_, acc::Endpoints::under(cloud_.base()), cloud_.client()});
  google->access_token.reset();
  auto refused = run(account_->sign_in_with(*google));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "Firebase would not accept the Google sign-in: INVALID_IDP_RESPONSE : the token is not ours");
  // Once the failure is passed to sign_in_failed, the summary shows SignedOut and carries the
  // error's full chain.
  account_->sign_in_failed(refused.error());
  auto s = account_->summary();
  EXPECT_EQ(s.state, acc::AccountState::SignedOut);
  EXPECT_EQ(s.error, refused.error().chain());
}

// Each reply lacks exactly one of localId, refreshToken and idToken and fails with that field's
// message. A reply with all three but no name still signs in.
TEST_F(SigningIn, RepliesWithoutTheirFieldsFailAndNamelessAccountsAreSignedIn) {
  struct Case {
    std::string reply;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{R"({"refreshToken":"r","idToken":"i"})", "Firebase did not return an account id"},
                                         {R"({"localId":"u","idToken":"i"})", "Firebase did not return a refresh token"},
                                         {R"({"localId":"u","refreshToken":"r"})", "Firebase did not return an ID token"}}) {
    cloud_.intercept = [&](const FakeRequest&) { return std::optional(FakeReply::json(200, c.reply)); };
    // The sign-in is brace-built with the ID token "g", the redirect and std::nullopt for the
    // access token, so no fallback is possible.
    auto r = run(account_->sign_in_with({"g", redirect_, std::nullopt}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(account_->summary().state, acc::AccountState::SignedOut);
  }
  cloud_.intercept = [](const FakeRequest&) {
    return std::optional(FakeReply::json(200, R"({"localId":"u","refreshToken":"r","idToken":"i"})"));
  };
  ASSERT_TRUE(run(account_->sign_in_with({"g", redirect_, std::nullopt})));
  EXPECT_EQ(account_->summary().who, "Signed in");
}

}  // namespace
