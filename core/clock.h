// Monotonic and wall clocks that tests can replace, so every timing rule is tested without
// sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace marrowvane_core::clock {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Milliseconds since the Unix epoch.
  virtual uint64_t wall_ms() const = 0;
  // Time since the system started, counting the time it was suspended, which `now` leaves out:
  // how long a sleep really lasted.
  virtual Duration since_boot() const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  uint64_t wall_ms() const override;
  Duration since_boot() const override;
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t wall_ms = 1'700'000'000'000) : wall_ms_(wall_ms) {}
  Instant now() const override { return Instant(Duration(mono_.load())); }
  uint64_t wall_ms() const override { return wall_ms_.load(); }
  Duration since_boot() const override { return Duration(mono_.load()); }
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d);
  void set_wall_ms(uint64_t ms) { wall_ms_.store(ms); }

 private:
  // Starts well after zero, so that "long ago" is representable.
  std::atomic<Duration::rep> mono_{std::chrono::duration_cast<Duration>(std::chrono::hours(1000)).count()};
  std::atomic<uint64_t> wall_ms_;
};

// Called after any ManualClock moved, so that waits which follow the clock can come due.
void set_advance_hook(void (*hook)());

// The process's clock: the system clock unless a test replaced it.
const Clock& current();
// Replaces the process's clock; null puts the system clock back. The clock must outlive its use.
void set_current(const Clock* clock);

inline Instant now() { return current().now(); }
// Whether the process runs on the system clock (waits then use the system's timers).
bool is_system();
inline uint64_t wall_ms() { return current().wall_ms(); }

}  // namespace marrowvane_core::clock
