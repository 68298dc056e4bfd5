// The desktop's proxy setting as the real program leaves it, with the settings store each kind
// of session gives it: a keyfile, dconf reached over a private session bus, GSettings' memory
// store, and dconf with no session bus at all. The page's word follows what the store kept, and
// a setting left behind by an earlier run is put back at the start.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/two_computers.h"
#include "support/gsettings.h"
#include "support/tcp.h"
#include "core/config/config.h"
#include "core/identity.h"
#include "tests/platform/linux/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = marrowvane::ipc::SystemProxy::Kind;
using marrowvane_test::Env;
using marrowvane_test::eventually;
using marrowvane_test::Place;
using marrowvane_test::Program;
using marrowvane_test::TwoComputers;


class SystemProxyProcess : public ::testing::Test {
 protected:
  SystemProxyProcess() {
    fs::remove_all(dir);
    fs::create_directories(config);
    fs::create_directories(xdg);
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all);
    id = marrowvane_core::identity::load_or_create_file(config)->id();
  }
  ~SystemProxyProcess() override { fs::remove_all(dir); }

  // Settings that route through a computer that never comes, at a free port.
  void write_settings(bool route) {
    auto c = marrowvane_core::config::Config::default_();
    c.device_id = id;
    c.device_name = "Alpha";
    c.welcome_done = true;
    if (route) c.internet_via = marrowvane_core::identity::Identity::generate().id();
    c.proxy_port = port;
    c.set_system_proxy = true;
    marrowvane_core::config::write_config(c, config, 0);
  }
  Program start(const Env& env, std::vector<std::string> unset = {}) {
    // A socket of the run before must not be taken for this run's.
    fs::remove(config / "core.sock");
    Env all = env;
    all.emplace_back("XDG_CONFIG_HOME", xdg.string());
    all.emplace_back("XDG_RUNTIME_DIR", runtime_dir.string());
    return Program(config, dir / "out", {"--serve"}, all, Place{.unset = std::move(unset)});
  }
  // The setting as the desktop's own tool reads it from the keyfile.
  std::string keyfile(const std::string& key) const { return marrowvane_test::keyfile_gsettings(xdg, key); }
  // The system proxy's word in the status once the core has answered.
  std::optional<marrowvane::ipc::SystemProxy> settled() {
    auto window = TwoComputers::window_on({"Alpha", id, config, ""});
    if (!window) return std::nullopt;
    std::optional<marrowvane::ipc::SystemProxy> got;
    eventually(
        [&] {
          auto r = window->view()->status.routing;
          if (r && r->system_proxy.kind != Kind::Off) got = r->system_proxy;
          return got.has_value();
        },
        20s);
    return got;
  }
  // An earlier run that ended without its shutdown steps, leaving the desktop pointed at it.
  void kill_a_routing_run() {
    write_settings(true);
    {
      Program first = start({{"GSETTINGS_BACKEND", "keyfile"}});
      auto word = settled();
      ASSERT_TRUE(word && word->kind == Kind::On) << first.out();
      first.signal(SIGKILL);
      first.wait_exit();
    }
  }
  void quit(Program& program) {
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.out();
  }

  fs::path dir = fs::temp_directory_path() / ("marrowvane-sysproxy-" + std::to_string(::getpid()));
  fs::path config = dir / "config";
  fs::path xdg = dir / "xdg";
  fs::path runtime_dir = dir / "run";
  std::string id;
  uint16_t port = marrowvane_test::free_tcp_port();
};

