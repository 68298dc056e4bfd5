// The window's handle to its core: requests that are only sent on change, the recorded chord,
// link problems, and the in-process form's View that follows the core.
#include "app/core_handle.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/log_capture.h"
#include "app/runtime/core_fixture.h"
#include "app/runtime/state.h"
#include "app/view_build.h"
#include "core/async/channel.h"

namespace {

namespace mc = marrowvane_core;
using marrowvane::CoreHandle;
using marrowvane::LinkProblem;
using marrowvane::ipc::Request;

// Gives the handle a queue whose capacity is SIZE_MAX, so sending never has to wait for room, and
// keeps the receiving end so the test can read back exactly what the handle sent.
struct Linked {
  std::pair<mc::async::Sender<Request>, mc::async::Receiver<Request>> queue = mc::async::channel<Request>(SIZE_MAX);
  std::shared_ptr<CoreHandle> handle = CoreHandle::linked(queue.first);

  // Drains the queue with try_recv until it is empty, so each call returns only what was sent
  // since the previous call; the per-step checks in the monitor loop rely on this.
  std::vector<Request> sent() {
    std::vector<Request> out;
    while (auto r = queue.second.try_recv()) out.push_back(std::move(*r));
    return out;
  }
};

TEST(CoreHandle, ViewBareAndMonitorAreSentOnlyOnChange) {
  Linked l;
  // The second true repeats the value already sent and is held back, so three calls yield two
  // requests.
  l.handle->set_view_bare(true);
  l.handle->set_view_bare(true);
  l.handle->set_view_bare(false);
  auto sent = l.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Request(Request::SetViewBare{true}));
  EXPECT_EQ(sent[1], Request(Request::SetViewBare{false}));

  using marrowvane::ipc::ViewMonitor;
  // Never sent differs from none: the first none goes out.
  const std::vector<std::pair<std::optional<ViewMonitor>, bool>> steps = {
      {std::nullopt, true},          {std::nullopt, false},          {ViewMonitor{0, 0, 800, 600}, true},
      {ViewMonitor{0, 0, 800, 600}, false}, {ViewMonitor{0, 0, 800, 601}, true}, {std::nullopt, true},
  };
  // Traced: the first none goes out because nothing was sent before; the second none repeats it;
  // 800x600 is new; its repeat is held back; a height of 601 counts as a change; and a later none
  // differs from the last monitor sent.
  for (const auto& [monitor, goes_out] : steps) {
    l.handle->set_view_monitor(monitor);
    auto now = l.sent();
    ASSERT_EQ(now.size(), goes_out ? 1u : 0u);
    if (goes_out) {
      EXPECT_EQ(now[0], Request(Request::SetViewMonitor{monitor}));
    }
  }
}

TEST(CoreHandle, ChordFromTheCoreStaysUntilTheWindowCancelsIt) {
  Linked l;
  auto view = marrowvane::ipc::View::start();
  view.engine.recorded = mc::hotkeys::Chord{};
  // A published View carrying a chord keeps it in the handle: the next start View has no chord,
  // yet the chord still shows until cancel_recording both sends CancelRecording and lets the
  // following View clear it.
  l.handle->publish_from_core(view);
  EXPECT_TRUE(l.handle->view_arrived());
  l.handle->publish_from_core(marrowvane::ipc::View::start());
  EXPECT_TRUE(l.handle->view()->engine.recorded.has_value());
  l.handle->cancel_recording();
  EXPECT_EQ(l.sent().back(), Request(Request::CancelRecording{}));
  l.handle->publish_from_core(marrowvane::ipc::View::start());
  EXPECT_FALSE(l.handle->view()->engine.recorded.has_value());
}

TEST(CoreHandle, LostCoreDropsTheWatchWakesAndRefusesLaterRequests) {
  marrowvane_test::LogCapture log;
  Linked l;
  int woken = 0;
  l.handle->set_waker([&] { ++woken; });
  auto view = marrowvane::ipc::View::start();
  view.status.watching = marrowvane::ipc::Watching{};
  l.handle->publish_from_core(view);
  ASSERT_FALSE(l.handle->link_problem());

  // Marking the core as lost also drops the watch from the shown View and calls the waker exactly
  // once, so the window redraws without the stale watch.
  l.handle->set_link_problem(LinkProblem::not_running());
  EXPECT_EQ(l.handle->link_problem(), LinkProblem::not_running());
  EXPECT_EQ(l.handle->link_problem()->message(), "Marrowvane is not running");
  EXPECT_FALSE(l.handle->view()->status.watching.has_value());
  EXPECT_EQ(woken, 1);

  // The link has ended even while its queue is still open: nothing goes into it any more. What
  // the frame sends on every frame is dropped without a warning each time.
  l.handle->send(Request::StopDriving{});
  EXPECT_FALSE(log.has("the core is not listening any more"));
  l.handle->send(Request::SignIn{});
  EXPECT_TRUE(log.has("WARN  marrowvane::core] the core is not listening any more"));
  EXPECT_TRUE(l.sent().empty());
  EXPECT_EQ(l.handle->link_problem()->explanation(),
            "The Marrowvane this window was showing has stopped, so what is here is how it last was. Start Marrowvane "
            "again.");
  using marrowvane::ipc::BuildComparison;
  EXPECT_EQ(LinkProblem::other_build(BuildComparison::older()).message(), "This window cannot show Marrowvane");
  // The explanation for another build names the running version and this window's APP_VERSION,
  // e.g. 0.0.1 against the version this window was built with.
  EXPECT_EQ(LinkProblem::other_build(BuildComparison::version("0.0.1")).explanation(),
            fmt::format("Marrowvane 0.0.1 is running in the background and this window is {}, so it cannot show it. "
                        "Quit Marrowvane and start it again.",
                        marrowvane::ipc::APP_VERSION));
}

