// The status as windows get it, and when two statuses count as equal.
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/status_rules.h"
#include "app/runtime/transfers/transfers.h"
#include "app/view_build.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// `same_path` compares paths part by part. A trailing slash and a doubled separator do not count,
// but a relative path never equals an absolute one, and a prefix is not the whole path.
TEST(StatusEquality, PathsCompareComponentByComponent) {
  struct Case {
    fs::path a, b;
    bool same;
  };
  for (const auto& c : {Case{"/r/x", "/r/x/", true}, Case{"/r//x", "/r/x", true}, Case{"/r/x", "/r/y", false},
                        Case{"r/x", "/r/x", false}, Case{"/r", "/r/x", false}}) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
  // `status_equal` uses that path rule for the report and unsaved paths and compares every other
  // field exactly.
  ipc::Status a = ipc::Status::default_(), b = a;
  a.report = ipc::ReportOutcome{.kind = ipc::ReportOutcome::Kind::Saved, .path = "/tmp/report"};
  b.report = ipc::ReportOutcome{.kind = ipc::ReportOutcome::Kind::Saved, .path = "/tmp/report/"};
  a.unsaved = ipc::Unsaved{"/tmp/u", "line", 5};
  b.unsaved = ipc::Unsaved{"/tmp//u", "line", 5};
  EXPECT_TRUE(status_equal(a, b));
  // The unsaved time differs, 5 against 6 ms, so the statuses now differ.
  b.unsaved->since_ms = 6;
  EXPECT_FALSE(status_equal(a, b));
  b.unsaved->since_ms = 5;
  a.report = ipc::ReportOutcome{.kind = ipc::ReportOutcome::Kind::Sending, .sent = 1, .total = 9};
  b.report = ipc::ReportOutcome{.kind = ipc::ReportOutcome::Kind::Sending, .sent = 2, .total = 9};
  EXPECT_FALSE(status_equal(a, b)) << "a send that went on is a change";
  b.report = a.report;
  b.update_asks = 1;
  EXPECT_FALSE(status_equal(a, b)) << "the other fields still count";
}

TEST(ScreenCandidates, ExtendingAndDirectByNameThenId) {
  std::map<std::string, mc::device::DeviceInfo, std::less<>> peers;
  auto add = [&](std::string id, std::string name, bool extending) {
    auto d = computer(id, std::move(name));
    d.extending = extending;
    peers[id] = d;
  };
  add("4", "alpha", true);
  add("3", "Alpha", true);
  add("2", "Alpha", true);
  add("1", "Beta", false);
  add("5", "Gamma", true);
  // The result keeps only extending peers that are in the id list: 5 is extending but not listed,
  // and 1 is listed but not extending. Among them the order is by name, then by id, so the two
  // named Alpha come as 2 before 3.
  EXPECT_EQ(screen_candidates(peers, {"1", "2", "3", "4"}), (std::vector<std::string>{"2", "3", "4"}));
}

class SnapshotTest : public CoreFixture {};

// An updater played by the test, started or not.
class StartedUpdater final : public updating::Updater {
 public:
  void set_auto_install(bool) override {}
  std::optional<updating::ReadyUpdate> ready() const override { return std::nullopt; }
  void spawn_install(updating::ReadyUpdate) override {}
  std::optional<ipc::State> state() const override { return current; }
  std::optional<ipc::State> current;
};

TEST_F(SnapshotTest, TheSnapshotCountsSendsUnderWayAndTakesTheUpdatersStateOnceItRuns) {
  s->feed.status.lock()->update_asks = 3;
  EXPECT_EQ(status_snapshot(*s).sends_in_flight, 0u) << "no transfers at all";
  {
    // Of the five sends, only 2 and 5 were asked for, still have items left and have a peer that
    // is not away. 1 was never asked for, 3 has gone_at set, and 4 has nothing unfinished, so the
    // count is 2.
    auto sends = s->sends.lock();
    const auto now = clock.now();
    (*sends)[1] = {.peer = "B", .idle_since = now, .unfinished = {0}};                      // offered, not asked for
    (*sends)[2] = {.peer = "B", .unfinished = {0, 1}, .requested = true};                   // sending
    (*sends)[3] = {.peer = "B", .gone_at = now, .unfinished = {0}, .requested = true};      // the peer is away
    (*sends)[4] = {.peer = "C", .idle_since = now, .requested = true};                      // every item ended
    (*sends)[5] = {.peer = "C", .unfinished = {2}, .requested = true};                      // sending
  }
  ipc::Status copy = status_snapshot(*s);
  EXPECT_EQ(copy.sends_in_flight, 2u);
  EXPECT_EQ(copy.update_asks, 3u);
  // The snapshot is a changed copy; the shared status keeps its own count.
  EXPECT_EQ(s->feed.status.lock()->sends_in_flight, 0u) << "the shared status is not written";

  // Arriving sends count once each, and only while their sender is connected.
  const std::map<std::string, mc::rows::Link> connected{{"B", {}}};
  // Each arriving entry counts once per occurrence, so "B" twice gives 2, and "gone" is left out
  // because it is not in the connected map.
  EXPECT_EQ(transfers::arriving_from_connected({"B", "B", "gone"}, connected), 2u);

  // Before the updater starts, both fields are what the status holds.
  auto updater = std::make_shared<StartedUpdater>();
  s->updater = updater;
  s->quitting_for_update = true;
  s->feed.status.lock()->update.text = "kept";
  // With `state()` empty, the update text comes from the status and `quitting_for_update` stays
  // false, even though the record's flag is already set.
  copy = status_snapshot(*s);
  EXPECT_EQ(copy.update.text, "kept");
  EXPECT_FALSE(copy.quitting_for_update);
  updater->current = ipc::State{.kind = ipc::State::Kind::Working, .text = "Downloading"};
  // Now the update comes from the updater, and `quitting_for_update` comes from the record, only
  // in the copy.
  copy = status_snapshot(*s);
  EXPECT_EQ(copy.update, *updater->current);
  EXPECT_TRUE(copy.quitting_for_update);
  EXPECT_FALSE(s->feed.status.lock()->quitting_for_update);

  // Every window is shown the snapshot, not the bare shared status.
  auto view = marrowvane::build_view(*s);
  EXPECT_EQ(view.status.update, *updater->current);
  EXPECT_TRUE(view.status.quitting_for_update);
  EXPECT_EQ(view.status.sends_in_flight, 2u);
}

