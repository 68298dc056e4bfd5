/*
 * An in-memory Platform for tests: each query appends its name and arguments to a call log and
 * answers from a Facts record that tests edit through script, while actions change that record or
 * flags that tests read back (grab, hidden cursor, local block, toasts, posted input).
 * MemorySurface stands in for the overlay surface and is registered at construction. A virtual
 * screen appears as an extra monitor whose name carries "#serial"; the screen object keeps only a
 * weak pointer back, finds its monitor by that tag, and does nothing once the platform is gone.
 * Handlers from watch_*, start_capture and the fire_* and feed calls are copied out and run
 * without the lock held.
 */
#include "platform/memory/memory_platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/keys.h"
#include "platform/main_queue.h"

namespace marrowvane_platform {

namespace keys = marrowvane_core::keys;

// --- overlays ---

std::vector<RawRect> MemorySurface::screens() {
  std::lock_guard lock(mu_);
  return screens_;
}

// The frames replace the old ones and the paint is cleared, so state shows no paint until the next
// paint call. Ids come from a counter that rebuild never resets: two frames and then three frames
// give five distinct ids in a row.
std::vector<uint32_t> MemorySurface::rebuild(const std::vector<RawRect>& frames) {
  std::lock_guard lock(mu_);
  state_.frames = frames;
  state_.paint.reset();
  ++state_.rebuilds;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < frames.size(); ++i) ids.push_back(next_id_++);
  return ids;
}

void MemorySurface::paint(const overlay::Paint& paint) {
  std::lock_guard lock(mu_);
  state_.paint = paint;
}

// The frame is stored even when it is none, and dot_made records that a call happened; every call
// returns 99 whatever the frame.
std::optional<uint32_t> MemorySurface::dot(std::optional<RawRect> frame) {
  std::lock_guard lock(mu_);
  state_.dot = frame;
  state_.dot_made = true;
  return 99;
}

void MemorySurface::set_screens(std::vector<RawRect> screens) {
  std::lock_guard lock(mu_);
  screens_ = std::move(screens);
}

MemorySurface::State MemorySurface::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// --- virtual screens ---

class MemoryVirtualScreen final : public VirtualScreen {
 public:
  // The serial ties this object to its monitor through the "#serial" tag in the monitor's name;
  // room is the side limit that resize passes to check_room.
  MemoryVirtualScreen(std::weak_ptr<MemoryPlatform> owner, uint32_t serial, uint32_t room)
      : owner_(std::move(owner)), serial_(serial), room_(room) {}
  ~MemoryVirtualScreen() override {
    if (auto owner = owner_.lock()) owner->remove_screen(serial_);
  }
  // Reads through monitors(), so each lookup also adds a "monitors" line to the call log.
  std::optional<RawRect> rect() const override {
    auto owner = owner_.lock();
    if (!owner) return std::nullopt;
    for (const auto& m : owner->monitors())
      if (m.name.find(fmt::format("#{}", serial_)) != std::string::npos) return m.rect;
    return std::nullopt;
  }
  void move_to(int32_t x, int32_t y) override {
    auto owner = owner_.lock();
    if (!owner) return;
    owner->record(fmt::format("virtual_screen {} move_to {} {}", serial_, x, y));
    // script holds the platform's lock while the edit runs, so the edit only changes the Facts it
    // is given and calls nothing on the platform.
    owner->script([&](MemoryPlatform::Facts& f) {
      for (auto& m : f.monitors)
        if (m.name.find(fmt::format("#{}", serial_)) != std::string::npos) m.rect.x = x, m.rect.y = y;
    });
  }
  // The plan and the room are checked before the owner, so a bad plan fails the same way even
  // after the platform is gone. Only width, height and scale change; the monitor keeps its x and
  // y.
  Status resize(const ExtendPlan& plan) override {
    if (auto ok = check_plan(plan); !ok) return ok;
    if (auto ok = check_room(plan, room_); !ok) return ok;
    auto owner = owner_.lock();
    if (!owner) return marrowvane_core::fail("the screen is already going away");
    owner->record(fmt::format("virtual_screen {} resize {}x{} at {}x", serial_, plan.width, plan.height, plan.scale));
    owner->script([&](MemoryPlatform::Facts& f) {
      for (auto& m : f.monitors)
        if (m.name.find(fmt::format("#{}", serial_)) != std::string::npos) {
          m.rect.w = static_cast<int32_t>(plan.width);
          m.rect.h = static_cast<int32_t>(plan.height);
          m.scale = plan.scale;
        }
    });
    return {};
  }

