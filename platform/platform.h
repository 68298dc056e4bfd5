// The one interface through which the core and the window reach the operating system: input
// capture and injection, the cursor, screens, power, notifications, the front application and its
// windows, keyboard facts, screen capture, virtual screens and the nearby and cable services;
// beside them, the desktop's services that do not depend on what draws the screens.
// Every operation is safe to call from any thread. The operations keep one fixed order; every
// implementation and any table of operations follows it.
#pragma once

#include <array>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/cable/accessory.h"
#include "core/cable/cables.h"
#include "core/device.h"
#include "core/engine/types.h"
#include "core/error.h"
#include "core/geometry.h"
#include "core/hotkeys.h"
#include "core/lock_screen.h"
#include "core/nearby.h"
#include "core/proxy/opener.h"
#include "core/protocol/windows.h"
#include "core/async/locked.h"
#include "core/async/task.h"
#include "core/video/plan.h"
#include "platform/picture.h"

namespace marrowvane_net {
class CableLinks;
}  // namespace marrowvane_net

namespace marrowvane_platform {

using marrowvane_core::Error;
using marrowvane_core::Result;
using marrowvane_core::Status;
using marrowvane_core::device::Monitor;
using marrowvane_core::device::Os;
using marrowvane_core::engine::Injected;
using marrowvane_core::engine::LocalInput;
using marrowvane_core::engine::Verdict;
using marrowvane_core::geometry::RawRect;
using marrowvane_core::lock_screen::LockScreen;

// The fixed failures of operations that only other operating systems need.
namespace text {
inline constexpr std::string_view kNotNeeded = "not needed on this operating system";
inline constexpr std::string_view kNotHere = "not on this operating system";
inline constexpr std::string_view kNothingToInstall = "there is nothing to install for this on this operating system";
inline constexpr std::string_view kNothingToRemove = "there is nothing to remove for this on this operating system";
}  // namespace text

enum class PowerEvent : uint8_t { Sleep = 0, Wake = 1, DesktopSwitch = 2, PowerOff = 3 };

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Battery {
  // Percent, 0..100.
  uint8_t level = 0;
  bool charging = false;
  bool operator==(const Battery&) const = default;
};

struct LockKeys {
  std::optional<bool> caps_lock;
  std::optional<bool> num_lock;
  bool operator==(const LockKeys&) const = default;
};

struct Toast {
  // The caller's key; the system's identifier is "marrowvane-{key}".
  std::string key;
  std::string title;
  std::string body;
  // PNG bytes.
  std::optional<std::vector<uint8_t>> icon;
  bool operator==(const Toast&) const = default;
};

struct WindowList {
  std::vector<marrowvane_core::protocol::WindowEntry> windows;
  std::vector<marrowvane_core::protocol::WindowIcon> icons;
  bool operator==(const WindowList&) const = default;
};

// Whether this computer may send a picture of its screen.
struct CaptureAccess {
  enum class Kind : uint8_t { Ready, PermissionMissing, Unsupported };
  Kind kind = Kind::Unsupported;
  // PermissionMissing: the permission's name; Unsupported: why not.
  std::string name;
  std::string help;
  bool operator==(const CaptureAccess&) const = default;
};

// How a screen is sent: size, frame rate and detail.
using MirrorPlan = marrowvane_core::video::MirrorPlan;

// One compressed frame from a capture's encoder, in Annex B form.
struct EncodedFrame {
  std::vector<uint8_t> data;
  // How long the picture took from the screen to the encoder, when known.
  std::optional<uint32_t> capture_ms;
  // Milliseconds since the capture's first frame.
  uint32_t at_ms = 0;
  bool key = false;
  // No other frame depends on it.
  bool droppable = false;
};

// A running screen capture; dropping it stops the capture. None of its calls fails or blocks.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Asks for a key frame at the next picture.
  virtual void request_keyframe() = 0;
  // Bits a second, from the next frame on.
  virtual void set_bitrate(uint32_t bps) = 0;
  virtual void set_frame_rate(uint8_t fps) = 0;
  // Why the capture ended by itself, once it has.
  virtual std::optional<std::string> ended() = 0;
};

