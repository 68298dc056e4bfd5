// Real copies of the program in their default per-user folders, each on a session bus of its own
// with a keychain that cannot serve: GNOME Keyring with no keyring (as the bus starts it outside
// GNOME) or a locked one, on a desktop whose display its password dialogs could open on, and a
// Secret Service that never answers. No start waits on it for long or opens a dialog, a later
// start does not ask it again, and a stop ends a start that waits on it.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>

#include "app/core_handle.h"
#include "app/two_computers.h"
#include "platform/keychain_secret.h"
#include "tests/platform/linux/fixtures.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macros collide with names of the code under test.
#undef Status
#undef None
#undef Bool

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marrowvane_test::Computer;
using marrowvane_test::count_of;
using marrowvane_test::eventually;
using marrowvane_test::Program;
using marrowvane_test::slurp;
using marrowvane_test::TwoComputers;
using marrowvane_test::EnvVar;

constexpr std::string_view kSealUnkept =
    "the keychain would not keep config seal (there is no default keyring); the config is saved without a seal";
constexpr std::string_view kKeyUnkept = "the keychain would not keep this computer's key; keeping it in ";
constexpr std::string_view kNotAsked =
    "the keychain is not asked at this start while it has no open default keyring (noted at an earlier start: there "
    "is no default keyring); this computer's key is kept in ";

// A private session bus with a keyring that keeps nothing, for one computer.
struct Desktop {
  linux_test::TempDir home;
  linux_test::PrivateBus bus;
  std::optional<linux_test::GnomeKeyring> keyring;
  Desktop() { keyring.emplace(bus.address(), home.path(), false); }
  bool ready() { return !bus.address().empty() && keyring->serving(bus.address()); }
};

fs::path log_of(const Computer& c) { return c.home / ".cache" / "app.Marrowvane.Marrowvane" / "marrowvane.log"; }

bool paired_in_file(const Computer& c, const Computer& other) {
  return TwoComputers::saved(c).paired.count(other.id) == 1;
}

TEST(KeychainThatKeepsNothing, PairedComputersStayPairedAcrossARestart) {
  if (!linux_test::installed("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  TwoComputers desk("kc", "10.79.71");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.use_default_folders();
  ASSERT_FALSE(desk.a.id.empty() || desk.b.id.empty());
  Desktop alpha_desktop, bravo_desktop;
  ASSERT_TRUE(alpha_desktop.ready() && bravo_desktop.ready()) << "GNOME Keyring did not take the Secret Service's name";
  const auto& a = desk.a;
  const auto& b = desk.b;
  auto start_both = [&]() -> std::pair<Program*, Program*> {
    for (const Computer* c : {&a, &b}) fs::remove(c->config / "core.sock");
    Program& pa = desk.start(a, {"--serve"}, {}, {{"DBUS_SESSION_BUS_ADDRESS", alpha_desktop.bus.address()}});
    Program& pb = desk.start(b, {"--serve"}, {}, {{"DBUS_SESSION_BUS_ADDRESS", bravo_desktop.bus.address()}});
    return {&pa, &pb};
  };

  // First start: nothing on disk but each computer's key file.
  auto [first_a, first_b] = start_both();
  auto alpha = TwoComputers::window_on(a), bravo = TwoComputers::window_on(b);
  ASSERT_TRUE(alpha && bravo) << desk.outputs();
  ASSERT_TRUE(fs::exists(a.config / "config.json")) << desk.outputs();
  EXPECT_FALSE(fs::exists(a.config / "config.json.seal"));

  ASSERT_TRUE(desk.pair(*alpha, *bravo)) << desk.outputs();
  ASSERT_TRUE(eventually([&] { return paired_in_file(a, b) && paired_in_file(b, a); }, 20s)) << desk.outputs();
  // Nothing the run saved was refused.
  EXPECT_FALSE(alpha->view()->status.action_error.has_value());

  alpha.reset();
  bravo.reset();
  for (Program* p : {first_a, first_b}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0) << desk.outputs();
  }

  // Started again: still paired, and they find each other as computers that trust each other.
  auto [second_a, second_b] = start_both();
  alpha = TwoComputers::window_on(a);
  bravo = TwoComputers::window_on(b);
  ASSERT_TRUE(alpha && bravo) << desk.outputs();
  EXPECT_TRUE(paired_in_file(a, b) && paired_in_file(b, a));
  EXPECT_TRUE(eventually(
      [&] {
        return alpha->view()->status.connected.count(b.id) == 1 && bravo->view()->status.connected.count(a.id) == 1;
      },
      20s))
      << desk.outputs();
  EXPECT_EQ(TwoComputers::saved(a).device_id, a.id) << "the same key as before";

  // The first start said once what the keychain would not keep and the file the key is in; the
  // second did not ask it, and said so in one line.
  for (const Computer* c : {&a, &b}) {
    SCOPED_TRACE(c->name);
    const std::string first = slurp(c->home / ".cache" / "app.Marrowvane.Marrowvane" / "marrowvane.previous.log");
    EXPECT_EQ(count_of(first, std::string(kSealUnkept)), 1u) << first;
    EXPECT_EQ(count_of(first, std::string(kKeyUnkept) + (c->config / "secret.key").string()), 1u) << first;
    const std::string log = slurp(log_of(*c));
    EXPECT_EQ(count_of(log, std::string(kNotAsked) + (c->config / "secret.key").string()), 1u) << log;
    EXPECT_EQ(count_of(log, "no keychain answers"), 0u) << log;
    EXPECT_EQ(count_of(log, "the keychain would not"), 0u) << log;
    for (const std::string* l : {&first, &log}) {
      EXPECT_EQ(count_of(*l, "starting as"), 1u) << *l;
      EXPECT_EQ(count_of(*l, "not saved this run"), 0u) << *l;
    }
  }
  alpha.reset();
  bravo.reset();
  for (Program* p : {second_a, second_b}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0) << desk.outputs();
  }
}