 private:
  std::weak_ptr<MemoryPlatform> owner_;
  uint32_t serial_;
  uint32_t room_;
};

// --- the platform ---

MemoryPlatform::MemoryPlatform() : surface_(std::make_shared<MemorySurface>()) { overlay::set_surface(surface_); }

MemoryPlatform::~MemoryPlatform() = default;

// Each method calls record before taking mu_ itself, since record takes mu_ as well; lines that
// must be logged while the lock is held are pushed onto calls_ directly.
void MemoryPlatform::record(std::string line) const {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(line));
}

// The whole edit runs under one lock, so several facts change together as seen by other threads.
void MemoryPlatform::script(const std::function<void(Facts&)>& edit) {
  std::lock_guard lock(mu_);
  edit(facts_);
}

std::vector<std::string> MemoryPlatform::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Keeps lines that start with the prefix, in order: calls_of("set_grab") returns every "set_grab
// on" and "set_grab off" line.
std::vector<std::string> MemoryPlatform::calls_of(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (std::string_view(c).starts_with(prefix)) out.push_back(c);
  return out;
}

std::vector<Posted> MemoryPlatform::posted() const {
  std::lock_guard lock(mu_);
  return posted_;
}

std::vector<Toast> MemoryPlatform::toasts() const {
  std::lock_guard lock(mu_);
  return toasts_;
}

std::vector<marrowvane_core::hotkeys::Chord> MemoryPlatform::hotkey_chords() const {
  std::lock_guard lock(mu_);
  return chords_;
}

bool MemoryPlatform::grabbed() const {
  std::lock_guard lock(mu_);
  return grabbed_;
}

bool MemoryPlatform::cursor_hidden() const {
  std::lock_guard lock(mu_);
  return hidden_;
}

bool MemoryPlatform::local_blocked() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

// Queries below follow one pattern: log the query's name, then return a copy of the matching fact
// taken under the lock.
Os MemoryPlatform::os() const {
  record("os");
  std::lock_guard lock(mu_);
  return facts_.os;
}

std::vector<Monitor> MemoryPlatform::monitors() const {
  record("monitors");
  std::lock_guard lock(mu_);
  return facts_.monitors;
}

std::optional<Point> MemoryPlatform::cursor_position() const {
  record("cursor_position");
  std::lock_guard lock(mu_);
  return facts_.cursor;
}

void MemoryPlatform::warp_cursor(double x, double y) {
  record(fmt::format("warp_cursor {} {}", x, y));
  std::lock_guard lock(mu_);
  if (std::isfinite(x) && std::isfinite(y)) facts_.cursor = Point{x, y};
}

// The cursor is hidden only while grab and a wanted hide both hold. An unchanged grab returns
// early with no further lines. Example: set_hide_cursor(true) then set_grab(true) logs
// "set_hide_cursor hide", "set_grab on", "hide cursor"; set_grab(false) then logs "show cursor"
// but leaves hide_wanted_ true, so the next grab hides again.
void MemoryPlatform::set_grab(bool on) {
  record(fmt::format("set_grab {}", on ? "on" : "off"));
  std::lock_guard lock(mu_);
  if (grabbed_ == on) return;
  grabbed_ = on;
  if (on && hide_wanted_ && !hidden_) {
    hidden_ = true;
    calls_.push_back("hide cursor");
  } else if (!on && hidden_) {
    hidden_ = false;
    calls_.push_back("show cursor");
  }
}

// Unlike set_grab there is no early return, but the hidden_ checks still keep "hide cursor" or
// "show cursor" from being logged twice in a row.
void MemoryPlatform::set_hide_cursor(bool hide) {
  record(fmt::format("set_hide_cursor {}", hide ? "hide" : "show"));
  std::lock_guard lock(mu_);
  hide_wanted_ = hide;
  if (hide && grabbed_ && !hidden_) {
    hidden_ = true;
    calls_.push_back("hide cursor");
  } else if (!hide && hidden_) {
    hidden_ = false;
    calls_.push_back("show cursor");
  }
}

