#include "platform/linux/x11.h"

#include <mutex>
#include <set>
#include <vector>

#include <cstdlib>

// Before Xlib, whose Status macro would rename our own type.
#include "platform/x11/x_libraries.h"

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include "core/sanitizers.h"
#if defined(MARROWVANE_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace marrowvane_platform::linux_::x11 {

namespace {

// Xlib's error handlers are process-wide and their defaults end the process. Ours let our own
// connections break quietly and pass every other connection's errors to the handlers that were
// there before. The per-connection hook below sees only the errors of requests that wait for a
// reply; a refused request without one (a property written to a window that has just gone)
// reaches the process-wide handler.
// Never destroyed: a thread still reading its connection while the process exits can reach the
// handlers after static destructors have run.
std::mutex& g_m = *new std::mutex;
std::set<Display*>& g_ours = *new std::set<Display*>;
XIOErrorHandler g_previous = nullptr;
XErrorHandler g_previous_error = nullptr;
std::vector<Display*>& g_dead = *new std::vector<Display*>;

int on_io_error(Display* d) {
  {
    std::lock_guard lock(g_m);
    if (g_ours.count(d)) return 0;
  }
  return g_previous ? g_previous(d) : 0;
}

int on_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_m);
    if (g_ours.count(d)) return 0;
  }
  return g_previous_error ? g_previous_error(d, e) : 0;
}

void adopt(Display* d) {
  std::lock_guard lock(g_m);
  static bool installed = false;
  if (!installed) {
    g_previous = XSetIOErrorHandler(&on_io_error);
    g_previous_error = XSetErrorHandler(&on_error);
    installed = true;
  }
  g_ours.insert(d);
}

void forget(Display* d) {
  std::lock_guard lock(g_m);
  g_ours.erase(d);
}

}  // namespace

Connection::Connection(const std::string& display) {
  // Without a display to reach, the X libraries are not even opened.
  const char* named = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (named == nullptr || *named == '\0' || !marrowvane_platform::x11::load_x_libraries()) return;
  d_ = XOpenDisplay(named);
  if (!d_) return;
  XExtCodes* codes = XAddExtension(d_);
  XESetError(d_, codes->extension, [](Display*, xError*, XExtCodes*, int* ret) -> int {
    *ret = 0;
    return True;  // handled: the global handler is not called
  });
  XSetIOErrorExitHandler(
      d_, [](Display*, void* lost) { *static_cast<bool*>(lost) = true; }, lost_.get());
  adopt(d_);
}

Connection::~Connection() {
  if (!d_) return;
  if (lost()) {
    // After a lost server Xlib may leave the connection's lock taken, and closing it would
    // wait forever: the connection is kept, dead, instead.
    std::lock_guard lock(g_m);
    g_dead.push_back(d_);
#if defined(MARROWVANE_ASAN)
    __lsan_ignore_object(d_);  // kept on purpose, as said above
#endif
    return;
  }
  XCloseDisplay(d_);
  forget(d_);
}

bool Connection::lost() const { return *lost_; }

bool owns(Display* d) {
  std::lock_guard lock(g_m);
  return g_ours.count(d) > 0;
}

}  // namespace marrowvane_platform::linux_::x11
