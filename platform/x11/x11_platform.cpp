/*
 * Implements the X11 platform on one shared State: the command connection made by `connect`, a
 * Keymap read from XKB, counted worker threads and the pipes that wake or end them. A lost server
 * is recorded per Display by the process-wide Xlib handlers, and every operation first checks
 * `lost()` and answers empty when it is set. Injection turns each Injected into Posted steps
 * through the injection state and sends them with XTest under the connection mutex. Power,
 * notifications, front app and window listing go to the linux_ services, and the operations X11
 * has no use for fail as Unsupported.
 */
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>
#include "core/sanitizers.h"
#if defined(MARROWVANE_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include <cmath>
#include <cstring>
#include <span>
#include <set>

// Xlib defines Status as a macro; from here on it names our own type.
#undef Status

#include "platform/x11/x11_platform.h"

#include "platform/linux/bluez_nearby.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/main_queue.h"
#include "platform/overlay.h"
#include "platform/usb/usb_cables.h"
#include "platform/x11/key_names.h"
#include "platform/x11/overlay_surface.h"
#include "platform/x11/state.h"
#include "platform/x11/x_libraries.h"

namespace marrowvane_platform::x11 {

namespace log = marrowvane_core::log;
using marrowvane_core::keys::KeyCode;
using marrowvane_core::keys::MouseButton;

namespace {

// Connections whose server went away; the handlers get only the Display. Never destroyed: a
// detached watcher may hear of a lost server while the process ends.
std::mutex& lost_mu = *new std::mutex;
std::set<Display*>& lost_set = *new std::set<Display*>;

void mark_lost(Display* dpy) {
  std::lock_guard lock(lost_mu);
  lost_set.insert(dpy);
}

// Protocol errors are only logged at debug level; returning 0 lets Xlib carry on, where its
// default handler would end the process.
int on_x_error(Display* dpy, XErrorEvent* e) {
  char text[256] = {};
  XGetErrorText(dpy, e->error_code, text, sizeof text);
  log::debug(kTarget, "the X server refused request {}.{}: {}", static_cast<int>(e->request_code),
             static_cast<int>(e->minor_code), text);
  return 0;
}

// The check comes before the mark, so each lost connection is logged once even if Xlib calls this
// again.
int on_io_error(Display* dpy) {
  if (!server_lost(dpy)) log::error(kTarget, "lost the connection to the X server");
  mark_lost(dpy);
  return 0;
}

void on_io_exit(Display* dpy, void*) {
  // Returning keeps the process alive; the connection answers nothing from now on.
  mark_lost(dpy);
}

}  // namespace

// Looked up by Display address, which is all the error handlers receive.
bool server_lost(Display* dpy) {
  std::lock_guard lock(lost_mu);
  return lost_set.count(dpy) != 0;
}

Connection::~Connection() {
  if (dpy == nullptr) return;
  if (server_lost(dpy)) {
    // Xlib may keep a lost connection's lock taken, and closing would wait for ever: the dead
    // connection is kept instead.
#if defined(MARROWVANE_ASAN)
    __lsan_ignore_object(dpy);
#endif
    return;
  }
  XCloseDisplay(dpy);
  // The address may be reused by the next connection.
  std::lock_guard lock(lost_mu);
  lost_set.erase(dpy);
}

// Fails before touching Xlib when the X libraries cannot be loaded; the error then carries the
// display name as context.
Result<std::unique_ptr<Connection>> connect(const std::string& name) {
  if (auto loaded = load_x_libraries(); !loaded)
    return marrowvane_core::fail(loaded.error().context(fmt::format("cannot open the X display \"{}\"", name)));
  // The error and IO handlers are process-wide in Xlib, so they are set once; the exit handler
  // below is per Display and is set on each connection.
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
  Display* dpy = XOpenDisplay(name.c_str());
  if (dpy == nullptr) return marrowvane_core::failf("cannot open the X display \"{}\"", name);
  XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
  auto c = std::make_unique<Connection>();
  c->dpy = dpy;
  c->root = DefaultRootWindow(dpy);
  return c;
}

// Rebuilds both maps from scratch, so keys missing from the new layout read 0 and Unknown. For
// example, if keycodes 37 and 105 both name one key, `key` maps both to it and `code` keeps 37.
void Keymap::load(Display* dpy) {
  code.fill(0);
  key.fill(KeyCode::Unknown);
  XkbDescPtr desc = XkbGetMap(dpy, 0, XkbUseCoreKbd);
  if (desc == nullptr) return;
  if (XkbGetNames(dpy, XkbKeyNamesMask | XkbKeyAliasesMask, desc) == Success && desc->names != nullptr) {
    // The cap keeps `kc` inside the 256-entry `key` array even if the server reports a larger
    // maximum.
    for (int kc = desc->min_key_code; kc <= desc->max_key_code && kc < 256; ++kc) {
      std::string_view name(desc->names->keys[kc].name, strnlen(desc->names->keys[kc].name, XkbKeyNameLength));
      KeyCode k = key_of_xkb_name(name);
      if (k == KeyCode::Unknown) continue;
      key[kc] = k;
      // Only the lowest keycode is kept for injection; later keycodes with the same name do not
      // overwrite it.
      if (code[static_cast<size_t>(k)] == 0) code[static_cast<size_t>(k)] = static_cast<uint8_t>(kc);
    }
    XkbFreeNames(desc, XkbKeyNamesMask | XkbKeyAliasesMask, True);
  }
  XkbFreeKeyboard(desc, 0, True);
}

// A descriptor of -1 was never opened or has already been closed by the platform's destructor.
State::~State() {
  for (int fd : wake_fd)
    if (fd >= 0) close(fd);
  for (int fd : closed_fd)
    if (fd >= 0) close(fd);
}

namespace {
// Set on each thread started by spawn_worker, so the platform's destructor can tell it is running
// on one.
thread_local bool worker_thread = false;
}  // namespace

// The count goes up before the thread exists, so the destructor's wait already covers a thread
// that is still starting.
void spawn_worker(std::shared_ptr<State> state, std::string name, std::function<void(std::shared_ptr<State>)> body) {
  auto workers = state->workers;
  {
    std::lock_guard lock(workers->mu);
    ++workers->running;
  }
  auto done = [workers] {
    std::lock_guard lock(workers->mu);
    --workers->running;
    workers->ended.notify_all();
  };
  try {
    std::thread t = marrowvane_core::threads::spawn(
        std::move(name), [state = std::move(state), body = std::move(body), done]() mutable {
          worker_thread = true;
          // The state is moved into the body, so this lambda holds no reference to it while the
          // body runs.
          body(std::move(state));
          // What the body holds (the state among it) goes before the count says this thread ended.
          body = nullptr;
          done();
        });
    // Detached: the end of the thread is observed only through `workers->running`.
    t.detach();
  } catch (...) {
    // When no thread can be made, the count is undone before rethrowing, so the destructor does
    // not wait for a thread that never started.
    done();
    throw;
  }
}

// call_once makes the service once even when several threads ask at the same time; later calls
// return the same object.
linux_::Power& State::power_service() {
  std::call_once(power_once, [this] { power = std::make_unique<linux_::Power>(); });
  return *power;
}

linux_::Notifier& State::notifier_service() {
  std::call_once(notifier_once, [this] { notifier = std::make_unique<linux_::Notifier>(); });
  return *notifier;
}

// On the capture thread the job runs inline, since queuing it there would wait on the thread that
// is queuing it.
void State::to_capture(std::function<void()> job) {
  if (on_capture_thread()) {
    job();
    return;
  }
  {
    std::lock_guard lock(capture_mu);
    capture_jobs.push_back(std::move(job));
    // The flag is set under the same lock as the push, so a reader that sees it set finds the job
    // queued.
    jobs_waiting.store(true);
  }
  if (wake_fd[1] >= 0) {
    char b = 1;
    // Only the wake matters, not the byte or the write result; the job is already queued.
    [[maybe_unused]] auto n = write(wake_fd[1], &b, 1);
  }
}

// The callback is copied under displays_mu and called after the lock is released. An exception it
// throws is logged and dropped.
void State::displays_did_change() {
  Callback cb;
  {
    std::lock_guard lock(displays_mu);
    // Whoever asked is gone with the platform object; its watchers may still wake once.
    if (closing.load()) return;
    cb = displays_changed;
  }
  if (!cb) return;
  try {
    (*cb)();
  } catch (const std::exception& e) {
    log::error("marrowvane_platform", "the {} panicked; its event was let by untouched: {}",
               "display reconfiguration callback", e.what());
  }
}

Result<std::shared_ptr<X11Platform>> X11Platform::open(const std::string& display) {
  auto c = connect(display);
  if (!c) return tl::unexpected(c.error());
  Display* dpy = (*c)->dpy;
  // `major` and `minor` carry the version asked for, 2.2, into XIQueryVersion, which answers with
  // a failure status when the server cannot give it.
  int opcode, event, error, major = 2, minor = 2;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(dpy, &major, &minor) != Success)
    return marrowvane_core::fail("the X server has no XInput2 2.2", marrowvane_core::ErrorKind::Unsupported);
  int tev, terr, tmaj, tmin;
  if (!XTestQueryExtension(dpy, &tev, &terr, &tmaj, &tmin))
    return marrowvane_core::fail("the X server has no XTEST", marrowvane_core::ErrorKind::Unsupported);
  auto state = std::make_shared<State>();
  state->display_name = display;
  state->cmd = std::move(*c);
  {
    std::lock_guard lock(state->cmd->mu);
    state->keymap.load(dpy);
    // XTestGrabControl(True) lets this client's requests, the fake input included, go through
    // while another client holds a server grab.
    XTestGrabControl(dpy, True);
  }
  // If either pipe cannot be made, the State is dropped here and its destructor closes whatever
  // was opened.
  if (pipe2(state->wake_fd, O_CLOEXEC) != 0 || pipe2(state->closed_fd, O_CLOEXEC) != 0)
    return tl::unexpected(marrowvane_core::Error::from_errno(errno));
  overlay::set_surface(make_overlay_surface(display));
  return std::make_shared<X11Platform>(std::move(state));
}

