// X connections of the desktop modules' own. Protocol errors on them (a window that vanished
// mid-read) are swallowed here rather than reaching the process-wide handler, and a lost X
// server leaves the connection broken instead of ending the process.
#pragma once

#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace marrowvane_platform::linux_::x11 {

class Connection {
 public:
  // To `display`, or to $DISPLAY when empty.
  explicit Connection(const std::string& display = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr && !lost(); }
  // The server went away; every call on the connection now fails at once.
  bool lost() const;

 private:
  Display* d_ = nullptr;
  std::unique_ptr<bool> lost_ = std::make_unique<bool>(false);  // written by Xlib's handler
};

// Whether `d` is one of these connections: a process-wide I/O error handler installed later
// should let these break quietly (return) instead of ending the process.
bool owns(Display* d);

}  // namespace marrowvane_platform::linux_::x11