void MemoryPlatform::set_typing_on_picture(bool on) { record(fmt::format("set_typing_on_picture {}", on ? "on" : "off")); }

void MemoryPlatform::set_local_block(bool on) {
  record(fmt::format("set_local_block {}", on ? "on" : "off"));
  std::lock_guard lock(mu_);
  blocked_ = on;
}

namespace {
// Turns a posted event into its log line; "?" is reached only for a kind outside the listed ones.
std::string describe(const Posted& p) {
  switch (p.kind) {
    case Posted::Kind::Move: return fmt::format("Move {} {}", p.x, p.y);
    case Posted::Kind::RelMove: return fmt::format("RelMove {} {}", p.dx, p.dy);
    case Posted::Kind::Button:
      return fmt::format("Button {} {} count {}", keys::name(p.button), p.down ? "down" : "up", p.clicks);
    case Posted::Kind::Wheel: return fmt::format("Wheel {} {} {}", p.dx, p.dy, p.lines ? "lines" : "pixels");
    case Posted::Kind::Key:
      return fmt::format("Key {} {}{}", keys::name(p.key), p.down ? "down" : "up", p.text ? " " + *p.text : "");
    case Posted::Kind::ToggleCapsLock: return "ToggleCapsLock";
    case Posted::Kind::SetCapsLock: return fmt::format("SetCapsLock {}", p.down ? "on" : "off");
    case Posted::Kind::SetNumLock: return fmt::format("SetNumLock {}", p.down ? "on" : "off");
    case Posted::Kind::ShowApps: return "ShowApps";
    case Posted::Kind::RaiseWindow: return fmt::format("RaiseWindow {}", p.window);
  }
  return "?";
}
}  // namespace

// The input goes through injection_ at the current clock, and each event it yields is logged as
// "inject ..." and applied to the facts. A relative move also sets the cursor to the event's x and
// y. A toggle treats an unknown caps lock as off, so an unset caps_lock becomes true; a Set only
// changes a lock key whose state is already known.
void MemoryPlatform::inject(const Injected& input) {
  std::lock_guard lock(mu_);
  for (auto& p : injection_.apply(input, marrowvane_core::clock::now())) {
    calls_.push_back("inject " + describe(p));
    if (p.kind == Posted::Kind::Move || p.kind == Posted::Kind::RelMove) facts_.cursor = Point{p.x, p.y};
    if (p.kind == Posted::Kind::ToggleCapsLock) facts_.lock_keys.caps_lock = !facts_.lock_keys.caps_lock.value_or(false);
    if (p.kind == Posted::Kind::SetCapsLock && facts_.lock_keys.caps_lock) facts_.lock_keys.caps_lock = p.down;
    if (p.kind == Posted::Kind::SetNumLock && facts_.lock_keys.num_lock) facts_.lock_keys.num_lock = p.down;
    posted_.push_back(std::move(p));
  }
}

std::vector<std::string> MemoryPlatform::keyboard_languages() const {
  record("keyboard_languages");
  std::lock_guard lock(mu_);
  return facts_.keyboard_languages;
}

// Makes the calling thread the main thread and never returns.
void MemoryPlatform::run_headless() {
  record("run_headless");
  MainQueue::instance().run_forever();
}

std::optional<bool> MemoryPlatform::runs_elevated() const {
  record("runs_elevated");
  std::lock_guard lock(mu_);
  return facts_.runs_elevated;
}

// These setup, elevation and driver actions log the call and then always fail as Unsupported with
// a fixed text.
Status MemoryPlatform::platform_setup() {
  record("platform_setup");
  return marrowvane_core::fail(std::string(text::kNotNeeded), marrowvane_core::ErrorKind::Unsupported);
}

LockScreen MemoryPlatform::lock_screen_state() const {
  record("lock_screen_state");
  std::lock_guard lock(mu_);
  return facts_.lock_screen;
}

