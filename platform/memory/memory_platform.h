// The platform that keeps everything in memory: it records every call, answers from facts a
// test scripts, fires the callbacks it was given when told, feeds scripted local input to the
// capture handler, and takes the overlays' drawing. The desktop's services (the caller of a local
// connection, the system proxy, locking, system facts, showing a file) are played by the stand-ins
// a test scripts, unrecorded, and are the desktop's own where it scripts none.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "platform/injection.h"
#include "platform/overlay.h"
#include "platform/platform.h"

namespace marrowvane_platform {

// What the in-memory overlays show now.
class MemorySurface final : public overlay::Surface {
 public:
  struct State {
    std::vector<RawRect> frames;
    std::optional<overlay::Paint> paint;
    std::optional<RawRect> dot;
    bool dot_made = false;
    uint32_t rebuilds = 0;
  };
  std::vector<RawRect> screens() override;
  std::vector<uint32_t> rebuild(const std::vector<RawRect>& frames) override;
  void paint(const overlay::Paint& paint) override;
  std::optional<uint32_t> dot(std::optional<RawRect> frame) override;
  bool translucent() override { return true; }
  bool left_out_of_captures() override { return true; }

  void set_screens(std::vector<RawRect> screens);
  State state() const;

 private:
  mutable std::mutex mu_;
  std::vector<RawRect> screens_{{0, 0, 1920, 1080}};
  State state_;
  uint32_t next_id_ = 100;
};

// A phone-cable service played by the test: it records how it was started and which phones were
// switched, and passes on the events the test makes up.
class RecordingPhoneCables final : public PhoneCables {
 public:
  // A service whose start fails with this failure.
  explicit RecordingPhoneCables(std::optional<Error> start_failure = std::nullopt)
      : start_failure_(std::move(start_failure)) {}
  Status start(const marrowvane_core::async::Executor&, marrowvane_core::cable::Cables transport, std::string name,
               marrowvane_core::async::SharedPtr<std::set<std::string>> remembered,
               std::function<void(CableEvent)> events) override {
    std::lock_guard lock(mu_);
    if (start_failure_) return tl::unexpected(*start_failure_);
    transport_ = std::move(transport);
    name_ = std::move(name);
    remembered_ = std::move(remembered);
    events_ = std::move(events);
    return {};
  }
  void use_cable(const std::string& serial) override {
    std::lock_guard lock(mu_);
    used_.push_back(serial);
  }
  // Reports an event as the service would; false before a start.
  bool report(CableEvent event) {
    std::function<void(CableEvent)> sink;
    {
      std::lock_guard lock(mu_);
      sink = events_;
    }
    if (!sink) return false;
    sink(std::move(event));
    return true;
  }
  bool started() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(events_);
  }
  std::string name() const {
    std::lock_guard lock(mu_);
    return name_;
  }
  marrowvane_core::async::SharedPtr<std::set<std::string>> remembered() const {
    std::lock_guard lock(mu_);
    return remembered_;
  }
  std::vector<std::string> used() const {
    std::lock_guard lock(mu_);
    return used_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Error> start_failure_;
  std::optional<marrowvane_core::cable::Cables> transport_;
  std::string name_;
  marrowvane_core::async::SharedPtr<std::set<std::string>> remembered_;
  std::function<void(CableEvent)> events_;
  std::vector<std::string> used_;
};

// Screen captures a test plays: every start is kept with its frame handler, through which the
// test sends frames, and with what the runtime then asked of the capture.
struct ScriptedCaptures {
  struct Started {
    uint32_t screen = 0;
    MirrorPlan plan;
    std::string codec;
    FrameHandler frames;
    uint32_t keyframes_asked = 0;
    std::optional<uint32_t> bitrate;
    std::optional<uint8_t> frame_rate;
    // Set by the test: the capture ended by itself with this reason.
    std::optional<std::string> ended;
    bool dropped = false;
    // The thread that dropped it.
    std::thread::id dropped_on;
  };
  std::mutex mu;
  std::vector<Started> started;
  // Set by the test: starts fail with this text.
  std::optional<std::string> refuse;
};

class MemoryPlatform : public Platform, public std::enable_shared_from_this<MemoryPlatform> {
 public:
  // Answers a test may change at any time.
  struct Facts {
    Os os = Os::Linux;
    std::vector<Monitor> monitors{Monitor{.name = "Display 1", .rect = {0, 0, 1920, 1080}, .primary = true}};
    std::optional<Point> cursor = Point{960, 540};
    std::vector<std::string> keyboard_languages{"en"};
    std::optional<bool> runs_elevated;
    LockScreen lock_screen;
    uint8_t lock_screen_shown = 255;
    std::optional<Battery> battery;
    std::optional<std::string> front_app;
    bool lists_windows = false;
    WindowList windows;
    std::optional<std::string> secure_input;
    LockKeys lock_keys{false, false};
    bool has_permissions = true;
    std::string permission_help = "Marrowvane sees this computer's keyboard and mouse through the X server.";
    CaptureAccess screen_capture{.kind = CaptureAccess::Kind::Unsupported, .help = "not on this operating system"};
    std::vector<std::string> encode_codecs;
    // None: every capture fails as on a computer that cannot send its screen.
    std::shared_ptr<ScriptedCaptures> captures;
    std::vector<std::string> decode_codecs;
    // Opens the decoders of watched streams; none: every open fails.
    std::function<Result<std::unique_ptr<ScreenDecoder>>(uint32_t, uint32_t, const std::string&)> decoders;
    bool sends_pointer_separately = true;
    std::optional<std::string_view> screen_decoding;
    // None when screens can be made.
    std::optional<std::string> virtual_screens;
    std::optional<DriverState> display_driver;
    std::shared_ptr<Nearby> nearby;
    std::shared_ptr<PhoneCables> phone_cables;
    // Plays the desktop's opener (a browser, say); without one, opening fails.
    std::function<Status(const std::string&)> opener;
    // Stand-ins for the desktop's services.
    std::function<marrowvane_core::proxy::Caller(const sockaddr*, const sockaddr*)> local_caller;
    // The system proxy's port while it points at the local proxy.
    std::shared_ptr<std::optional<uint16_t>> system_proxy;
    std::function<bool()> lock_session;
    std::optional<std::vector<std::pair<std::string, std::string>>> system_facts;
    std::function<Status(const std::filesystem::path&)> reveal_file;
  };