TEST(CoreHandle, WatchPlaceShowsBeforeTheCoreAnswers) {
  Linked l;
  mc::config::WatchPlace place{};
  // The new place shows in the View before any answer, and the SetConfig request carries the
  // config before the edit as its base and the edited config beside it.
  l.handle->change_config("peer:0", place);
  EXPECT_EQ(l.handle->view()->config.watch_places.at("peer:0"), place);
  auto sent = l.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto* set = std::get_if<Request::SetConfig>(&sent[0].value);
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(set->base->watch_places.contains("peer:0"));
  EXPECT_EQ(set->config->watch_places.at("peer:0"), place);
}

}  // namespace

namespace marrowvane::runtime::testing {
namespace {

using HandleInProcess = CoreFixture;

TEST_F(HandleInProcess, ViewFollowsTheCoreAndTakesTheChordOnce) {
  // local builds its View straight from the running core, so the device name is already the
  // fixture's "Here". A refresh with nothing changed returns the same shared View pointer.
  auto handle = CoreHandle::local(s);
  auto first = handle->view();
  // Built from the running core at once, not the start View.
  EXPECT_EQ(first->config.device_name, "Here");
  EXPECT_FALSE(handle->link_problem());
  handle->refresh_view();
  EXPECT_EQ(handle->view(), first) << "an unchanged core keeps the same View";

  (*s->pointer.engine.lock())->recorded = mc::hotkeys::Chord{};
  // After changed(*s), refresh_view moves the recorded chord out of the engine into the View, so
  // the engine no longer holds it.
  changed(*s);
  handle->refresh_view();
  EXPECT_TRUE(handle->view()->engine.recorded.has_value());
  EXPECT_FALSE((*s->pointer.engine.lock())->recorded.has_value()) << "the chord is taken out of the engine";
  // build_view itself never shows it.
  EXPECT_FALSE(marrowvane::build_view(*s).engine.recorded.has_value());

  handle->cancel_recording();
  handle->refresh_view();
  EXPECT_FALSE(handle->view()->engine.recorded.has_value()) << "a cancel rebuilds without a version move";
  // A handle on a core in this process ignores set_link_problem.
  handle->set_link_problem(LinkProblem::not_running());
  EXPECT_FALSE(handle->link_problem()) << "a core in this process is never lost";
}

}  // namespace
}  // namespace marrowvane::runtime::testing

namespace {

TEST(CoreHandle, SettingsEditShowsAtOnceAndGoesOutWithItsBaseEvenToALostCore) {
  marrowvane_test::LogCapture log;
  Linked l;
  auto start = marrowvane::ipc::View::start();
  start.config.device_name = "desk";
  l.handle->publish_from_core(start);
  // The edit shows at once; the request's base is the config last published from the core, and its
  // config is that base with labs set.
  l.handle->change_config([](mc::config::Config& c) { c.labs = true; });
  EXPECT_TRUE(l.handle->view()->config.labs);
  auto sent = l.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto* set = std::get_if<Request::SetConfig>(&sent[0].value);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set->base, start.config);
  auto edited = start.config;
  edited.labs = true;
  EXPECT_EQ(*set->config, edited);

  // With the core gone the change still shows until a View replaces it, and the loss is said.
  l.queue.second.close();
  l.handle->change_config([](mc::config::Config& c) { c.nudge = false; });
  EXPECT_FALSE(l.handle->view()->config.nudge);
  EXPECT_TRUE(l.handle->view()->config.labs);
  EXPECT_TRUE(log.has("the core is not listening any more"));
}

TEST(CoreHandle, RecordedChordIsTakenOnce) {
  Linked l;
  auto view = marrowvane::ipc::View::start();
  view.engine.recorded = mc::hotkeys::Chord{.control = true, .key = mc::keys::KeyCode::F5};
  l.handle->publish_from_core(view);
  // take_recorded hands over the chord the core published once; a second call finds nothing left.
  EXPECT_EQ(l.handle->take_recorded(), view.engine.recorded);
  EXPECT_EQ(l.handle->take_recorded(), std::nullopt);
}

}  // namespace