uint8_t MemoryPlatform::lock_screen_shown() const {
  record("lock_screen_shown");
  std::lock_guard lock(mu_);
  return facts_.lock_screen_shown;
}

// Actions with nothing to model only log the call, so tests check them through calls() or
// calls_of().
void MemoryPlatform::show_lock_screen_note(const std::string& note) { record("show_lock_screen_note " + note); }

Status MemoryPlatform::switch_lock_screen(bool on) {
  record(fmt::format("switch_lock_screen {}", on ? "on" : "off"));
  return marrowvane_core::fail(std::string(text::kNotHere), marrowvane_core::ErrorKind::Unsupported);
}

void MemoryPlatform::keep_awake(bool on) { record(fmt::format("keep_awake {}", on ? "on" : "off")); }
void MemoryPlatform::keep_display_on(bool on) { record(fmt::format("keep_display_on {}", on ? "on" : "off")); }
void MemoryPlatform::wake_display() { record("wake_display"); }

std::optional<Battery> MemoryPlatform::battery() const {
  record("battery");
  std::lock_guard lock(mu_);
  return facts_.battery;
}

void MemoryPlatform::alert() { record("alert"); }

// Only the first handler is kept and later ones are ignored; watch_displays, watch_front_app and
// start_capture follow the same rule.
void MemoryPlatform::watch_power(PowerHandler handler) {
  record("watch_power");
  std::lock_guard lock(mu_);
  if (!power_) power_ = std::move(handler);
}

void MemoryPlatform::watch_displays(Callback callback) {
  record("watch_displays");
  std::lock_guard lock(mu_);
  if (!displays_) displays_ = std::move(callback);
}

std::optional<std::string> MemoryPlatform::front_app() const {
  record("front_app");
  std::lock_guard lock(mu_);
  return facts_.front_app;
}

void MemoryPlatform::watch_front_app(FrontAppHandler handler) {
  record("watch_front_app");
  std::lock_guard lock(mu_);
  if (!front_app_) front_app_ = std::move(handler);
}

bool MemoryPlatform::lists_windows() const {
  record("lists_windows");
  std::lock_guard lock(mu_);
  return facts_.lists_windows;
}

WindowList MemoryPlatform::windows() const {
  record("windows");
  std::lock_guard lock(mu_);
  return facts_.windows;
}

std::optional<std::string> MemoryPlatform::secure_input() const {
  record("secure_input");
  std::lock_guard lock(mu_);
  return facts_.secure_input;
}

LockKeys MemoryPlatform::lock_keys() const {
  record("lock_keys");
  std::lock_guard lock(mu_);
  return facts_.lock_keys;
}

Status MemoryPlatform::start_capture(InputHandler handler) {
  record("start_capture");
  std::lock_guard lock(mu_);
  if (!handler_) handler_ = std::move(handler);
  return {};
}

// True once start_capture has been given a handler; nothing in this file clears handler_ again.
bool MemoryPlatform::capture_running() const {
  record("capture_running");
  std::lock_guard lock(mu_);
  return handler_ != nullptr;
}

bool MemoryPlatform::has_permissions() const {
  record("has_permissions");
  std::lock_guard lock(mu_);
  return facts_.has_permissions;
}

void MemoryPlatform::request_permissions() { record("request_permissions"); }

std::string_view MemoryPlatform::permission_help() const {
  record("permission_help");
  std::lock_guard lock(mu_);
  return facts_.permission_help;
}

void MemoryPlatform::toast(const Toast& toast) {
  record("toast " + toast.key);
  std::lock_guard lock(mu_);
  toasts_.push_back(toast);
}

// Every toast whose key is in the list is removed, including several toasts that share one key.
void MemoryPlatform::withdraw_toasts(const std::vector<std::string>& keys) {
  std::string line = "withdraw_toasts";
  for (const auto& k : keys) line += " " + k;
  record(line);
  std::lock_guard lock(mu_);
  std::erase_if(toasts_, [&](const Toast& t) { return std::find(keys.begin(), keys.end(), t.key) != keys.end(); });
}

CaptureAccess MemoryPlatform::screen_capture() const {
  record("screen_capture");
  std::lock_guard lock(mu_);
  return facts_.screen_capture;
}