  MemoryPlatform();
  ~MemoryPlatform() override;

  Os os() const override;
  std::vector<Monitor> monitors() const override;
  std::optional<Point> cursor_position() const override;
  void warp_cursor(double x, double y) override;
  void set_grab(bool on) override;
  void set_hide_cursor(bool hide) override;
  void set_typing_on_picture(bool on) override;
  void set_local_block(bool on) override;
  void inject(const Injected& input) override;
  std::vector<std::string> keyboard_languages() const override;
  [[noreturn]] void run_headless() override;
  std::optional<bool> runs_elevated() const override;
  Status platform_setup() override;
  LockScreen lock_screen_state() const override;
  uint8_t lock_screen_shown() const override;
  void show_lock_screen_note(const std::string& note) override;
  Status switch_lock_screen(bool on) override;
  void keep_awake(bool on) override;
  void keep_display_on(bool on) override;
  void wake_display() override;
  std::optional<Battery> battery() const override;
  void alert() override;
  void watch_power(PowerHandler handler) override;
  void watch_displays(Callback callback) override;
  std::optional<std::string> front_app() const override;
  void watch_front_app(FrontAppHandler handler) override;
  bool lists_windows() const override;
  WindowList windows() const override;
  std::optional<std::string> secure_input() const override;
  LockKeys lock_keys() const override;
  Status start_capture(InputHandler handler) override;
  bool capture_running() const override;
  bool has_permissions() const override;
  void request_permissions() override;
  std::string_view permission_help() const override;
  void toast(const Toast& toast) override;
  void withdraw_toasts(const std::vector<std::string>& keys) override;
  CaptureAccess screen_capture() const override;
  void request_screen_capture() override;
  Result<std::unique_ptr<ScreenCapture>> start_screen_capture(uint32_t screen, const MirrorPlan& plan,
                                                              const std::string& codec, FrameHandler frames) override;
  std::vector<std::string> encode_codecs() const override;
  std::vector<std::string> decode_codecs() const override;
  bool sends_pointer_separately() const override;
  std::optional<std::string_view> screen_decoding() const override;
  Result<std::unique_ptr<ScreenDecoder>> start_screen_decoder(uint32_t width, uint32_t height,
                                                              const std::string& codec) override;
  std::optional<std::string> virtual_screens() const override;
  Result<std::shared_ptr<VirtualScreen>> make_virtual_screen(const std::string& name, const std::string& key,
                                                             const ExtendPlan& plan, uint32_t room) override;
  std::optional<DriverState> display_driver_build() const override;
  Status install_display_driver() override;
  Status remove_display_driver() override;
  bool has_display_driver() const override;
  Status restart_elevated() override;
  Result<int> run_elevated(const std::vector<std::string>& args, uint32_t wait_seconds) override;
  std::shared_ptr<Nearby> nearby() const override;
  std::shared_ptr<PhoneCables> phone_cables() const override;
  Status open_with_default_application(const std::string& address) override;
  void set_hotkey_chords(std::vector<marrowvane_core::hotkeys::Chord> chords) override;
  marrowvane_core::proxy::Caller local_caller(const sockaddr* program_end, const sockaddr* own_end) const override;
  std::optional<marrowvane_core::proxy::Caller> local_caller_at_once(const sockaddr* program_end,
                                                                     const sockaddr* own_end) const override;
  Status set_system_proxy(uint16_t port) override;
  Status clear_system_proxy(uint16_t port) override;
  bool system_proxy_is_set(uint16_t port) const override;
  bool lock_session() override;
  std::vector<std::pair<std::string, std::string>> system_facts() const override;
  Status reveal_file(const std::filesystem::path& path) override;