// The decoder of one watched stream, used by one thread at a time.
class ScreenDecoder {
 public:
  virtual ~ScreenDecoder() = default;
  // One compressed frame (Annex B) in; the pictures that came out of it, possibly none.
  virtual Result<std::vector<std::shared_ptr<const picture::Picture>>> decode(std::span<const uint8_t> frame,
                                                                              bool key) = 0;
};

// The requested shape of a virtual screen.
struct ExtendPlan {
  uint32_t width = 0;
  uint32_t height = 0;
  // 1 or 2 pixels per point.
  uint8_t scale = 1;
  std::optional<std::array<uint16_t, 2>> size_mm;

  bool valid() const { return width != 0 && height != 0 && (scale == 1 || scale == 2); }
  // "ExtendPlan { width: 1920, height: 1080, scale: 2, size_mm: None }"
  std::string debug() const;
  bool operator==(const ExtendPlan&) const = default;
};

// A screen made for another computer to show; dropping the last holder takes it away.
class VirtualScreen {
 public:
  virtual ~VirtualScreen() = default;
  // Where the screen is now, or nothing when it is not listed.
  virtual std::optional<RawRect> rect() const = 0;
  // Queues a move of its top-left corner; the outcome is only logged.
  virtual void move_to(int32_t x, int32_t y) = 0;
  // Whether a listed rectangle has the plan's size.
  virtual bool matches_plan(const RawRect& rect, const ExtendPlan& plan) const {
    return static_cast<int64_t>(rect.w) == plan.width && static_cast<int64_t>(rect.h) == plan.height;
  }
  // Whether the caller should ask for the plan again when the listed rectangle does not match.
  virtual bool ask_again(const ExtendPlan&) const { return false; }
  virtual Status resize(const ExtendPlan& plan) = 0;
};

// The build of a display driver, printed "{}.{}.{}.{}".
struct DriverBuild {
  uint64_t value = 0;
  std::string to_string() const;
  bool operator==(const DriverBuild&) const = default;
};

struct DriverState {
  std::optional<DriverBuild> installed;
  DriverBuild bundled;
  bool restart_needed = false;
  bool operator==(const DriverState&) const = default;
};

// The Bluetooth LE beacon and scanner service is the core's own interface.
using Nearby = marrowvane_core::nearby::Nearby;

// The USB phone-cable service.

// What the phone-cable service reports.
struct CableEvent {
  // The phones plugged in now.
  struct Plugged {
    std::vector<marrowvane_core::cable::accessory::PluggedPhone> phones;
  };
  // The phone said hello on the cable: it is switched to the cable by itself from now on.
  struct Remember {
    std::string serial;
  };
  // Nothing on the phone's cable said hello: no longer switched by itself.
  struct Forget {
    std::string serial;
  };
  struct Failed {
    std::string name;
    std::string why;
  };
  std::variant<Plugged, Remember, Forget, Failed> value;
};

class PhoneCables {
 public:
  virtual ~PhoneCables() = default;
  // Starts watching phones on USB: every task of the service runs on `ex` (an empty executor
  // fails "no runtime to watch USB on"); peer connections over a phone go through `transport`;
  // the phones named in `remembered` (shared with the runtime, which changes it) are switched to
  // the cable by themselves; what happens goes to `events`, one event at a time.
  virtual Status start(const marrowvane_core::async::Executor& ex, marrowvane_core::cable::Cables transport,
                       std::string name,
                       marrowvane_core::async::SharedPtr<std::set<std::string>> remembered,
                       std::function<void(CableEvent)> events) = 0;
  // Switches the plugged phone with this serial number to the cable.
  virtual void use_cable(const std::string& serial) = 0;
  // Stops watching; the watch's task ends on the executor `start` was given, which must still
  // exist. A later `start` watches again.
  virtual void stop() {}
};