void MemoryPlatform::request_screen_capture() { record("request_screen_capture"); }

namespace {

// A capture that records what it is asked in its script's entry.
class ScriptedCapture final : public ScreenCapture {
 public:
  // The capture edits its entry in script->started by index, always under script->mu; this works
  // because started is only appended to here.
  ScriptedCapture(std::shared_ptr<ScriptedCaptures> script, size_t index) : script_(std::move(script)), index_(index) {}
  // Marks the entry dropped and records the thread that dropped it, which tests read from the
  // script.
  ~ScriptedCapture() override {
    edit([](auto& e) {
      e.dropped = true;
      e.dropped_on = std::this_thread::get_id();
    });
  }
  void request_keyframe() override { edit([](auto& e) { ++e.keyframes_asked; }); }
  void set_bitrate(uint32_t bps) override { edit([bps](auto& e) { e.bitrate = bps; }); }
  void set_frame_rate(uint8_t fps) override { edit([fps](auto& e) { e.frame_rate = fps; }); }
  // Returns whatever the test has written into the entry's ended field.
  std::optional<std::string> ended() override {
    std::lock_guard lock(script_->mu);
    return script_->started[index_].ended;
  }

 private:
  template <class F>
  void edit(F f) {
    std::lock_guard lock(script_->mu);
    f(script_->started[index_]);
  }
  std::shared_ptr<ScriptedCaptures> script_;
  size_t index_;
};

}  // namespace

// facts_.captures is copied under mu_ and that lock is released before script->mu is taken, so the
// two locks are never held together. With no script the call fails as Unsupported; with refuse set
// it fails with that message. Otherwise a new entry, holding the frame handler, is appended and
// the capture points at its index.
Result<std::unique_ptr<ScreenCapture>> MemoryPlatform::start_screen_capture(uint32_t screen, const MirrorPlan& plan,
                                                                            const std::string& codec,
                                                                            FrameHandler frames) {
  record(fmt::format("start_screen_capture {} {}x{} {}", screen, plan.width, plan.height, codec));
  std::shared_ptr<ScriptedCaptures> script;
  {
    std::lock_guard lock(mu_);
    script = facts_.captures;
  }
  if (!script)
    return marrowvane_core::fail("this computer cannot send a picture of its screen",
                                 marrowvane_core::ErrorKind::Unsupported);
  std::lock_guard lock(script->mu);
  if (script->refuse) return marrowvane_core::fail(*script->refuse);
  script->started.push_back({screen, plan, codec, std::move(frames)});
  return std::unique_ptr<ScreenCapture>(std::make_unique<ScriptedCapture>(script, script->started.size() - 1));
}

std::vector<std::string> MemoryPlatform::encode_codecs() const {
  record("encode_codecs");
  std::lock_guard lock(mu_);
  return facts_.encode_codecs;
}

std::vector<std::string> MemoryPlatform::decode_codecs() const {
  record("decode_codecs");
  std::lock_guard lock(mu_);
  return facts_.decode_codecs;
}

bool MemoryPlatform::sends_pointer_separately() const {
  record("sends_pointer_separately");
  std::lock_guard lock(mu_);
  return facts_.sends_pointer_separately;
}

std::optional<std::string_view> MemoryPlatform::screen_decoding() const {
  record("screen_decoding");
  std::lock_guard lock(mu_);
  return facts_.screen_decoding;
}

// The decoder factory is copied out and called without the lock, so it may call back into the
// platform.
Result<std::unique_ptr<ScreenDecoder>> MemoryPlatform::start_screen_decoder(uint32_t width, uint32_t height,
                                                                            const std::string& codec) {
  record(fmt::format("start_screen_decoder {}x{} {}", width, height, codec));
  decltype(facts_.decoders) open;
  {
    std::lock_guard lock(mu_);
    open = facts_.decoders;
  }
  if (open) return open(width, height, codec);
  return marrowvane_core::fail("this computer cannot show a watched screen", marrowvane_core::ErrorKind::Unsupported);
}

std::optional<std::string> MemoryPlatform::virtual_screens() const {
  record("virtual_screens");
  std::lock_guard lock(mu_);
  return facts_.virtual_screens;
}

