// The platform on an X11 session: XInput2 raw events and grabs for capture, XTest for
// injection, XFixes for the cursor, XKB for keys and lock keys, RandR for screens and the
// screens made for other computers, override-redirect windows for the overlays.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace marrowvane_platform::x11 {

struct State;

class X11Platform final : public Platform {
 public:
  // Connects to the display; fails when it cannot be opened or lacks XInput2 2.2 or XTest.
  static Result<std::shared_ptr<X11Platform>> open(const std::string& display);
  explicit X11Platform(std::shared_ptr<State> state);
  ~X11Platform() override;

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
  void set_hotkey_chords(std::vector<marrowvane_core::hotkeys::Chord> chords) override;

  // Whether the X server went away; every operation then answers as if nothing were there.
  bool lost() const;

 private:
  std::shared_ptr<State> s_;
};

// The text shown where the X session cannot be used for capture.
inline constexpr std::string_view kPermissionHelp =
    "Marrowvane needs an X11 session with the XInput2 and XTEST extensions to see your mouse and keyboard and to "
    "control this computer from another one. Wayland sessions do not allow this: log out, choose an X11 (Xorg) "
    "session at the login screen, then come back here.";

inline constexpr std::string_view kNoRoom =
    "This display server has no room to make a screen in. A screen that already exists can still be watched.";

}  // namespace marrowvane_platform::x11
