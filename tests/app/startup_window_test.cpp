// The real program with its windows and its served core: each start with a configuration
// folder of its own, windows under a private X server, found by title and clicked with xdotool.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/core_handle.h"
#include "app/link/client.h"
#include "app/link/raw_peer.h"
#include "app/program.h"
#include "app/window/display.h"
#include "platform/memory/memory_platform.h"

namespace {

namespace fs = std::filesystem;
using marrowvane_test::Env;
using marrowvane_test::eventually;
using marrowvane_test::Program;
using marrowvane_test::slurp;

class StartupWindow : public ::testing::Test {
 protected:
  StartupWindow() {
    static int n = 0;
    dir = fs::temp_directory_path() / ("startup-window-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir);
    fs::create_directories(dir);
    config = dir / "config";
  }
  ~StartupWindow() override { fs::remove_all(dir); }
  Env on_display() const { return {{"DISPLAY", display.name()}}; }

  marrowvane_test::Display display;
  fs::path dir, config;
};

TEST_F(StartupWindow, MainWindowOpensAtItsSizeAndASecondStartBringsItForward) {
  Program window(config, dir / "window.out", {}, {{"DISPLAY", display.name()}, {"MARROWVANE_WINDOW", "1200 x 800"}});
  const std::string id = display.find_window("Marrowvane");
  ASSERT_FALSE(id.empty()) << window.out();
  EXPECT_NE(display.xdotool("getwindowgeometry " + id).find("Geometry: 1200x800"), std::string::npos);
  EXPECT_EQ(display.xdotool("search --class '^app.marrowvane.desktop$'"), id);
  EXPECT_EQ(slurp(config / "instance.holder"), "window");

  Program second(config, dir / "second.out", {}, on_display());
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_NE(second.out().find("Marrowvane is already running; asking it to show its window"), std::string::npos);
  // The window takes the request and removes it.
  EXPECT_TRUE(eventually([&] { return !fs::exists(config / "show.request"); }));
  EXPECT_TRUE(window.running());
}

TEST_F(StartupWindow, MessageWindowForAHeadlessHolderEndsWithOk) {
  Program core(config, dir / "core.out", {"--headless"});
  ASSERT_TRUE(core.says("running without a window (--headless); Ctrl+C ends it")) << core.out();

  Program second(config, dir / "second.out", {}, on_display());
  const std::string id = display.find_window("Marrowvane");
  ASSERT_FALSE(id.empty()) << second.out();
  EXPECT_NE(display.xdotool("getwindowgeometry " + id).find("Geometry: 420x140"), std::string::npos);
  // The button lies below the message; a click anywhere else does nothing. The scan goes on
  // for up to a minute: a sanitized window on a busy machine may let a whole pass go by before
  // it draws.
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    for (int y = 30; y < 140 && !ended; y += 6) {
      display.xdotool("mousemove --window " + id + " 40 " + std::to_string(y) + " click 1");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ended = !second.running();
    }
  }
  ASSERT_TRUE(ended) << "OK was never hit";
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_TRUE(core.running());

  // A message window closes on SIGTERM too, as on OK.
  Program third(config, dir / "third.out", {}, on_display());
  ASSERT_FALSE(display.find_window("Marrowvane").empty()) << third.out();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait_exit(), 0) << third.out();

  core.signal(SIGTERM);
  EXPECT_EQ(core.wait_exit(), 0);
  EXPECT_NE(core.out().find("] stopping\n"), std::string::npos);
}

