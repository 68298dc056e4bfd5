// A private X server for a test (tests/support/xvfb_server.h), and a harness client that plays
// the local user through the server's own "Xvfb mouse" and "Xvfb keyboard" devices, which the
// platform sees as real hardware.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/xvfb_server.h"

// Xlib's macros collide with our names.
#undef Status

namespace marrowvane_test {

using Xvfb = XvfbServer;

// Waits until the condition holds, up to the limit.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A second client: plays the user and watches what other programs see.
class Harness {
 public:
  explicit Harness(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) throw std::runtime_error("cannot open " + display);
    root_ = DefaultRootWindow(dpy_);
    // A test may stop the server under this client.
    XSetIOErrorExitHandler(dpy_, [](Display*, void*) {}, nullptr);
    int n = 0;
    XDeviceInfo* list = XListInputDevices(dpy_, &n);
    for (int i = 0; i < n; ++i) {
      if (std::strcmp(list[i].name, "Xvfb mouse") == 0) mouse_ = XOpenDevice(dpy_, list[i].id);
      if (std::strcmp(list[i].name, "Xvfb keyboard") == 0) keyboard_ = XOpenDevice(dpy_, list[i].id);
    }
    XFreeDeviceList(list);
  }
  ~Harness() {
    if (window_) XDestroyWindow(dpy_, window_);
    if (mouse_) XCloseDevice(dpy_, mouse_);
    if (keyboard_) XCloseDevice(dpy_, keyboard_);
    XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }
  unsigned long root() const { return root_; }
  // The window `open_window` made; 0 before.
  unsigned long window() const { return window_; }

  // The user moves the mouse by (dx, dy).
  void user_move(int dx, int dy) {
    int axes[2] = {dx, dy};
    XTestFakeDeviceMotionEvent(dpy_, mouse_, 1, 0, axes, 2, 0);
    XFlush(dpy_);
  }
  void user_button(unsigned button, bool down) {
    int axes[2] = {0, 0};
    XTestFakeDeviceButtonEvent(dpy_, mouse_, button, down, axes, 0, 0);
    XFlush(dpy_);
  }
  void user_key(unsigned keycode, bool down) {
    int axes[2] = {0, 0};
    XTestFakeDeviceKeyEvent(dpy_, keyboard_, keycode, down, axes, 0, 0);
    XFlush(dpy_);
  }
  unsigned keycode(const char* keysym_name) { return XKeysymToKeycode(dpy_, XStringToKeysym(keysym_name)); }

  std::pair<int, int> pointer() {
    ::Window r, child;
    int x, y, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, root_, &r, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
  void place_pointer(int x, int y) {
    XWarpPointer(dpy_, 0L, root_, 0, 0, 0, 0, x, y);
    XSync(dpy_, 0);
  }

  // A window over the whole screen that records the core events it gets, with the focus.
  void open_window() {
    int s = DefaultScreen(dpy_);
    window_ = XCreateSimpleWindow(dpy_, root_, 0, 0, DisplayWidth(dpy_, s), DisplayHeight(dpy_, s), 0, 0,
                                  WhitePixel(dpy_, s));
    XSelectInput(dpy_, window_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                    PointerMotionMask | ExposureMask | StructureNotifyMask);
    XMapWindow(dpy_, window_);
    XSync(dpy_, 0);
    eventually([&] {
      XWindowAttributes a;
      XGetWindowAttributes(dpy_, window_, &a);
      return a.map_state == IsViewable;
    });
    XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
    XSync(dpy_, 0);
    events_.clear();
  }
  // Reads what arrived (waiting a little for stragglers).
  const std::vector<XEvent>& events(std::chrono::milliseconds settle = std::chrono::milliseconds(100)) {
    XSync(dpy_, 0);
    std::this_thread::sleep_for(settle);
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      events_.push_back(e);
    }
    return events_;
  }
  size_t count(int type) {
    size_t n = 0;
    for (const auto& e : events()) n += e.type == type;
    return n;
  }
  void clear_events() {
    events();
    events_.clear();
  }

  // The root window's pixel (0xRRGGBB).
  unsigned long pixel(int x, int y) {
    XImage* img = XGetImage(dpy_, root_, x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }

  // Saves the screen as a PNG, so a person can look at what the test saw.
  void screenshot(const std::string& path) {
    int s = DefaultScreen(dpy_);
    int w = DisplayWidth(dpy_, s), h = DisplayHeight(dpy_, s);
    XImage* img = XGetImage(dpy_, root_, 0, 0, w, h, AllPlanes, ZPixmap);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || img == nullptr) {
      if (f) std::fclose(f);
      if (img) XDestroyImage(img);
      return;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
      png_init_io(png, f);
      png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                   PNG_FILTER_TYPE_DEFAULT);
      png_write_info(png, info);
      std::vector<unsigned char> row(static_cast<size_t>(w) * 3);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          unsigned long p = XGetPixel(img, x, y);
          row[x * 3] = (p >> 16) & 0xFF;
          row[x * 3 + 1] = (p >> 8) & 0xFF;
          row[x * 3 + 2] = p & 0xFF;
        }
        png_write_row(png, row.data());
      }
      png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    XDestroyImage(img);
  }

 private:
  Display* dpy_ = nullptr;
  unsigned long root_ = 0;
  XDevice* mouse_ = nullptr;
  XDevice* keyboard_ = nullptr;
  unsigned long window_ = 0;
  std::vector<XEvent> events_;
};

// Two private X servers for a test of two computers; `why` says why they could not be had.
struct TwoScreens {
  std::unique_ptr<Xvfb> a, b;
  std::string why;
};
inline TwoScreens two_screens(std::pair<int, int> size_a, std::pair<int, int> size_b) {
  TwoScreens screens;
  try {
    screens.a = std::make_unique<Xvfb>(size_a.first, size_a.second);
    screens.b = std::make_unique<Xvfb>(size_b.first, size_b.second);
  } catch (const std::exception& e) {
    screens.why = std::string("no X server for the test (Xvfb): ") + e.what();
  }
  return screens;
}

// Moves the user's mouse by dx until `done`, looking for a while before each move, so that no
// move is sent once `done` holds.
inline bool push_until(Harness& user, int dx, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (eventually(done, std::chrono::seconds(1))) return true;
    user.user_move(dx, 0);
  }
  return false;
}

}  // namespace marrowvane_test