X11Platform::X11Platform(std::shared_ptr<State> state) : s_(std::move(state)) {}
// Order matters: `closing` is set first, then the closed pipe's write end is closed so every
// worker waiting on the read end wakes, then an empty job wakes the capture thread. Afterwards it
// waits up to five seconds for the counted threads to end.
X11Platform::~X11Platform() {
  s_->closing.store(true);
  if (s_->closed_fd[1] >= 0) {
    close(s_->closed_fd[1]);
    // Set to -1 so State's destructor does not close this descriptor a second time.
    s_->closed_fd[1] = -1;
  }
  s_->to_capture([] {});
  // A worker that drops the last platform object cannot wait for itself.
  if (worker_thread) return;
  auto workers = s_->workers;
  std::unique_lock lock(workers->mu);
  if (!workers->ended.wait_for(lock, std::chrono::seconds(5), [&] { return workers->running == 0; }))
    log::warn(kTarget, "{} X11 thread(s) still running as the platform ends", workers->running);
}

bool X11Platform::lost() const { return server_lost(s_->cmd->dpy); }

Os X11Platform::os() const { return Os::Linux; }

std::vector<Monitor> X11Platform::monitors() const {
  if (lost()) return {};
  return list_monitors(*s_->cmd);
}

std::optional<Point> X11Platform::cursor_position() const {
  if (lost()) return std::nullopt;
  std::lock_guard lock(s_->cmd->mu);
  Window root_ret, child;
  int rx, ry, wx, wy;
  unsigned mask;
  // `rx` and `ry` are the pointer's position on the root window, that is, in screen coordinates.
  if (!XQueryPointer(s_->cmd->dpy, s_->cmd->root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return Point{static_cast<double>(rx), static_cast<double>(ry)};
}

void X11Platform::warp_cursor(double x, double y) {
  // Non-finite coordinates are ignored; finite ones are rounded and clamped to the int range, so
  // 1e12 becomes the int maximum.
  if (lost() || !std::isfinite(x) || !std::isfinite(y)) return;
  std::lock_guard lock(s_->cmd->mu);
  // A warp makes no raw event, so capture never reports it as local input.
  XWarpPointer(s_->cmd->dpy, None, s_->cmd->root, 0, 0, 0, 0, saturate_i32(std::round(x)), saturate_i32(std::round(y)));
  XFlush(s_->cmd->dpy);
  std::lock_guard inj(s_->injector_mu);
  // The injection state learns the new position, so later moves are computed from where the
  // pointer now is.
  s_->injection.set_pointer({x, y});
}

namespace {

// Core X button numbers; 0 means the button has no X counterpart, and callers skip it.
unsigned x_button(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return 1;
    case MouseButton::Middle: return 2;
    case MouseButton::Right: return 3;
    case MouseButton::Back: return 8;
    case MouseButton::Forward: return 9;
    default: return 0;
  }
}

// Media keys are found by keysym in the live keymap, not through Keymap, which is built from XKB
// key names.
KeySym media_keysym(KeyCode k) {
  switch (k) {
    case KeyCode::AudioVolumeUp: return XF86XK_AudioRaiseVolume;
    case KeyCode::AudioVolumeDown: return XF86XK_AudioLowerVolume;
    case KeyCode::AudioVolumeMute: return XF86XK_AudioMute;
    case KeyCode::MediaPlayPause: return XF86XK_AudioPlay;
    case KeyCode::MediaTrackNext: return XF86XK_AudioNext;
    case KeyCode::MediaTrackPrevious: return XF86XK_AudioPrev;
    case KeyCode::MediaStop: return XF86XK_AudioStop;
    default: return NoSymbol;
  }
}

// Each click is a press and then a release.
void click(Display* dpy, unsigned button, int times) {
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
  }
}

// 0 when no modifier carries Num_Lock; lock_state and set_lock both treat 0 as unknown.
unsigned num_lock_mask(Display* dpy) { return XkbKeysymToModifiers(dpy, XK_Num_Lock); }

// Empty when the mask is 0 or the XKB state cannot be read.
std::optional<bool> lock_state(Display* dpy, unsigned mask) {
  XkbStateRec st;
  if (mask == 0 || XkbGetState(dpy, XkbUseCoreKbd, &st) != Success) return std::nullopt;
  return (st.locked_mods & mask) != 0;
}

void set_lock(Display* dpy, unsigned mask, bool on, std::string_view what) {
  if (mask == 0 || !XkbLockModifiers(dpy, XkbUseCoreKbd, mask, on ? mask : 0))
    log::warn(kTarget, "could not set {} {}", what, on ? "on" : "off");
}

}  // namespace

