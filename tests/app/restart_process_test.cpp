// Two real copies of the program in two network namespaces, paired and connected. One of them
// quits and starts again, as after an update or a reboot; the new copy binds a port of its own.
// Whichever of the two it is, both show the other connected again within seconds of the new
// copy's first announcement, not after a dial to where the old copy was has run out. A variant
// keeps the new copy on the old copy's port; others kill the old copy, which then tells nobody it
// is gone (a crash, a power cut), so the one that stays still holds a session with it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/two_computers.h"

namespace {

using namespace std::chrono_literals;
using marrowvane_test::Computer;
using marrowvane_test::eventually;
using marrowvane_test::Program;
using marrowvane_test::slurp;
using marrowvane_test::TwoComputers;

// How soon after the new copy's first announcement both must show the other connected again:
// the other hears it within moments and a handshake takes milliseconds, so a second or two, a
// little more on a starved machine. A dial left to run out at the old port would take 10 s and
// then wait out a 3 s back-off.
constexpr auto kBack = 3s;
// The one port a computer's namespace hands out when the new copy is to get the old one's.
constexpr const char* kOnlyPort = "47123";

struct RestartCase {
  bool dialler_restarts;  // the computer that starts again is the one whose id sorts lower
  bool same_port;
  bool killed = false;  // the old copy ends at once, with no goodbye to the other
};

std::string restart_case_name(const ::testing::TestParamInfo<RestartCase>& info) {
  return std::string(info.param.dialler_restarts ? "TheDialler" : "TheOther") +
         (info.param.same_port ? "OnItsOldPort" : "") + (info.param.killed ? "Killed" : "");
}

// The UDP port a copy's endpoint listens on, from its log.
std::optional<std::string> listening_port(const std::string& out) {
  constexpr std::string_view kListening = "listening on udp/";
  const auto at = out.find(kListening);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + kListening.size();
  return out.substr(from, out.find_first_not_of("0123456789", from) - from);
}

class Restarting : public ::testing::TestWithParam<RestartCase> {};

TEST_P(Restarting, BothShowTheOtherConnectedSoonAfterTheNewCopyAnnouncesItself) {
  const RestartCase c = GetParam();
  TwoComputers desk("rs", "10.79.52");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(true);
  const Computer& dialler = desk.dialler();
  const Computer& other = desk.other_than(dialler);
  const Computer& goes = c.dialler_restarts ? dialler : other;
  const Computer& stays = c.dialler_restarts ? other : dialler;
  if (c.same_port)
    ASSERT_EQ(std::system(("ip netns exec " + goes.netns + " sysctl -qw net.ipv4.ip_local_port_range='" + kOnlyPort +
                           " " + kOnlyPort + "'")
                              .c_str()),
              0);
  // MARROWVANE_PROGRAM_LOG, when set, is the two programs' log filter, and their outputs are
  // shown however the case ends.
  const char* program_log = std::getenv("MARROWVANE_PROGRAM_LOG");
  marrowvane_test::Env env;
  if (program_log) env.emplace_back("MARROWVANE_LOG", program_log);

  Program& first = desk.start(goes, {"--headless"}, {}, env);
  desk.start(stays, {"--headless"}, {}, env);
  ASSERT_TRUE(eventually([&] { return desk.connections(goes, stays) >= 1 && desk.connections(stays, goes) >= 1; }, 30s))
      << desk.outputs();
  const std::string before = first.out();
  const auto old_port = listening_port(before);
  ASSERT_TRUE(old_port) << desk.outputs();

  first.signal(c.killed ? SIGKILL : SIGTERM);
  const int code = first.wait_exit();
  if (!c.killed) ASSERT_EQ(code, 0) << desk.outputs();
  ASSERT_FALSE(first.running());
  const size_t seen_stays = slurp(desk.out_of(stays)).size();
  // The old copy's output, kept for a failure message: the new copy writes over it.
  const std::string old_output = "--- " + goes.name + " before the restart:\n" + before;
  Program& again = desk.start(goes, {"--headless"}, {}, env);
  ASSERT_TRUE(eventually([&] { return again.out().find("announcing on") != std::string::npos; }, 30s))
      << old_output << desk.outputs();
  const auto announced_at = std::chrono::steady_clock::now();
  const bool back =
      eventually([&] { return desk.connections(goes, stays) >= 1 && desk.connections(stays, goes, seen_stays) >= 1; }, 30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - announced_at);
  std::printf("connected again on both sides %lld ms after the new copy's first announcement\n",
              static_cast<long long>(took.count()));
  if (program_log) std::printf("%s%s", old_output.c_str(), desk.outputs().c_str());
  ASSERT_TRUE(back) << old_output << desk.outputs();
  EXPECT_LE(took, kBack) << old_output << desk.outputs();
  if (c.same_port) EXPECT_EQ(listening_port(again.out()), old_port) << "the variant did not keep the port";
}

INSTANTIATE_TEST_SUITE_P(EitherComputer, Restarting,
                         ::testing::Values(RestartCase{true, false}, RestartCase{false, false},
                                           RestartCase{false, true}, RestartCase{true, false, true},
                                           RestartCase{false, false, true}),
                         restart_case_name);

}  // namespace
