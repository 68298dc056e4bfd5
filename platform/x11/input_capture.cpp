// Local input: XI2 raw events on the root window, read on the thread "marrowvane-capture" with a
// connection of its own. Raw events cannot be stopped, so swallowing is done by grabs: the whole
// pointer and keyboard while this computer drives another, the pointer while local motion is
// blocked, and passive key grabs for the hotkey chords (replayed when the runtime lets them by).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

// Xlib defines Status as a macro; from here on it names our own type.
#undef Status

#include "core/log.h"
#include "core/utf8.h"
#include "platform/x11/state.h"
#include "platform/x11/x11_platform.h"

namespace marrowvane_platform::x11 {

namespace log = marrowvane_core::log;
using marrowvane_core::hotkeys::Chord;
using marrowvane_core::keys::KeyCode;
using marrowvane_core::keys::MouseButton;

namespace {

thread_local bool capture_thread = false;

// How long a grabbed raw motion waits for the grab's motion event before the position is asked.
constexpr auto kMotionWait = std::chrono::milliseconds(20);

void set_mask_bit(std::vector<unsigned char>& m, int event) {
  if (m.size() < static_cast<size_t>(XIMaskLen(XI_LASTEVENT))) m.resize(XIMaskLen(XI_LASTEVENT));
  XISetMask(m.data(), event);
}

// Text a key types: nothing for control characters and the private-use keys.
std::optional<std::string> typed_text(const char* utf8) {
  std::string text(utf8);
  if (text.empty()) return std::nullopt;
  for (size_t i = 0; i < text.size();) {
    char32_t c = marrowvane_core::utf8::next(text, i);
    if (marrowvane_core::utf8::is_control(c) || (c >= 0xF700 && c <= 0xF8FF)) return std::nullopt;
  }
  return text;
}

class Capture {
 public:
  Capture(std::shared_ptr<State> s, InputHandler handler) : s_(std::move(s)), handler_(std::move(handler)) {}
  ~Capture();
  bool setup();
  void run();

 private:
  Verdict call(const LocalInput& in);
  void refresh_devices();
  void load_keymap();
  void apply_grabs();
  void apply_chords();
  void recentre(int x, int y);
  void on_raw(XIRawEvent* ev);
  void on_device_motion(XIDeviceEvent* ev);
  void on_device_key(XIDeviceEvent* ev);
  void report_move(int x, int y, double dx, double dy);
  void report_waiting_motion();
  bool chord_matches(int keycode) const;
  unsigned held_mods() const;