// The injector lock is held across both the state update and the posting, so steps from two calls
// never interleave.
void X11Platform::inject(const Injected& input) {
  if (lost()) return;
  std::lock_guard inj(s_->injector_mu);
  auto steps = s_->injection.apply(input, marrowvane_core::clock::now());
  if (steps.empty()) return;
  std::lock_guard lock(s_->cmd->mu);
  Display* dpy = s_->cmd->dpy;
  for (const auto& p : steps) {
    switch (p.kind) {
      case Posted::Kind::Move:
        XTestFakeMotionEvent(dpy, -1, saturate_i32(std::round(p.x)), saturate_i32(std::round(p.y)), CurrentTime);
        break;
      case Posted::Kind::RelMove: XTestFakeRelativeMotionEvent(dpy, p.dx, p.dy, CurrentTime); break;
      case Posted::Kind::Button:
        // A button with no X number is skipped silently.
        if (unsigned b = x_button(p.button)) XTestFakeButtonEvent(dpy, b, p.down, CurrentTime);
        break;
      case Posted::Kind::Wheel: {
        // X scrolls in whole clicks.
        const auto [vertical, horizontal] = s_->injection.wheel_clicks(p);
        // A peer asks for at most a few hundred clicks; more is noise.
        auto bound = [](int v) { return std::min(std::abs(v), 500); };
        // Buttons 4/5 and 6/7 are X's scroll buttons. For example, vertical -3 gives three clicks
        // of button 5, 800 gives 500 clicks of button 4, and 0 gives none.
        click(dpy, vertical > 0 ? 4 : 5, bound(vertical));
        click(dpy, horizontal > 0 ? 6 : 7, bound(horizontal));
        break;
      }
      case Posted::Kind::Key: {
        KeySym media = media_keysym(p.key);
        // A keycode of 0 means the key has no place in the current layout.
        unsigned code = media != NoSymbol ? XKeysymToKeycode(dpy, media) : s_->keymap.code[static_cast<size_t>(p.key)];
        if (code == 0) {
          if (media != NoSymbol) log::warn(kTarget, "could not make the event for {}", marrowvane_core::keys::name(p.key));
          break;
        }
        XTestFakeKeyEvent(dpy, code, p.down, CurrentTime);
        break;
      }
      // When the state cannot be read, it is taken as off, so the toggle turns Caps Lock on.
      case Posted::Kind::ToggleCapsLock: set_lock(dpy, LockMask, !lock_state(dpy, LockMask).value_or(false), "Caps Lock"); break;
      case Posted::Kind::SetCapsLock:
        // Set only when the current state is known and differs from the one asked for; an
        // unreadable state leaves the lock alone.
        if (auto now = lock_state(dpy, LockMask); now && *now != p.down) set_lock(dpy, LockMask, p.down, "Caps Lock");
        break;
      case Posted::Kind::SetNumLock: {
        unsigned mask = num_lock_mask(dpy);
        if (auto now = lock_state(dpy, mask); now && *now != p.down) set_lock(dpy, mask, p.down, "Num Lock");
        break;
      }
      case Posted::Kind::ShowApps: linux_::show_apps(); break;
      case Posted::Kind::RaiseWindow:
        // Raising waits for the window manager: never on the thread that injects.
        try {
          std::thread t = marrowvane_core::threads::spawn(
              "marrowvane-raise", [id = p.window, display = s_->display_name] { linux_::raise_window(id, display); });
          t.detach();
        } catch (const std::system_error& e) {
          log::warn(kTarget, "could not raise window {}: {}", p.window, e.what());
        }
        break;
    }
  }
  // One flush sends every step of this call together.
  XFlush(dpy);
}