class SendExpiryTest : public CoreFixture {};

TEST_F(SendExpiryTest, SendsRunOutOfTimeOnlyOnceTheirLimitIsStrictlyPassed) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto now = clock.now();
  struct Case {
    std::optional<nanoseconds> gone_ago, idle_ago;
    bool expired;
  };
  // The limits are a day after gone_at and 120 s after idle_since, and only a time strictly past
  // them expires a send. That makes cases 1 and 3 the expected ones. A negative offset puts the
  // time after `now`, which counts as no time at all.
  const Case cases[] = {
      {seconds(86'400), std::nullopt, false},
      {seconds(86'400) + nanoseconds(5), std::nullopt, true},
      {std::nullopt, seconds(120), false},
      {std::nullopt, seconds(120) + nanoseconds(1), true},
      {std::nullopt, std::nullopt, false},          // asked for: the 120 s rule never applies
      {-seconds(500), -seconds(500), false},         // a time after the moment counts as none
  };
  transfers::Sends sends;
  for (uint64_t i = 0; i < std::size(cases); ++i) {
    auto& send = sends[i];
    if (cases[i].gone_ago) send.gone_at = now - *cases[i].gone_ago;
    if (cases[i].idle_ago) send.idle_since = now - *cases[i].idle_ago;
  }
  std::vector<uint64_t> want;
  for (uint64_t i = 0; i < std::size(cases); ++i)
    if (cases[i].expired) want.push_back(i);
  EXPECT_EQ(transfers::expired_sends(sends, now), want);

  // Removal skips numbers no longer there and yields only the lines there were.
  sends[1].line = "Sending a.txt to Bee";
  // Send 3 is removed but has no line, so it is not in the result, and 99 was never there; only 1
  // yields a pair.
  EXPECT_EQ(transfers::remove_sends(sends, {1, 3, 99}),
            (std::vector<std::pair<uint64_t, std::string>>{{1, "Sending a.txt to Bee"}}));
  EXPECT_FALSE(sends.contains(1));
  EXPECT_FALSE(sends.contains(3));
  EXPECT_TRUE(sends.contains(2));
}

TEST_F(SendExpiryTest, AnExpiredSendClearsItsLineOnlyWhileTheLineStillShowsIt) {
  const auto long_ago = clock.now() - std::chrono::seconds(121);
  *s->sends.lock() = {{7, {.peer = "B", .line = "Sending a to Bee", .idle_since = long_ago}},
                      {8, {.peer = "B", .line = "Sending b to Bee", .idle_since = long_ago}},
                      {9, {.peer = "B", .line = "Sending c to Bee", .idle_since = clock.now()}}};
  s->feed.status.lock()->clipboard = "Sending a to Bee";
  // Sends 7 and 8 have been idle 121 s, past the 120 s limit, so they go. The clipboard line
  // matched send 7's line, so it is cleared. Send 9 is fresh and stays.
  shared_clipboard::expire(*s);
  EXPECT_EQ(s->feed.status.lock()->clipboard, std::nullopt);
  EXPECT_EQ(s->sends.lock()->size(), 1u);
  EXPECT_TRUE(s->sends.lock()->contains(9));

  s->feed.status.lock()->clipboard = "Copied to Bee";
  (*s->sends.lock())[10] = {.peer = "B", .line = "Sending d to Bee", .idle_since = long_ago};
  // Send 10 expires, but the status now holds a different line, so the line is kept.
  shared_clipboard::expire(*s);
  EXPECT_EQ(s->feed.status.lock()->clipboard, "Copied to Bee") << "a newer line stays";
  EXPECT_FALSE(s->sends.lock()->contains(10));
}

}  // namespace
}  // namespace marrowvane::runtime
