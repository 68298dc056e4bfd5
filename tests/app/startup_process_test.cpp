// The real program: a headless copy holds the lock, a second start reads its note and ends, and
// every way out of a copy without a window (serving refused, a lost lock, SIGINT and SIGTERM as
// soon as it says it runs) ends with its code and no sanitizer report, its files private.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <optional>

#include <fmt/format.h>

#include "app/program.h"

namespace {

namespace fs = std::filesystem;
using marrowvane_test::Program;
using marrowvane_test::slurp;

constexpr std::string_view kRunning = "running without a window (--headless); Ctrl+C ends it";

// What a crash or a sanitizer leaves in the output.
bool clean(const std::string& out) {
  for (std::string_view sign : {"runtime error", "Sanitizer", "Segmentation", "terminate called"})
    if (out.find(sign) != std::string::npos) return false;
  return true;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class StartupProcess : public ::testing::Test {
 protected:
  StartupProcess() {
    static int n = 0;
    dir = fs::temp_directory_path() / ("startup-process-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir);
    fs::create_directories(dir);
    config = dir / "config";
  }
  ~StartupProcess() override { fs::remove_all(dir); }
  fs::path dir, config;
};

TEST_F(StartupProcess, HeadlessHoldsTheLockAndStopsOnSigterm) {
  Program first(config, dir / "first.out", {"--headless"});
  ASSERT_TRUE(first.says(kRunning)) << first.out();
  EXPECT_EQ(slurp(config / "instance.holder"), "headless");

  const auto log_before = slurp(config / "cache" / "marrowvane.log");
  Program second(config, dir / "second.out", {"--headless"});
  const pid_t second_pid = second.pid();
  EXPECT_EQ(second.wait_exit(), 0);
  // The second copy said how it started on its own output only: the running copy's log goes on
  // with the running copy's own lines (it may still be starting) and the second's word that it
  // gives way, not its start.
  EXPECT_NE(second.out().find("starting as"), std::string::npos) << second.out();
  const auto log_after = slurp(config / "cache" / "marrowvane.log");
  ASSERT_EQ(log_after.substr(0, log_before.size()), log_before);
  const auto gives_way =
      fmt::format("a second copy of Marrowvane (process {}) started and gives way to the one running", second_pid);
  EXPECT_NE(log_after.find(gives_way, log_before.size()), std::string::npos) << log_after;
  std::istringstream added(log_after.substr(log_before.size()));
  for (std::string line; std::getline(added, line);)
    if (line.find("marrowvane::instance]") == std::string::npos)
      EXPECT_EQ(second.out().find(line), std::string::npos) << line;
  EXPECT_NE(second.out().find("Marrowvane is already running without a window (--headless)"), std::string::npos)
      << second.out();
  EXPECT_TRUE(clean(second.out())) << second.out();

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_NE(first.out().find("] stopping\n"), std::string::npos);
  // The first copy's log heads with its start line, once; the second copy added nothing to it.
  const auto log = slurp(config / "cache" / "marrowvane.log");
  EXPECT_NE(log.find("Marrowvane 0.1.13 starting as"), std::string::npos) << log;
  EXPECT_EQ(log.find("starting as"), log.rfind("starting as")) << log;
  EXPECT_NE(log.find("] stopping\n"), std::string::npos) << log;
  // The settings, the history and their folders are this user's alone.
  EXPECT_EQ(mode_of(config), 0700u);
  EXPECT_EQ(mode_of(config / "cache"), 0700u);
  EXPECT_EQ(mode_of(config / "config.json"), 0600u);
  EXPECT_EQ(mode_of(config / "cache" / "history.json"), 0600u);
  EXPECT_EQ(mode_of(config / "cache" / "marrowvane.log"), 0600u);
}

// The window's, the codecs', the HTTPS client's, X's, USB's, port mapping's, the keychain's,
// Unicode's and PNG's libraries are opened only by what uses them: a copy without a display that
// has done none of that has none of them in its memory.
TEST_F(StartupProcess, ACopyWithoutAWindowLoadsNoneOfTheLibrariesOnlySomeRunsUse) {
  Program core(config, dir / "core.out", {"--headless"});
  ASSERT_TRUE(core.says(kRunning)) << core.out();
  const auto maps = slurp(fs::path("/proc") / std::to_string(core.pid()) / "maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
  for (std::string_view library :
       {"libglfw.so", "libGL.so", "libGLX", "libfreetype.so", "libavcodec.so", "libswscale.so", "libcurl",
        "libXft.so", "libX11.so", "libXi.so", "libXtst.so", "libXrandr.so", "libxcb.so", "libxkbcommon",
        "libusb-1.0.so", "libminiupnpc.so", "libnatpmp.so", "libsecret-1.so", "libicuuc.so", "libpng16.so"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded";
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait_exit(), 0);
}

TEST_F(StartupProcess, EveryWayOutEndsWithItsCodeAndNoReport) {
  const fs::path file = dir / "precious.txt";
  std::ofstream(file) << "keep";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<int> signal;
    int code;
    std::string says;
  };
  const std::vector<Case> cases{
      {"serving refused", {"--serve", file.string()}, std::nullopt, 1,
       "could not serve the core: listening on " + file.string() + ": not a socket"},
      {"headless, SIGTERM", {"--headless"}, SIGTERM, 0, "] stopping\n"},
      {"headless, SIGINT", {"--headless"}, SIGINT, 0, "] stopping\n"},
      {"serving, SIGTERM", {"--serve", (dir / "core.sock").string()}, SIGTERM, 0, "] stopping\n"},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      fs::remove_all(config);
      Program copy(config, dir / "copy.out", c.args);
      if (c.signal) {
        // Sent the moment the copy says it runs: the signal must be taken, not end it by default.
        ASSERT_TRUE(copy.says(kRunning)) << copy.out();
        copy.signal(*c.signal);
      }
      EXPECT_EQ(copy.wait_exit(), c.code) << copy.out();
      EXPECT_NE(copy.out().find(c.says), std::string::npos) << copy.out();
      EXPECT_TRUE(clean(copy.out())) << copy.out();
    }
  }
  EXPECT_EQ(slurp(file), "keep");
}

TEST_F(StartupProcess, NoDisplayIsSaidAndTheStartLineNamesTheKey) {
  Program copy(config, dir / "copy.out", {"--headless"});
  ASSERT_TRUE(copy.says(kRunning)) << copy.out();
  const auto out = copy.out();
  EXPECT_NE(out.find("no X display: this computer's keyboard and mouse are not shared and it offers no screen"),
            std::string::npos)
      << out;
  // The settings keep the key's id; the first start line already names its short form.
  const auto settings = slurp(config / "config.json");
  const auto field = settings.find("\"device_id\"");
  ASSERT_NE(field, std::string::npos) << settings;
  const auto open = settings.find('"', settings.find(':', field)) + 1;
  const auto id = settings.substr(open, settings.find('"', open) - open);
  ASSERT_GE(id.size(), 10u) << settings;
  const auto first_start = out.find("starting as");
  ASSERT_NE(first_start, std::string::npos);
  const auto line = out.substr(first_start, out.find('\n', first_start) - first_start);
  EXPECT_NE(line.find("(" + id.substr(0, 10) + ")"), std::string::npos) << line << " / " << id;
  copy.signal(SIGTERM);
  EXPECT_EQ(copy.wait_exit(), 0);
}

TEST_F(StartupProcess, TheSystemsLoginItemWinsAndIsPointedHere) {
  // An entry left by a copy that has since moved, while the settings say off.
  const fs::path xdg = dir / "xdg";
  fs::create_directories(xdg / "autostart");
  std::ofstream(xdg / "autostart" / "app.marrowvane.desktop")
      << "[Desktop Entry]\nType=Application\nName=Marrowvane\nExec=/old/place/marrowvane\n";
  Program copy(config, dir / "copy.out", {"--headless"}, {{"XDG_CONFIG_HOME", xdg.string()}});
  ASSERT_TRUE(copy.says(kRunning)) << copy.out();
  EXPECT_NE(copy.out().find("start at login is on according to the system"), std::string::npos) << copy.out();
  const auto settings = slurp(config / "config.json");
  const auto field = settings.find("\"autostart\"");
  ASSERT_NE(field, std::string::npos) << settings;
  EXPECT_EQ(settings.substr(settings.find_first_not_of(" :", field + 11), 4), "true") << settings;
  EXPECT_EQ(slurp(xdg / "autostart" / "app.marrowvane.desktop").find("/old/place"), std::string::npos);
  copy.signal(SIGTERM);
  EXPECT_EQ(copy.wait_exit(), 0);
}

// Questions about the program are answered before anything is set up: no settings, key, log
// or configuration folder comes of them, in any of the places the program would use.
TEST_F(StartupProcess, HelpVersionAndAMistypedSwitchAnswerAndWriteNothing) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const marrowvane_test::Env places{{"HOME", home.string()},
                                    {"XDG_CONFIG_HOME", (home / ".config").string()},
                                    {"XDG_CACHE_HOME", (home / ".cache").string()}};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases{
      {{"--help"}, 0, {"Usage: marrowvane ", "  --headless ", "  --serve [PATH] ", "  --before-uninstall ", "--version"}},
      {{"--headless", "-h"}, 0, {"Usage: marrowvane "}},
      {{"--version"}, 0, {"marrowvane 0.1.13\n"}},
      {{"--bogus"}, 2, {"did not understand '--bogus'", "Usage: marrowvane "}},
      {{"--headless", "--bogus", "--help"}, 2, {"did not understand '--bogus'"}},
      // A switch's value is its own, but a second one after a switch without a value is not.
      {{"--serve", "/tmp/x.sock", "stray"}, 2, {"did not understand 'stray'"}},
      {{"--headless=1"}, 2, {"did not understand '--headless=1'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " (" + std::to_string(c.args.size()) + " arguments)");
    Program copy(config, dir / "copy.out", c.args, places);
    EXPECT_EQ(copy.wait_exit(), c.code) << copy.out();
    const auto out = copy.out();
    for (const auto& text : c.says) EXPECT_NE(out.find(text), std::string::npos) << text << " in " << out;
    EXPECT_EQ(out.find("starting as"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(config));
    EXPECT_TRUE(fs::is_empty(home));
    EXPECT_TRUE(clean(out)) << out;
  }
  // The help gives each switch that works on this system one line, and a Mac's none.
  Program help(config, dir / "help.out", {"--help"}, places);
  ASSERT_EQ(help.wait_exit(), 0);
  const auto text = help.out();
  for (std::string_view name : {"--headless", "--serve", "--connect", "--replacing", "--report", "--before-uninstall"}) {
    const auto at = text.find(fmt::format("\n  {} ", name));
    EXPECT_NE(at, std::string::npos) << name;
  }
  EXPECT_EQ(text.find("display-driver"), std::string::npos) << text;
}

// Before the program is taken off: the login item goes, and when it cannot, the run says so and
// still ends with code 0 (an uninstaller goes on either way).
TEST_F(StartupProcess, BeforeUninstallTakesTheLoginItemAwayOrSaysWhyNot) {
  const fs::path xdg = dir / "xdg";
  const fs::path entry = xdg / "autostart" / "app.marrowvane.desktop";
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Marrowvane\nExec=/opt/marrowvane\n";
  {
    Program copy(config, dir / "gone.out", {"--before-uninstall"}, {{"XDG_CONFIG_HOME", xdg.string()}});
    EXPECT_EQ(copy.wait_exit(), 0) << copy.out();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(copy.out().find("could not take Marrowvane out of the login items"), std::string::npos) << copy.out();
    EXPECT_TRUE(clean(copy.out())) << copy.out();
  }
  // Something in the entry's place that cannot be removed as a file.
  fs::create_directories(entry / "kept");
  {
    Program copy(config, dir / "kept.out", {"--before-uninstall"}, {{"XDG_CONFIG_HOME", xdg.string()}});
    EXPECT_EQ(copy.wait_exit(), 0) << copy.out();
    EXPECT_NE(copy.out().find("could not take Marrowvane out of the login items: removing " + entry.string()),
              std::string::npos)
        << copy.out();
    EXPECT_TRUE(fs::exists(entry / "kept"));
    EXPECT_TRUE(clean(copy.out())) << copy.out();
  }
}

}  // namespace