std::vector<std::string> X11Platform::keyboard_languages() const {
  if (lost()) return {};
  std::lock_guard lock(s_->cmd->mu);
  Display* dpy = s_->cmd->dpy;
  // With only_if_exists set to True the atom is never created; without it the server has no rules
  // recorded, and no languages are returned.
  Atom prop = XInternAtom(dpy, "_XKB_RULES_NAMES", True);
  if (prop == None) return {};
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // Reads up to 1024 32-bit units (4096 bytes) of the STRING property from the root window.
  if (XGetWindowProperty(dpy, s_->cmd->root, prop, 0, 1024, False, XA_STRING, &type, &format, &n, &after, &data) !=
          Success ||
      data == nullptr)
    return {};
  std::string names(reinterpret_cast<const char*>(data), n);
  XFree(data);
  XkbStateRec st;
  // The active XKB group picks the current layout; it is 0 when the state cannot be read.
  size_t current = XkbGetState(dpy, XkbUseCoreKbd, &st) == Success ? st.group : 0;
  return languages_of_rules(names, current);
}

void X11Platform::run_headless() { MainQueue::instance().run_forever(); }

std::optional<bool> X11Platform::runs_elevated() const { return std::nullopt; }

Status X11Platform::platform_setup() {
  return marrowvane_core::fail(std::string(text::kNotNeeded), marrowvane_core::ErrorKind::Unsupported);
}

