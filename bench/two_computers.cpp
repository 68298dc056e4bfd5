// One computer driving another, end to end: two copies of the program, each in a private network
// namespace and on a private Xvfb, paired with Bravo right of Alpha. Once Alpha's pointer has
// crossed, each move of Alpha's "Xvfb mouse" goes capture → engine → QUIC datagram → engine →
// XTest on Bravo; the time until a client of Bravo's X server sees the new position is taken
// with one move in flight. Beside it, in the same run, a bare loopback UDP send → recv →
// XTestFakeMotionEvent loop on Bravo's server is timed alike, and so is a minimal program of the
// same road: XI2 raw motion on a third X server → UDP datagram from Alpha's namespace over the
// same veth pair into Bravo's → XTest on Bravo's server.
// Each reports the median and the 99th percentile of 1,000 moves in milliseconds. Needs root
// (network namespaces) and Xvfb.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/two_computers.h"
#include "bench/program_beside.h"
#include "bench/world_once.h"
#include "bench/latency.h"
#include "support/udp.h"
#include "tests/platform/xvfb.h"
// After the program's own headers, whose names Xlib's macros would clash with; the harness has
// taken Xlib's `Status` back, which XInput2's declarations need.
#define Status int
#include <X11/extensions/XInput2.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kMoves = 1000;
constexpr int kWidth = 1280, kHeight = 800;

struct World {
  marrowvane_test::Xvfb screen_a{kWidth, kHeight};
  marrowvane_test::Xvfb screen_b{kWidth, kHeight};
  marrowvane_test::TwoComputers desk{"mb", "10.79.2"};
  std::unique_ptr<marrowvane_test::Harness> user, watcher;
  pid_t alpha = -1, bravo = -1;
  // Why the two computers could not be set up; empty when they were.
  std::string why;

  World() {
    why = desk.why_not();
    if (!why.empty()) return;
    user = std::make_unique<marrowvane_test::Harness>(screen_a.display());
    watcher = std::make_unique<marrowvane_test::Harness>(screen_b.display());
    desk.write_settings(true, kWidth);
    alpha = desk.start(desk.a, {"--headless"}, screen_a.display()).pid();
    bravo = desk.start(desk.b, {"--headless"}, screen_b.display()).pid();
    if (!marrowvane_test::eventually(
            [&] {
              auto out = desk.outputs();
              return out.find("connected to Bravo") != std::string::npos &&
                     out.find("connected to Alpha") != std::string::npos;
            },
            30s)) {
      why = "the two computers did not connect:\n" + desk.outputs();
      return;
    }
    // Over the edge, and one move more, so that Bravo's pointer is where Alpha has it.
    watcher->place_pointer(900, 600);
    const auto placed = watcher->pointer();
    user->place_pointer(kWidth - 80, 400);
    user->user_move(1, 0);
    user->user_move(78, 0);
    bool crossed = false;
    for (int i = 0; i < 20 && !crossed; ++i) {
      crossed = marrowvane_test::eventually([&] { return watcher->pointer() != placed; }, 1s);
      if (!crossed) user->user_move(30, 0);
    }
    user->user_move(300, 0);
    if (!crossed || !marrowvane_test::eventually([&] { return watcher->pointer().first > 250; }, 10s))
      why = "the pointer did not cross to Bravo:\n" + desk.outputs();
  }
};

marrowvane_bench::WorldOnce<World> once;

// The two computers, or none with the reason in `once.why`.
World* world() { return once.get(); }