// A set virtual_screens fact is the refusal message, returned as Unsupported before the plan is
// checked. The new monitor sits at y 0 right of the rightmost monitor: with monitors at x 0 w 1920
// and x 1920 w 1280 it lands at x 3200. Its name is "name #serial" with the serial from
// screen_serial(key), and its room is largest_side(plan, room).
Result<std::shared_ptr<VirtualScreen>> MemoryPlatform::make_virtual_screen(const std::string& name,
                                                                           const std::string& key,
                                                                           const ExtendPlan& plan, uint32_t room) {
  record(fmt::format("make_virtual_screen {} {}x{} at {}x room {}", name, plan.width, plan.height, plan.scale, room));
  uint32_t serial = screen_serial(key);
  {
    std::lock_guard lock(mu_);
    if (facts_.virtual_screens) return marrowvane_core::fail(*facts_.virtual_screens, marrowvane_core::ErrorKind::Unsupported);
  }
  if (auto ok = check_plan(plan); !ok) return tl::unexpected(ok.error());
  uint32_t side = largest_side(plan, room);
  {
    std::lock_guard lock(mu_);
    int32_t right = 0;
    for (const auto& m : facts_.monitors) right = std::max(right, m.rect.x + m.rect.w);
    facts_.monitors.push_back(Monitor{.name = fmt::format("{} #{}", name, serial),
                                      .rect = {right, 0, static_cast<int32_t>(plan.width), static_cast<int32_t>(plan.height)},
                                      .size_mm = plan.size_mm,
                                      .scale = static_cast<float>(plan.scale)});
  }
  // weak_from_this gives an empty pointer unless the platform is owned by a shared_ptr, and such a
  // screen then does nothing.
  std::shared_ptr<VirtualScreen> screen = std::make_shared<MemoryVirtualScreen>(weak_from_this(), serial, side);
  return screen;
}

// Removes every monitor whose name contains "#serial" and logs the removal before taking the lock.
void MemoryPlatform::remove_screen(uint32_t serial) {
  record(fmt::format("virtual_screen {} taken away", serial));
  std::lock_guard lock(mu_);
  std::erase_if(facts_.monitors, [&](const Monitor& m) { return m.name.find(fmt::format("#{}", serial)) != std::string::npos; });
}

std::optional<DriverState> MemoryPlatform::display_driver_build() const {
  record("display_driver_build");
  std::lock_guard lock(mu_);
  return facts_.display_driver;
}

Status MemoryPlatform::install_display_driver() {
  record("install_display_driver");
  return marrowvane_core::fail(std::string(text::kNothingToInstall), marrowvane_core::ErrorKind::Unsupported);
}

Status MemoryPlatform::remove_display_driver() {
  record("remove_display_driver");
  return marrowvane_core::fail(std::string(text::kNothingToRemove), marrowvane_core::ErrorKind::Unsupported);
}

// Always false, whatever display_driver_build reports from the facts.
bool MemoryPlatform::has_display_driver() const {
  record("has_display_driver");
  return false;
}

Status MemoryPlatform::restart_elevated() {
  record("restart_elevated");
  return marrowvane_core::fail(std::string(text::kNotNeeded), marrowvane_core::ErrorKind::Unsupported);
}

Result<int> MemoryPlatform::run_elevated(const std::vector<std::string>& args, uint32_t wait_seconds) {
  std::string line = "run_elevated";
  for (const auto& a : args) line += " " + a;
  record(fmt::format("{} wait {}", line, wait_seconds));
  return marrowvane_core::fail(std::string(text::kNotNeeded), marrowvane_core::ErrorKind::Unsupported);
}

std::shared_ptr<Nearby> MemoryPlatform::nearby() const {
  record("nearby");
  std::lock_guard lock(mu_);
  return facts_.nearby;
}

std::shared_ptr<PhoneCables> MemoryPlatform::phone_cables() const {
  record("phone_cables");
  std::lock_guard lock(mu_);
  return facts_.phone_cables;
}