TEST_F(StartupWindow, SecondStartDrawsTheServedCoreAndAnotherBuildIsTurnedAway) {
  Program core(config, dir / "core.out", {"--serve"});
  ASSERT_TRUE(core.says("serving the core on " + (config / "core.sock").string())) << core.out();
  EXPECT_EQ(slurp(config / "instance.holder"), "serve\n" + (config / "core.sock").string());

  Program window(config, dir / "window.out", {}, on_display());
  ASSERT_TRUE(window.says("drawing the core on " + (config / "core.sock").string())) << window.out();
  EXPECT_FALSE(display.find_window("Marrowvane").empty());
  EXPECT_TRUE(core.says("a window connected"));

  // A window of another build: it still gets the core's hello, then nothing.
  auto other = marrowvane_test::RawPeer::connect(config / "core.sock");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other.read_frame().has_value());
  other.write_frame(R"({"ipc":3,"app_version":"0.1.12"})");
  EXPECT_TRUE(other.closed_by_other());
  EXPECT_TRUE(core.says(
      R"(that window's connection ended: a window of another build (Version { theirs: "0.1.12" }); not serving it)"));

  // A window over the real socket from this test: Views of the real core, requests taken in.
  auto handle = marrowvane::ipc::run_ipc_client(config / "core.sock",
                                                std::make_shared<marrowvane_platform::MemoryPlatform>());
  ASSERT_TRUE(handle) << handle.error().chain();
  ASSERT_TRUE(eventually([&] { return (*handle)->view_arrived(); }));
  EXPECT_FALSE((*handle)->view()->engine.local.id.empty()) << "a View of the running core";
  // A request applied in the core shows in a later View and in the saved settings.
  {
    const auto base = (*handle)->view()->config;
    auto edited = base;
    edited.device_name = "Renamed here";
    (*handle)->send(marrowvane::ipc::Request::SetConfig{base, edited});
  }
  ASSERT_TRUE(eventually([&] { return (*handle)->view()->config.device_name == "Renamed here"; }));
  EXPECT_NE(slurp(config / "config.json").find("\"Renamed here\""), std::string::npos);

  core.signal(SIGTERM);
  EXPECT_EQ(core.wait_exit(), 0);
  EXPECT_NE(core.out().find("] stopping\n"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return (*handle)->link_problem().has_value(); }));
  EXPECT_EQ((*handle)->link_problem()->message(), "Marrowvane is not running");
  // The drawn window lost its core too and keeps running, showing so.
  EXPECT_TRUE(window.says("the core has gone; this window is showing what it last said"));
  EXPECT_TRUE(window.running());
}

TEST_F(StartupWindow, RacingStartsLeaveOneCopy) {
  Program a(config, dir / "a.out", {"--headless"});
  Program b(config, dir / "b.out", {"--headless"});
  const std::string running = "running without a window (--headless); Ctrl+C ends it";
  ASSERT_TRUE(eventually([&] {
    return a.out().find(running) != std::string::npos || b.out().find(running) != std::string::npos;
  }));
  Program& holder = a.out().find(running) != std::string::npos ? a : b;
  Program& loser = &holder == &a ? b : a;
  EXPECT_EQ(loser.wait_exit(), 0);
  EXPECT_NE(loser.out().find("Marrowvane is already running without a window (--headless)"), std::string::npos)
      << loser.out();
  EXPECT_TRUE(holder.running());
}

TEST_F(StartupWindow, ServingOnSomethingElseFailsAndLeavesItAlone) {
  const fs::path file = dir / "precious.txt";
  std::ofstream(file) << "keep";
  Program core(config, dir / "core.out", {"--serve", file.string()});
  // Not a clean run: a service manager or a script must see the failure.
  EXPECT_EQ(core.wait_exit(), 1);
  EXPECT_NE(core.out().find("could not serve the core: listening on " + file.string() + ": not a socket"),
            std::string::npos)
      << core.out();
  EXPECT_EQ(slurp(file), "keep");
}

TEST_F(StartupWindow, WindowCopyRunsItsShutdownOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    fs::remove_all(config);
    Program window(config, dir / "window.out", {}, on_display());
    ASSERT_FALSE(display.find_window("Marrowvane").empty()) << window.out();
    window.signal(sig);
    EXPECT_EQ(window.wait_exit(), 0) << window.out();
    const auto out = window.out();
    EXPECT_NE(out.find("] stopping\n"), std::string::npos) << out;
    // The shutdown steps ran: the run is ended in the written history.
    const auto history = slurp(config / "cache" / "history.json");
    EXPECT_NE(history.find("\"quit\""), std::string::npos) << history;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  }
}

}  // namespace
