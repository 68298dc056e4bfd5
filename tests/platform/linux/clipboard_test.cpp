/*
 * Checks clipboard_is_private against a real X server. Each case starts a ClipboardOwner on a
 * display connection of its own, which takes the CLIPBOARD selection and answers SelectionRequest
 * events on a background thread. The owner answers TARGETS with the atoms of its contents and any
 * other target with the matching value, so the verdict rests only on what the owner offers.
 * Counting requests shows the function really asked the owner rather than answering without one.
 */
#include "platform/linux/clipboard.h"

#include <poll.h>

#include <atomic>

// Before Xlib, whose macros (None, Bool) collide with the test framework's names.
#include "tests/platform/linux/fixtures.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace lx = marrowvane_platform::linux_;
using namespace linux_test;
using namespace std::chrono_literals;

namespace {

// Another program owning the clipboard: it lists its targets and answers each from `contents`;
// with `silent` it takes requests and never answers them.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, std::vector<std::pair<std::string, std::string>> contents,
                 bool silent = false)
      : contents_(std::move(contents)), silent_(silent) {
    d_ = XOpenDisplay(display.c_str());
    // Without a display no thread is started: ok() reports false and the destructor has nothing to
    // join.
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False), w_, CurrentTime);
    // Syncing before the thread starts makes the server record the ownership before the test asks,
    // so the code under test cannot see the clipboard as unowned.
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardOwner() {
    // serve checks stop_ between polls of at most 20 ms, so the join below waits about that long
    // at most.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, because serve uses the connection until it returns.
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  int requests() const { return requests_; }

 private:
  void serve() {
    Atom targets = XInternAtom(d_, "TARGETS", False);
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != SelectionRequest) continue;
        // Counted before the silent check, so a silent owner still shows that it was asked.
        ++requests_;
        if (silent_) continue;
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        // A property of None in the reply means the conversion was refused; it stays so unless a
        // branch below writes data.
        reply.property = None;
        if (r.target == targets) {
          // TARGETS lists itself first, then one atom per content name in order; format 32 data is
          // passed to Xlib as longs.
          std::vector<long> list{static_cast<long>(targets)};
          for (auto& [name, _] : contents_) list.push_back(static_cast<long>(XInternAtom(d_, name.c_str(), False)));
          XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
          reply.property = r.property;
        } else {
          for (auto& [name, value] : contents_)
            if (r.target == XInternAtom(d_, name.c_str(), False) && value != "<refused>") {
              // Every value goes out typed UTF8_STRING with 8-bit format, whatever target was
              // asked for.
              XChangeProperty(d_, r.requestor, r.property, XInternAtom(d_, "UTF8_STRING", False), 8, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
              reply.property = r.property;
            }
        }
        XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 20);
    }
  }

  Display* d_ = nullptr;
  Window w_ = 0;
  std::vector<std::pair<std::string, std::string>> contents_;
  bool silent_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class PrivateClipboard : public ::testing::Test {
 protected:
  Xvfb server_;
};

TEST_F(PrivateClipboard, OnlyAPasswordManagersSecretCopyIsPrivate) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> contents;
    bool want;
  };
  const std::vector<Case> cases = {
      {"marked secret", {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}}, true},
      {"ordinary text", {{"UTF8_STRING", "hello"}, {"text/plain", "hello"}}, false},
      {"hint with another value", {{"UTF8_STRING", "hello"}, {"x-kde-passwordManagerHint", "public"}}, false},
      {"hint longer than the word", {{"x-kde-passwordManagerHint", "secrets"}}, false},
      {"hint listed but refused", {{"x-kde-passwordManagerHint", "<refused>"}}, false},
      {"nothing offered", {}, false},
  };
  for (const Case& c : cases) {
    ClipboardOwner owner(server_.display(), c.contents);
    ASSERT_TRUE(owner.ok());
    // "secrets" and "public" come out false, so the hint must equal "secret" exactly, and the
    // value must actually be delivered.
    EXPECT_EQ(lx::clipboard_is_private(server_.display()), c.want) << c.what;
    EXPECT_GE(owner.requests(), 1) << c.what;
  }
}

TEST_F(PrivateClipboard, NoOwnerSilentOwnerOrNoServerIsNotPrivate) {
  EXPECT_FALSE(lx::clipboard_is_private(server_.display()));
  {
    ClipboardOwner silent(server_.display(), {{"x-kde-passwordManagerHint", "secret"}}, true);
    ASSERT_TRUE(silent.ok());
    // The silent owner never replies, so the call gives up after the 200 ms limit and counts as
    // not private.
    EXPECT_FALSE(lx::clipboard_is_private(server_.display(), 200ms));
    // Exactly one request means the function did not ask again after the timeout.
    EXPECT_EQ(silent.requests(), 1);
  }
  // A display with no server behind it also gives false rather than an error.
  EXPECT_FALSE(lx::clipboard_is_private(":999"));
}

}  // namespace
