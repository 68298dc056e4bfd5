/*
 * The process clock is an atomic pointer that starts at a static SystemClock, so tests can swap it
 * without locks. ManualClock moves its counters and then calls the optional global hook.
 */
#include "core/clock.h"

#include <ctime>

namespace marrowvane_core::clock {

namespace {
SystemClock g_system;
std::atomic<const Clock*> g_current{&g_system};
std::atomic<void (*)()> g_advance_hook{nullptr};
}  // namespace

uint64_t SystemClock::wall_ms() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Duration SystemClock::since_boot() const {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  mono_.fetch_add(std::chrono::duration_cast<Duration>(d).count());
  wall_ms_.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  if (auto hook = g_advance_hook.load()) hook();
}

void set_advance_hook(void (*hook)()) { g_advance_hook.store(hook); }

bool is_system() { return g_current.load() == &g_system; }

const Clock& current() { return *g_current.load(); }

void set_current(const Clock* clock) { g_current.store(clock ? clock : &g_system); }

}  // namespace marrowvane_core::clock
