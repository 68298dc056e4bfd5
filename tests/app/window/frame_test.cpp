// The main window's frame cycle, drawn headless on a linked handle: what closing does with and
// without a tray, the tray's clicks, asks to update and to serve as a screen, the live pointer,
// the screenshot file and the demonstration rows.
#include "app/window/frame.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fstream>
#include <sstream>

#include "app/core_handle.h"
#include "app/log_capture.h"
#include "app/ui/demo_rows.h"
#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "app/ui/views/app.h"
#include "app/ui/views/header.h"
#include "app/ui/watch/frame_slot.h"
#include "core/async/channel.h"
#include "core/png.h"
#include "platform/memory/memory_tray.h"
#include "support/env_var.h"
#include "support/temp_dir.h"

namespace marrowvane::frame {
namespace {

namespace mc = marrowvane_core;
namespace native = marrowvane_platform::tray;
using ipc::Request;
using namespace std::chrono_literals;

// The desktop window as the frame sees it: every command recorded by name.
struct FakeWindow : WindowCommands {
  std::vector<std::string> calls;
  bool visible = true;
  bool has_focus = false;
  bool full = false;
  bool close_pressed = false;
  std::function<void(uint32_t, uint32_t, std::vector<uint8_t>)> shot;

  void bring_to_front() override {
    calls.push_back("front");
    visible = true;
  }
  void hide() override {
    calls.push_back("hide");
    visible = false;
  }
  void minimise() override {
    calls.push_back("minimise");
    visible = false;
  }
  void close() override { calls.push_back("close"); }
  bool take_close_request() override { return std::exchange(close_pressed, false); }
  bool visible_on_screen() const override { return visible; }
  bool focused() const override { return has_focus; }
  bool full_screen() const override { return full; }
  void set_full_screen(bool on) override { full = on; }
  std::pair<float, float> pixel_size() const override { return {900, 700}; }
  std::optional<ipc::ViewMonitor> display() const override { return ipc::ViewMonitor{0, 0, 1920, 1080}; }
  void screenshot(std::function<void(uint32_t, uint32_t, std::vector<uint8_t>)> done) override {
    calls.push_back("screenshot");
    shot = std::move(done);
  }
  void redraw_within(std::chrono::milliseconds) override {}
  std::vector<FileDrop> drops;
  std::vector<FileDrop> take_drops() override { return std::exchange(drops, {}); }
  // Textures handed out and freed, by number.
  std::vector<std::string> uploaded;
  std::vector<uintptr_t> freed;
  std::optional<uintptr_t> upload_texture(const std::string& name, const std::vector<uint8_t>& rgba, uint32_t w,
                                          uint32_t h) override {
    if (rgba.size() != size_t(w) * h * 4) return std::nullopt;
    uploaded.push_back(name);
    return uploaded.size();
  }
  void free_texture(uintptr_t t) override { freed.push_back(t); }
  bool called(std::string_view what) const { return std::find(calls.begin(), calls.end(), what) != calls.end(); }
};

ipc::View studio_view() {
  auto v = ipc::View::start();
  v.engine.local.id = "me";
  v.engine.local.name = "Desk";
  v.engine.local.monitors.push_back({});
  v.engine.local.monitors.back().rect = {0, 0, 1920, 1080};
  v.engine.placed.push_back({v.engine.local, {0, 0}});
  mc::device::DeviceInfo studio;
  studio.id = "s1";
  studio.name = "Studio";
  studio.monitors.push_back({});
  studio.monitors.back().rect = {0, 0, 1600, 900};
  v.engine.peers["s1"] = studio;
  v.engine.placed.push_back({studio, {1920, 0}});
  v.status.connected["s1"] = {};
  mc::rows::Row row;
  row.id = "s1";
  row.name = "Studio";
  row.online = true;
  row.trust = mc::rows::Trust::ByHand;
  row.info = studio;
  v.rows.push_back(row);
  // Set up already, so the layout editor shows rather than the set-up steps.
  v.config.welcome_done = true;
  return v;
}

// One frame cycle on a linked handle: the test publishes Views and reads the Requests sent.
struct Rig {
  explicit Rig(std::optional<bool> tray_shown = true) {
    auto maker = [this, tray_shown](native::Handlers h) -> mc::Result<std::unique_ptr<native::TrayHost>> {
      if (!tray_shown) return mc::fail("no session bus");
      auto t = std::make_unique<native::MemoryTray>(std::move(h), *tray_shown);
      tray = t.get();
      return std::unique_ptr<native::TrayHost>(std::move(t));
    };
    frame = std::make_unique<Frame>(handle, app, maker, start);
    handle->publish_from_core(studio_view());
  }
  void show(ipc::View v) { handle->publish_from_core(std::move(v)); }
  void step(std::chrono::milliseconds later = 16ms) {
    now += later;
    h.bare_frame([&] { frame->step(win, now, 1'700'000'000'000); });
  }
  std::vector<Request> sent() {
    std::vector<Request> out;
    while (auto r = queue.second.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  template <class T>
  std::vector<T> sent_of() {
    std::vector<T> out;
    for (auto& r : sent())
      if (auto* t = std::get_if<T>(&r.value)) out.push_back(*t);
    return out;
  }

  std::pair<mc::async::Sender<Request>, mc::async::Receiver<Request>> queue = mc::async::channel<Request>(SIZE_MAX);
  std::shared_ptr<CoreHandle> handle = CoreHandle::linked(queue.first);
  std::shared_ptr<ui::App> app = std::make_shared<ui::App>();
  Instant start = std::chrono::steady_clock::now();
  Instant now = start;
  FakeWindow win;
  native::MemoryTray* tray = nullptr;
  std::unique_ptr<Frame> frame;
  ui::Headless h{1000, 700};
};

TEST(FrameClose, HidesWithATrayMinimisesWithoutAndOnlyQuitCloses) {
  struct Case {
    std::optional<bool> tray_shown;
    const char* expected;
  };
  // Without a watcher the tray is not shown; without a bus there is none at all.
  for (const Case& c : {Case{true, "hide"}, Case{false, "minimise"}, Case{std::nullopt, "minimise"}}) {
    Rig rig(c.tray_shown);
    rig.step();
    rig.win.close_pressed = true;
    rig.step();
    EXPECT_TRUE(rig.win.called(c.expected)) << c.expected;
    EXPECT_FALSE(rig.win.called("close"));
    EXPECT_FALSE(rig.frame->closing());
  }
  Rig rig;
  rig.step();
  ASSERT_TRUE(rig.tray);
  ASSERT_TRUE(rig.tray->click("Quit"));
  rig.step();
  EXPECT_TRUE(rig.frame->closing());
  EXPECT_TRUE(rig.win.called("close"));
}

TEST(FrameClose, AHotkeyRecordingEndsOnceWhenThePageOrTheWindowIsLeft) {
  for (const bool by_close : {false, true}) {
    Rig rig;
    rig.app->page = ui::Page::Settings;
    rig.step();
    rig.sent();
    rig.app->settings.recording = mc::hotkeys::Action::home();
    rig.step();
    EXPECT_TRUE(rig.sent_of<Request::CancelRecording>().empty()) << "still on the page";
    if (by_close) rig.win.close_pressed = true;
    else rig.app->page = ui::Page::Layout;
    rig.step();
    rig.step();
    EXPECT_EQ(rig.sent_of<Request::CancelRecording>().size(), 1u) << by_close;
    EXPECT_FALSE(rig.app->settings.recording);
  }
}

TEST(FrameClose, TheCoreQuittingForAnUpdateClosesTheWindow) {
  Rig rig;
  rig.step();
  auto v = studio_view();
  v.status.quitting_for_update = true;
  rig.show(v);
  rig.step();
  EXPECT_TRUE(rig.frame->closing());
  EXPECT_EQ(std::count(rig.win.calls.begin(), rig.win.calls.end(), "close"), 1);
}

TEST(FrameTray, ClicksBecomeRequestsAndTheIconBringsTheWindowForward) {
  Rig rig;
  rig.step();
  rig.sent();
  ASSERT_TRUE(rig.tray);
  EXPECT_EQ(rig.tray->tooltip().substr(0, 10), "Marrowvane");
  ASSERT_TRUE(rig.tray->click("GoTo(\"s1\")"));
  rig.win.visible = false;
  rig.tray->icon_event(native::IconEvent::Activate);
  rig.step();
  auto sent = rig.sent();
  std::vector<Request> tray_requests;
  for (auto& r : sent)
    if (std::holds_alternative<Request::GoToPeer>(r.value)) tray_requests.push_back(r);
  EXPECT_EQ(tray_requests, (std::vector<Request>{Request::GoToPeer{"s1"}}));
  EXPECT_TRUE(rig.win.called("front"));

  // A link test from the tray opens the map on that computer.
  ASSERT_TRUE(rig.tray->click("TestLink(\"s1\")"));
  rig.step();
  EXPECT_EQ(rig.sent_of<Request::TestLink>(), std::vector<Request::TestLink>{{"s1"}});
  EXPECT_EQ(rig.app->page, ui::Page::Map);
  EXPECT_EQ(rig.frame->link_test_peer(), "s1");
}

TEST(FrameAsks, AnUpdateAskWaitsAMinuteForTheCheck) {
  struct Case {
    std::chrono::milliseconds wait;
    ipc::State::Kind found;
    bool opens;
  };
  for (const Case& c : {Case{59'000ms, ipc::State::Kind::Found, true}, Case{61'000ms, ipc::State::Kind::Found, false},
                        Case{30'000ms, ipc::State::Kind::Current, false}}) {
    Rig rig;
    rig.step();
    auto v = studio_view();
    v.status.update_asks = 1;
    rig.show(v);
    rig.step();
    ASSERT_TRUE(rig.frame->update_ask());
    EXPECT_EQ(rig.frame->update_ask()->asker, "Another computer");
    v.status.update.kind = c.found;
    rig.show(v);
    rig.step(c.wait);
    EXPECT_EQ(rig.app->page == ui::Page::Settings, c.opens) << c.wait.count();
    EXPECT_EQ(rig.frame->update_asked_by().has_value(), c.opens);
    EXPECT_EQ(rig.frame->update_ask().has_value(), c.wait < 60s && !c.opens);
  }
}

TEST(FrameAsks, AScreenAskShowsTheWatchPageOrTheOwnWindowWithoutRaising) {
  for (bool own_window : {false, true}) {
    Rig rig;
    rig.step();
    rig.app->watch_in_own_window = own_window;
    rig.win.calls.clear();
    auto v = studio_view();
    v.status.driver_asks = 1;
    v.status.driver_asked = "s1";
    rig.show(v);
    rig.step();
    EXPECT_EQ(rig.app->watched, "s1");
    EXPECT_EQ(rig.app->page == ui::Page::Watch, !own_window);
    // A visible window is raised only for the page inside it.
    EXPECT_EQ(rig.win.called("front"), !own_window);
    EXPECT_EQ(rig.frame->watch_window_open(), own_window);
  }
}

TEST(FrameLivePointer, SentOnlyWhenTheEditorStartsOrStopsShowing) {
  Rig rig;
  rig.step();
  rig.step();
  EXPECT_EQ(rig.sent_of<Request::LivePointer>(), std::vector<Request::LivePointer>{{true}});
  rig.app->page = ui::Page::Map;
  rig.step();
  rig.step();
  EXPECT_EQ(rig.sent_of<Request::LivePointer>(), std::vector<Request::LivePointer>{{false}});
}

TEST(FrameDrawing, PanelsHoldHeaderComputersAndEditorAndStopDrivingOffTheWatchPage) {
  Rig rig;
  rig.step();
  rig.step();
  const auto& t = rig.h.trace();
  const auto* studio = t.find("Studio", "computer");
  ASSERT_TRUE(studio) << "the editor draws the placed computers";
  // The editor lies right of the 300-point side panel.
  EXPECT_GT(studio->rect.x0, 300);
  auto sent = rig.sent();
  EXPECT_NE(std::find(sent.begin(), sent.end(), Request(Request::StopDriving{})), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), Request(Request::SetViewSize{900, 700})), sent.end());
}

TEST(FrameHooks, ScreenshotIsAskedAfterItsDelayAndWrittenAsRawPixels) {
  EXPECT_EQ(screenshot_delay(std::nullopt), 6u);
  EXPECT_EQ(screenshot_delay("+0"), 0u);
  EXPECT_EQ(screenshot_delay("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(screenshot_delay("18446744073709551616"), 6u);
  EXPECT_EQ(screenshot_delay("2s"), 6u);
  EXPECT_EQ(screenshot_delay(""), 6u);

  const auto dir = std::filesystem::temp_directory_path() / ("frame-shot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  marrowvane_test::LogCapture log;
  // The success line is at info, below what tests keep by default.
  mc::log::set_filter("info");
  Rig rig;
  rig.frame->set_screenshot(dir / "shot.raw");
  rig.step(1s);
  EXPECT_FALSE(rig.win.called("screenshot")) << "not before six seconds";
  rig.step(6s);
  ASSERT_TRUE(rig.win.called("screenshot"));
  rig.win.shot(2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  std::ifstream in(dir / "shot.raw", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), std::string("2 1\n\x01\x02\x03\x04\x05\x06\x07\x08"));
  EXPECT_TRUE(log.has("screenshot written to " + (dir / "shot.raw").string()));
  mc::log::set_filter(std::getenv("MARROWVANE_LOG") ? std::getenv("MARROWVANE_LOG") : "warn");

  // A path that cannot be written is logged and the run goes on.
  EXPECT_FALSE(write_screenshot(dir / "missing" / "shot.raw", 1, 1, {0, 0, 0, 0}));
  EXPECT_FALSE(write_screenshot(dir / "short.raw", 2, 2, {0, 0, 0, 0}));
  std::filesystem::remove_all(dir);
}

TEST(DemoRows, FiveComputersOnlyWhenAsked) {
  auto view = std::make_shared<const ipc::View>(studio_view());
  {
    marrowvane_test::EnvVar unset("MARROWVANE_ROWS_DEMO", std::nullopt);
    EXPECT_EQ(ui::with_demo_rows(view), view);
  }
  marrowvane_test::EnvVar empty("MARROWVANE_ROWS_DEMO", "");
  auto shown = ui::with_demo_rows(view);
  ASSERT_EQ(shown->rows.size(), 5u);
  EXPECT_EQ(shown->rows[1].name, "Studio");
  std::string a1;
  for (int i = 0; i < 32; ++i) a1 += "a1";
  EXPECT_EQ(shown->rows[0].id, a1);
  EXPECT_FALSE(shown->rows[3].trust);
  EXPECT_FALSE(shown->rows[3].info);
  ASSERT_TRUE(shown->rows[2].needs_update);
  EXPECT_EQ(shown->rows[2].needs_update->theirs, 3);
  EXPECT_EQ(shown->rows[2].needs_update->ours, 4);
  ASSERT_TRUE(shown->rows[1].info);
  ASSERT_EQ(shown->rows[1].info->monitors.size(), 2u);
  EXPECT_EQ(shown->rows[1].info->monitors[0].rect.w, 2560);
  EXPECT_TRUE(shown->rows[1].info->monitors[1].primary);
  // Everything else of the View is the core's.
  EXPECT_EQ(shown->engine.placed, view->engine.placed);
  // Ages stop at the epoch on a clock that reads earlier than them.
  auto early = ui::demo_rows(1000);
  ASSERT_TRUE(early) << early.error().chain();
  EXPECT_EQ((*early)[4].last_seen, 0u);
}

}  // namespace
}  // namespace marrowvane::frame

namespace marrowvane::frame {
namespace {

mc::rows::Row studio_row(bool direct, bool mirrors_relayed, bool extending) {
  mc::rows::Row r;
  r.id = "s1";
  r.name = "Studio";
  r.online = true;
  r.info = mc::device::DeviceInfo{};
  r.info->id = "s1";
  r.info->mirroring = true;
  r.info->mirrors_relayed = mirrors_relayed;
  r.info->extending = extending;
  r.link = mc::rows::Link{};
  r.link->direct = direct;
  return r;
}

TEST(FrameHooks, WatchAndExtendHooksPickOnlyReachableComputers) {
  struct Case {
    const char* variable;
    bool direct, mirrors_relayed;
    std::optional<Request> expected;
  };
  const std::vector<Case> cases = {
      {"MARROWVANE_WATCH", true, false, Request(Request::Watch{.peer = "s1", .monitor = 0})},
      {"MARROWVANE_WATCH", false, true, Request(Request::Watch{.peer = "s1", .monitor = 0})},
      {"MARROWVANE_WATCH", false, false, std::nullopt},
      {"MARROWVANE_EXTEND", true, false, Request(Request::Extend{"s1"})},
      {"MARROWVANE_EXTEND", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    marrowvane_test::EnvVar hook(c.variable, "Studio");
    Rig rig;
    auto v = studio_view();
    v.status.screen_decode = ipc::Readiness::ready();
    v.rows = {studio_row(c.direct, c.mirrors_relayed, true)};
    rig.show(v);
    rig.step();
    std::optional<Request> got;
    for (auto& r : rig.sent())
      if (std::holds_alternative<Request::Watch>(r.value) || std::holds_alternative<Request::Extend>(r.value)) got = r;
    EXPECT_EQ(got, c.expected) << c.variable << " direct " << c.direct << " relayed " << c.mirrors_relayed;
  }
}

TEST(FrameHooks, LinkTestHookTestsOnce) {
  marrowvane_test::EnvVar hook("MARROWVANE_TEST_LINK", "Studio");
  Rig rig;
  auto v = studio_view();
  v.rows = {studio_row(true, false, false)};
  rig.show(v);
  rig.step();
  rig.step();
  EXPECT_EQ(rig.sent_of<Request::TestLink>(), std::vector<Request::TestLink>{{"s1"}});
  EXPECT_EQ(rig.frame->link_test_peer(), "s1");
}

}  // namespace
}  // namespace marrowvane::frame

namespace marrowvane::frame {
namespace {

// The header's chip for files kept aside and the report's "Show in folder" show their files
// through the desktop's opener; the report's "Copy" puts its id on the clipboard.
// The report form open on a report just saved to Downloads.
void show_saved_report(Rig& rig, ipc::View& v) {
  v.status.report = ipc::ReportOutcome{ipc::ReportOutcome::Kind::Saved, "/home/me/Downloads/report.zip", {}, 0, 0};
  rig.show(v);
  rig.app->report = ui::ReportForm{};
  rig.app->report->asked = true;
  rig.app->report->seq = 1;
  rig.step();
  rig.step();
}

TEST(FrameHooks, KeptFilesAndTheSavedReportAreShownThroughTheOpener) {
  Rig rig;
  std::vector<std::string> opened;
  rig.app->settings.open = [&](const std::string& what) { opened.push_back(what); };
  marrowvane_test::TempDir kept("mv-kept");
  std::ofstream(kept.path() / "a.txt") << "x";
  auto v = studio_view();
  v.status.unsaved = ipc::Unsaved{kept.path(), "1 file kept in Received", 0};
  rig.show(v);
  rig.step();
  rig.step();
  const auto* chip = rig.h.trace().find("1 file kept in Received", "chip");
  ASSERT_TRUE(chip);
  rig.h.click(*chip, [&] { rig.frame->step(rig.win, rig.now, 1'700'000'000'000); });
  EXPECT_EQ(opened, std::vector<std::string>{(kept.path() / "a.txt").string()});
  EXPECT_EQ(rig.sent_of<Request::DismissUnsaved>().size(), 1u);

  // The report window floats in the main window here (no separate windows).
  opened.clear();
  v.status.unsaved.reset();
  v.status.report_seq = 1;
  show_saved_report(rig, v);
  const auto* show = rig.h.trace().find("Show in folder", "button");
  ASSERT_TRUE(show);
  rig.h.click(*show, [&] { rig.frame->step(rig.win, rig.now, 1'700'000'000'000); });
  EXPECT_EQ(opened, std::vector<std::string>{"/home/me/Downloads/report.zip"});

  v.status.report = ipc::ReportOutcome{ipc::ReportOutcome::Kind::Sent, {}, "R-1234", 0, 0};
  rig.show(v);
  rig.step();
  rig.step();
  const auto* copy = rig.h.trace().find("Copy", "button");
  ASSERT_TRUE(copy);
  rig.h.click(*copy, [&] { rig.frame->step(rig.win, rig.now, 1'700'000'000'000); });
  EXPECT_STREQ(ImGui::GetClipboardText(), "R-1234");
}

// A saved report whose folder the desktop cannot show says so under "Show in folder", as the
// settings page's "Show the log" does.
TEST(FrameHooks, ShowingTheSavedReportSaysWhenTheOpenerFails) {
  Rig rig;
  const std::string failure = "Could not open /home/me/Downloads/report.zip (no file manager). It can be opened by hand.";
  rig.app->settings.open = [answers = rig.app->settings.open_answers, failure](const std::string& what) {
    std::lock_guard lock(answers->mutex);
    answers->done.emplace_back(what, failure);
  };
  auto v = studio_view();
  v.status.report_seq = 1;
  show_saved_report(rig, v);
  EXPECT_FALSE(rig.h.trace().find(failure)) << "nothing has failed yet";
  const auto* show = rig.h.trace().find("Show in folder", "button");
  ASSERT_TRUE(show);
  rig.h.click(*show, [&] { rig.frame->step(rig.win, rig.now, 1'700'000'000'000); });
  rig.step();
  EXPECT_TRUE(rig.h.trace().find(failure));
}

TEST(FrameReport, TheReportFormShowsWhileOpenAndItsCloseBoxEndsIt) {
  Rig rig;
  rig.app->report = ui::ReportForm{};
  rig.step();
  rig.step();
  const auto* words = rig.h.trace().find("What went wrong?");
  ASSERT_TRUE(words);
  ASSERT_TRUE(rig.app->report);
  rig.app->report.reset();
  rig.step();
  EXPECT_FALSE(rig.h.trace().find("What went wrong?"));
}

}  // namespace
}  // namespace marrowvane::frame

namespace marrowvane::frame {
namespace {

TEST(FrameBadInput, HostileViewsDrawWithoutHarm) {
  std::vector<std::pair<const char*, ipc::View>> views;
  {
    auto v = studio_view();
    v.engine.placed[1].offset = {INT32_MAX, INT32_MIN};
    v.cursor = mc::protocol::Point{std::nan(""), std::numeric_limits<double>::infinity()};
    views.push_back({"absurd offsets and cursor", v});
  }
  {
    auto v = studio_view();
    for (auto& p : v.engine.placed) p.info.monitors.clear();
    v.engine.local.monitors.clear();
    views.push_back({"no monitors", v});
  }
  {
    auto v = studio_view();
    v.engine.placed[1].info.monitors[0].rect = {0, 0, 0, 0};
    v.engine.placed.push_back({v.engine.placed[1].info, {5, 5}});
    v.engine.placed.back().info.id = "missing-from-peers";
    views.push_back({"zero-sized screen and an id missing from peers", v});
  }
  {
    auto v = studio_view();
    for (int i = 0; i < 3000; ++i) {
      mc::rows::Row r;
      r.id = "r" + std::to_string(i);
      r.name = "name\x01\n\t" + std::to_string(i);
      r.online = i % 2 == 0;
      r.trust = mc::rows::Trust::ByHand;
      v.rows.push_back(r);
    }
    views.push_back({"thousands of rows with control characters", v});
  }
  for (auto& [what, v] : views) {
    Rig rig;
    rig.show(v);
    rig.step();
    rig.step(1100ms);
    EXPECT_GT(rig.h.vertices(), 0) << what;
    EXPECT_FALSE(rig.frame->closing()) << what;
  }
}

}  // namespace
}  // namespace marrowvane::frame

namespace marrowvane::frame {
namespace {

TEST(FrameLook, SystemFollowsTheDesktopAndTheSettingWins) {
  Rig rig;
  std::optional<bool> desktop = true;
  rig.frame->set_system_look([&] { return desktop; });
  rig.step();
  EXPECT_TRUE(ui::is_light());
  desktop = false;
  rig.step(2s);
  EXPECT_FALSE(ui::is_light());
  auto v = studio_view();
  v.config.appearance = mc::config::Appearance::Light;
  rig.show(v);
  rig.step(2s);
  EXPECT_TRUE(ui::is_light());
  v.config.appearance = mc::config::Appearance::Dark;
  desktop = true;
  rig.show(v);
  rig.step(2s);
  EXPECT_FALSE(ui::is_light());
}

}  // namespace
}  // namespace marrowvane::frame

namespace marrowvane::frame {
namespace {

TEST(WatchWindow, TitleNamesTheComputerTheScreenAndThePlan) {
  auto v = studio_view();
  EXPECT_EQ(watch_window_title(v, "nobody", 0), "Marrowvane screen");
  EXPECT_EQ(watch_window_title(v, "s1", 0), "Studio \u2014 Screen 1");
  EXPECT_EQ(watch_window_title(v, "s1", std::nullopt), "Studio \u2014 New screen");
  EXPECT_EQ(watch_window_title(v, "s1", UINT32_MAX - 1), "Studio \u2014 Screen 4294967295");
  v.status.watching = ipc::Watching{};
  v.status.watching->peer = "s1";
  v.status.watching->monitor = 1;
  v.status.watching->plan = ipc::MirrorPlan{.width = 1920, .height = 1080, .fps = 60};
  EXPECT_EQ(watch_window_title(v, "s1", 1), "Studio \u2014 Screen 2 \u00b7 1920\u00d71080 \u00b7 60 fps");
  EXPECT_EQ(watch_window_title(v, "s1", 0), "Studio \u2014 Screen 1");
}

TEST(WatchWindow, ShownApartTheMainWindowLeavesTheWatchPageAndSendsNoSize) {
  Rig rig;
  rig.step();
  rig.app->watch_in_own_window = true;
  rig.app->watched = "s1";
  rig.app->page = ui::Page::Watch;
  rig.step();
  EXPECT_EQ(rig.app->page, ui::Page::Layout) << "the main window leaves the watch page";
  rig.sent();
  rig.step();
  for (const auto& r : rig.sent()) EXPECT_FALSE(std::holds_alternative<Request::SetViewSize>(r.value));
}

// A window of its own that draws into the test's headless context and is placed by the test.
struct FakeSeparate : SeparateWindow {
  std::string title;
  std::pair<int, int> at{100, 80}, inner{960, 540};
  bool full = false, maxed = false, close_pressed = false;
  int draws = 0;
  void set_title(const std::string& t) override { title = t; }
  void draw(const std::function<void()>& body) override {
    ++draws;
    body();
  }
  bool take_close_request() override { return std::exchange(close_pressed, false); }
  bool focused() const override { return true; }
  void focus() override {}
  bool full_screen() const override { return full; }
  void set_full_screen(bool on) override { full = on; }
  bool maximised() const override { return maxed; }
  bool minimised() const override { return false; }
  std::pair<float, float> pixel_size() const override { return {float(inner.first), float(inner.second)}; }
  std::optional<ipc::ViewMonitor> display() const override { return ipc::ViewMonitor{0, 0, 1920, 1080}; }
  std::pair<int, int> position() const override { return at; }
  std::pair<int, int> size() const override { return inner; }
  void move_to(int x, int y) override { at = {x, y}; }
  void resize(int w, int h) override { inner = {w, h}; }
};

struct SeparateRig : Rig {
  struct Opener : FakeWindow {
    FakeSeparate* last = nullptr;
    std::vector<SeparateOptions> asked;
    std::unique_ptr<SeparateWindow> open_separate(const SeparateOptions& o) override {
      asked.push_back(o);
      auto w = std::make_unique<FakeSeparate>();
      w->title = o.title;
      last = w.get();
      return w;
    }
  };
  SeparateRig() {
    auto v = studio_view();
    v.status.watching = ipc::Watching{};
    v.status.watching->peer = "s1";
    v.status.watching->monitor = 0;
    v.config.watch_window = true;
    show(v);
    app->watch_in_own_window = true;
    app->watched = "s1";
  }
  void step_own(std::chrono::milliseconds later = 16ms) {
    now += later;
    h.bare_frame([&] { frame->step(opener, now, 1'700'000'000'000); });
  }
  Opener opener;
};

TEST(SeparateWatchWindow, OpensWithItsTitleAndSizeSavesItsPlaceOnlyAfterASecondStill) {
  SeparateRig rig;
  rig.step_own();
  ASSERT_EQ(rig.opener.asked.size(), 1u);
  EXPECT_EQ(rig.opener.asked[0].title, "Studio \u2014 Screen 1");
  // Three quarters of the 1920 × 1080 display, in Studio's 16:9 shape.
  EXPECT_EQ(std::pair(rig.opener.asked[0].width, rig.opener.asked[0].height), std::pair(1440.f, 810.f));
  EXPECT_EQ(std::pair(rig.opener.asked[0].min_width, rig.opener.asked[0].min_height), std::pair(420.f, 300.f));
  FakeSeparate& w = *rig.opener.last;
  EXPECT_GT(w.draws, 0);
  rig.sent();

  auto places = [&] {
    std::vector<mc::config::WatchPlace> out;
    for (const auto& r : rig.sent())
      if (auto* set = std::get_if<Request::SetConfig>(&r.value))
        for (const auto& [key, place] : set->config->watch_places)
          if (key == "s1/0") out.push_back(place);
    return out;
  };
  // Moving: nothing is saved until the window has stood still for a second.
  for (int i = 0; i < 5; ++i) {
    w.at.first += 30;
    rig.step_own(200ms);
  }
  EXPECT_TRUE(places().empty());
  rig.step_own(600ms);
  EXPECT_TRUE(places().empty());
  rig.step_own(500ms);
  const auto saved = places();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], (mc::config::WatchPlace{250, 80, 960, 540, 1}));

  // Full screen forgets the place; leaving it waits a second again.
  w.full = true;
  w.at = {0, 0};
  for (int i = 0; i < 3; ++i) rig.step_own(800ms);
  EXPECT_TRUE(places().empty());

  // The close button stops the watch and the window goes.
  w.full = false;
  w.close_pressed = true;
  rig.step_own();
  auto after = rig.sent();
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const Request& r) { return std::holds_alternative<Request::StopWatching>(r.value); }),
            1);
  EXPECT_FALSE(rig.app->watched);
  EXPECT_EQ(rig.frame->watch_separate(), nullptr);
}

// Studio's first screen watched as a 1600 × 900 stream, in a window of its own.
ipc::View studio_watched_apart() {
  auto v = studio_view();
  v.status.watching = ipc::Watching{};
  v.status.watching->peer = "s1";
  v.status.watching->monitor = 0;
  v.status.watching->plan = ipc::MirrorPlan{.width = 1600, .height = 900, .fps = 60};
  v.config.watch_window = true;
  return v;
}

// Hands the window a plain picture of that size, as the decoder would.
void hand_picture(CoreHandle& handle, uint32_t w, uint32_t h) {
  handle.frame_slot()->hand_over(std::make_shared<const screen_gl::Picture>(
      screen_gl::Picture::from_rgba(w, h, std::vector<uint8_t>(size_t{w} * h * 4, 60))));
}

TEST(SeparateWatchWindow, FollowsThePicturesShapeKeepingItsAreaAndCentre) {
  SeparateRig rig;
  rig.show(studio_watched_apart());
  auto hand = [&](uint32_t w, uint32_t h) { hand_picture(*rig.handle, w, h); };
  hand(160, 90);
  rig.step_own();
  ASSERT_NE(rig.opener.last, nullptr);
  FakeSeparate& w = *rig.opener.last;
  using P = std::pair<int, int>;
  EXPECT_EQ(w.inner, P(960, 540)) << "already the picture's shape";
  EXPECT_EQ(w.at, P(100, 80));

  // A 4:3 picture: the same area in its shape, around the same centre (580, 350).
  hand(160, 120);
  rig.step_own();
  EXPECT_EQ(w.inner, P(831, 624));
  EXPECT_EQ(w.at, P(165, 38));
  // Within 1.5 % of the shape it was sized to: left alone, though the user sized it since.
  w.inner = {700, 600};
  hand(161, 120);
  rig.step_own();
  EXPECT_EQ(w.inner, P(700, 600));

  // Maximised or in full screen the window keeps its size; once restored, it follows.
  w.inner = {831, 624};
  w.maxed = true;
  hand(160, 90);
  rig.step_own();
  EXPECT_EQ(w.inner, P(831, 624));
  w.maxed = false;
  w.full = true;
  rig.step_own();
  EXPECT_EQ(w.inner, P(831, 624));
  w.full = false;
  rig.step_own();
  EXPECT_NEAR(double(w.inner.first) / w.inner.second, 16.0 / 9, 0.01);
  EXPECT_NEAR(double(w.inner.first) * w.inner.second, 831.0 * 624, 2000);

  // A picture of no width or height is no picture: nothing is sized to it.
  const P before = w.inner;
  hand(0, 90);
  rig.step_own();
  hand(160, 0);
  rig.step_own();
  EXPECT_EQ(w.inner, before);
  // A tall picture on the 1920 × 1080 display stays within 90 % of its height.
  hand(90, 1600);
  rig.step_own();
  EXPECT_LE(w.inner.second, 972);
  EXPECT_NEAR(double(w.inner.first) / w.inner.second, 90.0 / 1600, 0.01);
}

TEST(SeparateWatchWindow, FloatingFallbackFollowsThePicturesShape) {
  // The main window opens no window of its own here, so the watch floats inside it.
  Rig rig;
  rig.show(studio_watched_apart());
  rig.app->watch_in_own_window = true;
  rig.app->watched = "s1";
  auto hand = [&](uint32_t w, uint32_t h) { hand_picture(*rig.handle, w, h); };
  // The picture's area: the floating window's content region, as the body drew it.
  auto picture_area = [&] {
    ImGuiWindow* w = ImGui::FindWindowByName("###watched-screen");
    EXPECT_NE(w, nullptr);
    return w ? std::pair{w->ContentRegionRect.GetWidth(), w->ContentRegionRect.GetHeight()} : std::pair{0.f, 0.f};
  };
  auto centre = [&] {
    ImGuiWindow* w = ImGui::FindWindowByName("###watched-screen");
    return w ? std::pair{w->Pos.x + w->Size.x / 2, w->Pos.y + w->Size.y / 2} : std::pair{0.f, 0.f};
  };
  hand(160, 120);
  for (int i = 0; i < 3; ++i) rig.step();
  auto [w43, h43] = picture_area();
  EXPECT_NEAR(w43 / h43, 4.0 / 3, 0.02) << w43 << " x " << h43;
  const auto c43 = centre();
  // A 16:9 picture: its shape around the same centre, the same area unless that would pass
  // 90 % of the 1000-point-wide main window.
  hand(160, 90);
  for (int i = 0; i < 3; ++i) rig.step();
  auto [w169, h169] = picture_area();
  EXPECT_NEAR(w169 / h169, 16.0 / 9, 0.02) << w169 << " x " << h169;
  EXPECT_LE(w169 * h169, w43 * h43 * 1.02);
  EXPECT_NEAR(w169, 900, 2);
  EXPECT_NEAR(centre().first, c43.first, 1.5);
  EXPECT_NEAR(centre().second, c43.second, 1.5);
  // A picture of no size changes nothing.
  hand(0, 90);
  for (int i = 0; i < 2; ++i) rig.step();
  EXPECT_EQ(picture_area(), std::pair(w169, h169));
}

TEST(SeparateWatchWindow, ReportWindowOpensApartAndItsCloseButtonDropsTheForm) {
  SeparateRig rig;
  rig.app->watched.reset();
  rig.app->report = ui::ReportForm{};
  rig.step_own();
  ASSERT_EQ(rig.opener.asked.size(), 1u);
  EXPECT_EQ(rig.opener.asked[0].title, "Send a report");
  EXPECT_EQ(std::pair(rig.opener.asked[0].width, rig.opener.asked[0].height), std::pair(540.f, 660.f));
  ASSERT_NE(rig.frame->report_separate(), nullptr);
  rig.opener.last->close_pressed = true;
  rig.step_own();
  EXPECT_FALSE(rig.app->report);
  EXPECT_EQ(rig.frame->report_separate(), nullptr);
}

TEST(SeparateWatchWindow, SizeFromASavedPlaceOrTheDisplayAndTheScreensShape) {
  auto v = studio_view();
  using S = WatchWindowSize;
  // The example: 1920 × 1080 watched from a 2560 × 1440 display.
  v.engine.peers["s1"].monitors[0].rect = {0, 0, 1920, 1080};
  EXPECT_EQ(watch_window_size(v, "s1", 0, std::pair(2560.f, 1440.f)), (S{1920, 1080, std::nullopt}));
  // A new screen with no display known; a tall screen; a display too small for the minimum.
  EXPECT_EQ(watch_window_size(v, "s1", std::nullopt, std::nullopt), (S{960, 620, std::nullopt}));
  v.engine.peers["s1"].monitors[0].rect = {0, 0, 1080, 1920};
  EXPECT_EQ(watch_window_size(v, "s1", 0, std::nullopt), (S{420, 620, std::nullopt}));
  EXPECT_EQ(watch_window_size(v, "s1", 0, std::pair(100.f, 100.f)), (S{420, 300, std::nullopt}));
  // A saved place on one of this computer's screens is used with its position; one whose
  // centre lies on none, or too small, is not.
  v.config.watch_places["s1/0"] = {200, 100, 800, 600, 1};
  EXPECT_EQ(watch_window_size(v, "s1", 0, std::nullopt), (S{800, 600, std::pair(200, 100)}));
  v.config.watch_places["s1/0"] = {5000, 100, 800, 600, 1};
  EXPECT_EQ(watch_window_size(v, "s1", 0, std::nullopt).position, std::nullopt);
  v.config.watch_places["s1/0"] = {200, 100, 400, 600, 1};
  EXPECT_EQ(watch_window_size(v, "s1", 0, std::nullopt).position, std::nullopt);
}

}  // namespace
}  // namespace marrowvane::frame

namespace marrowvane::frame {
namespace {

TEST(FrameDrops, OneSendFilesForTheCardUnderTheDropAndNothingElsewhere) {
  Rig rig;
  auto v = studio_view();
  // Online, but with neither screens nor file taking: no drop target.
  mc::rows::Row bare;
  bare.id = "b1";
  bare.name = "Bare";
  bare.online = true;
  bare.info = mc::device::DeviceInfo{};
  bare.info->id = "b1";
  v.rows.push_back(bare);
  v.status.connected["b1"] = {};
  rig.show(v);
  rig.step();
  rig.step();
  rig.sent();
  ASSERT_EQ(rig.app->drop_targets.size(), 1u);
  const auto [id, card] = rig.app->drop_targets[0];
  EXPECT_EQ(id, "s1");
  const auto* bare_name = rig.h.trace().find("Bare");
  ASSERT_TRUE(bare_name);

  // Thousands of paths, one not UTF-8 and one empty, go as one request with their bytes kept.
  FileDrop many;
  many.x = card.cx();
  many.y = card.cy();
  many.paths = {std::filesystem::path("/home/me/caf\xe9.txt"), std::filesystem::path(), "/home/me/folder"};
  for (int i = 0; i < 5000; ++i) many.paths.push_back("/home/me/many/" + std::to_string(i));
  rig.win.drops.push_back(many);
  rig.step();
  auto sent = rig.sent_of<Request::SendFiles>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "s1");
  ASSERT_EQ(sent[0].paths.size(), 5002u) << "the empty path is skipped";
  EXPECT_EQ(sent[0].paths[0].native(), "/home/me/caf\xe9.txt");
  EXPECT_EQ(sent[0].paths[1], "/home/me/folder");