// The windows mapped on an X display from now on: a password dialog is one. (A copy without a
// window maps none.)
class MappedWindows {
 public:
  explicit MappedWindows(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    XSync(dpy_, 0);
  }
  ~MappedWindows() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  MappedWindows(const MappedWindows&) = delete;
  MappedWindows& operator=(const MappedWindows&) = delete;
  bool ok() const { return dpy_ != nullptr; }
  size_t count() {
    XSync(dpy_, 0);
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify) ++mapped_;
    }
    return mapped_;
  }

 private:
  ::Display* dpy_;
  size_t mapped_ = 0;
};

constexpr std::string_view kRunning = "running without a window (--headless); Ctrl+C ends it";

// A Secret Service that takes calls and never answers them, on the desktop's bus.
std::unique_ptr<linux_test::FakeService> silent_secret_service(const std::string& bus) {
  static constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
    <method name="SearchItems"><arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/>
      <arg type="ao" direction="out"/></method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  </interface></node>)";
  return std::make_unique<linux_test::FakeService>(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", kXml,
                                                   [](const std::string&, GVariant*) { return std::nullopt; });
}

// One computer in the default per-user folder of a home of its own, on a desktop with an X
// display: the session bus starts its services (GNOME's password dialogs among them) there.
class KeychainOnADesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!linux_test::installed("gnome-keyring-daemon") || !linux_test::installed("Xvfb"))
      GTEST_SKIP() << "GNOME Keyring or Xvfb is not installed";
    // Throws with the server's own words when it does not start.
    screen.emplace();
    {
      EnvVar display("DISPLAY", screen->display());
      bus.emplace();
    }
    ASSERT_FALSE(bus->address().empty());
    config = home.path() / ".config" / "app.Marrowvane.Marrowvane";
  }
  void TearDown() override {
    // Programs first, then the keyring, the bus (whose end takes its services along) and the display.
    keyring.reset();
    bus.reset();
    screen.reset();
  }

  Program start(std::vector<std::string> args, const std::string& out_name) {
    marrowvane_test::Env env{{"HOME", home.path().string()},
                             {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                             {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
                             {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                             {"DISPLAY", screen->display()}};
    return Program(config, home.path() / out_name, std::move(args), env, {.unset = {"MARROWVANE_CONFIG_DIR"}});
  }
  std::string log() const { return slurp(home.path() / ".cache" / "app.Marrowvane.Marrowvane" / "marrowvane.log"); }
  bool has(const std::string& name) const { return fs::exists(config / name); }

  linux_test::TempDir home;
  std::optional<linux_test::Xvfb> screen;
  std::optional<linux_test::PrivateBus> bus;
  std::optional<linux_test::GnomeKeyring> keyring;
  fs::path config;
};

// A keyring that needs no dialog keeps the keys as before; none, or a locked one, is refused
// without a dialog, the key goes to its file, and the next start does not ask again until one is
// there and open. Every start is ready and `--report` ends.
TEST_F(KeychainOnADesktop, NoStartOpensAPasswordDialogOrWaitsForOne) {
  enum class Keyring { None, Locked, Open };
  struct Case {
    const char* name;
    Keyring keyring;
    std::string refusal;  // empty: the keychain keeps the keys
  };
  const Case cases[] = {
      {"no keyring at all", Keyring::None, "there is no default keyring"},
      {"a locked default keyring", Keyring::Locked, "the default keyring is locked"},
      {"an open default keyring", Keyring::Open, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path());
    fs::create_directories(config);
    if (c.keyring == Keyring::Locked) {
      // Made and unlocked with a password once; started again, as at a login that does not
      // unlock it, it is there but locked.
      linux_test::GnomeKeyring maker(bus->address(), home.path() / "keyring", true);
      ASSERT_TRUE(maker.serving(bus->address()));
    }
    ASSERT_TRUE(linux_test::GnomeKeyring::gone(bus->address()));
    keyring.emplace(bus->address(), home.path() / "keyring", c.keyring == Keyring::Open);
    ASSERT_TRUE(keyring->serving(bus->address())) << "GNOME Keyring did not take the Secret Service's name";

    MappedWindows windows(screen->display());
    ASSERT_TRUE(windows.ok());
    std::string id;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first start" : "next start");
      Program copy = start({"--headless"}, "copy.out");
      ASSERT_TRUE(copy.says(kRunning)) << copy.out();
      Program report = start({"--report", (home.path() / "report.zip").string()}, "report.out");
      EXPECT_EQ(report.wait_exit(), 0) << report.out();
      EXPECT_TRUE(fs::exists(home.path() / "report.zip")) << report.out();
      fs::remove(home.path() / "report.zip");
      copy.signal(SIGTERM);
      EXPECT_EQ(copy.wait_exit(), 0) << copy.out();
      EXPECT_EQ(windows.count(), 0u) << "a window opened on the desktop's display";

      const std::string out = copy.out();
      const auto saved = marrowvane_core::config::Config::deserialize(slurp(config / "config.json"));
      ASSERT_TRUE(saved) << out;
      if (round == 0) id = saved->device_id;
      EXPECT_EQ(saved->device_id, id) << "the same key at every start";
      if (c.refusal.empty()) {
        EXPECT_FALSE(has("secret.key"));
        EXPECT_TRUE(has("config.json.seal"));
        EXPECT_FALSE(has(std::string(marrowvane_core::keychain::kRefusalFileName)));
        EXPECT_EQ(count_of(out, "keychain"), 0u) << out;
        continue;
      }
      EXPECT_TRUE(has("secret.key"));
      EXPECT_FALSE(has("config.json.seal"));
      EXPECT_TRUE(has(std::string(marrowvane_core::keychain::kRefusalFileName)));
      const std::string key_file = (config / "secret.key").string();
      if (round == 0) {
        EXPECT_EQ(count_of(out, "the keychain would not keep config seal (" + c.refusal + ")"), 1u) << out;
        EXPECT_EQ(count_of(out, "the keychain would not keep this computer's key"), 1u) << out;
        EXPECT_EQ(count_of(out, "the keychain is not asked at later starts while it has no open default keyring (" +
                                    c.refusal + "); this computer's key is kept in " + key_file),
                  1u)
            << out;
      } else {
        EXPECT_EQ(count_of(out, "the keychain is not asked at this start while it has no open default keyring "
                                "(noted at an earlier start: " +
                                    c.refusal + "); this computer's key is kept in " + key_file),
                  1u)
            << out;
        EXPECT_EQ(count_of(out, "no keychain answers"), 0u) << out;
        EXPECT_EQ(count_of(out, "the keychain would not"), 0u) << out;
      }
    }
    if (!c.refusal.empty()) {
      // A `--report` while no Secret Service answers in time finds nothing out: the next start
      // still looks for a keyring.
      keyring.reset();
      ASSERT_TRUE(linux_test::GnomeKeyring::gone(bus->address()));
      {
        auto silent = silent_secret_service(bus->address());
        ASSERT_TRUE(silent->ok());
        Program report = start({"--report", (home.path() / "report.zip").string()}, "report.out");
        EXPECT_EQ(report.wait_exit(), 0) << report.out();
        fs::remove(home.path() / "report.zip");
      }
      // The keyring made or unlocked at a later login: the next start finds it open, without a
      // dialog, and moves the key and the seal's key into it.
      keyring.emplace(bus->address(), home.path() / "keyring", true);
      ASSERT_TRUE(keyring->serving(bus->address()));
      Program copy = start({"--headless"}, "copy.out");
      ASSERT_TRUE(copy.says(kRunning)) << copy.out();
      copy.signal(SIGTERM);
      EXPECT_EQ(copy.wait_exit(), 0) << copy.out();
      EXPECT_EQ(windows.count(), 0u) << "a window opened on the desktop's display";
      EXPECT_FALSE(has("secret.key")) << copy.out();
      EXPECT_TRUE(has("config.json.seal")) << copy.out();
      EXPECT_FALSE(has(std::string(marrowvane_core::keychain::kRefusalFileName)));
      EXPECT_EQ(TwoComputers::saved({.config = config}).device_id, id);
    }
    keyring.reset();
  }
}

// The start goes on with the key file once the time limit is over, and the next start does not
// ask the keychain at all.
TEST_F(KeychainOnADesktop, AKeychainThatNeverAnswersHoldsOneStartForTheTimeLimitOnly) {
  const std::string kNoAnswer =
      fmt::format("it did not answer within {} seconds", marrowvane_platform::kKeychainTimeLimit.count());
  auto service = silent_secret_service(bus->address());
  ASSERT_TRUE(service->ok());
  {
    Program copy = start({"--headless"}, "copy.out");
    ASSERT_TRUE(copy.says(kRunning)) << copy.out();
    copy.signal(SIGTERM);
    EXPECT_EQ(copy.wait_exit(), 0) << copy.out();
    const std::string out = copy.out();
    // Given up once, for the seal; the key was not asked for after that.
    EXPECT_EQ(count_of(out, "no keychain answers (" + kNoAnswer + ")"), 2u) << out;
    EXPECT_TRUE(has("secret.key"));
    EXPECT_TRUE(has(std::string(marrowvane_core::keychain::kRefusalFileName)));
  }
  const size_t asked = service->calls().size();
  EXPECT_GE(asked, 1u);
  Program again = start({"--headless"}, "again.out");
  ASSERT_TRUE(again.says(kRunning)) << again.out();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.out();
  EXPECT_EQ(service->calls().size(), asked) << "the keychain was asked again";
  EXPECT_EQ(count_of(again.out(), "no keychain answers"), 0u) << again.out();
  EXPECT_EQ(count_of(again.out(), "the keychain is not asked at this start (noted at an earlier start: " + kNoAnswer +
                                      "); this computer's key is kept in "),
            1u)
      << again.out();
}

// SIGTERM and Ctrl+C end `--report` while it waits on the keychain, before the time limit: the
// report is not written and the code says so.
TEST_F(KeychainOnADesktop, AStopEndsAReportThatWaitsOnTheKeychain) {
  auto service = silent_secret_service(bus->address());
  ASSERT_TRUE(service->ok());
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    const size_t before = service->calls().size();
    const fs::path report_file = home.path() / "report.zip";
    Program report = start({"--report", report_file.string()}, "report.out");
    ASSERT_TRUE(service->wait_for_calls(before + 1, std::chrono::seconds(30))) << report.out();
    report.signal(sig);
    EXPECT_EQ(report.wait_exit(), 1) << report.out();
    EXPECT_NE(report.out().find("] stopping\n"), std::string::npos) << report.out();
    EXPECT_FALSE(fs::exists(report_file));
  }
}

}  // namespace
