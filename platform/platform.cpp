/*
 * Platform members carried out through the linux_ helpers, plus small pure functions for scale
 * percentages, screen serials, extend plans and driver build numbers. create picks the X11
 * platform when $DISPLAY is set and opens, and otherwise a memory platform stripped of screens by
 * without_display.
 */
#include "platform/platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/log.h"

#include "platform/linux/callers.h"
#include "platform/linux/facts.h"
#include "platform/linux/lock_screen.h"
#include "platform/linux/spawn.h"
#include "platform/linux/system_proxy.h"
#include "platform/memory/memory_platform.h"
#include "platform/x11/x11_platform.h"

namespace marrowvane_platform {

std::optional<uint16_t> scale_percent_of(double scale) {
  // Non-finite, zero and negative scales have no percentage. Other scales round to the nearest
  // percent and stop at 65535: 1.25 gives 125, and a scale below 0.005 gives 0.
  if (!std::isfinite(scale) || scale <= 0) return std::nullopt;
  double percent = std::round(scale * 100.0);
  if (percent >= 65535.0) return 65535;
  return static_cast<uint16_t>(percent);
}

std::optional<uint16_t> Platform::scale_percent(const Monitor& monitor) const {
  return scale_percent_of(monitor.scale);
}

Status Platform::open_with_default_application(const std::string& address) {
  // The address is one argument of its own: no shell ever reads it. xdg-open takes no "--".
  auto ended = linux_::run_and_wait({"xdg-open", address}, std::chrono::seconds(300));
  // xdg-open is waited for up to 300 seconds, and failing to start is told apart from ending with
  // a non-zero status.
  if (!ended) return marrowvane_core::fail(std::move(ended.error()).context("could not start xdg-open"));
  if (*ended != 0) return marrowvane_core::failf("xdg-open ended with status {}", *ended);
  return {};
}

marrowvane_core::proxy::Caller Platform::local_caller(const sockaddr* program_end, const sockaddr* own_end) const {
  return linux_::callers::identify(program_end, own_end);
}

std::optional<marrowvane_core::proxy::Caller> Platform::local_caller_at_once(const sockaddr* program_end,
                                                                             const sockaddr* own_end) const {
  return linux_::callers::identify_quickly(program_end, own_end);
}

Status Platform::set_system_proxy(uint16_t port) { return linux_::system_proxy::set(port); }

Status Platform::clear_system_proxy(uint16_t port) { return linux_::system_proxy::clear(port); }

bool Platform::system_proxy_is_set(uint16_t port) const { return linux_::system_proxy::is_set(port); }

bool Platform::lock_session() { return linux_::lock_screen(); }

std::vector<std::pair<std::string, std::string>> Platform::system_facts() const { return linux_::facts::system(); }

Status Platform::reveal_file(const std::filesystem::path& path) { return linux_::reveal(path); }

uint32_t screen_serial(std::string_view key) {
  // 32-bit FNV-1a over the key's bytes, with one closing 0xFF byte mixed in after them.
  uint32_t hash = 2166136261u;
  auto mix = [&](uint8_t byte) {
    hash ^= byte;
    hash *= 16777619u;
  };
  for (char c : key) mix(static_cast<uint8_t>(c));
  mix(0xFF);
  // 0 is turned into 1, so a serial is never 0.
  return hash == 0 ? 1 : hash;
}

std::string ExtendPlan::debug() const {
  // size_mm is written as Some((w, h)) or None; check_plan puts this text in its error.
  std::string mm = size_mm ? fmt::format("Some(({}, {}))", (*size_mm)[0], (*size_mm)[1]) : "None";
  return fmt::format("ExtendPlan {{ width: {}, height: {}, scale: {}, size_mm: {} }}", width, height, scale, mm);
}

Status check_plan(const ExtendPlan& plan) {
  if (!plan.valid()) return marrowvane_core::failf("not a screen: {}", plan.debug());
  return {};
}

uint32_t largest_side(const ExtendPlan& plan, uint32_t room) {
  uint64_t side = static_cast<uint64_t>(std::max(plan.width, plan.height)) * plan.scale;
  // The side is at least room and never above UINT32_MAX: a 1920 × 1080 plan at scale 2 with room
  // 4096 gives 4096, not 3840.
  side = std::max<uint64_t>(side, room);
  return static_cast<uint32_t>(std::min<uint64_t>(side, UINT32_MAX));
}

Status check_room(const ExtendPlan& plan, uint32_t room) {
  uint64_t w = static_cast<uint64_t>(plan.width) * plan.scale, h = static_cast<uint64_t>(plan.height) * plan.scale;
  // Each side, times the scale, must fit in room: 1920 × 1080 at scale 2 needs 3840 a side, so a
  // room of 2048 fails.
  if (room < w || room < h)
    return marrowvane_core::failf("{}x{} pixels is more than the screen was made for ({} a side)", w, h, room);
  return {};
}

std::string DriverBuild::to_string() const {
  // Four 16-bit fields, highest first: 0x0001000200030004 gives 1.2.3.4.
  return fmt::format("{}.{}.{}.{}", (value >> 48) & 0xFFFF, (value >> 32) & 0xFFFF, (value >> 16) & 0xFFFF,
                     value & 0xFFFF);
}

std::shared_ptr<Platform> create() {
  const char* display = std::getenv("DISPLAY");
  // An unset or empty $DISPLAY goes straight to the platform without a display. A failed X11 open
  // logs its own warning and then the kNoDisplay one as well.
  if (display != nullptr && *display != '\0') {
    if (auto x11 = x11::X11Platform::open(display)) return *x11;
    else
      marrowvane_core::log::warn("marrowvane_platform::x11", "{}; running without the X server", x11.error().chain());
  }
  marrowvane_core::log::warn("marrowvane_platform", "{}", kNoDisplay);
  return without_display();
}

std::shared_ptr<Platform> without_display() {
  // The stand-in's made-up screen must not be offered to peers as if it were there.
  auto none = std::make_shared<MemoryPlatform>();
  none->script([](MemoryPlatform::Facts& facts) {
    facts.monitors.clear();
    facts.cursor.reset();
    facts.screen_capture = {.kind = CaptureAccess::Kind::Unsupported,
                            .help = "Sending a screen needs an X11 display. Everything else works on this computer."};
  });
  return none;
}

}  // namespace marrowvane_platform