  // Outside every card, on a card that takes no files, or with no path at all: nothing.
  rig.win.drops = {FileDrop{{"/a"}, card.x1 + 200, card.cy()},
                   FileDrop{{"/b"}, bare_name->rect.cx(), bare_name->rect.cy()},
                   FileDrop{{std::filesystem::path()}, card.cx(), card.cy()}};
  rig.step();
  EXPECT_TRUE(rig.sent_of<Request::SendFiles>().empty());

  // While a menu is open over the list, a drop on the card under it does nothing either.
  const auto* more = rig.h.trace().find("More", "button");
  ASSERT_TRUE(more);
  rig.h.click(*more, [&] { rig.frame->step(rig.win, rig.now, 1'700'000'000'000); });
  ASSERT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
  rig.win.drops = {FileDrop{{"/c"}, card.cx(), card.cy()}};
  rig.step();
  EXPECT_TRUE(rig.sent_of<Request::SendFiles>().empty());
}

TEST(FrameDrops, TheFirstCardHoldingThePlaceTakesItEdgesIncluded) {
  const std::vector<std::pair<std::string, ui::Rect>> cards = {{"a", {10, 10, 100, 50}}, {"b", {10, 55, 100, 95}},
                                                               {"c", {10, 90, 100, 120}}};
  struct Case {
    float x, y;
    std::optional<std::string> to;
  } cases[] = {{50, 30, "a"},  {10, 10, "a"},          {100, 50, "a"},         {50, 52, std::nullopt},
               {50, 92, "b"},  {50, 110, "c"},         {101, 30, std::nullopt}, {5, 30, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(drop_target_at(cards, c.x, c.y), c.to) << c.x << "," << c.y;
  // A card scrolled out of sight is clipped to nothing and takes no drop.
  EXPECT_EQ(drop_target_at({{"gone", {10, 60, 100, 40}}}, 50, 50), std::nullopt);
}

TEST(FrameNotices, DuringTheSetUpTheNoticesShowOnceBesideIt) {
  Rig rig;
  auto v = studio_view();
  v.config.welcome_done = false;
  mc::net::Asker asker;
  asker.name = "Attic";
  v.status.pair_requests["a1"] = {asker, 1};
  v.status.net_error = "no network";
  rig.show(v);
  rig.step();
  rig.step();
  ASSERT_TRUE(rig.app->wizard) << "a first start shows the set-up";
  const auto& t = rig.h.trace();
  size_t asks = 0, network = 0, blocks = 0, not_now = 0;
  for (const auto& i : t.items()) {
    asks += i.kind == "notice" && i.text == "Attic wants to connect";
    network += i.kind == "notice" && i.text == "Network problem";
    blocks += i.text == "Block";
    not_now += i.text == "Not now";
  }
  EXPECT_EQ(asks, 1u);
  EXPECT_EQ(network, 1u);
  EXPECT_EQ(blocks, 1u);
  EXPECT_EQ(not_now, 1u);
  // The notice stands in the side panel, left of the set-up column.
  EXPECT_LT(t.find("Attic wants to connect", "notice")->rect.x1, 400);
}

TEST(FrameNotices, AComputerBeingWokenIsNamedByItsLastKnownName) {
  Rig rig;
  auto v = studio_view();
  mc::device::DeviceInfo attic;
  attic.id = "k1";
  attic.name = "Attic";
  v.engine.known["k1"] = attic;
  v.status.waking = {{"k1", 1}, {"zz", 2}};
  rig.show(v);
  rig.step();
  rig.step();
  EXPECT_TRUE(rig.h.trace().find("Waking Attic, another computer")) << "known first, then the fallback";
  EXPECT_EQ(ui::name_of(v, "s1"), "Studio");
  EXPECT_EQ(ui::name_of(v, "k1"), "Attic");
  EXPECT_EQ(ui::name_of(v, "zz"), "another computer");
}

std::string png_bytes(uint32_t side) {
  std::vector<uint8_t> rgba(size_t(side) * side * 4, 200);
  auto png = marrowvane_core::png::encode_rgba(rgba, side, side);
  EXPECT_TRUE(png);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

// A wide icon and a tall one are each fitted into the 18-point square in their own shape.
TEST(FrameNotes, AnIconKeepsItsShapeInsideItsSquare) {
  Rig rig;
  auto v = studio_view();
  struct Case {
    const char* key;
    uint32_t w, h;
    float shown_w, shown_h;
  } cases[] = {{"wide", 32, 16, 18, 9}, {"tall", 10, 40, 4.5f, 18}, {"small", 8, 8, 18, 18}};
  for (const auto& c : cases) {
    ipc::Note n;
    n.from = "phone";
    n.phone = "Pixel";
    n.key = c.key;
    n.app = c.key;
    n.when_ms = 1'699'999'000'000;
    n.icon = c.key;
    v.status.notes.push_back(n);
    auto png = marrowvane_core::png::encode_rgba(std::vector<uint8_t>(size_t(c.w) * c.h * 4, 200), c.w, c.h);
    ASSERT_TRUE(png);
    rig.handle->add_icon(c.key, std::make_shared<const std::string>(png->begin(), png->end()));
  }
  rig.show(v);
  for (int i = 0; i < 3; ++i) rig.step();
  std::vector<float> centres, headings;
  for (const auto& c : cases) {
    const auto* icon = rig.h.trace().find(c.key, "icon");
    const auto* heading = rig.h.trace().find(c.key, "label");
    ASSERT_TRUE(icon && heading) << c.key;
    EXPECT_FLOAT_EQ(icon->rect.width(), c.shown_w) << c.key;
    EXPECT_FLOAT_EQ(icon->rect.height(), c.shown_h) << c.key;
    EXPECT_LT(icon->rect.x1, heading->rect.x0) << c.key;
    centres.push_back(icon->rect.cx());
    headings.push_back(heading->rect.x0);
  }
  // Each centred in a square of the same place, so the headings line up whatever the shapes.
  EXPECT_FLOAT_EQ(centres[0], centres[1]);
  EXPECT_FLOAT_EQ(centres[0], centres[2]);
  EXPECT_FLOAT_EQ(headings[0], headings[1]);
  EXPECT_FLOAT_EQ(headings[0], headings[2]);
}

TEST(FrameNotes, NewestFirstInOneCardEachIconDecodedAndUploadedOnceThenFreed) {
  marrowvane_test::LogCapture log;
  Rig rig;
  auto v = studio_view();
  auto note = [](std::string key, std::string app, std::optional<std::string> icon, uint64_t when) {
    ipc::Note n;
    n.from = "phone";
    n.phone = "Pixel";
    n.key = std::move(key);
    n.app = std::move(app);
    n.title = "Hello";
    n.when_ms = when;
    n.icon = std::move(icon);
    return n;
  };
  v.status.notes = {note("k1", "Mail", "good", 1'699'999'000'000), note("k2", "Chat", "cut", 1'699'999'500'000),
                    note("k3", "Bank", "huge", 1'699'999'900'000), note("k4", "Maps", "later", 1'699'999'950'000)};
  rig.show(v);
  const std::string good = png_bytes(16);
  std::string huge = png_bytes(16);
  // The header says 300 × 300: refused before anything is decoded.
  huge[16] = huge[20] = 0;
  huge[17] = huge[21] = 0;
  huge[18] = huge[22] = 1;
  huge[19] = huge[23] = 44;
  rig.handle->add_icon("good", std::make_shared<const std::string>(good));
  rig.handle->add_icon("cut", std::make_shared<const std::string>(good.substr(0, 40)));
  rig.handle->add_icon("huge", std::make_shared<const std::string>(huge));
  for (int i = 0; i < 4; ++i) rig.step();
  const auto& t = rig.h.trace();
  const auto* title = t.find("FROM YOUR PHONE");
  ASSERT_TRUE(title);
  const auto *maps = t.find("Maps · Hello"), *bank = t.find("Bank · Hello"), *mail = t.find("Mail · Hello");
  ASSERT_TRUE(maps && bank && mail);
  EXPECT_LT(title->rect.y1, maps->rect.y0);
  EXPECT_LT(maps->rect.y0, bank->rect.y0) << "newest first";
  EXPECT_LT(bank->rect.y0, mail->rect.y0);
  // One card around them all, with the card's margin of 16.
  std::vector<const ui::Item*> cards;
  for (const auto& i : t.items())
    if (i.kind == "card" && i.rect.y0 <= maps->rect.y0 && i.rect.y1 >= maps->rect.y1) cards.push_back(&i);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_GE(cards[0]->rect.y1, mail->rect.y1) << "the notes share one card";
  EXPECT_GE(maps->rect.y0 - cards[0]->rect.y0, 16);
  EXPECT_LE(maps->rect.y0 - cards[0]->rect.y0, 24);
  EXPECT_FLOAT_EQ(maps->rect.x0 - cards[0]->rect.x0, 16);
  // Only the good icon is drawn, uploaded once however many frames pass.
  EXPECT_EQ(rig.win.uploaded, std::vector<std::string>{"note-icon-good"});
  const auto* icon = t.find("good", "icon");
  ASSERT_TRUE(icon);
  EXPECT_FLOAT_EQ(icon->rect.width(), 18);
  EXPECT_LT(icon->rect.x1, mail->rect.x0 + 1);
  EXPECT_EQ(log.count("an app icon would not decode"), 1u) << log.text();
  EXPECT_EQ(log.count("an app icon of 300x300 is too big to draw"), 1u) << log.text();

  // Bytes that arrive later are shown without any action.
  rig.handle->add_icon("later", std::make_shared<const std::string>(png_bytes(8)));
  rig.step();
  EXPECT_EQ(rig.win.uploaded, (std::vector<std::string>{"note-icon-good", "note-icon-later"}));

  // The last note naming an icon goes: its texture is freed.
  v.status.notes.erase(v.status.notes.begin());
  rig.show(v);
  rig.step();
  EXPECT_EQ(rig.win.freed, std::vector<uintptr_t>{1});
  EXPECT_EQ(rig.win.uploaded.size(), 2u);
}

TEST(FrameList, AnEmptyListOffersToShowHowAndRestartsTheSetUp) {
  Rig rig;
  auto v = studio_view();
  v.rows.clear();
  rig.show(v);
  rig.step();
  rig.step();
  ASSERT_FALSE(rig.app->wizard);
  const auto* button = rig.h.trace().find("Show me how", "button");
  ASSERT_TRUE(button);
  rig.h.click(*button, [&] { rig.frame->step(rig.win, rig.now, 1'700'000'000'000); });
  EXPECT_TRUE(rig.app->wizard);
  EXPECT_EQ(rig.app->page, ui::Page::Layout);
  EXPECT_TRUE(rig.sent_of<Request::SetConfig>().empty()) << "no request is sent";
  rig.step();
  EXPECT_FALSE(rig.h.trace().find("Show me how", "button")) << "not while the set-up runs";
}

TEST(FrameDrawing, NoResizeGripOverTheSidePanel) {
  Rig rig;
  rig.step();
  rig.step();
  const ImGuiStyle& style = ImGui::GetStyle();
  std::vector<ImU32> grips;
  for (const ImGuiCol c : {ImGuiCol_ResizeGrip, ImGuiCol_ResizeGripHovered, ImGuiCol_ResizeGripActive})
    grips.push_back(ImGui::ColorConvertFloat4ToU32(style.Colors[c]));
  const ImDrawData* data = ImGui::GetDrawData();
  ASSERT_TRUE(data);
  size_t grip_vertices = 0;
  for (int l = 0; l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
      grip_vertices += std::find(grips.begin(), grips.end(), v.col) != grips.end();
  EXPECT_EQ(grip_vertices, 0u);
}

TEST(FrameDrawing, TheSharingSwitchGoesThroughTheHandleAndShowsAtOnce) {
  Rig rig;
  rig.app->settings.link = rig.handle.get();
  rig.step();
  rig.step();
  rig.sent();
  ASSERT_TRUE(rig.handle->view()->config.enabled);
  const auto* toggle = rig.h.trace().find("Sharing switch", "toggle");
  ASSERT_TRUE(toggle);
  rig.h.click(*toggle, [&] { rig.frame->step(rig.win, rig.now, 1'700'000'000'000); });
  EXPECT_FALSE(rig.handle->view()->config.enabled) << "the View takes the edit before the core answers";
  auto sets = rig.sent_of<Request::SetConfig>();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_TRUE(sets[0].base->enabled);
  EXPECT_FALSE(sets[0].config->enabled);
}

TEST(FrameBadInput, NamesWithIdMarksAndFormatsAreDrawnWhole) {
  Rig rig;
  auto v = studio_view();
  const std::string odd = "Den##2 %s%n{}";
  v.rows[0].name = odd;
  v.engine.peers["s1"].name = odd;
  mc::device::DeviceInfo long_one;
  long_one.name = std::string(1000, 'x') + "##";
  v.engine.known["k1"] = long_one;
  v.status.waking = {{"s1", 1}};
  ipc::Note n;
  n.from = "phone";
  n.key = "k";
  n.app = "%s##x";
  n.phone = "P%n";
  v.status.notes = {n};
  rig.show(v);
  rig.app->report = ui::ReportForm{};
  rig.app->report->about = "s1";
  rig.step();
  rig.step();
  const auto& t = rig.h.trace();
  EXPECT_TRUE(t.find(odd)) << "the card's name";
  EXPECT_TRUE(t.find("Waking " + odd));
  EXPECT_TRUE(t.find("%s##x"));
  EXPECT_TRUE(t.find(odd, "combo")) << "the report's drop-down face";
  EXPECT_EQ(ui::name_of(v, "k1"), long_one.name);
}

TEST(FrameList, ComputersThatShareANameAreToldApartInTheListAndTheChip) {
  Rig rig;
  auto v = studio_view();
  // Two computers called alike (letter case aside), with the pointer on the second.
  const std::pair<std::string, std::string> vms[] = {{"aaaa1111aa-key", "vm"}, {"bbbb2222bb-key", "VM"}};
  for (const auto& [id, name] : vms) {
    mc::device::DeviceInfo d;
    d.id = id;
    d.name = name;
    v.engine.peers[id] = d;
    v.status.connected[id] = {};
    mc::rows::Row row;
    row.id = id;
    row.name = name;
    row.online = true;
    row.trust = mc::rows::Trust::ByHand;
    row.info = d;
    v.rows.push_back(row);
  }
  v.engine.mode.kind = mc::engine::Mode::Kind::Remote;
  v.engine.mode.target = "bbbb2222bb-key";
  rig.show(v);
  rig.step();
  rig.step();
  const auto& t = rig.h.trace();
  EXPECT_TRUE(t.find("vm · key aaaa1111aa"));
  EXPECT_TRUE(t.find("VM · key bbbb2222bb"));
  EXPECT_FALSE(t.find("vm")) << "a bare name leaves the two alike";
  EXPECT_TRUE(t.find("Studio")) << "a name of its own stays as it is";
  EXPECT_TRUE(t.find("Pointer on VM · key bbbb2222bb", "chip"));
}

}  // namespace
}  // namespace marrowvane::frame