// A UDP socket in the network namespace `netns` (its name under /run/netns), bound to `address`
// on a port the system picks; -1 when it cannot be made. A thread of its own enters the
// namespace, so the benchmark's threads stay where they are: the socket keeps the namespace.
int udp_socket_in(const std::string& netns, const std::string& address) {
  int fd = -1;
  std::thread([&] {
    const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (::setns(ns, CLONE_NEWNET) == 0 && ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1) {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::close(ns);
  }).join();
  return fd;
}

// Moves with `send` to and fro and times each until Bravo's server shows the new x; a move not
// seen within a second is counted as lost, and the next one starts from where the pointer is.
// `gap` is a pause before each move.
template <class Send>
void time_moves(benchmark::State& state, Send send, std::chrono::milliseconds gap = 0ms) {
  auto& w = *world()->watcher;
  for (auto _ : state) {
    std::vector<double> ms;
    int lost = 0;
    int x = w.pointer().first;
    for (int i = 0; i < kMoves; ++i) {
      const int dx = i % 2 ? -7 : 7;
      if (gap > 0ms) std::this_thread::sleep_for(gap);
      const auto t = Clock::now();
      send(x, dx);
      const auto deadline = t + 1s;
      while (w.pointer().first != x + dx && Clock::now() < deadline) {
      }
      if (w.pointer().first == x + dx) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        x += dx;
      } else {
        ++lost;
        std::this_thread::sleep_for(100ms);
        x = w.pointer().first;
      }
    }
    marrowvane_bench::report_latency(state, ms, lost);
  }
}

void BM_MoveOnAlphaSeenOnBravo(benchmark::State& state) {
  if (!world()) {
    state.SkipWithError(once.why.c_str());
    return;
  }
  auto& w = *world();
  time_moves(state, [&](int, int dx) { w.user->user_move(dx, 0); });
}

// The same after a quiet spell: a session sends pointer moves at most once per 4 ms window, the
// first of a burst at once, so back-to-back moves above mostly wait for the window's end. A 5 ms
// pause before each move times the path itself.
void BM_MoveOnAlphaSeenOnBravoAfterAPause(benchmark::State& state) {
  if (!world()) {
    state.SkipWithError(once.why.c_str());
    return;
  }
  auto& w = *world();
  time_moves(state, [&](int, int dx) { w.user->user_move(dx, 0); }, 5ms);
}

// Resident memory of a process in MB, 0 when it cannot be read.
double resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// Soak: a move a millisecond on Alpha for MARROWVANE_SOAK_SECONDS (600 for the full soak; skipped
// when unset), with both processes' resident memory taken after a tenth of the time (warm-up)
// and at the end. Memory that keeps growing under steady input shows as end above warm-up.
void BM_SoakMovesEveryMillisecond(benchmark::State& state) {
  const char* seconds_text = std::getenv("MARROWVANE_SOAK_SECONDS");
  if (!seconds_text) {
    state.SkipWithError("set MARROWVANE_SOAK_SECONDS to soak (600 for ten minutes)");
    return;
  }
  if (!world()) {
    state.SkipWithError(once.why.c_str());
    return;
  }
  auto& w = *world();
  const auto length = std::chrono::seconds(std::max(10L, std::strtol(seconds_text, nullptr, 10)));
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto warm = start + length / 10;
    double warm_a = 0, warm_b = 0, peak_a = 0, peak_b = 0;
    long moves = 0;
    auto next = start;
    while (Clock::now() < start + length) {
      w.user->user_move(moves % 2 ? -7 : 7, 0);
      ++moves;
      next += 1ms;
      std::this_thread::sleep_until(next);
      if (moves % 1000 == 0) {
        const double a = resident_mb(w.alpha), b = resident_mb(w.bravo);
        peak_a = std::max(peak_a, a);
        peak_b = std::max(peak_b, b);
        if (warm_a == 0 && Clock::now() >= warm) warm_a = a, warm_b = b;
      }
    }
    // Still driving: one more move must show on Bravo.
    const int x = w.watcher->pointer().first;
    w.user->user_move(7, 0);
    const bool alive = marrowvane_test::eventually([&] { return w.watcher->pointer().first != x; }, 2s);
    if (!alive) state.SkipWithError("Bravo's pointer stopped following Alpha during the soak");
    state.counters["moves"] = static_cast<double>(moves);
    state.counters["alpha_warm_MB"] = warm_a;
    state.counters["alpha_end_MB"] = resident_mb(w.alpha);
    state.counters["alpha_peak_MB"] = peak_a;
    state.counters["bravo_warm_MB"] = warm_b;
    state.counters["bravo_end_MB"] = resident_mb(w.bravo);
    state.counters["bravo_peak_MB"] = peak_b;
  }
}

