// Power on the Linux desktop: keeping the computer and its display awake, waking the display,
// the battery, and the session's sleep, wake and power-off.
//
// Keeping awake is a logind "sleep:idle" inhibitor on the system bus; keeping the display on
// is the session's org.freedesktop.ScreenSaver inhibition together with the X screen saver's
// suspension; waking is a reset of the X screen saver with the display powered on (DPMS).
// None of these fail towards the caller: they log and go on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace marrowvane_platform::linux_ {

enum class PowerEvent { Sleep, Wake, DesktopSwitch, PowerOff };

struct BatteryReading {
  uint8_t level = 0;  // percent, 0..100
  bool charging = false;
  bool operator==(const BatteryReading&) const = default;
};

// The first battery under `sysfs_root`/class/power_supply (in name order) that is present
// and powers this computer (not a mouse's or a phone's); none when there is no such battery or
// its files cannot be read.
std::optional<BatteryReading> read_battery(const std::filesystem::path& sysfs_root = "/sys");

class Power {
 public:
  struct Options {
    std::filesystem::path sysfs_root = "/sys";
    int call_timeout_ms = 2000;
  };
  Power();
  explicit Power(Options options);
  ~Power();
  Power(const Power&) = delete;
  Power& operator=(const Power&) = delete;

  // Keeps the computer from idle sleep while on; one inhibitor at most is held. A failed
  // attempt is logged and tried again on the next call with true.
  void keep_awake(bool on);
  // Keeps the display from blanking while on.
  void keep_display_on(bool on);
  // Wakes a blanked display and restarts the idle timers.
  void wake_display();
  std::optional<BatteryReading> battery() const;
  // Calls `handler` (on a thread of its own) before sleep (Sleep), after it (Wake) and before
  // the computer powers off (PowerOff). Each call adds a watcher; watchers live as long as
  // this object.
  void watch_power(std::function<void(PowerEvent)> handler);

  // Whether the logind inhibitor, the session's inhibition and the X suspension are held now.
  bool holds_awake() const;
  bool holds_display() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrowvane_platform::linux_