Status MemoryPlatform::open_with_default_application(const std::string& address) {
  record("open " + address);
  std::function<Status(const std::string&)> opener;
  {
    std::lock_guard lock(mu_);
    opener = facts_.opener;
  }
  if (!opener) return marrowvane_core::fail("no application opens this address here");
  return opener(address);
}

marrowvane_core::proxy::Caller MemoryPlatform::local_caller(const sockaddr* program_end,
                                                            const sockaddr* own_end) const {
  auto stand_in = fact(&Facts::local_caller);
  return stand_in ? stand_in(program_end, own_end) : Platform::local_caller(program_end, own_end);
}

std::optional<marrowvane_core::proxy::Caller> MemoryPlatform::local_caller_at_once(const sockaddr* program_end,
                                                                                   const sockaddr* own_end) const {
  // A stand-in answers only the full question.
  if (fact(&Facts::local_caller)) return std::nullopt;
  return Platform::local_caller_at_once(program_end, own_end);
}

Status MemoryPlatform::set_system_proxy(uint16_t port) {
  auto stand_in = fact(&Facts::system_proxy);
  if (!stand_in) return Platform::set_system_proxy(port);
  std::lock_guard lock(mu_);
  *stand_in = port;
  return {};
}

Status MemoryPlatform::clear_system_proxy(uint16_t port) {
  auto stand_in = fact(&Facts::system_proxy);
  if (!stand_in) return Platform::clear_system_proxy(port);
  std::lock_guard lock(mu_);
  if (*stand_in == port) stand_in->reset();
  return {};
}

bool MemoryPlatform::system_proxy_is_set(uint16_t port) const {
  auto stand_in = fact(&Facts::system_proxy);
  if (!stand_in) return Platform::system_proxy_is_set(port);
  std::lock_guard lock(mu_);
  return *stand_in == port;
}

bool MemoryPlatform::lock_session() {
  auto stand_in = fact(&Facts::lock_session);
  return stand_in ? stand_in() : Platform::lock_session();
}

std::vector<std::pair<std::string, std::string>> MemoryPlatform::system_facts() const {
  auto stand_in = fact(&Facts::system_facts);
  return stand_in ? *stand_in : Platform::system_facts();
}

Status MemoryPlatform::reveal_file(const std::filesystem::path& path) {
  auto stand_in = fact(&Facts::reveal_file);
  return stand_in ? stand_in(path) : Platform::reveal_file(path);
}

void MemoryPlatform::set_hotkey_chords(std::vector<marrowvane_core::hotkeys::Chord> chords) {
  record(fmt::format("set_hotkey_chords {}", chords.size()));
  std::lock_guard lock(mu_);
  chords_ = std::move(chords);
}

// Input is dropped, with none returned, when no capture handler is set, or when local input is
// blocked and the input is a move or a wheel; buttons and keys still pass while blocked. A move
// updates the cursor fact before the handler sees it.
std::optional<Verdict> MemoryPlatform::feed(const LocalInput& input) {
  InputHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
    bool motion = std::holds_alternative<LocalInput::Move>(input.value) || std::holds_alternative<LocalInput::Wheel>(input.value);
    if (!handler || (blocked_ && motion)) return std::nullopt;
    if (auto* m = std::get_if<LocalInput::Move>(&input.value)) facts_.cursor = Point{m->x, m->y};
  }
  // No lock while the handler runs: it calls back into the platform.
  return (*handler)(input);
}

// The handler is copied under the lock and called outside it, so it may call back into the
// platform; fire_displays works the same way.
void MemoryPlatform::fire_power(PowerEvent event) {
  PowerHandler h;
  {
    std::lock_guard lock(mu_);
    h = power_;
  }
  if (h) (*h)(event);
}

void MemoryPlatform::fire_displays() {
  Callback h;
  {
    std::lock_guard lock(mu_);
    h = displays_;
  }
  if (h) (*h)();
}

// The new app is stored as a fact before the handler runs, so front_app() called from inside the
// handler already returns it.
void MemoryPlatform::fire_front_app(std::optional<std::string> app) {
  FrontAppHandler h;
  {
    std::lock_guard lock(mu_);
    h = front_app_;
    facts_.front_app = app;
  }
  if (h) (*h)(std::move(app));
}

}  // namespace marrowvane_platform