LockScreen X11Platform::lock_screen_state() const { return LockScreen{}; }
uint8_t X11Platform::lock_screen_shown() const { return 255; }
void X11Platform::show_lock_screen_note(const std::string&) {}

Status X11Platform::switch_lock_screen(bool) {
  return marrowvane_core::fail(std::string(text::kNotHere), marrowvane_core::ErrorKind::Unsupported);
}

// Power requests go to a service made on first use and shared by every later call.
void X11Platform::keep_awake(bool on) { s_->power_service().keep_awake(on); }
void X11Platform::keep_display_on(bool on) { s_->power_service().keep_display_on(on); }
void X11Platform::wake_display() { s_->power_service().wake_display(); }

std::optional<Battery> X11Platform::battery() const {
  auto reading = s_->power_service().battery();
  if (!reading) return std::nullopt;
  return Battery{reading->level, reading->charging};
}

void X11Platform::alert() {
  if (lost()) return;
  std::lock_guard lock(s_->cmd->mu);
  XBell(s_->cmd->dpy, 0);
  XFlush(s_->cmd->dpy);
}

void X11Platform::watch_power(PowerHandler handler) {
  if (!handler) return;
  // Each linux_ power event is passed to the handler as the same-named platform event.
  s_->power_service().watch_power([handler](linux_::PowerEvent e) {
    switch (e) {
      case linux_::PowerEvent::Sleep: (*handler)(PowerEvent::Sleep); break;
      case linux_::PowerEvent::Wake: (*handler)(PowerEvent::Wake); break;
      case linux_::PowerEvent::DesktopSwitch: (*handler)(PowerEvent::DesktopSwitch); break;
      case linux_::PowerEvent::PowerOff: (*handler)(PowerEvent::PowerOff); break;
    }
  });
}

// Only the first callback is kept; later calls return without starting another watch.
void X11Platform::watch_displays(Callback callback) {
  {
    std::lock_guard lock(s_->displays_mu);
    if (s_->displays_changed) return;
    s_->displays_changed = std::move(callback);
  }
  // The watch thread is started outside displays_mu.
  start_display_watch(s_);
}