using InputHandler = std::shared_ptr<const std::function<Verdict(const LocalInput&)>>;
using PowerHandler = std::shared_ptr<const std::function<void(PowerEvent)>>;
using Callback = std::shared_ptr<const std::function<void()>>;
using FrontAppHandler = std::shared_ptr<const std::function<void(std::optional<std::string>)>>;
using FrameHandler = std::shared_ptr<const std::function<void(EncodedFrame)>>;

class Platform {
 public:
  virtual ~Platform() = default;

  // 1-10: the computer, its screens, the pointer and injection.
  virtual Os os() const = 0;
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<uint16_t> scale_percent(const Monitor& monitor) const;
  virtual std::optional<Point> cursor_position() const = 0;
  virtual void warp_cursor(double x, double y) = 0;
  virtual void set_grab(bool on) = 0;
  virtual void set_hide_cursor(bool hide) = 0;
  virtual void set_typing_on_picture(bool on) = 0;
  virtual void set_local_block(bool on) = 0;
  virtual void inject(const Injected& input) = 0;
  // 11-18: keyboard, the main thread, rights and the lock screen.
  virtual std::vector<std::string> keyboard_languages() const = 0;
  // The main thread's loop without a window; never returns.
  [[noreturn]] virtual void run_headless() = 0;
  virtual std::optional<bool> runs_elevated() const = 0;
  virtual Status platform_setup() = 0;
  virtual LockScreen lock_screen_state() const = 0;
  // 0 the desktop, 1 the lock screen, 2 a prompt, 255 unknown.
  virtual uint8_t lock_screen_shown() const = 0;
  virtual void show_lock_screen_note(const std::string& note) = 0;
  virtual Status switch_lock_screen(bool on) = 0;
  // 19-24: power.
  virtual void keep_awake(bool on) = 0;
  virtual void keep_display_on(bool on) = 0;
  virtual void wake_display() = 0;
  virtual std::optional<Battery> battery() const = 0;
  virtual void alert() = 0;
  virtual void watch_power(PowerHandler handler) = 0;
  // 25-31: displays, applications and windows, keyboard state.
  virtual void watch_displays(Callback callback) = 0;
  virtual std::optional<std::string> front_app() const = 0;
  virtual void watch_front_app(FrontAppHandler handler) = 0;
  virtual bool lists_windows() const = 0;
  virtual WindowList windows() const = 0;
  virtual std::optional<std::string> secure_input() const = 0;
  virtual LockKeys lock_keys() const = 0;
  // 32-38: capture, permissions and notifications.
  virtual Status start_capture(InputHandler handler) = 0;
  virtual bool capture_running() const = 0;
  virtual bool has_permissions() const = 0;
  virtual void request_permissions() = 0;
  virtual std::string_view permission_help() const = 0;
  virtual void toast(const Toast& toast) = 0;
  virtual void withdraw_toasts(const std::vector<std::string>& keys) = 0;
  // 39-46: screen sharing.
  virtual CaptureAccess screen_capture() const = 0;
  virtual void request_screen_capture() = 0;
  virtual Result<std::unique_ptr<ScreenCapture>> start_screen_capture(uint32_t screen, const MirrorPlan& plan,
                                                                      const std::string& codec,
                                                                      FrameHandler frames) = 0;
  virtual std::vector<std::string> encode_codecs() const = 0;
  virtual std::vector<std::string> decode_codecs() const = 0;
  virtual bool sends_pointer_separately() const = 0;
  virtual std::optional<std::string_view> screen_decoding() const = 0;
  // A decoder for a stream the sender announced at that size ("h264" or "hevc").
  virtual Result<std::unique_ptr<ScreenDecoder>> start_screen_decoder(uint32_t width, uint32_t height,
                                                                      const std::string& codec) = 0;
  // 47-54: virtual screens, display drivers and elevation.
  virtual std::optional<std::string> virtual_screens() const = 0;
  virtual Result<std::shared_ptr<VirtualScreen>> make_virtual_screen(const std::string& name, const std::string& key,
                                                                     const ExtendPlan& plan, uint32_t room) = 0;
  virtual std::optional<DriverState> display_driver_build() const = 0;
  virtual Status install_display_driver() = 0;
  virtual Status remove_display_driver() = 0;
  virtual bool has_display_driver() const = 0;
  virtual Status restart_elevated() = 0;
  virtual Result<int> run_elevated(const std::vector<std::string>& args, uint32_t wait_seconds) = 0;
  // 55-56: nearby and cables.
  virtual std::shared_ptr<Nearby> nearby() const = 0;
  virtual std::shared_ptr<PhoneCables> phone_cables() const = 0;
  // 57: an address (a web address or a file) opened with the desktop's default application,
  // waiting for the opener to end. Blocks: call it from a pool thread.
  virtual Status open_with_default_application(const std::string& address);