  std::shared_ptr<State> s_;
  InputHandler handler_;
  std::unique_ptr<Connection> c_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  int xi_opcode_ = 0;
  int xkb_event_ = 0;
  int master_ptr_ = 2, master_kbd_ = 3;
  Keymap keymap_;
  xkb_context* ctx_ = nullptr;
  xkb_keymap* km_ = nullptr;
  xkb_state* st_ = nullptr;
  int32_t xkb_device_ = -1;
  std::set<int> xtest_;
  std::map<int, bool> absolute_;
  std::optional<std::pair<int, int>> last_pos_;
  // A raw motion seen while our grab holds the pointer. The grab's own motion event follows it
  // with the position, which spares asking the server on every move.
  struct WaitingMotion {
    int source;
    double dx, dy;
    std::chrono::steady_clock::time_point since;
  };
  std::optional<WaitingMotion> waiting_motion_;
  // Swapped with the shared mailbox; kept so that a wake allocates nothing.
  std::deque<std::function<void()>> jobs_;
  Cursor blank_ = None;
  bool ptr_held_ = false, kbd_held_ = false, ptr_blank_ = false;
  std::vector<std::pair<int, unsigned>> chord_grabs_;
  std::vector<std::pair<int, unsigned>> chords_wanted_;
  std::optional<RawRect> grab_display_;
  std::set<MouseButton> held_buttons_;
  // The last raw event, to drop the copy a grab delivers beside the root selection.
  std::tuple<int, Time, int, int> last_raw_{-1, 0, 0, 0};
};

Capture::~Capture() {
  if (st_) xkb_state_unref(st_);
  if (km_) xkb_keymap_unref(km_);
  if (ctx_) xkb_context_unref(ctx_);
}

Verdict Capture::call(const LocalInput& in) {
  try {
    return (*handler_)(in);
  } catch (const std::exception& e) {
    log::error("marrowvane_platform", "the {} panicked; its event was let by untouched: {}", "input capture callback",
               e.what());
    return Verdict::Pass;
  }
}

void Capture::refresh_devices() {
  xtest_.clear();
  absolute_.clear();
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
  bool known = false;
  for (int i = 0; i < n; ++i) known |= info[i].use == XIMasterPointer && info[i].deviceid == master_ptr_;
  for (int i = 0; i < n; ++i) {
    const XIDeviceInfo& d = info[i];
    if (d.use == XIMasterPointer && !known) {
      master_ptr_ = d.deviceid;
      known = true;
    }
    if (d.use == XIMasterPointer && d.deviceid == master_ptr_) master_kbd_ = d.attachment;
    // Input sent through XTest is this program's own (or another program's): never local.
    if (std::strstr(d.name, "XTEST") != nullptr) xtest_.insert(d.deviceid);
    for (int k = 0; k < d.num_classes; ++k)
      if (d.classes[k]->type == XIValuatorClass) {
        auto* v = reinterpret_cast<XIValuatorClassInfo*>(d.classes[k]);
        if (v->number == 0) absolute_[d.deviceid] = v->mode == XIModeAbsolute;
      }
  }
  XIFreeDeviceInfo(info);
}

void Capture::load_keymap() {
  keymap_.load(dpy_);
  if (!ctx_) return;
  xcb_connection_t* xcb = XGetXCBConnection(dpy_);
  xkb_device_ = xkb_x11_get_core_keyboard_device_id(xcb);
  xkb_keymap* km = xkb_device_ >= 0 ? xkb_x11_keymap_new_from_device(ctx_, xcb, xkb_device_, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  if (!km) return;
  xkb_state* st = xkb_x11_state_new_from_device(km, xcb, xkb_device_);
  if (!st) {
    xkb_keymap_unref(km);
    return;
  }
  if (st_) xkb_state_unref(st_);
  if (km_) xkb_keymap_unref(km_);
  km_ = km;
  st_ = st;
}

bool Capture::setup() {
  auto c = connect(s_->display_name);
  if (!c) {
    log::warn(kTarget, "capture cannot reach the X server: {}", c.error().chain());
    return false;
  }
  c_ = std::move(*c);
  dpy_ = c_->dpy;
  root_ = c_->root;
  int ev, err, major = 2, minor = 2;
  if (!XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &ev, &err) || XIQueryVersion(dpy_, &major, &minor) != Success) {
    log::warn(kTarget, "the X server has no XInput2 2.2: no local input can be seen");
    return false;
  }
  if (!XIGetClientPointer(dpy_, None, &master_ptr_)) master_ptr_ = 0;
  refresh_devices();

  std::vector<unsigned char> raw, hierarchy;
  for (int e : {XI_RawMotion, XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease}) set_mask_bit(raw, e);
  set_mask_bit(hierarchy, XI_HierarchyChanged);
  XIEventMask masks[2] = {{XIAllMasterDevices, static_cast<int>(raw.size()), raw.data()},
                          {XIAllDevices, static_cast<int>(hierarchy.size()), hierarchy.data()}};
  XISelectEvents(dpy_, root_, masks, 2);

  int opcode, xkb_error, xmaj = XkbMajorVersion, xmin = XkbMinorVersion;
  if (XkbQueryExtension(dpy_, &opcode, &xkb_event_, &xkb_error, &xmaj, &xmin)) {
    XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask);
  }
  ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xcb_connection_t* xcb = XGetXCBConnection(dpy_);
  if (ctx_ && !xkb_x11_setup_xkb_extension(xcb, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                           XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    xkb_context_unref(ctx_);
    ctx_ = nullptr;
  }
  load_keymap();

  // The cursor shown during a grab: one transparent pixel.
  char zero = 0;
  Pixmap empty = XCreateBitmapFromData(dpy_, root_, &zero, 1, 1);
  XColor black{};
  blank_ = XCreatePixmapCursor(dpy_, empty, empty, &black, &black, 0, 0);
  XFreePixmap(dpy_, empty);
  XSync(dpy_, False);
  return true;
}

unsigned Capture::held_mods() const {
  if (!st_) return 0;
  return static_cast<unsigned>(xkb_state_serialize_mods(st_, XKB_STATE_MODS_EFFECTIVE)) &
         (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
}

bool Capture::chord_matches(int keycode) const {
  unsigned mods = held_mods();
  for (const auto& [code, m] : chord_grabs_)
    if (code == keycode && m == mods) return true;
  return false;
}

void Capture::apply_grabs() {
  bool grabbed = s_->grabbed.load();
  bool want_ptr = grabbed || s_->local_block.load();
  bool want_hidden = grabbed && s_->hide_wanted.load();
  if (ptr_held_ && (!want_ptr || ptr_blank_ != want_hidden)) {
    XIUngrabDevice(dpy_, master_ptr_, CurrentTime);
    ptr_held_ = false;
  }
  if (want_ptr && !ptr_held_) {
    std::vector<unsigned char> m;
    for (int e : {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion})
      set_mask_bit(m, e);
    XIEventMask mask{master_ptr_, static_cast<int>(m.size()), m.data()};
    int r = XIGrabDevice(dpy_, master_ptr_, root_, CurrentTime, want_hidden ? blank_ : None, XIGrabModeAsync,
                         XIGrabModeAsync, False, &mask);
    ptr_held_ = r == GrabSuccess;
    ptr_blank_ = want_hidden;
    if (!ptr_held_) log::debug(kTarget, "the pointer is grabbed by another program ({}); trying again", r);
  }
  if (kbd_held_ && !grabbed) {
    XIUngrabDevice(dpy_, master_kbd_, CurrentTime);
    kbd_held_ = false;
  }
  if (grabbed && !kbd_held_) {
    std::vector<unsigned char> m;
    for (int e : {XI_RawKeyPress, XI_RawKeyRelease, XI_KeyPress, XI_KeyRelease}) set_mask_bit(m, e);
    XIEventMask mask{master_kbd_, static_cast<int>(m.size()), m.data()};
    int r = XIGrabDevice(dpy_, master_kbd_, root_, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask);
    kbd_held_ = r == GrabSuccess;
    if (!kbd_held_) log::debug(kTarget, "the keyboard is grabbed by another program ({}); trying again", r);
  }
  if (want_hidden && !s_->cursor_hidden.exchange(true)) XFixesHideCursor(dpy_, root_);
  else if (!want_hidden && s_->cursor_hidden.exchange(false)) XFixesShowCursor(dpy_, root_);
  if (!grabbed) grab_display_.reset();
  XFlush(dpy_);
}

void Capture::apply_chords() {
  std::vector<Chord> chords;
  {
    std::lock_guard lock(s_->capture_mu);
    chords = s_->chords;
  }
  for (const auto& [code, mods] : chord_grabs_) {
    XIGrabModifiers any[4];
    unsigned num = XkbKeysymToModifiers(dpy_, XK_Num_Lock);
    unsigned extras[4] = {0, LockMask, num, LockMask | num};
    for (int i = 0; i < 4; ++i) any[i] = {static_cast<int>(mods | extras[i]), 0};
    XIUngrabKeycode(dpy_, master_kbd_, code, root_, 4, any);
  }
  chord_grabs_.clear();
  for (const Chord& ch : chords) {
    int code = keymap_.code[static_cast<size_t>(ch.key)];
    if (code == 0) continue;
    unsigned mods = (ch.shift ? ShiftMask : 0) | (ch.control ? ControlMask : 0) | (ch.alt ? Mod1Mask : 0) |
                    (ch.meta ? Mod4Mask : 0);
    std::vector<unsigned char> m;
    set_mask_bit(m, XI_KeyPress);
    set_mask_bit(m, XI_KeyRelease);
    XIEventMask mask{master_kbd_, static_cast<int>(m.size()), m.data()};
    unsigned num = XkbKeysymToModifiers(dpy_, XK_Num_Lock);
    unsigned extras[4] = {0, LockMask, num, LockMask | num};
    XIGrabModifiers any[4];
    for (int i = 0; i < 4; ++i) any[i] = {static_cast<int>(mods | extras[i]), 0};
    XIGrabKeycode(dpy_, master_kbd_, code, root_, XIGrabModeSync, XIGrabModeAsync, False, &mask, 4, any);
    chord_grabs_.emplace_back(code, mods);
  }
  XFlush(dpy_);
}

void Capture::recentre(int x, int y) {
  if (!s_->grabbed.load()) return;
  if (!grab_display_) {
    auto monitors = list_monitors(*c_);
    for (const auto& m : monitors)
      if (x >= m.rect.x && y >= m.rect.y && x < m.rect.x + m.rect.w && y < m.rect.y + m.rect.h) {
        grab_display_ = m.rect;
        break;
      }
    if (!grab_display_)
      for (const auto& m : monitors)
        if (m.primary) grab_display_ = m.rect;
    if (!grab_display_ && !monitors.empty()) grab_display_ = monitors.front().rect;
    if (!grab_display_) return;
  }
  const RawRect& d = *grab_display_;
  int margin = std::min(d.w, d.h) / 4;
  if (x >= d.x + margin && y >= d.y + margin && x < d.x + d.w - margin && y < d.y + d.h - margin) return;
  // A warp makes no raw event: the deltas that follow are still the device's own.
  XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, d.x + d.w / 2, d.y + d.h / 2);
  XFlush(dpy_);
}

void Capture::report_move(int x, int y, double dx, double dy) {
  last_pos_ = {x, y};
  call(LocalInput::Move{static_cast<double>(x), static_cast<double>(y), dx, dy});
  recentre(x, y);
}

// A waiting motion whose grab event did not come (the grab ended, or another event came first)
// is reported with the position asked of the server, so that no move is lost or reordered.
void Capture::report_waiting_motion() {
  if (!waiting_motion_) return;
  WaitingMotion m = *waiting_motion_;
  waiting_motion_.reset();
  Window r, child;
  int x, y, wx, wy;
  unsigned mask;
  if (!XQueryPointer(dpy_, root_, &r, &child, &x, &y, &wx, &wy, &mask)) return;
  report_move(x, y, m.dx, m.dy);
}

void Capture::on_device_motion(XIDeviceEvent* ev) {
  // A warp's motion comes from the master device itself and has no raw motion before it.
  if (!waiting_motion_ || ev->sourceid != waiting_motion_->source) return;
  WaitingMotion m = *waiting_motion_;
  waiting_motion_.reset();
  report_move(static_cast<int>(std::floor(ev->root_x)), static_cast<int>(std::floor(ev->root_y)), m.dx, m.dy);
}

void Capture::on_raw(XIRawEvent* ev) {
  if (xtest_.count(ev->sourceid)) return;
  if (ev->evtype != XI_RawMotion) report_waiting_motion();
  auto id = std::make_tuple(ev->evtype, ev->time, ev->detail, ev->sourceid);
  if (id == last_raw_ && ev->evtype != XI_RawMotion) return;
  last_raw_ = id;
  switch (ev->evtype) {
    case XI_RawMotion: {
      if (s_->local_block.load()) return;
      double vx = 0, vy = 0;
      const double* raw = ev->raw_values;
      for (int i = 0, k = 0; i < ev->valuators.mask_len * 8 && i < 2; ++i)
        if (XIMaskIsSet(ev->valuators.mask, i)) {
          if (i == 0) vx = raw[k];
          if (i == 1) vy = raw[k];
          ++k;
        }
      auto abs = absolute_.find(ev->sourceid);
      const bool absolute = abs != absolute_.end() && abs->second;
      // Only a relative device's motion can wait: an absolute one needs the last place now.
      if (ptr_held_ && !absolute) {
        report_waiting_motion();
        waiting_motion_ = WaitingMotion{ev->sourceid, vx, vy, std::chrono::steady_clock::now()};
        return;
      }
      Window r, child;
      int x, y, wx, wy;
      unsigned mask;
      if (!XQueryPointer(dpy_, root_, &r, &child, &x, &y, &wx, &wy, &mask)) return;
      double dx = vx, dy = vy;
      if (absolute) {
        // Tablets and touch screens report places, not motion.
        dx = last_pos_ ? x - last_pos_->first : 0;
        dy = last_pos_ ? y - last_pos_->second : 0;
      }
      report_move(x, y, dx, dy);
      return;
    }
    case XI_RawButtonPress:
    case XI_RawButtonRelease: {
      bool down = ev->evtype == XI_RawButtonPress;
      int b = ev->detail;
      if (b >= 4 && b <= 7) {
        if (!down || s_->local_block.load()) return;
        float dx = b == 6 ? -1.f : b == 7 ? 1.f : 0.f;
        float dy = b == 4 ? 1.f : b == 5 ? -1.f : 0.f;
        call(LocalInput::Wheel{dx, dy});
        return;
      }
      MouseButton button = b == 1   ? MouseButton::Left
                           : b == 2 ? MouseButton::Middle
                           : b == 3 ? MouseButton::Right
                           : b == 8 ? MouseButton::Back
                           : b == 9 ? MouseButton::Forward
                                    : MouseButton::Unknown;
      if (button == MouseButton::Unknown) return;
      if (down) held_buttons_.insert(button);
      else held_buttons_.erase(button);
      call(LocalInput::Button{button, down});
      return;
    }
    case XI_RawKeyPress:
    case XI_RawKeyRelease: {
      bool down = ev->evtype == XI_RawKeyPress;
      if (ev->detail < 0 || ev->detail > 255) return;
      KeyCode code = keymap_.key[ev->detail];
      if (code == KeyCode::Unknown) return;
      // A chord held by a passive grab comes as a device event, answered there.
      if (down && !kbd_held_ && chord_matches(ev->detail)) return;
      std::optional<std::string> text;
      if (down && st_ && !xkb_state_mod_name_is_active(st_, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) &&
          !xkb_state_mod_name_is_active(st_, XKB_MOD_NAME_LOGO, XKB_STATE_MODS_EFFECTIVE)) {
        char buf[64] = {};
        xkb_state_key_get_utf8(st_, static_cast<xkb_keycode_t>(ev->detail), buf, sizeof buf);
        text = typed_text(buf);
      }
      call(LocalInput::Key{code, down, std::move(text)});
      return;
    }
    default: return;
  }
}

void Capture::on_device_key(XIDeviceEvent* ev) {
  // Keys of an active grab arrive as raw events too; only a passive chord grab is answered here.
  if (kbd_held_) return;
  report_waiting_motion();
  if (ev->evtype != XI_KeyPress) {
    XIAllowEvents(dpy_, ev->deviceid, XIAsyncDevice, ev->time);
    return;
  }
  KeyCode code = ev->detail >= 0 && ev->detail < 256 ? keymap_.key[ev->detail] : KeyCode::Unknown;
  Verdict v = code == KeyCode::Unknown ? Verdict::Pass : call(LocalInput::Key{code, true, std::nullopt});
  XIAllowEvents(dpy_, ev->deviceid, v == Verdict::Pass ? XIReplayDevice : XIAsyncDevice, ev->time);
  XFlush(dpy_);
}

void Capture::run() {
  s_->capture_running.store(true);
  log::info(kTarget, "input capture installed");
  apply_grabs();
  apply_chords();
  while (!server_lost(dpy_) && !s_->closing.load()) {
    if (s_->jobs_waiting.exchange(false)) {
      {
        std::lock_guard lock(s_->capture_mu);
        jobs_.swap(s_->capture_jobs);
      }
      for (auto& job : jobs_) job();
      jobs_.clear();
    }
    if (s_->chords_dirty.exchange(false)) apply_chords();
    apply_grabs();
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == GenericEvent && e.xcookie.extension == xi_opcode_ && XGetEventData(dpy_, &e.xcookie)) {
        switch (e.xcookie.evtype) {
          case XI_RawMotion:
          case XI_RawKeyPress:
          case XI_RawKeyRelease:
          case XI_RawButtonPress:
          case XI_RawButtonRelease: on_raw(static_cast<XIRawEvent*>(e.xcookie.data)); break;
          case XI_Motion: on_device_motion(static_cast<XIDeviceEvent*>(e.xcookie.data)); break;
          case XI_KeyPress:
          case XI_KeyRelease: on_device_key(static_cast<XIDeviceEvent*>(e.xcookie.data)); break;
          case XI_HierarchyChanged: refresh_devices(); break;
          default: break;
        }
        XFreeEventData(dpy_, &e.xcookie);
        // The handler may have switched the grab: take or let go of it before the next event.
        bool want_ptr = s_->grabbed.load() || s_->local_block.load();
        if (want_ptr != ptr_held_ || s_->grabbed.load() != kbd_held_) apply_grabs();
      } else if (xkb_event_ != 0 && e.type == xkb_event_) {
        auto* xkb = reinterpret_cast<XkbAnyEvent*>(&e);
        if (xkb->xkb_type == XkbStateNotify && st_) {
          auto* se = reinterpret_cast<XkbStateNotifyEvent*>(&e);
          xkb_state_update_mask(st_, se->base_mods, se->latched_mods, se->locked_mods, se->base_group,
                                se->latched_group, se->locked_group);
        } else if (xkb->xkb_type == XkbNewKeyboardNotify || xkb->xkb_type == XkbMapNotify) {
          load_keymap();
          apply_chords();
        }
      }
    }
    if (server_lost(dpy_)) break;
    bool retry = (s_->grabbed.load() || s_->local_block.load()) != ptr_held_ || s_->grabbed.load() != kbd_held_;
    int timeout = retry ? 250 : 1000;
    if (waiting_motion_) {
      // The grab's motion event is on its way (the server sends it before it would answer a
      // question): wait a little for it, then ask after all.
      auto left = kMotionWait - (std::chrono::steady_clock::now() - waiting_motion_->since);
      if (left <= std::chrono::steady_clock::duration::zero()) {
        report_waiting_motion();
        continue;
      }
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {s_->wake_fd[0], POLLIN, 0}};
    poll(fds, 2, timeout);
    if (fds[1].revents & POLLIN) {
      char buf[64];
      [[maybe_unused]] auto n = read(s_->wake_fd[0], buf, sizeof buf);
    }
  }
  s_->capture_running.store(false);
  if (server_lost(dpy_)) log::warn(kTarget, "input capture ended: the X server is gone");
}

}  // namespace

bool on_capture_thread() { return capture_thread; }

void run_capture(std::shared_ptr<State> state, InputHandler handler) {
  capture_thread = true;
  Capture capture(state, std::move(handler));
  if (!capture.setup()) {
    state->capture_started.store(false);
    return;
  }
  capture.run();
}

// --- the operations that change what capture holds ---

void X11Platform::set_grab(bool on) {
  if (s_->grabbed.exchange(on) == on) return;
  s_->to_capture([] {});
}

void X11Platform::set_hide_cursor(bool hide) {
  s_->hide_wanted.store(hide);
  s_->to_capture([] {});
}

void X11Platform::set_local_block(bool on) {
  if (s_->local_block.exchange(on) == on) return;
  s_->to_capture([] {});
}

void X11Platform::set_typing_on_picture(bool) {}

void X11Platform::set_hotkey_chords(std::vector<Chord> chords) {
  {
    std::lock_guard lock(s_->capture_mu);
    s_->chords = std::move(chords);
  }
  s_->chords_dirty.store(true);
  s_->to_capture([] {});
}

}  // namespace marrowvane_platform::x11