  // --- test side ---
  // Edits the scripted facts under the platform's lock.
  void script(const std::function<void(Facts&)>& edit);
  // Every call so far, one line each ("set_grab on", "inject Key KeyA down"...), in order.
  std::vector<std::string> calls() const;
  // Every call whose line starts with `prefix`.
  std::vector<std::string> calls_of(std::string_view prefix) const;
  // The steps posted for injected input, with click counts.
  std::vector<Posted> posted() const;
  std::vector<Toast> toasts() const;
  std::vector<marrowvane_core::hotkeys::Chord> hotkey_chords() const;
  bool grabbed() const;
  bool cursor_hidden() const;
  bool local_blocked() const;
  // Hands local input to the capture handler as the tap would: none when capture has not
  // started or when the local block swallows it without asking.
  std::optional<Verdict> feed(const LocalInput& input);
  // Fires the callbacks given to watch_power, watch_displays and watch_front_app.
  void fire_power(PowerEvent event);
  void fire_displays();
  void fire_front_app(std::optional<std::string> app);
  std::shared_ptr<MemorySurface> surface() const { return surface_; }

 private:
  void record(std::string line) const;
  // One scripted fact, copied under the lock.
  template <class T>
  T fact(T Facts::*member) const {
    std::lock_guard lock(mu_);
    return facts_.*member;
  }
  void remove_screen(uint32_t serial);
  friend class MemoryVirtualScreen;

  mutable std::mutex mu_;
  Facts facts_;
  mutable std::vector<std::string> calls_;
  std::vector<Posted> posted_;
  std::vector<Toast> toasts_;
  std::vector<marrowvane_core::hotkeys::Chord> chords_;
  InjectionState injection_;
  InputHandler handler_;
  PowerHandler power_;
  Callback displays_;
  FrontAppHandler front_app_;
  bool grabbed_ = false;
  bool hide_wanted_ = true;
  bool hidden_ = false;
  bool blocked_ = false;
  std::shared_ptr<MemorySurface> surface_;
};

}  // namespace marrowvane_platform
