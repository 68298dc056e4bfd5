// The document store client against the fake cloud over real HTTPS.
#include <gtest/gtest.h>

#include "core/account/firestore.h"
#include "support/async_run.h"
#include "support/fake_cloud.h"

namespace {

namespace acc = marrowvane_core::account;
namespace fsx = marrowvane_core::account::firestore;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::FakeRequest;
using marrowvane_test::run;

// A store client for project "proj" under the fake's "/v1", plus an ID token the fake issued for
// u1; the fake refuses that token for u2's documents.
class Store : public ::testing::Test {
 protected:
  Store() : store_(cloud_.client(), cloud_.base() + "/v1", "proj") {
    token_ = cloud_.issue_id_token("u1");
  }
  FakeCloud cloud_;
  fsx::Firestore store_;
  std::string token_;
};

// Written with leading and trailing slashes and read with neither, and the read still finds the
// document. id() is the last path segment.
TEST_F(Store, WritesReadsAndRemovesDocumentsAtTrimmedPaths) {
  fsx::Fields f;
  f.string("name", "desk").integer("seen_at", 5);
  ASSERT_TRUE(run(store_.patch(token_, "/users/u1/devices/a/", f)));
  auto got = run(store_.get(token_, "users/u1/devices/a"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id(), "a");
  EXPECT_EQ((*got)->string("name"), "desk");
  EXPECT_EQ((*got)->integer("seen_at"), 5u);
  // front() is this test's first request, the PATCH, whose body must equal the Fields' own body().
  auto sent = cloud_.requests().front();
  EXPECT_EQ(sent.method, "PATCH");
  EXPECT_EQ(sent.headers["authorization"], "Bearer " + token_);
  EXPECT_EQ(sent.headers["content-type"], "application/json");
  EXPECT_EQ(sent.headers["user-agent"], "Marrowvane/test");
  EXPECT_EQ(sent.body, f.body());

  ASSERT_TRUE(run(store_.delete_(token_, "users/u1/devices/a")));
  // Checks the fake's own store directly, not a read through the client.
  EXPECT_FALSE(cloud_.document("users/u1/devices/a"));
  // Absent documents: none on a read, success on a removal.
  auto absent = run(store_.get(token_, "users/u1/devices/a"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // A second delete of the now absent document still succeeds.
  EXPECT_TRUE(run(store_.delete_(token_, "users/u1/devices/a")));
  // One connection carried every request.
  EXPECT_EQ(cloud_.handshakes(), 1);
}

// A token the fake does not know gives Unauthorized, with the server text behind a prefix. u1's
// token on u2's path gives Forbidden, with the server text alone.
TEST_F(Store, RefusalsBecomeTheThreeErrors) {
  auto unauthorized = run(store_.get("not-a-token", "users/u1/devices/a"));
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().kind, fsx::Error::Kind::Unauthorized);
  EXPECT_EQ(unauthorized.error().shown(), "the sign-in was not accepted: Request had invalid authentication credentials.");
  auto forbidden = run(store_.get(token_, "users/u2/devices/a"));
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().kind, fsx::Error::Kind::Forbidden);
  EXPECT_EQ(forbidden.error().shown(), "Missing or insufficient permissions.");

  // PATCH gets an empty 200 body, which fails to parse, so the parser's position text appears in
  // the error. Other methods get a 503 with an HTML body, so the status line is shown where a
  // message would go.
  cloud_.intercept = [](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.method == "PATCH") return FakeReply::json(200, "");
    return FakeReply{503, "<html>busy</html>"};
  };
  // Empty Fields suffice, since it is the reply that fails.
  auto unreadable = run(store_.patch(token_, "users/u1/x/y", {}));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text.starts_with("Firestore sent an unreadable reply: ")) << unreadable.error().text;
  EXPECT_NE(unreadable.error().text.find("line 1 column"), std::string::npos);
  auto busy = run(store_.get(token_, "users/u1/x/y"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().shown(), "Firestore refused the request (503 Service Unavailable): 503 Service Unavailable");
}

// At 100 per page, 207 documents take pages of 100, 100 and 7, so three requests. The {:03}
// padding keeps name order and number order the same.
TEST_F(Store, ListingsGatherEveryPageInOrder) {
  cloud_.page_size = 100;
  for (int i = 0; i < 207; ++i)
    cloud_.put_document(fmt::format("users/u1/devices/d{:03}", i), R"({"n":{"integerValue":"1"}})");
  auto all = run(store_.list(token_, "users/u1/devices"));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 207u);
  EXPECT_EQ((*all)[0].id(), "d000");
  EXPECT_EQ((*all)[206].id(), "d206");
  EXPECT_EQ(cloud_.requests().size(), 3u);
  // An absent collection, or a first reply of an empty object, is an empty listing.
  auto none = run(store_.list(token_, "users/u1/state"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Five documents exist. The first page, sent without a pageToken, reaches the fake; only requests
// carrying a token are intercepted. A 404 keeps the 2 documents already gathered, a 500 fails, and
// a token repeated endlessly is caught as a repeated page.
TEST_F(Store, ListingsEndOnA404AndFailOnOtherRefusalsOrRepeatedPages) {
  for (int i = 0; i < 5; ++i) cloud_.put_document(fmt::format("users/u1/devices/d{}", i), "{}");
  struct Case {
    int second_page;
    std::optional<size_t> docs;
    std::string error;
  };
  for (const auto& c : {Case{404, 2, ""}, Case{500, std::nullopt, "Firestore refused the request (500 Internal Server Error): boom"},
                        Case{0, std::nullopt, "Firestore repeated a page of its listing"}}) {
    // c is captured by reference; each round sets its interceptor before listing.
    cloud_.intercept = [&](const FakeRequest& r) -> std::optional<FakeReply> {
      if (r.query("pageToken").empty()) return std::nullopt;
      if (c.second_page == 0)  // hands out the same token again and again
        return FakeReply::json(200, R"({"documents":[{"name":"x/y"}],"nextPageToken":"2"})");
      return FakeReply::error(c.second_page, "boom");
    };
    auto got = run(store_.list(token_, "users/u1/devices"));
    if (c.docs) {
      ASSERT_TRUE(got) << c.second_page;
      EXPECT_EQ(got->size(), *c.docs);
    } else {
      ASSERT_FALSE(got) << c.second_page;
      EXPECT_EQ(got.error().shown(), c.error);
    }
  }
  // An empty token ends the listing.
  cloud_.intercept = [](const FakeRequest&) -> std::optional<FakeReply> {
    // This answers every request, the first included; its empty nextPageToken ends the listing
    // after one page.
    return FakeReply::json(200, R"({"documents":[{"name":"a/b"},{"name":"a/c"}],"nextPageToken":""})");
  };
  auto ended = run(store_.list(token_, "users/u1/devices"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->size(), 2u);
}

// The commit requires that no document exists and sets the field to the server's request time. It
// returns true on creation and false when the document was already there, either found by the fake
// or reported as FAILED_PRECONDITION; any other 400 is an error.
TEST_F(Store, CommitsCreateOnlyWhenNothingIsThere) {
  auto made = run(store_.commit(token_, "/users/u1/revoked/abc", "revoked_at"));
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  auto body = cloud_.requests().back().body;
  // The leading slash is gone from the path, and the write names the full resource under
  // projects/proj/databases/(default)/documents.
  EXPECT_EQ(body,
            R"({"writes":[{"currentDocument":{"exists":false},"update":{"fields":{},"name":"projects/proj/databases/(default)/)"
            R"(documents/users/u1/revoked/abc"},"updateTransforms":[{"fieldPath":"revoked_at","setToServerValue":"REQUEST_TIME"}]}]})");
  auto doc = run(store_.get(token_, "users/u1/revoked/abc"));
  ASSERT_TRUE(doc && *doc);
  EXPECT_TRUE((*doc)->timestamp("revoked_at"));
  auto again = run(store_.commit(token_, "users/u1/revoked/abc", "revoked_at"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  cloud_.intercept = [](const FakeRequest&) { return std::optional(FakeReply::error(400, "FAILED_PRECONDITION: exists")); };
  auto precondition = run(store_.commit(token_, "users/u1/revoked/def", "revoked_at"));
  ASSERT_TRUE(precondition);
  EXPECT_FALSE(*precondition);
  cloud_.intercept = [](const FakeRequest&) { return std::optional(FakeReply::error(400, "bad field path")); };
  auto refused = run(store_.commit(token_, "users/u1/revoked/def", "revoked_at"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().shown(), "Firestore refused the request (400 Bad Request): bad field path");
}

// An unparseable Date leaves no server time. A parsed one is kept in milliseconds and advances
// with the manual clock: 784111777000 + 2500 = 784111779500.
TEST_F(Store, TheServerClockFollowsDatedReplies) {
  marrowvane_test::ManualTime time;
  cloud_.date = [] { return std::string("garbage"); };
  ASSERT_TRUE(run(store_.get(token_, "users/u1/a/b")));
  EXPECT_FALSE(store_.server_now());
  cloud_.date = [] { return std::string("Sun, 06 Nov 1994 08:49:37 GMT"); };
  ASSERT_TRUE(run(store_.get(token_, "users/u1/a/b")));
  EXPECT_EQ(store_.server_now(), 784111777000u);
  time.clock.advance(std::chrono::milliseconds(2500));
  EXPECT_EQ(store_.server_now(), 784111779500u);
  // A refusal still dates the clock; a reply without a Date leaves it.
  cloud_.date = [] { return std::string("Sun, 06 Nov 1994 08:50:00 GMT"); };
  // The refused request still carries a Date, which moves the estimate 23000 ms forward to
  // 784111800000.
  ASSERT_FALSE(run(store_.get("bad", "users/u1/a/b")));
  EXPECT_EQ(store_.server_now(), 784111800000u);
  // An empty Date leaves the last value unchanged.
  cloud_.date = [] { return std::string(); };
  ASSERT_TRUE(run(store_.get(token_, "users/u1/a/b")));
  EXPECT_EQ(store_.server_now(), 784111800000u);
}

TEST_F(Store, SilenceDropsAndOverlongRepliesFailWithoutRetrying) {
  cloud_.intercept = [](const FakeRequest&) {
    FakeReply r;
    r.drop = true;
    return std::optional(r);
  };
  auto dropped = run(store_.get(token_, "users/u1/a/b"));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().text.starts_with("could not reach Firestore: ")) << dropped.error().text;
  // One request only: the dropped connection was not retried.
  EXPECT_EQ(cloud_.requests().size(), 1u);

  cloud_.intercept = [](const FakeRequest&) {
    FakeReply r = FakeReply::json(200, "{}");
    r.delay = std::chrono::milliseconds(2500);
    return std::optional(r);
  };
  // A client that waits 1.5 s for a reply the fake holds back for 2.5 s.
  fsx::Firestore impatient(cloud_.client(std::chrono::milliseconds(1500)), cloud_.base() + "/v1", "proj");
  auto silent = run(impatient.get(token_, "users/u1/a/b"));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().text.starts_with("could not reach Firestore: ")) << silent.error().text;
  EXPECT_NE(silent.error().text.find("time"), std::string::npos) << silent.error().text;

  cloud_.intercept = [](const FakeRequest&) {
    auto r = FakeReply::json(200, "{}");
    // The announced size alone is one byte over kMaxReplyBytes, while the body is just "{}", and
    // the reply fails as unreadable.
    r.announced = marrowvane_core::http::kMaxReplyBytes + 1;
    return std::optional(r);
  };
  auto huge = run(store_.get(token_, "users/u1/a/b"));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().text.starts_with("Firestore sent an unreadable reply: ")) << huge.error().text;
}

// A client with default options and a plain-http remote base refuses before sending; the message
// names the full document address and the rule.
TEST(StoreAddresses, TokensNeverGoToAPlainRemoteAddress) {
  fsx::Firestore store(marrowvane_core::http::http_client({}), "http://example.com/v1", "proj");
  auto r = run(store.get("secret", "users/u/x/y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "could not reach Firestore: will not send to http://example.com/v1/projects/proj/databases/(default)/documents/"
            "users/u/x/y: only https addresses, or http on this computer, are used");
}

}  // namespace
