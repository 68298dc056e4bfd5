// A window's picture as the X server shows it, taken by the test when the window has drawn what
// the test waits for, rather than by the program on a timer that a loaded machine outruns.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "app/window/png_read.h"

// Xlib's macros collide with our names.
#undef Status

namespace marrowvane_test {

// The window's pixels (its id as xdotool prints it); empty when it cannot be read.
inline RawShot capture_window(const std::string& display, const std::string& window_id) {
  RawShot shot;
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return shot;
  const ::Window win = std::strtoul(window_id.c_str(), nullptr, 10);
  XWindowAttributes a{};
  if (XGetWindowAttributes(dpy, win, &a) && a.width > 0 && a.height > 0) {
    if (XImage* img = XGetImage(dpy, win, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap)) {
      shot.width = uint32_t(a.width);
      shot.height = uint32_t(a.height);
      shot.rgba.resize(size_t(shot.width) * shot.height * 4);
      for (uint32_t y = 0; y < shot.height; ++y)
        for (uint32_t x = 0; x < shot.width; ++x) {
          const unsigned long p = XGetPixel(img, int(x), int(y));
          uint8_t* px = &shot.rgba[(size_t(y) * shot.width + x) * 4];
          px[0] = uint8_t(p >> 16);
          px[1] = uint8_t(p >> 8);
          px[2] = uint8_t(p);
          px[3] = 255;
        }
      XDestroyImage(img);
    }
  }
  XCloseDisplay(dpy);
  return shot;
}

// The window's picture once two taken in a row agree: a frame still on its way would change it.
inline RawShot steady_picture(const std::string& display, const std::string& window_id,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  RawShot last = capture_window(display, window_id);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawShot now = capture_window(display, window_id);
    if (!now.rgba.empty() && now.width == last.width && now.height == last.height && now.rgba == last.rgba) return now;
    last = std::move(now);
  }
  return {};
}

}  // namespace marrowvane_test
