// The status as windows get it, and when two statuses count as equal.
#include "app/runtime/status_rules.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(StatusEquality, PathsCompareComponentByComponent) {
  struct Case {
    fs::path a, b;
    bool same;
  };
  for (const auto& c : {Case{"/r/x", "/r/x/", true}, Case{"/r//x", "/r/x", true}, Case{"/r/x", "/r/y", false},
                        Case{"r/x", "/r/x", false}, Case{"/r", "/r/x", false}}) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
  ipc::Status a = ipc::Status::default_(), b = a;
  a.report = ipc::ReportOutcome{.kind = ipc::ReportOutcome::Kind::Saved, .path = "/tmp/report"};
  b.report = ipc::ReportOutcome{.kind = ipc::ReportOutcome::Kind::Saved, .path = "/tmp/report/"};
  a.unsaved = ipc::Unsaved{"/tmp/u", "line", 5};
  b.unsaved = ipc::Unsaved{"/tmp//u", "line", 5};
  EXPECT_TRUE(status_equal(a, b));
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
  EXPECT_EQ(screen_candidates(peers, {"1", "2", "3", "4"}), (std::vector<std::string>{"2", "3", "4"}));
}

class SnapshotTest : public CoreFixture {};

TEST_F(SnapshotTest, TheSnapshotIsACopyWithTheUpdatersFlag) {
  s->status.lock()->update_asks = 3;
  auto copy = status_snapshot(*s);
  EXPECT_EQ(copy.update_asks, 3u);
  EXPECT_EQ(copy.sends_in_flight, 0u);
  EXPECT_FALSE(copy.quitting_for_update);
  s->quitting_for_update = true;
  EXPECT_TRUE(status_snapshot(*s).quitting_for_update);
  EXPECT_FALSE(s->status.lock()->quitting_for_update) << "the shared status is not written";
}

}  // namespace
}  // namespace marrowvane::runtime
