// Two real copies of the program in their default per-user folders, each on a session bus of its
// own where GNOME Keyring answers but has no login keyring (as the bus starts it outside GNOME):
// it keeps neither the settings' seal key nor the computer's key. They pair, quit, start again
// and are still paired, and each start says once what the keychain would not keep.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>

#include "app/core_handle.h"
#include "app/two_computers.h"
#include "tests/platform/linux/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marrowvane_test::Computer;
using marrowvane_test::count_of;
using marrowvane_test::eventually;
using marrowvane_test::Program;
using marrowvane_test::slurp;
using marrowvane_test::TwoComputers;

constexpr std::string_view kSealUnkept =
    "the keychain would not keep config seal (Object does not exist at path "
    "\u201c/org/freedesktop/secrets/collection/login\u201d); the config is saved without a seal";
constexpr std::string_view kKeyUnkept = "the keychain would not keep this computer's key; keeping it in ";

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

  // Each start said once what the keychain would not keep, and the file it said it was in.
  for (const Computer* c : {&a, &b}) {
    SCOPED_TRACE(c->name);
    const std::string log = slurp(log_of(*c));
    EXPECT_EQ(count_of(log, std::string(kSealUnkept)), 1u) << log;
    EXPECT_EQ(count_of(log, std::string(kKeyUnkept) + (c->config / "secret.key").string()), 1u) << log;
    EXPECT_EQ(count_of(log, "starting as"), 1u) << log;
    EXPECT_EQ(count_of(log, "not saved this run"), 0u) << log;
  }
  alpha.reset();
  bravo.reset();
  for (Program* p : {second_a, second_b}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0) << desk.outputs();
  }
}

}  // namespace
