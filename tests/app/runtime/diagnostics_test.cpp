/*
 * Tests the diagnostics jobs: counting and sending waiting crash reports, saving and sending a
 * user report as a zip archive, and where the report's history, system facts and renderer come
 * from. The fixture runs an asio io_context on its own thread and installs its executor as the
 * shared state's runtime handle, so the asynchronous jobs that diagnostics starts really run. Each
 * test then polls the status feed with wait_for until a job settles. Uploads go to a FakeCloud,
 * reached by pointing MARROWVANE_REPORT_URL and SSL_CERT_FILE at it through scoped EnvVar objects.
 * Archives are unpacked with unzip so single entries can be compared.
 */
#include "app/runtime/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/core_handle.h"
#include "core/crash/crash.h"
#include "tests/app/runtime/core_fixture.h"
#include "support/env_var.h"
#include "support/fake_cloud.h"
#include "support/unzip.h"

namespace marrowvane::runtime::testing {
namespace {

namespace crash = marrowvane_core::crash;
using Outcome = ipc::ReportOutcome::Kind;
using marrowvane_test::EnvVar;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::FakeRequest;

// Keeps only the text of each entry, keyed by its name in the archive, so tests can index entries
// such as "report.txt" directly.
std::map<std::string, std::string> unzip(const std::string& bytes) { return marrowvane_test::unzip(bytes).text; }

class Diagnostics : public CoreFixture {
 protected:
  // The work guard exists before the thread starts, so io_.run() keeps waiting instead of
  // returning at once while no job has been posted yet.
  Diagnostics() : work_(asio::make_work_guard(io_)) {
    runner_ = std::thread([this] { io_.run(); });
    *s->runtime_handle.lock() = io_.get_executor();
    // Crash files and the planted log are written under cache, a folder below the fixture's
    // folder.
    cache = folder / "cache";
  }
  // Teardown order matters. The runtime handle is cleared first so nothing new is posted, then the
  // guard is released and the context stopped. Only then is the thread joined; joining while the
  // guard still held run() would block for ever.
  ~Diagnostics() override {
    s->runtime_handle.lock()->reset();
    work_.reset();
    io_.stop();
    runner_.join();
  }
  // Waits (in real time) until the status satisfies `ok`.
  template <class F>
  bool wait_for(F ok, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Reads the status under its lock every 20 ms. Returns false once `limit` has passed without
    // `ok` holding, which the callers turn into an assertion failure.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ok(*s->feed.status.lock())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Writes n separate crash files into cache, with values 100, 101, … and messages "boom 0", "boom
  // 1", …. A failed write records a fatal failure and returns from this helper only.
  void plant_crashes(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(crash::write(cache, crash::Crash::make(100 + i, "0.1.13", "Linux (x86_64)", "main", std::nullopt,
                                                         "boom " + std::to_string(i), "")));
  }

  std::filesystem::path cache;
  // Declared before work_, which the constructor builds from it; members are initialised in
  // declaration order.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
};

// Counting does not depend on the setting, but sending does. With no files the count is 0. After
// three crashes are planted it is 3 and nothing is sending. Once crash_reports is on, the three go
// in a single upload, the reply's short id "C-1" becomes crashes_sent, the count drops to 0 and
// nothing stays pending.
TEST_F(Diagnostics, WaitingCrashesAreCountedAndSentOnlyWithTheSetting) {
  FakeCloud cloud;
  std::atomic<int> uploads{0};
  std::string words;
  // Every request gets a 200 reply. The lambda counts uploads and keeps the words header, so the
  // test can check that exactly one request carried it.
  cloud.intercept = [&](const FakeRequest& r) -> std::optional<FakeReply> {
    ++uploads;
    words = r.headers.at("x-marrowvane-words");
    return FakeReply::json(200, R"({"id":"x","short":"C-1"})");
  };
  EnvVar url("MARROWVANE_REPORT_URL", cloud.base() + "/sendReport");
  EnvVar ca("SSL_CERT_FILE", cloud.ca_file());
  diagnostics::note_waiting_crashes(*s);
  EXPECT_EQ(s->feed.status.lock()->crashes_waiting, 0u);
  plant_crashes(3);
  diagnostics::note_waiting_crashes(*s);
  EXPECT_EQ(s->feed.status.lock()->crashes_waiting, 3u);
  EXPECT_FALSE(s->feed.status.lock()->crashes_sending);

  s->config.lock()->crash_reports = true;
  diagnostics::note_waiting_crashes(*s);
  // Waits for the sending flag to clear as well, so the counts read below are not read while the
  // job is still running.
  ASSERT_TRUE(wait_for([](const ipc::Status& st) { return st.crashes_sent.has_value() && !st.crashes_sending; }));
  EXPECT_EQ(*s->feed.status.lock()->crashes_sent, "C-1");
  EXPECT_EQ(s->feed.status.lock()->crashes_waiting, 0u);
  EXPECT_TRUE(crash::pending(cache).empty());
  EXPECT_EQ(uploads.load(), 1);
  EXPECT_FALSE(words.empty());

  // discard_crashes removes the pending file without any upload and resets the count to 0.
  plant_crashes(1);
  diagnostics::discard_crashes(*s);
  EXPECT_TRUE(crash::pending(cache).empty());
  EXPECT_EQ(s->feed.status.lock()->crashes_waiting, 0u);
}

TEST_F(Diagnostics, ASavedReportIsRedactedAndASentOneEndsSent) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // A 64-character peer id; the expected log shows it cut to its first ten characters.
  const std::string peer(64, 'e');
  std::filesystem::create_directories(cache);
  // The log line carries three things redaction must change: the home directory becomes ~, the
  // last part of the IPv4 address becomes x while the port stays, and the long peer id is
  // shortened.
  std::ofstream(cache / "marrowvane.log") << "[t INFO marrowvane] opened " << home << "/secret/notes.txt from "
                                         << "203.0.113.7:4433 for " << peer << "\n";
  // report_seq rises to 1 as soon as the call returns, while the writing itself runs on the io
  // thread and the report shows Writing until it settles.
  diagnostics::save_report(*s, "words", std::nullopt, std::nullopt, false);
  EXPECT_EQ(s->feed.status.lock()->report_seq, 1u);
  ASSERT_TRUE(wait_for([](const ipc::Status& st) { return st.report && st.report->kind != Outcome::Writing; }));
  auto saved = *s->feed.status.lock()->report;
  ASSERT_EQ(saved.kind, Outcome::Saved) << saved.text;
  // Saved reports go into the "received" folder below the fixture's folder.
  EXPECT_EQ(saved.path.parent_path(), folder / "received");
  std::ifstream in(saved.path, std::ios::binary);
  auto entries = unzip(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(entries.count("marrowvane.log"));
  EXPECT_EQ(entries["marrowvane.log"], "[t INFO marrowvane] opened ~/secret/notes.txt from 203.0.113.x:4433 for eeeeeeeeee\n");
  EXPECT_NE(entries["report.txt"].find("Marrowvane 0.1.13 (protocol 4) on Linux x86_64"), std::string::npos);
  EXPECT_NE(entries["environment.json"].find("\"os\": \"Linux\""), std::string::npos);

  // Sending builds the same archive. The uploaded log entry must equal the saved one, and
  // report.txt must end with the reply address given as the last argument.
  FakeCloud cloud;
  std::string body;
  cloud.intercept = [&](const FakeRequest& r) -> std::optional<FakeReply> {
    body = r.body;
    return FakeReply::json(200, R"({"id":"x","short":"R-7"})");
  };
  EnvVar url("MARROWVANE_REPORT_URL", cloud.base() + "/sendReport");
  EnvVar ca("SSL_CERT_FILE", cloud.ca_file());
  diagnostics::send_report(*s, "it broke", std::nullopt, std::string("me@example.com"));
  ASSERT_TRUE(wait_for([](const ipc::Status& st) { return st.report && st.report->kind != Outcome::Sending; }));
  auto sent = *s->feed.status.lock()->report;
  EXPECT_EQ(sent.kind, Outcome::Sent) << sent.text;
  EXPECT_EQ(sent.text, "R-7");
  // Each save or send raises report_seq by one, so one save followed by one send gives 2.
  EXPECT_EQ(s->feed.status.lock()->report_seq, 2u);
  auto uploaded = unzip(body);
  EXPECT_EQ(uploaded["marrowvane.log"], entries["marrowvane.log"]);
  EXPECT_TRUE(uploaded["report.txt"].ends_with("\nReply to: me@example.com\n"));
}

// The report reads the connection history from the live status feed, not from disk. On disk the
// session has no uses. In the live copy it has carried the clipboard out twice and a file in once.
// report.txt must show the live label indented by four spaces and never the on-disk "Nothing but
// the connection".
TEST_F(Diagnostics, TheReportsLastConnectionsAreTheLiveHistorysWithTheirUses) {
  namespace history = marrowvane_core::history;
  // On disk, the session as last saved: nothing used yet.
  history::Log saved;
  history::Session on_disk;
  on_disk.peer = std::string(64, 'b');
  on_disk.name = "Studio";
  // Started one minute (60 000 ms) before the shared state's wall clock.
  on_disk.started = s->wall_ms() - 60'000;
  saved.sessions.push_back(on_disk);
  std::filesystem::create_directories(cache);
  ASSERT_TRUE(saved.save(cache));
  // In the running core, the same session has carried the clipboard and a file since.
  auto live = std::make_shared<history::Log>(saved.clone());
  live->sessions.back().use_of(history::Kind::clipboard).out = 2;
  live->sessions.back().use_of(history::Kind::files).in = 1;
  s->feed.status.lock()->connection_history = ipc::Shared<history::Log>(live);
  auto bytes = diagnostics::report_text(*s, "words", std::nullopt, std::nullopt, s->wall_ms());
  ASSERT_TRUE(bytes) << bytes.error().chain();
  const std::string report = unzip(*bytes)["report.txt"];
  const std::string uses = history::used_label(live->sessions.back().used);
  // Guards the test itself: if the live uses gave the same label as no use, the two checks below
  // could not tell live from disk.
  ASSERT_NE(uses, "Nothing but the connection");
  EXPECT_NE(report.find("    " + uses), std::string::npos) << report;
  EXPECT_EQ(report.find("Nothing but the connection"), std::string::npos) << report;
}

// Showing the file is made to fail: the session bus points at a socket path that does not exist,
// and PATH holds only an empty folder. The report must still be saved and logged, and one warning
// must name the saved path.
TEST_F(Diagnostics, AReportThatCannotBeShownIsStillSaved) {
  // No file manager on the bus and no opener on the search path: the file cannot be shown.
  const auto empty = folder / "no-programs";
  std::filesystem::create_directories(empty);
  EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string());
  EnvVar path("PATH", empty.string());
  marrowvane_core::log::Capture logs;
  diagnostics::save_report(*s, "words", std::nullopt, std::nullopt, true);
  ASSERT_TRUE(wait_for([](const ipc::Status& st) { return st.report && st.report->kind != Outcome::Writing; }));
  auto saved = *s->feed.status.lock()->report;
  ASSERT_EQ(saved.kind, Outcome::Saved) << saved.text;
  EXPECT_TRUE(std::filesystem::exists(saved.path));
  EXPECT_TRUE(logs.contains("a report was saved"));
  bool warned = false;
  for (const auto& r : logs.records())
    warned = warned || (r.level == marrowvane_core::log::Level::Warn && r.message.starts_with("could not show the report: ") &&
                        r.message.find(saved.path.string()) != std::string::npos);
  EXPECT_TRUE(warned);
}

// What the report says of this system comes from below the runtime: the platform's facts (the
// in-memory platform standing in for the desktop's) and the renderer the window handed down through
// its core handle; a saved report is shown through the platform too.
TEST_F(Diagnostics, TheReportTakesItsSystemFromThePlatformAndItsRendererFromTheWindow) {
  // reveal_file may run on the io thread, so `shown` is guarded by shown_mu and read under the
  // lock at the end.
  std::vector<std::filesystem::path> shown;
  std::mutex shown_mu;
  // The scripted platform reports two system facts and answers reveal_file by recording the path
  // and returning success.
  platform->script([&](marrowvane_platform::MemoryPlatform::Facts& facts) {
    facts.system_facts = {{"linux", "Testix 9"}, {"from_applications", "false"}};
    facts.reveal_file = [&](const std::filesystem::path& path) -> marrowvane_core::Status {
      std::lock_guard lock(shown_mu);
      shown.push_back(path);
      return {};
    };
  });
  auto bytes = diagnostics::report_text(*s, "words", std::nullopt, std::nullopt, s->wall_ms());
  ASSERT_TRUE(bytes) << bytes.error().chain();
  std::string environment = unzip(*bytes)["environment.json"];
  // Before the window has noted a renderer, environment.json carries null for it.
  EXPECT_NE(environment.find("\"renderer\": null"), std::string::npos) << environment;
  // A renderer noted through the local core handle shows up in every later report_text.
  CoreHandle::local(s)->note_renderer("OpenGL");
  bytes = diagnostics::report_text(*s, "words", std::nullopt, std::nullopt, s->wall_ms());
  ASSERT_TRUE(bytes) << bytes.error().chain();
  environment = unzip(*bytes)["environment.json"];
  EXPECT_NE(environment.find("\"renderer\": \"OpenGL\""), std::string::npos) << environment;
  EXPECT_NE(environment.find("\"linux\": \"Testix 9\""), std::string::npos) << environment;

  diagnostics::save_report(*s, "words", std::nullopt, std::nullopt, true);
  ASSERT_TRUE(wait_for([](const ipc::Status& st) { return st.report && st.report->kind != Outcome::Writing; }));
  auto saved = *s->feed.status.lock()->report;
  ASSERT_EQ(saved.kind, Outcome::Saved) << saved.text;
  std::lock_guard lock(shown_mu);
  // The save passes true as its last argument, as in the test above where showing is attempted.
  // The scripted platform is asked to reveal exactly one path: the saved one.
  EXPECT_EQ(shown, std::vector<std::filesystem::path>{saved.path});
}

// stop_report with no report leaves the report empty. After the request reaches the server, which
// holds its reply for 3 s, stop_report sets Stopped at once. Waiting 3.5 s, past the delay, shows
// that the late "late" reply does not replace Stopped.
TEST_F(Diagnostics, StopReportOnAStallingServerEndsStopped) {
  FakeCloud cloud;
  std::atomic<bool> arrived{false};
  cloud.intercept = [&](const FakeRequest&) -> std::optional<FakeReply> {
    arrived = true;
    auto r = FakeReply::json(200, R"({"short":"late"})");
    r.delay = std::chrono::seconds(3);
    return r;
  };
  EnvVar url("MARROWVANE_REPORT_URL", cloud.base() + "/sendReport");
  EnvVar ca("SSL_CERT_FILE", cloud.ca_file());
  diagnostics::stop_report(*s);
  EXPECT_FALSE(s->feed.status.lock()->report.has_value());
  diagnostics::send_report(*s, "w", std::nullopt, std::nullopt);
  // Polls `arrived` rather than the status, since the report stays Sending while the server holds
  // its reply.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!arrived && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(arrived);
  diagnostics::stop_report(*s);
  EXPECT_EQ(s->feed.status.lock()->report->kind, Outcome::Stopped);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(s->feed.status.lock()->report->kind, Outcome::Stopped);
}

// With the runtime handle cleared, send_report settles at once as NotSent with a message, yet
// still counts in report_seq. send_crashes never marks sending, even with the setting on and a
// crash waiting.
TEST_F(Diagnostics, NothingIsSentBeforeTheRuntimeRuns) {
  s->runtime_handle.lock()->reset();
  diagnostics::send_report(*s, "w", std::nullopt, std::nullopt);
  auto o = *s->feed.status.lock()->report;
  EXPECT_EQ(o.kind, Outcome::NotSent);
  EXPECT_EQ(o.text, "Marrowvane is still starting. Try again in a moment.");
  EXPECT_EQ(s->feed.status.lock()->report_seq, 1u);
  plant_crashes(1);
  s->config.lock()->crash_reports = true;
  diagnostics::send_crashes(*s);
  EXPECT_FALSE(s->feed.status.lock()->crashes_sending);
}

// A name given more than once becomes one JSON array in the order given; a name given once stays a
// plain string.
TEST(SystemFacts, ANameGivenTwiceBecomesAList) {
  auto facts = system_facts({{"linux", "Debian"}, {"x", "1"}, {"x", "2"}, {"x", "3"}});
  EXPECT_EQ(marrowvane_core::json::to_text(facts), R"({"linux":"Debian","x":["1","2","3"]})");
  // The same text plant_crashes writes into its crash files.
  EXPECT_EQ(diagnostics::os_text(), "Linux (x86_64)");
}

}  // namespace
}  // namespace marrowvane::runtime::testing
