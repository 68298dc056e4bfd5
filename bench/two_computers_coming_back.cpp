// Coming back after the network went: two headless copies of the program, paired, each in a
// private network namespace joined by a veth pair. Each round takes Alpha's end of the link down,
// waits until both sessions have ended, brings the link up again and times until both sides are
// connected again. Beside it, in the same run, the time of the first connection (from the second
// program's start). Reports the median and the worst of 10 rounds in seconds, and how long after
// the link went each session ended. Needs root (network namespaces); no X server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/two_computers.h"
#include "bench/program_beside.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kRounds = 10;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Desk {
  marrowvane_test::TwoComputers desk{"bb", "10.79.5"};
  std::string why;

  size_t sessions() const {
    const auto out = desk.outputs();
    return count_of(out, "connected to Bravo") + count_of(out, "connected to Alpha");
  }
  size_t endings() const { return count_of(desk.outputs(), "disconnected from "); }
  int link(bool up) const {
    const auto& net = desk.network();
    return std::system(
        ("ip -n " + net.a() + " link set " + net.link_a() + (up ? " up" : " down") + " >/dev/null 2>&1").c_str());
  }
};

void report(benchmark::State& state, const std::string& name, std::vector<double> times) {
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  state.counters[name + "_median_s"] = times[times.size() / 2];
  state.counters[name + "_worst_s"] = times.back();
}

void BM_LinkBackUpToConnectedBesideAFirstConnection(benchmark::State& state) {
  for (auto _ : state) {
    Desk d;
    if (auto why = d.desk.why_not(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    d.desk.write_settings(true);
    d.desk.start(d.desk.a, {"--headless"});
    const auto started = Clock::now();
    d.desk.start(d.desk.b, {"--headless"});
    if (!marrowvane_test::eventually([&] { return d.sessions() >= 2; }, 60s)) {
      state.SkipWithError(("the two computers did not connect:\n" + d.desk.outputs()).c_str());
      return;
    }
    const double first = seconds_since(started);
    std::vector<double> back, ended;
    for (int i = 0; i < kRounds; ++i) {
      const size_t sessions = d.sessions(), endings = d.endings();
      const auto went = Clock::now();
      d.link(false);
      bool gone = false, one_gone = false;
      while (!gone && seconds_since(went) < 60) {
        const size_t now = d.endings();
        if (!one_gone && now >= endings + 1) {
          one_gone = true;
          ended.push_back(seconds_since(went));
        }
        if (now >= endings + 2) {
          gone = true;
          ended.push_back(seconds_since(went));
        }
        std::this_thread::sleep_for(5ms);
      }
      const auto up = Clock::now();
      d.link(true);
      if (!gone || !marrowvane_test::eventually([&] { return d.sessions() >= sessions + 2; }, 60s)) {
        state.SkipWithError(("the session did not come back:\n" + d.desk.outputs()).c_str());
        return;
      }
      back.push_back(seconds_since(up));
    }
    state.counters["first_connection_s"] = first;
    report(state, "back_after_link_up", back);
    report(state, "session_ended_after_link_went", ended);
  }
}

BENCHMARK(BM_LinkBackUpToConnectedBesideAFirstConnection)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  marrowvane_bench::use_program_beside();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
