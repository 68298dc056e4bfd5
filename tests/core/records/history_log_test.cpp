// The history log's record keeping, its limits, and history.json on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/history.h"
#include "core/log.h"
#include "support/env_var.h"

namespace marrowvane_core::history {
namespace {

namespace fs = std::filesystem;

// One day in milliseconds, the unit of every time handed to the log in these tests.
constexpr uint64_t kDay = 86'400'000;
// 2026-03-10 12:00:00 UTC.
constexpr uint64_t kNow = 1773144000000;

// Builds the PeerSeen that opened() takes. Name and system have defaults, and the fixed app
// version is what later tests read back as app.
PeerSeen peer(std::string id, std::string name = "Desk", device::Os os = device::Os::MacOs) {
  return PeerSeen{std::move(id), std::move(name), os, "0.1.13"};
}

// kDirectLan has no relay and both flags set, and kRelayed names a relay with lan unknown.
// kUnknown knows nothing, so it leaves a path record as it is.
const Route kDirectLan{std::nullopt, true, true};
const Route kRelayed{std::string("relay.example"), false, std::nullopt};
const Route kUnknown{};

// A second opened() while the peer's session is open updates that session. The start stays 100,
// and name and system take the newer values, with MacOs shown as macOS. The path moves from relay
// to direct with one change. Both round trips feed rtt_ms: lowest 10, upper median 30.
TEST(HistoryLog, OpenedTwiceMakesOneSessionThatOnlyRefreshes) {
  Log log;
  log.opened(100, peer("p", "Old name", device::Os::Linux), 30, kRelayed);
  log.opened(200, peer("p", "New name"), 10, kDirectLan);
  ASSERT_EQ(log.sessions.size(), 1u);
  const Session& s = log.sessions[0];
  EXPECT_EQ(s.started, 100u);
  EXPECT_EQ(s.name, "New name");
  EXPECT_EQ(s.os, "macOS");
  EXPECT_EQ(s.path.first, PathKind::relay);
  EXPECT_EQ(s.path.last, PathKind::direct);
  EXPECT_EQ(s.path.changes, 1u);
  EXPECT_EQ(s.path.lan, true);
  EXPECT_EQ(s.path.relay, "relay.example") << "a direct route never clears the relay";
  EXPECT_EQ(s.path.rtt_ms, (std::array<uint32_t, 2>{10, 30}));
}

// The first known route sets first without a change, and relay to direct makes one. Direct again
// and the unknown route add none, and back to relay makes two. link_changed for a peer with no
// open session creates nothing.
TEST(HistoryLog, RoutesCountSwitchesAndAnUnknownRouteChangesNothing) {
  Log log;
  log.opened(1, peer("p"), std::nullopt, kUnknown);
  EXPECT_EQ(log.sessions[0].path, PathRecord{});
  for (const Route& r : {kRelayed, kDirectLan, kDirectLan, kUnknown, kRelayed}) log.link_changed("p", std::nullopt, r);
  const PathRecord& p = log.sessions[0].path;
  EXPECT_EQ(p.first, PathKind::relay);
  EXPECT_EQ(p.last, PathKind::relay);
  EXPECT_EQ(p.changes, 2u);
  EXPECT_EQ(p.lan, true) << "a relayed route never clears lan";
  log.link_changed("nobody", 5, kRelayed);
  EXPECT_EQ(log.sessions.size(), 1u);
}

// rtt_ms keeps the lowest sample ever seen and the upper median of the recent ones. With 30, 10
// and 20, the sorted list 10, 20, 30 has median 20. A missing sample adds nothing.
TEST(HistoryLog, RoundTripsKeepTheLowestAndTheUpperMedianOfTheLatest) {
  Session s;
  s.note_rtt(30);
  EXPECT_EQ(s.path.rtt_ms, (std::array<uint32_t, 2>{30, 30}));
  s.note_rtt(10);
  EXPECT_EQ(s.path.rtt_ms, (std::array<uint32_t, 2>{10, 30}));
  s.note_rtt(20);
  EXPECT_EQ(s.path.rtt_ms, (std::array<uint32_t, 2>{10, 20}));
  s.note_rtt(std::nullopt);
  EXPECT_EQ(s.recent_rtts.size(), 3u);
  // 67 more samples of 100..166: only the latest 64 (103..166) make the median.
  for (uint32_t i = 0; i < 67; ++i) s.note_rtt(100 + i);
  EXPECT_EQ(s.recent_rtts.size(), Session::kRttSamples);
  // The last 64 samples are 103..166. Their upper median is the 33rd sorted value, 103 + 32 = 135,
  // and the lowest stays 10.
  EXPECT_EQ(s.path.rtt_ms, (std::array<uint32_t, 2>{10, 103 + 32}));
}

// Closing settles a timed use: pointer_out ran from 1000 to 3700, 2.7 s, counted as 2 whole
// seconds. Running uses and recent samples are dropped, but rtt_ms keeps its last value.
TEST(HistoryLog, ClosingSettlesUsesAndForgetsTheInMemoryParts) {
  Log log;
  log.opened(0, peer("p"), 12, kDirectLan);
  log.in_use(1'000, {{"p", Kind::pointer_out}});
  EXPECT_TRUE(log.closed(3'700, "p", Ending::Lost, std::string("reset by peer")));
  const Session& s = log.sessions[0];
  EXPECT_EQ(s.used.at(0).secs, 2u);
  EXPECT_TRUE(s.running.empty());
  EXPECT_TRUE(s.recent_rtts.empty());
  EXPECT_EQ(s.path.rtt_ms, (std::array<uint32_t, 2>{12, 12}));
  EXPECT_EQ(s.ended, 3'700u);
  EXPECT_EQ(s.ended_as, Ending::Lost);
  EXPECT_EQ(s.reason, "reset by peer");
  // Closing a session that has already ended returns false and keeps the first reason.
  EXPECT_FALSE(log.closed(4'000, "p", Ending::WeClosed, std::string("again")));
  EXPECT_EQ(log.sessions[0].reason, "reset by peer");
}

// failed() records only once an earlier session of the peer has ended. A peer never seen, or one
// still connected, gets nothing. After one failure record, further failures add none, whatever the
// ending or reason, until an ordinary session comes between.
TEST(HistoryLog, FailuresMakeOneRecordPerStretch) {
  Log log;
  EXPECT_FALSE(log.failed(1, "p", "Desk", Ending::Refused, "not trusted")) << "a peer never seen";
  log.opened(10, peer("p", "Desk", device::Os::Windows), std::nullopt, kUnknown);
  EXPECT_FALSE(log.failed(20, "p", "Desk", Ending::Refused, "not trusted")) << "while connected";
  log.closed(30, "p", Ending::TheyClosed, std::nullopt);
  EXPECT_TRUE(log.failed(40, "p", "Desk again", Ending::Refused, "not trusted"));
  EXPECT_FALSE(log.failed(50, "p", "Desk", Ending::Refused, "not trusted"));
  EXPECT_FALSE(log.failed(60, "p", "Desk", Ending::Mismatch, "old"));
  ASSERT_EQ(log.sessions.size(), 2u);
  // The failure record starts and ends at the failure time and takes the given name. System and
  // version come from the previous session, and the path is empty.
  const Session& r = log.sessions[1];
  EXPECT_EQ(r.name, "Desk again");
  EXPECT_EQ(r.os, "Windows") << "system and version come from the session before";
  EXPECT_EQ(r.app, "0.1.13");
  EXPECT_EQ(r.started, 40u);
  EXPECT_EQ(r.ended, 40u);
  EXPECT_EQ(r.reason, "not trusted");
  EXPECT_EQ(r.path, PathRecord{});
  log.opened(70, peer("p"), std::nullopt, kUnknown);
  log.closed(80, "p", Ending::Lost, std::nullopt);
  EXPECT_TRUE(log.failed(90, "p", "Desk", Ending::Mismatch, "old")) << "an ordinary session came between";
}

// begin_run marks the previous run, which has no end, as crashed. It also marks every still-open
// session crashed with no end time, and returns the crashed run's start, 100.
TEST(HistoryLog, BeginningARunMarksWhatWasLeftOpenAsCrashed) {
  Log log;
  // With no earlier run there is nothing to report.
  EXPECT_EQ(log.begin_run(100, "0.1.12"), std::nullopt);
  log.opened(150, peer("p"), std::nullopt, kUnknown);
  log.opened(160, peer("q"), std::nullopt, kUnknown);
  EXPECT_EQ(log.begin_run(200, "0.1.13"), 100u);
  ASSERT_EQ(log.runs.size(), 2u);
  EXPECT_EQ(log.runs[0].how, RunEnd::crashed);
  EXPECT_EQ(log.runs[0].ended, std::nullopt);
  EXPECT_EQ(log.runs[1], (history::Run{200, "0.1.13", std::nullopt, std::nullopt}));
  for (const auto& s : log.sessions) {
    EXPECT_EQ(s.ended_as, Ending::Crashed);
    EXPECT_EQ(s.ended, std::nullopt);
  }
  // Only sessions left open: the answer is the oldest one's start.
  log.runs.back().how = RunEnd::quit;
  log.opened(300, peer("q"), std::nullopt, kUnknown);
  EXPECT_EQ(log.begin_run(400, "0.1.13"), 300u);
}

// end_run stamps the run and every open session with the same end time. An update ends sessions as
// Update and a quit as WeClosed, both without a reason.
TEST(HistoryLog, EndingARunClosesEverySessionAtTheSameMoment) {
  for (auto [how, ending] : {std::pair{RunEnd::update, Ending::Update}, std::pair{RunEnd::quit, Ending::WeClosed}}) {
    Log log;
    log.begin_run(1, "0.1.13");
    log.opened(2, peer("p"), std::nullopt, kUnknown);
    log.opened(3, peer("q"), std::nullopt, kUnknown);
    log.end_run(50, how);
    EXPECT_EQ(log.runs[0].ended, 50u);
    EXPECT_EQ(log.runs[0].how, how);
    for (const auto& s : log.sessions) {
      EXPECT_EQ(s.ended, 50u);
      EXPECT_EQ(s.ended_as, ending);
      EXPECT_EQ(s.reason, std::nullopt);
    }
  }
}

// Builds a session that closed one millisecond after it started, for filling logs in the trimming
// tests.
Session ended(std::string peer, uint64_t started) {
  Session s;
  s.peer = std::move(peer);
  s.started = started;
  s.ended = started + 1;
  s.ended_as = Ending::WeClosed;
  return s;
}

// trim keeps at most 50 sessions per peer and 200 in all, dropping the oldest. 60 sessions of one
// peer leave the latest 50, from kNow-90. 250 spread over ten peers, 25 each, leave the latest
// 200, from the 51st.
TEST(HistoryLog, TrimmingKeepsItsLimitsAndEveryOpenSession) {
  Log one_peer;
  for (uint64_t i = 0; i < 60; ++i) one_peer.sessions.push_back(ended("p", kNow - 100 + i));
  one_peer.trim(kNow);
  ASSERT_EQ(one_peer.sessions.size(), 50u);
  EXPECT_EQ(one_peer.sessions.front().started, kNow - 90);

  Log many;
  for (uint64_t i = 0; i < 250; ++i) many.sessions.push_back(ended("p" + std::to_string(i % 10), kNow - 1000 + i));
  many.trim(kNow);
  ASSERT_EQ(many.sessions.size(), 200u);
  EXPECT_EQ(many.sessions.front().started, kNow - 1000 + 50);

  Log old;
  Session open_old;
  open_old.peer = "p";
  open_old.started = kNow - 40 * kDay;
  // Ended sessions older than 30 days go, so the 31-day one is dropped and the 29-day one kept.
  // The open session stays whatever its age.
  old.sessions = {ended("p", kNow - 31 * kDay), open_old, ended("p", kNow - 29 * kDay)};
  old.trim(kNow);
  ASSERT_EQ(old.sessions.size(), 2u);
  EXPECT_FALSE(old.sessions[0].ended_as) << "an open session older than 30 days stays";

  // A clock before the thirty days keeps everything old enough.
  Log early;
  // At time 1000, the thirty-day cutoff would lie before zero, and the session started at 5 is
  // kept.
  early.sessions = {ended("p", 5)};
  early.trim(1'000);
  EXPECT_EQ(early.sessions.size(), 1u);

  Log runs;
  // begin_run also trims runs to the latest 20: with 20 held and one added, the run started at 0
  // goes.
  for (uint64_t i = 0; i < 20; ++i) runs.runs.push_back(history::Run{i, "0.1.13", i, RunEnd::quit});
  runs.begin_run(100, "0.1.13");
  ASSERT_EQ(runs.runs.size(), 20u);
  EXPECT_EQ(runs.runs.front().started, 1u);
  EXPECT_EQ(runs.runs.back().started, 100u);
}

// When the clock goes back, elapsed time counts as zero rather than a huge unsigned difference.
// Counters already at their top stay there.
TEST(HistoryLog, AClockThatGoesBackAndCountsAtTheirLimitKeepEveryRule) {
  marrowvane_test::EnvVar tz("TZ", std::string("UTC"));
  Log log;
  log.begin_run(10'000, "0.1.13");
  log.opened(10'000, peer("p"), std::nullopt, kDirectLan);
  log.in_use(10'000, {{"p", Kind::pointer_out}});
  // The clock is set back: nothing is counted for the time before, and nothing wraps.
  EXPECT_TRUE(log.in_use(4'000, {}));
  EXPECT_EQ(log.sessions[0].used[0].secs, 0u);
  EXPECT_TRUE(log.in_use(5'000, {{"p", Kind::pointer_out}}));
  // The close adds 2995 s to UINT64_MAX-1, and the route switch adds one to UINT32_MAX; both stop
  // at the maximum.
  log.sessions[0].used[0].secs = UINT64_MAX - 1;
  log.sessions[0].path.changes = UINT32_MAX;
  log.link_changed("p", std::nullopt, kRelayed);
  EXPECT_TRUE(log.closed(3'000'000, "p", Ending::Lost, std::nullopt));
  EXPECT_EQ(log.sessions[0].used[0].secs, UINT64_MAX);
  EXPECT_EQ(log.sessions[0].path.changes, UINT32_MAX);
  // end_run at 1, before the run's start at 10000, still records 1. The label shows under a minute
  // rather than a wrapped duration.
  log.end_run(1, RunEnd::quit);
  EXPECT_EQ(log.runs[0].ended, 1u);
  EXPECT_EQ(run_label(log.runs[0], 1), "Marrowvane 0.1.13, Today 00:00, under a minute: quit");
  // count_up stops at the type's maximum instead of wrapping.
  uint64_t count = UINT64_MAX;
  count_up(count, uint64_t{5});
  EXPECT_EQ(count, UINT64_MAX);
}

// Each clone takes a copy number above every earlier clone, while the source stays 0. The
// in-memory parts come along, and equality ignores copy numbers, so a clone equals its source.
TEST(HistoryLog, ClonesTakeRisingCopyNumbersAndKeepEverything) {
  Log log;
  log.opened(0, peer("p"), 7, kDirectLan);
  log.in_use(10, {{"p", Kind::pointer_in}});
  const Log a = log.clone();
  const Log b = log.clone();
  EXPECT_EQ(log.copy, 0u);
  EXPECT_GT(b.copy, a.copy);
  EXPECT_EQ(a.sessions[0].recent_rtts, log.sessions[0].recent_rtts);
  EXPECT_EQ(a.sessions[0].running, log.sessions[0].running);
  EXPECT_EQ(a, log);
}

// A stretch of history that stays well clear of the daylight-saving switch and one across it.
TEST(HistoryTime, LocalTimeHonoursTheZoneAndItsOffsetAtEachInstant) {
  marrowvane_test::EnvVar tz("TZ", std::string("Europe/Berlin"));
  // Sunday 2026-03-29: clocks go from 02:00 CET to 03:00 CEST at 01:00 UTC.
  const uint64_t before_switch = 1774744200000;  // 00:30 UTC = 01:30 CET
  const uint64_t after_switch = 1774747800000;   // 01:30 UTC = 03:30 CEST
  EXPECT_EQ(time_label(before_switch, after_switch), "Today 01:30");
  EXPECT_EQ(time_label(after_switch, after_switch), "Today 03:30");
  EXPECT_EQ(time_label(before_switch - kDay, after_switch), "Yesterday 01:30");
  // Three days back is Thursday, before the switch, so the same 01:30 UTC shows as 02:30 CET.
  EXPECT_EQ(time_label(after_switch - 3 * kDay, after_switch), "Thu 02:30") << "days before the switch were CET";
  {
    marrowvane_test::EnvVar utc("TZ", std::string("UTC"));
    EXPECT_EQ(time_label(after_switch, after_switch), "Today 01:30") << "a changed zone is looked up again";
  }
  // A time too large to convert gives an empty label.
  EXPECT_EQ(time_label(UINT64_MAX, after_switch), "") << "beyond what local time can show";
}

// ---- the file ----

class HistoryFile : public ::testing::Test {
 protected:
  // Each fixture gets its own folder, named from the process id and a rising counter, so tests do
  // not share files.
  HistoryFile() {
    folder = fs::temp_directory_path() / ("marrowvane-history-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(counter++));
    fs::create_directories(folder);
  }
  // Errors go into ec, so cleanup does not throw from the destructor.
  ~HistoryFile() override {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  void write(std::string_view text, const fs::path& name = "history.json") {
    std::ofstream(folder / name) << text;
  }
  // Dereferences the read without a check, so it is used only once history.json exists.
  std::string read() { return *files::read(folder / "history.json"); }
  static inline int counter = 0;
  fs::path folder;
};

// A missing file gives an empty log without logging anything. A save writes history.json with mode
// 0600, and the current run has no ended or how. Load and peek both read it back equal.
TEST_F(HistoryFile, NoFileBeginsQuietlyAndASaveWritesItOwnerOnly) {
  log::Capture logs;
  Log log = Log::load(folder);
  EXPECT_EQ(log, Log{});
  EXPECT_TRUE(logs.records().empty());
  log.begin_run(5, "0.1.13");
  auto saved = log.save(folder);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, folder / "history.json");
  EXPECT_EQ(read(), R"({"version":1,"runs":[{"started":5,"app":"0.1.13"}],"sessions":[]})");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "history.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Log::load(folder), log);
  EXPECT_EQ(Log::peek(folder), log);
}

// Unparseable text is logged with its parse error and moved to the first free broken name. Here
// that is history.broken.json.2, because the plain name is taken. The next save starts a fresh
// file.
TEST_F(HistoryFile, AFileThatDoesNotParseIsSetAsideAndStartedAgain) {
  write("not json");
  write("taken", "history.broken.json");
  log::Capture logs;
  Log log = Log::load(folder);
  EXPECT_EQ(log, Log{});
  EXPECT_TRUE(logs.contains(fmt::format("the connection history would not read ({}); starting it again",
                                        Log::deserialize("not json").error().message())));
  EXPECT_TRUE(fs::exists(folder / "history.broken.json.2"));
  EXPECT_FALSE(fs::exists(folder / "history.json"));
  ASSERT_TRUE(log.save(folder));
  EXPECT_EQ(read(), R"({"version":1,"runs":[],"sessions":[]})");
}

// With history.broken.json and .2 through .10 all present, the bad file cannot be moved aside, so
// it is logged and left. save then refuses rather than overwrite it, and the text stays as it was.
TEST_F(HistoryFile, AFileThatCannotBeSetAsideIsNeverWrittenOver) {
  write(R"({"version":1,"runs":[{"started":1}]})");
  write("", "history.broken.json");
  for (int i = 2; i <= 10; ++i) write("", "history.broken.json." + std::to_string(i));
  log::Capture logs;
  Log log = Log::load(folder);
  EXPECT_TRUE(logs.contains("the connection history would not read (missing field `app` at line 1 column 34) and "
                            "could not be moved aside (10 copies set aside already); leaving it untouched for this run"));
  EXPECT_EQ(Log::peek(folder), Log{}) << "peek gives an empty log for a bad file";
  auto saved = log.save(folder);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            (folder / "history.json").string() + " could not be read at start, and is not written over");
  EXPECT_EQ(read(), R"({"version":1,"runs":[{"started":1}]})");
}

// A folder where the file should be makes every read fail. Five tries with four pauses of at least
// 150 ms put a 600 ms floor on the load. One error is logged.
TEST_F(HistoryFile, AFileThatCannotBeReadIsTriedFiveTimesAndNeverWrittenOver) {
  // Tests run as root, who may read anything: a folder in the file's place cannot be read.
  fs::create_directories(folder / "history.json");
  log::Capture logs;
  const auto began = std::chrono::steady_clock::now();
  Log log = Log::load(folder);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4 * 150));
  EXPECT_EQ(log, Log{});
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Error);
  EXPECT_NE(logs.records()[0].message.find("the connection history could not be read ("), std::string::npos);
  EXPECT_NE(logs.records()[0].message.find("); leaving it untouched for this run"), std::string::npos);
  log.begin_run(1, "0.1.13");
  // Each clone is a newer copy, yet saving still fails, so the refusal comes from the unreadable
  // start rather than from copy order.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(log.clone().save(folder));
  EXPECT_TRUE(fs::is_directory(folder / "history.json"));
}

// Saves compare copy numbers. Once a newer clone is saved, an older clone's save reports success
// without writing, so the file keeps two runs. Saving the same copy again is allowed.
TEST_F(HistoryFile, AnOlderCopyNeverOverwritesANewerOne) {
  Log log;
  log.begin_run(1, "0.1.13");
  const Log older = log.clone();
  log.begin_run(2, "0.1.13");
  const Log newer = log.clone();
  ASSERT_TRUE(newer.save(folder));
  auto skipped = older.save(folder);
  ASSERT_TRUE(skipped) << "an older copy succeeds without writing";
  EXPECT_EQ(Log::peek(folder).runs.size(), 2u);
  ASSERT_TRUE(newer.save(folder)) << "the same copy is written again";
  // A log that is not a copy (the one loaded at start) is always written.
  ASSERT_TRUE(Log{}.save(folder));
  EXPECT_EQ(Log::peek(folder), Log{});
}

TEST_F(HistoryFile, OddNamesAndCountersAtTheLimitsSurviveARoundTrip) {
  Log log;
  log.begin_run(kNow, "0.1.13");
  // The peer id holds a control byte, a newline and a quote; the length of 7 is given so the
  // string is built exactly.
  Session& s = log.sessions.emplace_back(ended(std::string("peer\x01\n\"", 7), kNow - 1000));
  s.name = "\u00dcn\u00efcode \t name";
  s.used.push_back(Use{Kind::files, 0, std::nullopt, std::nullopt, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX,
                       UINT64_MAX});
  ASSERT_TRUE(log.save(folder));
  EXPECT_NE(read().find(R"("peer\u0001\n\"")"), std::string::npos);
  EXPECT_NE(read().find("\"\u00dcn\u00efcode \\t name\""), std::string::npos);
  EXPECT_EQ(Log::load(folder), log);
}

// Loading keeps all 100000 sessions, and only begin_run trims them, down to Log::kSessions. The
// newest, written last, is kept.
TEST_F(HistoryFile, AHugeFileLoadsAndTrimsToItsLimits) {
  std::string text = R"({"version":1,"runs":[],"sessions":[)";
  for (int i = 0; i < 100'000; ++i) {
    if (i) text += ',';
    // The array form keeps the text, and the test, short.
    text += fmt::format(R"(["p{}","n","o","a",{},{},{{}},[],"Lost"])", i % 300, kNow - 1000 + i, kNow);
  }
  text += "]}";
  write(text);
  Log log = Log::load(folder);
  ASSERT_EQ(log.sessions.size(), 100'000u);
  log.begin_run(kNow, "0.1.13");
  ASSERT_EQ(log.sessions.size(), Log::kSessions);
  EXPECT_EQ(log.sessions.back().started, kNow - 1000 + 99'999);
}

}  // namespace
}  // namespace marrowvane_core::history
