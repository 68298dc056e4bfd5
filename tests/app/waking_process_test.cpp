// Two real copies of the program in two network namespaces, paired and connected, one of them
// gone for 25 s, longer than the other's idle time-out: either it sleeps (a stand-in for logind
// on a private system bus says so, then the process is stopped and later continued, and the
// stand-in says it woke), or its link goes down and comes up again. Whichever of the two is the
// one that dials, both are connected again within seconds of the wake or the link's return,
// not after the old session's idle time-out.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/two_computers.h"
#include "tests/platform/linux/fixtures.h"

namespace {

using namespace std::chrono_literals;
using marrowvane_test::Computer;
using marrowvane_test::eventually;
using marrowvane_test::Program;
using marrowvane_test::TwoComputers;

constexpr const char* kSleepingLogindXml = R"(<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="h" direction="out"/></method>
  <signal name="PrepareForSleep"><arg type="b"/></signal>
</interface></node>)";

// How long the computer is gone: well beyond the 15 s after which the other gives up the session.
constexpr auto kAbsence = 25s;
// How soon after the wake or the link's return both must show the other connected again: a
// second or two, a few on a starved machine. Without the dial at the return, the next try would
// wait out the back-off of the dials that failed meanwhile (3 s, doubling each time) or the
// 15 s idle time-out.
constexpr auto kBack = 8s;

// A private bus on a socket file (an abstract socket would not be reachable from another network
// namespace), with a stand-in for logind on it that can announce sleep and wake.
class SleepBus {
 public:
  explicit SleepBus(const std::filesystem::path& socket)
      : address_("unix:path=" + socket.string()),
        daemon_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_, "--print-address={fd}"}) {
    if (daemon_.line().empty()) return;
    logind_ = std::make_unique<linux_test::FakeService>(
        address_, "org.freedesktop.login1", "/org/freedesktop/login1", kSleepingLogindXml,
        [](const std::string&, GVariant*) -> std::optional<linux_test::FakeService::Reply> {
          return linux_test::FakeService::Reply{nullptr, -1, "org.freedesktop.DBus.Error.AccessDenied"};
        });
  }
  bool ok() const { return logind_ && logind_->ok(); }
  const std::string& address() const { return address_; }
  void prepare_for_sleep(bool going) {
    logind_->emit("org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", going ? TRUE : FALSE));
  }

 private:
  std::string address_;
  linux_test::Child daemon_;
  std::unique_ptr<linux_test::FakeService> logind_;
};

enum class Absence { Asleep, LinkDown };
struct WakeCase {
  Absence away;
  bool dialler_goes;  // the computer that goes is the one whose id sorts lower, the one that dials
};

std::string wake_case_name(const ::testing::TestParamInfo<WakeCase>& info) {
  return std::string(info.param.away == Absence::Asleep ? "Sleep" : "LinkDown") +
         (info.param.dialler_goes ? "OfTheDialler" : "OfTheOther");
}

class ComingBack : public ::testing::TestWithParam<WakeCase> {};

TEST_P(ComingBack, BothShowTheOtherConnectedWithinSecondsWhoeverDials) {
  const WakeCase c = GetParam();
  TwoComputers desk("wk", "10.79.51");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(true);
  const Computer& dialler = desk.dialler();
  const Computer& other = desk.other_than(dialler);
  const Computer& goes = c.dialler_goes ? dialler : other;
  const Computer& stays = c.dialler_goes ? other : dialler;

  linux_test::Xvfb screen_goes, screen_stays;
  SleepBus bus_goes(desk.dir() / "goes.bus"), bus_stays(desk.dir() / "stays.bus");
  if (!bus_goes.ok() || !bus_stays.ok()) GTEST_SKIP() << "dbus-daemon cannot be started here";
  // MARROWVANE_PROGRAM_LOG, when set, is the two programs' log filter, and their outputs are
  // shown however the case ends: what a slow reconnect did is then there to read.
  const char* program_log = std::getenv("MARROWVANE_PROGRAM_LOG");
  auto env_of = [program_log](const SleepBus& bus) {
    marrowvane_test::Env env{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    if (program_log) env.emplace_back("MARROWVANE_LOG", program_log);
    return env;
  };
  Program& going = desk.start(goes, {"--headless"}, screen_goes.display(), env_of(bus_goes));
  desk.start(stays, {"--headless"}, screen_stays.display(), env_of(bus_stays));
  ASSERT_TRUE(eventually([&] { return desk.connections(goes, stays) >= 1 && desk.connections(stays, goes) >= 1; }, 30s))
      << desk.outputs();

  const auto& net = desk.network();
  const std::string& link = &goes == &desk.a ? net.link_a() : net.link_b();
  if (c.away == Absence::Asleep) {
    bus_goes.prepare_for_sleep(true);
    ASSERT_TRUE(eventually([&] { return going.out().find("going to sleep") != std::string::npos; }, 10s)) << desk.outputs();
    going.signal(SIGSTOP);
  } else {
    ASSERT_EQ(marrowvane_test::in_namespace(goes.netns, "link set " + link + " down"), 0);
  }
  std::this_thread::sleep_for(kAbsence);
  const size_t seen_goes = marrowvane_test::slurp(desk.out_of(goes)).size();
  const size_t seen_stays = marrowvane_test::slurp(desk.out_of(stays)).size();
  const auto back_at = std::chrono::steady_clock::now();
  if (program_log) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::printf("coming back at %lld ms since the epoch\n", static_cast<long long>(ms.count()));
  }
  if (c.away == Absence::Asleep) {
    going.signal(SIGCONT);
    bus_goes.prepare_for_sleep(false);
  } else {
    ASSERT_EQ(marrowvane_test::in_namespace(goes.netns, "link set " + link + " up"), 0);
  }
  // A new session on both sides: the one from before the absence does not count.
  const bool back = eventually(
      [&] { return desk.connections(goes, stays, seen_goes) >= 1 && desk.connections(stays, goes, seen_stays) >= 1; }, 30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back_at);
  std::printf("connected again on both sides %lld ms after coming back\n", static_cast<long long>(took.count()));
  if (program_log) std::printf("%s", desk.outputs().c_str());
  ASSERT_TRUE(back) << desk.outputs();
  EXPECT_LE(took, kBack) << desk.outputs();
  if (c.away == Absence::Asleep) EXPECT_NE(going.out().find("awake again"), std::string::npos) << desk.outputs();
}

INSTANTIATE_TEST_SUITE_P(SleepOrLink, ComingBack,
                         ::testing::Values(WakeCase{Absence::Asleep, true}, WakeCase{Absence::Asleep, false},
                                           WakeCase{Absence::LinkDown, true}, WakeCase{Absence::LinkDown, false}),
                         wake_case_name);

}  // namespace