// The yardstick: a loopback datagram carrying x, taken by a thread that moves Bravo's pointer
// there with XTest.
void BM_BareUdpToXTest(benchmark::State& state) {
  if (!world()) {
    state.SkipWithError(once.why.c_str());
    return;
  }
  auto& w = *world();
  const int in = marrowvane_test::bind_loopback_udp();
  const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(marrowvane_test::port_of_socket(in));
  std::atomic<bool> stop{false};
  std::thread injector([&] {
    Display* dpy = XOpenDisplay(w.screen_b.display().c_str());
    timeval tv{0, 100'000};
    ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop.load()) {
      int x = 0;
      if (::recv(in, &x, sizeof x, 0) != sizeof x) continue;
      XTestFakeMotionEvent(dpy, -1, x, 500, CurrentTime);
      XFlush(dpy);
    }
    XCloseDisplay(dpy);
  });
  time_moves(state, [&](int x, int dx) {
    const int target = x + dx;
    ::sendto(out, &target, sizeof target, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  });
  stop = true;
  injector.join();
  ::close(in);
  ::close(out);
}

// The second yardstick, the least a program must do for the same road: a thread that reads XI2
// raw motion from a third X server (where the benchmark plays the user), sends each move's x
// distance in a datagram from Alpha's namespace to Bravo's, over the veth pair the two
// computers' own packets cross, and a thread that takes it and moves Bravo's pointer by as much
// with XTest. Timed after the same pause as the two computers' own figure.
void BM_MinimalCaptureDatagramXTestAfterAPause(benchmark::State& state) {
  if (!world()) {
    state.SkipWithError(once.why.c_str());
    return;
  }
  auto& w = *world();
  marrowvane_test::Xvfb screen_c{kWidth, kHeight};
  marrowvane_test::Harness user_c{screen_c.display()};
  user_c.place_pointer(kWidth / 2, kHeight / 2);
  const auto& link = w.desk.network();
  const int in = udp_socket_in(link.b(), link.address_b());
  const int out = udp_socket_in(link.a(), link.address_a());
  if (in < 0 || out < 0) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    state.SkipWithError("no socket in the two computers' namespaces");
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, link.address_b().c_str(), &to.sin_addr);
  to.sin_port = htons(marrowvane_test::port_of_socket(in));
  std::atomic<bool> stop{false}, listening{false};
  std::thread capture([&] {
    Display* dpy = XOpenDisplay(screen_c.display().c_str());
    int opcode = 0, ev = 0, err = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &opcode, &ev, &err)) {
      XCloseDisplay(dpy);
      return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    XSync(dpy, False);
    listening = true;
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    while (!stop.load()) {
      if (!XPending(dpy) && ::poll(&pfd, 1, 100) <= 0) continue;
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode || !XGetEventData(dpy, &e.xcookie))
        continue;
      auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
      if (raw->evtype == XI_RawMotion && raw->valuators.mask_len > 0 && XIMaskIsSet(raw->valuators.mask, 0)) {
        const int dx = static_cast<int>(raw->raw_values[0]);
        ::sendto(out, &dx, sizeof dx, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      XFreeEventData(dpy, &e.xcookie);
    }
    XCloseDisplay(dpy);
  });
  std::thread injector([&] {
    Display* dpy = XOpenDisplay(w.screen_b.display().c_str());
    timeval tv{0, 100'000};
    ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Window r, child;
    int x = 0, y = 0, wx, wy;
    unsigned m;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &r, &child, &x, &y, &wx, &wy, &m);
    while (!stop.load()) {
      int dx = 0;
      if (::recv(in, &dx, sizeof dx, 0) != sizeof dx) continue;
      x += dx;
      XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
      XFlush(dpy);
    }
    XCloseDisplay(dpy);
  });
  if (marrowvane_test::eventually([&] { return listening.load(); }, 5s))
    time_moves(state, [&](int, int dx) { user_c.user_move(dx, 0); }, 5ms);
  else
    state.SkipWithError("the minimal program could not read raw motion");
  stop = true;
  capture.join();
  injector.join();
  ::close(in);
  ::close(out);
}

BENCHMARK(BM_MoveOnAlphaSeenOnBravo)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveOnAlphaSeenOnBravoAfterAPause)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoakMovesEveryMillisecond)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BareUdpToXTest)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalCaptureDatagramXTestAfterAPause)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  marrowvane_bench::use_program_beside();
  return marrowvane_bench::run_benchmarks(argc, argv, once);
}
