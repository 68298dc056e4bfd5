// Signing out and taking a computer off the account, against the fake cloud.
#include <filesystem>

#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include "core/account/account.h"
#include "core/account/checkin.h"
#include "core/identity.h"
#include "core/log.h"
#include "support/async_run.h"
#include "support/fake_cloud.h"
#include "support/test_folder.h"

namespace {

namespace fs = std::filesystem;
namespace acc = marrowvane_core::account;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::FakeRequest;
using marrowvane_test::run;

// This is the summary error after any sign-out whose cloud removal of this computer failed; the
// local sign-out still completes.
constexpr std::string_view kStillListed =
    "Signed out, but this computer is still on the account's list: take it off from another computer, or sign in "
    "again and out while online.";

// Each test starts signed in as u1 with a saved session holding a refresh token issued by the fake
// cloud. It also starts with two device documents: own_ for this computer and other_ for a second
// one.
class Leaving : public ::testing::Test {
 protected:
  void SetUp() override {
    acc::session::Session s{"u1", "a@b", "", "", cloud_.issue_refresh_token("u1")};
    // The session must be on disk before make, because the account is expected to be signed in
    // from the first check.
    ASSERT_TRUE(s.save(dir_));
    account_ = acc::Account::make(dir_, {{"proj", "key", "client", ""}, acc::Endpoints::under(cloud_.base()), cloud_.client()});
    own_ = marrowvane_core::identity::Identity::generate().id();
    other_ = marrowvane_core::identity::Identity::generate().id();
    cloud_.put_document("users/u1/devices/" + own_, "{}");
    cloud_.put_document("users/u1/devices/" + other_, "{}");
  }
  // sign_out is a coroutine, spawned and run to completion on a private io_context. Detached drops
  // its result, so tests judge it only through the cloud, the folder and the summary.
  void sign_out() {
    asio::io_context ctx;
    asio::co_spawn(ctx, account_->sign_out(own_), asio::detached);
    ctx.run();
  }
  FakeCloud cloud_;
  marrowvane_test::TestFolder folder_{"marrowvane-leaving"};
  fs::path dir_ = folder_.path();
  std::shared_ptr<acc::Account> account_;
  std::string own_, other_;
};

TEST_F(Leaving, SigningOutRemovesThisComputerAndTheFile) {
  ASSERT_TRUE(account_->signed_in());
  marrowvane_core::log::Capture log;
  sign_out();
  // Only this computer's document goes; the other device stays listed.
  EXPECT_FALSE(cloud_.document("users/u1/devices/" + own_));
  EXPECT_TRUE(cloud_.document("users/u1/devices/" + other_));
  EXPECT_FALSE(fs::exists(dir_ / "account.json"));
  auto s = account_->summary();
  EXPECT_EQ(s.state, acc::AccountState::SignedOut);
  EXPECT_TRUE(s.who.empty() && s.uid.empty());
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(log.contains("signed out of the account"));
  // Again, with no session: nothing is sent.
  cloud_.clear_requests();
  // A second sign-out with no session sends no request and sets no error.
  sign_out();
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(account_->summary().error);
}

TEST_F(Leaving, SigningOutOfflineStillSignsOutAndSaysTheComputerIsListed) {
  // Dropping every request stands for being offline. The logged text shows the sign-in renewal
  // fails before any delete is tried.
  cloud_.intercept = [](const FakeRequest&) {
    FakeReply r;
    r.drop = true;
    return std::optional(r);
  };
  marrowvane_core::log::Capture log;
  sign_out();
  // The local file is removed even though the cloud was unreachable.
  EXPECT_FALSE(fs::exists(dir_ / "account.json"));
  EXPECT_TRUE(cloud_.document("users/u1/devices/" + own_));
  EXPECT_EQ(account_->summary().state, acc::AccountState::SignedOut);
  EXPECT_EQ(account_->summary().error, std::string(kStillListed));
  EXPECT_TRUE(log.contains("could not remove this computer from the account: could not reach Firebase to renew the sign-in: "));
  // A store that refuses the removal leaves the same text.
  cloud_.intercept = nullptr;
  acc::session::Session s{"u1", "", "", "", cloud_.issue_refresh_token("u1")};
  ASSERT_TRUE(s.save(dir_));
  // A fresh saved session and a new Account restore the signed-in state for the second half.
  account_ = acc::Account::make(dir_, {{"proj", "key", "client", ""}, acc::Endpoints::under(cloud_.base()), cloud_.client()});
  // This time renewal gets through and only the DELETE fails, with 503.
  cloud_.intercept = [](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.method == "DELETE") return FakeReply::error(503, "busy");
    return std::nullopt;
  };
  sign_out();
  EXPECT_EQ(account_->summary().error, std::string(kStillListed));
}

TEST_F(Leaving, TakingOffMarksAndRemovesTheComputer) {
  // Take-off writes a revoked note for the device and deletes its device document.
  auto r = run(account_->take_off(other_));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(cloud_.document("users/u1/revoked/" + other_));
  EXPECT_FALSE(cloud_.document("users/u1/devices/" + other_));
  // A note already there still counts, and the document goes.
  cloud_.put_document("users/u1/devices/" + other_, "{}");
  ASSERT_TRUE(run(account_->take_off(other_)));
  EXPECT_FALSE(cloud_.document("users/u1/devices/" + other_));
}

TEST_F(Leaving, TakingOffFailsOnlyWhenTheDocumentStays) {
  cloud_.clear_requests();
  // An id that is not a device key, here a relative path, is refused before any request is sent.
  auto not_a_key = run(account_->take_off("../state/prefs"));
  ASSERT_FALSE(not_a_key);
  EXPECT_EQ(not_a_key.error().message(), "that id does not name a computer");
  EXPECT_TRUE(cloud_.requests().empty());

  // A failed commit of the revoked note is only logged. Take-off still succeeds because the device
  // document is deleted.
  cloud_.intercept = [](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.method == "POST" && r.path.ends_with(":commit")) return FakeReply::error(500, "no notes today");
    return std::nullopt;
  };
  marrowvane_core::log::Capture log;
  ASSERT_TRUE(run(account_->take_off(other_)));
  EXPECT_TRUE(log.contains("could not mark " + std::string(marrowvane_core::identity::short_(other_)) +
                           " as taken off for good: Firestore refused the request (500 Internal Server Error): no notes today"));
  EXPECT_FALSE(cloud_.document("users/u1/revoked/" + other_));

  // A refused DELETE is the failure that makes take-off fail, and the store's message becomes the
  // cause.
  cloud_.intercept = [](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.method == "DELETE") return FakeReply::error(403, "Missing or insufficient permissions.");
    return std::nullopt;
  };
  auto refused = run(account_->take_off(other_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "could not take that computer off your account: Missing or insufficient permissions.");

  cloud_.intercept = nullptr;
  asio::io_context ctx;
  asio::co_spawn(ctx, account_->sign_out(own_), asio::detached);
  ctx.run();
  // After signing out, take-off fails at once because no account is signed in.
  auto signed_out = run(account_->take_off(other_));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message(), "no account is signed in");
}

}  // namespace
