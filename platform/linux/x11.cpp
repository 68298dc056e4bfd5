#include "platform/linux/x11.h"

#include <mutex>
#include <set>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include "core/sanitizers.h"
#if defined(MARROWVANE_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace marrowvane_platform::linux_::x11 {

namespace {

// Xlib's I/O error handler is process-wide and its default ends the process. Ours lets our
// own connections break quietly and passes every other connection's loss to the handler that
// was there before.
std::mutex g_m;
std::set<Display*> g_ours;
XIOErrorHandler g_previous = nullptr;
std::vector<Display*> g_dead;

int on_io_error(Display* d) {
  {
    std::lock_guard lock(g_m);
    if (g_ours.count(d)) return 0;
  }
  return g_previous ? g_previous(d) : 0;
}

void adopt(Display* d) {
  std::lock_guard lock(g_m);
  static bool installed = false;
  if (!installed) {
    g_previous = XSetIOErrorHandler(&on_io_error);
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
  d_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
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
