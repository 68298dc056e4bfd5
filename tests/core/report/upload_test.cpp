#include "core/account/report_upload.h"

#include <gtest/gtest.h>

#include "core/account/project.h"
#include "support/async_run.h"
#include "support/env_var.h"
#include "support/fake_cloud.h"

namespace {

namespace uploads = marrowvane_core::account::reports;
using marrowvane_test::EnvVar;

std::string why_of(uint16_t status, std::string_view body) {
  auto upshot = uploads::parse(status, body);
  if (auto* r = std::get_if<uploads::Receipt>(&upshot)) return "receipt " + r->short_;
  return uploads::why(std::get<uploads::Failure>(upshot));
}

TEST(ReportUpload, AnswersReadByStatus) {
  struct Case {
    uint16_t status;
    std::string body, text;
  };
  const Case cases[] = {
      {200, R"({"id":"long","short":"AB12"})", "receipt AB12"},
      {200, "", "The answer had no report id in it."},
      {201, R"({"short":5})", "The answer had no report id in it."},
      {200, R"({"short":"a","short":"b"})", "The answer had no report id in it."},
      {404, "", "Reports can't be taken in yet."},
      {503, "", "Reports can't be taken in yet."},
      {413, "", "It is larger than the 25 MB a report can be."},
      {429, "", "As many reports as are taken in a day have been sent. Try again tomorrow."},
      {429, R"({"message":"slow down"})", "slow down"},
      {403, R"({"error":"banned"})", "It was turned down (403, banned)."},
      {403, "{}", "It was turned down (403)."},
      {400, R"({"message":"bad zip"})", "bad zip"},
      {500, "", "The server had a problem (500). Try again in a moment."},
      {302, "", "The server had a problem (302). Try again in a moment."},
  };
  for (const auto& c : cases) EXPECT_EQ(why_of(c.status, c.body), c.text) << c.status << " " << c.body;
}

TEST(ReportUpload, HeadersInTheirOrderAndTokensOnlyWhereSafe) {
  auto progress = std::make_shared<uploads::Progress>();
  uploads::Origin o{std::string(40, 'v'), "Linux (x86_64)\u00e9", "  hello  ", false};
  auto r = uploads::request("https://example.com/sendReport", "abc", o, progress, std::string("tok"));
  std::vector<std::string> names;
  for (auto& [k, v] : r.headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Length", "Accept", "X-Marrowvane-Version",
                                             "X-Marrowvane-Os", "X-Marrowvane-Platform", "X-Marrowvane-Words",
                                             "Authorization"}));
  EXPECT_EQ(r.headers[1].second, "3");
  EXPECT_EQ(r.headers[3].second.size(), 32u);
  EXPECT_EQ(r.headers[4].second, "Linux (x86_64)");
  EXPECT_EQ(r.headers[6].second, "aGVsbG8");
  EXPECT_EQ(progress->total.load(), 3u);
  auto plain = uploads::request("http://example.com/x", "abc", o, progress, std::string("tok"));
  EXPECT_EQ(plain.headers.back().first, "X-Marrowvane-Words");
  auto loopback = uploads::request("http://127.0.0.1:9/x", "abc", o, progress, std::string("tok"));
  EXPECT_EQ(loopback.headers.back().first, "Authorization");
  EXPECT_EQ(uploads::words_header(std::string(2500, 'a')).size(), (2000u * 4 + 2) / 3);
}

TEST(ReportUpload, SendsInPiecesCountedAndRefusesTooLargeBeforeAnyRequest) {
  marrowvane_test::FakeCloud cloud;
  std::atomic<int> requests{0};
  std::string seen_words, seen_body;
  cloud.intercept = [&](const marrowvane_test::FakeRequest& r) -> std::optional<marrowvane_test::FakeReply> {
    ++requests;
    seen_words = r.headers.count("x-marrowvane-words") ? r.headers.at("x-marrowvane-words") : "";
    seen_body = r.body;
    return marrowvane_test::FakeReply::json(200, R"({"id":"x","short":"R-1"})");
  };
  EnvVar url("MARROWVANE_REPORT_URL", " " + cloud.base() + "/sendReport ");
  EnvVar ca("SSL_CERT_FILE", cloud.ca_file());
  auto progress = std::make_shared<uploads::Progress>();
  std::string archive(200'000, 'z');
  auto upshot = marrowvane_test::run(uploads::send_report(nullptr, archive, {"0.1.13", "Linux", "w", false}, progress));
  ASSERT_TRUE(std::holds_alternative<uploads::Receipt>(upshot));
  EXPECT_EQ(std::get<uploads::Receipt>(upshot).short_, "R-1");
  EXPECT_EQ(seen_body, archive);
  EXPECT_EQ(progress->sent.load(), archive.size());
  EXPECT_EQ(seen_words, "dw");

  std::string huge(uploads::kMaxReportBytes + 1, 'z');
  auto refused = marrowvane_test::run(uploads::send_report(nullptr, huge, {}, progress));
  ASSERT_TRUE(std::holds_alternative<uploads::Failure>(refused));
  EXPECT_EQ(uploads::why(std::get<uploads::Failure>(refused)), "It is larger than the 25 MB a report can be.");
  EXPECT_EQ(requests.load(), 1);

  EnvVar nowhere("MARROWVANE_REPORT_URL", "http://127.0.0.1:1/sendReport");
  auto lost = marrowvane_test::run(uploads::send_report(nullptr, "a", {}, progress));
  EXPECT_EQ(uploads::why(std::get<uploads::Failure>(lost)), "It didn't get through: there was no connection to the server.");
}

// A build without a cloud project and without MARROWVANE_REPORT_URL names no service: the
// upload says so, and nothing goes to a host made of an empty project id.
TEST(ReportUpload, WithoutAServiceNothingIsSentAndTheUserIsToldSo) {
  EnvVar unset("MARROWVANE_REPORT_URL", std::nullopt);
  EXPECT_EQ(uploads::endpoint(""), std::nullopt);
  EXPECT_EQ(uploads::endpoint("  "), std::nullopt);
  EXPECT_EQ(uploads::endpoint("p-1"), "https://europe-west1-p-1.cloudfunctions.net/sendReport");
  {
    EnvVar blank("MARROWVANE_REPORT_URL", " ");
    EXPECT_EQ(uploads::endpoint(""), std::nullopt);
  }
  if (!marrowvane_core::account::project::Project::load().project_id.empty())
    GTEST_SKIP() << "this build names a cloud project";
  auto upshot = marrowvane_test::run(
      uploads::send_report(nullptr, "a", {"0.1.13", "Linux", "w", false}, std::make_shared<uploads::Progress>()));
  ASSERT_TRUE(std::holds_alternative<uploads::Failure>(upshot));
  const auto& failure = std::get<uploads::Failure>(upshot);
  EXPECT_EQ(failure.readable(), "NotConfigured");
  EXPECT_EQ(uploads::why(failure),
            "This copy of Marrowvane was built without a report service, so reports cannot be sent from it. Save the "
            "report instead and pass it on yourself.");
}

}  // namespace