  // Beside the operations: the chords that must reach the runtime even while this computer's
  // own applications would take them (the hotkeys that work at home).
  virtual void set_hotkey_chords(std::vector<marrowvane_core::hotkeys::Chord> chords) = 0;

  // The desktop's services that do not depend on what draws the screens. Each default is this
  // desktop's own (the kernel, D-Bus, GSettings, os-release), whichever platform stands in front.
  // The account that runs the program at the other end of a loopback TCP connection, given that
  // program's end and this program's. Never fails: what cannot be told is NotFound. May block.
  virtual marrowvane_core::proxy::Caller local_caller(const sockaddr* program_end, const sockaddr* own_end) const;
  // The same where the kernel answers without waiting; nothing when only `local_caller` can tell.
  virtual std::optional<marrowvane_core::proxy::Caller> local_caller_at_once(const sockaddr* program_end,
                                                                             const sockaddr* own_end) const;
  // Points the desktop's system proxy at the local SOCKS proxy on 127.0.0.1 at `port`, puts it
  // back only when it is exactly that, and tells whether it is. Block on the settings store.
  virtual Status set_system_proxy(uint16_t port);
  virtual Status clear_system_proxy(uint16_t port);
  virtual bool system_proxy_is_set(uint16_t port) const;
  // Locks the session at once; whether that was done (failures are logged). May block for a few
  // seconds.
  virtual bool lock_session();
  // Facts about the operating system for diagnostic reports, as (name, text) pairs in order.
  virtual std::vector<std::pair<std::string, std::string>> system_facts() const;
  // Shows the file selected in the desktop's file manager. Blocks: call it from a pool thread.
  virtual Status reveal_file(const std::filesystem::path& path);
};

// The platform for this run: the X11 one when a display is named, otherwise the in-memory one.
std::shared_ptr<Platform> create();
// The in-memory platform as a run without a display has it: no screen to offer, the desktop's
// own services.
std::shared_ptr<Platform> without_display();
inline constexpr std::string_view kNoDisplay =
    "no X display: this computer's keyboard and mouse are not shared and it offers no screen";

// Scale times 100, rounded half away from zero and clamped; none for a scale that is not a
// positive finite number.
std::optional<uint16_t> scale_percent_of(double scale);

// "not a screen: {}" for a plan that is not valid.
Status check_plan(const ExtendPlan& plan);
// The largest side in pixels a new screen is made able to take: the plan's larger side times its
// scale, raised to `room`.
uint32_t largest_side(const ExtendPlan& plan, uint32_t room);
// Whether a screen made for `room` pixels a side can take the plan.
Status check_room(const ExtendPlan& plan, uint32_t room);

// The serial number of a virtual screen: 32-bit FNV-1a of the key's bytes and one 0xFF byte; 0
// becomes 1.
uint32_t screen_serial(std::string_view key);

}  // namespace marrowvane_platform