std::optional<std::string> X11Platform::front_app() const { return linux_::front_app(s_->display_name); }

// A single watcher is made; a later handler is ignored once one exists.
void X11Platform::watch_front_app(FrontAppHandler handler) {
  if (!handler) return;
  std::lock_guard lock(s_->front_mu);
  if (s_->front_watcher) return;
  s_->front_watcher = std::make_unique<linux_::FrontAppWatcher>(
      [handler](std::optional<std::string> app) { (*handler)(std::move(app)); }, s_->display_name);
}

bool X11Platform::lists_windows() const { return linux_::lists_windows(s_->display_name); }

WindowList X11Platform::windows() const {
  auto listing = linux_::list_windows(s_->display_name);
  return {std::move(listing.windows), std::move(listing.icons)};
}
std::optional<std::string> X11Platform::secure_input() const { return std::nullopt; }

// Either field is empty when that lock's state cannot be read, and Num Lock's is empty when no
// modifier carries it.
LockKeys X11Platform::lock_keys() const {
  if (lost()) return {};
  std::lock_guard lock(s_->cmd->mu);
  return {lock_state(s_->cmd->dpy, LockMask), lock_state(s_->cmd->dpy, num_lock_mask(s_->cmd->dpy))};
}

// `exchange` lets only the first call start the thread; later calls succeed without doing
// anything.
Status X11Platform::start_capture(InputHandler handler) {
  if (s_->capture_started.exchange(true)) return {};
  try {
    spawn_worker(s_, "marrowvane-capture", [handler](std::shared_ptr<State> s) { run_capture(std::move(s), handler); });
  } catch (const std::system_error& e) {
    // The flag is cleared on failure, so a later call can try again.
    s_->capture_started.store(false);
    return marrowvane_core::failf("cannot start capture thread: {}", e.what());
  }
  return {};
}

// A lost server counts as not capturing, whatever the thread's own flag says.
bool X11Platform::capture_running() const { return s_->capture_running.load() && !lost(); }
bool X11Platform::has_permissions() const { return !lost(); }

void X11Platform::request_permissions() {
  log::info(kTarget, "nothing to ask for: an X11 session lets this program see and send input");
}

std::string_view X11Platform::permission_help() const { return kPermissionHelp; }

// Without an icon, an empty span is passed.
void X11Platform::toast(const Toast& toast) {
  std::span<const uint8_t> icon;
  if (toast.icon) icon = *toast.icon;
  s_->notifier_service().toast(toast.key, toast.title, toast.body, icon);
}

void X11Platform::withdraw_toasts(const std::vector<std::string>& keys) { s_->notifier_service().withdraw_toasts(keys); }

bool X11Platform::sends_pointer_separately() const { return true; }
std::optional<std::string_view> X11Platform::screen_decoding() const { return std::nullopt; }

std::optional<DriverState> X11Platform::display_driver_build() const { return std::nullopt; }

Status X11Platform::install_display_driver() {
  return marrowvane_core::fail(std::string(text::kNothingToInstall), marrowvane_core::ErrorKind::Unsupported);
}

Status X11Platform::remove_display_driver() {
  return marrowvane_core::fail(std::string(text::kNothingToRemove), marrowvane_core::ErrorKind::Unsupported);
}

bool X11Platform::has_display_driver() const { return false; }

Status X11Platform::restart_elevated() {
  return marrowvane_core::fail(std::string(text::kNotNeeded), marrowvane_core::ErrorKind::Unsupported);
}

Result<int> X11Platform::run_elevated(const std::vector<std::string>&, uint32_t) {
  return marrowvane_core::fail(std::string(text::kNotNeeded), marrowvane_core::ErrorKind::Unsupported);
}

// One BlueZ service for the process, made when first asked for; it touches the bus only once started.
std::shared_ptr<Nearby> X11Platform::nearby() const {
  // A function-local static, made once on first call and shared by every platform object in the
  // process.
  static const std::shared_ptr<Nearby> radio = std::make_shared<linux_::BluezNearby>();
  return radio;
}
// One service for the process, made when first asked for; none when libusb cannot start.
std::shared_ptr<PhoneCables> X11Platform::phone_cables() const {
  static const std::shared_ptr<PhoneCables> cables = usb::libusb_cables();
  return cables;
}

}  // namespace marrowvane_platform::x11