TEST_F(SystemProxyProcess, TheProxyIsSaidToBeSetOnlyWhereTheStoreKeptIt) {
  // A session without a bus must not reach the machine's own: no display to start one from.
  struct Case {
    const char* store;
    Env env;
    std::vector<std::string> unset;
    bool bus;
    Kind kind;
    std::string why;
  } cases[] = {
      {"keyfile", {{"GSETTINGS_BACKEND", "keyfile"}}, {}, false, Kind::On, ""},
      {"dconf on a private bus", {}, {"GSETTINGS_BACKEND"}, true, Kind::On, ""},
      {"memory", {{"GSETTINGS_BACKEND", "memory"}}, {}, false, Kind::Failed, "keeps it in memory only"},
      {"dconf without a bus", {}, {"GSETTINGS_BACKEND", "DBUS_SESSION_BUS_ADDRESS"}, false, Kind::Failed,
       "there is no session bus to reach it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    fs::remove_all(xdg);
    fs::create_directories(xdg);
    write_settings(true);
    // The bus and the dconf service it starts see this test's folders, never the user's.
    std::optional<marrowvane_test::EnvVar> home, run;
    std::optional<linux_test::PrivateBus> bus;
    Env env = c.env;
    if (c.bus) {
      home.emplace("XDG_CONFIG_HOME", xdg.string());
      run.emplace("XDG_RUNTIME_DIR", runtime_dir.string());
      bus.emplace();
      ASSERT_FALSE(bus->address().empty());
      env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus->address());
    }
    Program program = start(env, c.unset);
    auto word = settled();
    ASSERT_TRUE(word) << program.out();
    EXPECT_EQ(word->kind, c.kind) << word->text;
    EXPECT_NE(word->text.find(c.why), std::string::npos) << word->text;
    const std::string set_line = "system proxy set to 127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(program.out().find(set_line) != std::string::npos, c.kind == Kind::On) << program.out();
    if (std::string(c.store) == "keyfile") EXPECT_EQ(keyfile("org.gnome.system.proxy mode"), "'manual'");
    quit(program);
    // Quitting puts back only what was set, and says so.
    EXPECT_EQ(program.out().find("system proxy put back") != std::string::npos, c.kind == Kind::On) << program.out();
    if (std::string(c.store) == "keyfile") EXPECT_EQ(keyfile("org.gnome.system.proxy mode"), "'none'");
  }
}

TEST_F(SystemProxyProcess, AProxyLeftByAnEarlierRunIsPutBackAtTheStart) {
  ASSERT_NO_FATAL_FAILURE(kill_a_routing_run());
  ASSERT_EQ(keyfile("org.gnome.system.proxy mode"), "'manual'");
  write_settings(false);
  Program next = start({{"GSETTINGS_BACKEND", "keyfile"}});
  EXPECT_TRUE(next.says("system proxy put back from port " + std::to_string(port))) << next.out();
  EXPECT_EQ(keyfile("org.gnome.system.proxy mode"), "'none'");
  EXPECT_FALSE(fs::exists(config / "system_proxy.ports"));
  quit(next);
}

// A setting no run of ours noted (here the note of a killed run taken away) is not ours to put
// back: a start without routing leaves it, and the desktop's settings unread, with none of GLib's
// threads started, and so does its end.
TEST_F(SystemProxyProcess, ASettingNoRunNotedIsLeftAloneAndTheDesktopsSettingsUnread) {
  ASSERT_NO_FATAL_FAILURE(kill_a_routing_run());
  ASSERT_TRUE(fs::remove(config / "system_proxy.ports"));
  write_settings(false);
  Program next = start({{"GSETTINGS_BACKEND", "keyfile"}});
  ASSERT_TRUE(next.says("serving the core")) << next.out();
  std::this_thread::sleep_for(2s);
  const fs::path tasks = fs::path("/proc") / std::to_string(next.pid()) / "task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    const auto name = marrowvane_test::slurp(task.path() / "comm");
    EXPECT_EQ(name.find("gmain"), std::string::npos);
    EXPECT_EQ(name.find("dconf"), std::string::npos);
  }
  quit(next);
  EXPECT_EQ(next.out().find("system proxy put back"), std::string::npos) << next.out();
  EXPECT_EQ(keyfile("org.gnome.system.proxy mode"), "'manual'");
}

}  // namespace
