/*
 * Tests window listing, front-app reporting and watching, manager detection, raising and icon
 * conversion against an Xvfb server. The Desktop fixture opens its own Xlib connection and plays
 * the window manager and the applications. make() creates windows carrying class, title, PID,
 * icon, type and state properties. become_manager() publishes the EWMH check window, and publish()
 * writes the client lists and the active window on the root. Every step ends with XSync so that
 * the module, which connects separately, sees the properties. Tests call become_manager, then
 * make, then publish, and only then query the module.
 */
#include "platform/linux/windows.h"

#include <png.h>
#include "core/log.h"
#include "core/sanitizers.h"
#if defined(MARROWVANE_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/linux/wm_icon.h"
#include "tests/platform/linux/fixtures.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lx = marrowvane_platform::linux_;
using namespace linux_test;

namespace {

// Plays the window manager and the applications on an Xvfb server: makes windows and
// publishes the EWMH properties a real manager would.
class Desktop : public ::testing::Test {
 protected:
  // x_ is a member, so the server is started before SetUp runs. ASSERT ends the test when no
  // connection can be opened.
  void SetUp() override {
    d_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(d_, nullptr) << "no Xvfb at " << x_.display();
    root_ = DefaultRootWindow(d_);
  }
  // d_ stays null when SetUp's open failed.
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  // Xlib takes format-32 data as an array of long, which is why values are held as long. The count
  // is in elements, not bytes.
  void set_longs(Window w, const char* name, Atom type, const std::vector<long>& v) {
    XChangeProperty(d_, w, atom(name), type, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(v.data()),
                    static_cast<int>(v.size()));
  }
  // Each optional part is skipped when left at its default: an empty class, a zero PID, an empty
  // icon or a null type. Setting hidden adds _NET_WM_STATE_HIDDEN.
  struct Spec {
    std::string cls;
    std::string title;
    long pid = 0;
    std::vector<long> icon;
    const char* type = nullptr;
    bool hidden = false;
  };
  // The title is always written as a UTF8_STRING _NET_WM_NAME, even when empty. The instance name
  // is always "inst".
  Window make(const Spec& s) {
    Window w = XCreateSimpleWindow(d_, root_, 0, 0, 100, 100, 0, 0, 0);
    std::string instance = "inst";
    // XClassHint holds non-const char pointers, hence the const_cast. The hint is only passed to
    // XSetClassHint.
    XClassHint hint{instance.data(), const_cast<char*>(s.cls.c_str())};
    if (!s.cls.empty()) XSetClassHint(d_, w, &hint);
    XChangeProperty(d_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.title.data()), static_cast<int>(s.title.size()));
    if (s.pid) set_longs(w, "_NET_WM_PID", XA_CARDINAL, {s.pid});
    if (!s.icon.empty()) set_longs(w, "_NET_WM_ICON", XA_CARDINAL, s.icon);
    if (s.type) set_longs(w, "_NET_WM_WINDOW_TYPE", XA_ATOM, {long(atom(s.type))});
    if (s.hidden) set_longs(w, "_NET_WM_STATE", XA_ATOM, {long(atom("_NET_WM_STATE_HIDDEN"))});
    // Flushes the requests so that the module's own connection sees the new properties.
    XSync(d_, False);
    return w;
  }
  // A live manager is recognised when the root's _NET_SUPPORTING_WM_CHECK names a window whose own
  // property names itself. Test 408 shows that a root entry alone is not enough.
  void become_manager() {
    Window check = XCreateSimpleWindow(d_, root_, 0, 0, 1, 1, 0, 0, 0);
    set_longs(check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {long(check)});
    set_longs(root_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {long(check)});
    XSync(d_, False);
  }
  // Both lists get the same bottom-to-top order. With no active window, _NET_ACTIVE_WINDOW is not
  // written at all.
  void publish(const std::vector<Window>& bottom_to_top, std::optional<Window> active) {
    std::vector<long> v(bottom_to_top.begin(), bottom_to_top.end());
    set_longs(root_, "_NET_CLIENT_LIST_STACKING", XA_WINDOW, v);
    set_longs(root_, "_NET_CLIENT_LIST", XA_WINDOW, v);
    if (active) set_longs(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW, {long(*active)});
    XSync(d_, False);
  }
  // Builds the _NET_WM_ICON layout: width, height, then width×height ARGB pixels, one per long.
  // Side 16 gives 2 + 256 elements.
  static std::vector<long> solid_icon(int side, uint32_t argb) {
    std::vector<long> v = {side, side};
    v.insert(v.end(), size_t(side) * side, long(argb));
    return v;
  }

  Xvfb x_;
  Display* d_ = nullptr;
  Window root_ = 0;
};

// Uses libpng's simplified API to decode to 8-bit RGBA. A row stride of 0 means tightly packed
// rows. On failure it returns an empty vector and leaves w and h untouched.
std::vector<uint8_t> decode_png(const std::vector<uint8_t>& png, uint32_t& w, uint32_t& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  w = image.width;
  h = image.height;
  return out;
}

TEST_F(Desktop, ListsWindowsFrontToBackWithSharedIcons) {
  become_manager();
  auto red = solid_icon(16, 0xffff0000);
  // The trailing newline is expected to be stripped from the listed title, while the multibyte
  // character is kept.
  Window a = make({"Firefox", "Docs \xe2\x80\x94 Firefox\n", 100, red});
  Window b = make({"Firefox", "Minimised", 100, red, nullptr, true});
  Window c = make({"XTerm", "ann@desk: ~", 200, red, "_NET_WM_WINDOW_TYPE_DIALOG"});
  Window dock = make({"Panel", "panel", 300, {}, "_NET_WM_WINDOW_TYPE_DOCK"});
  Window clear = make({"Ghost", "see-through", 400, solid_icon(8, 0x00ffffff)});
  // The icon declares 100000×100000 pixels but carries only three.
  Window absurd = make({"Huge", "absurd icon", 500, {100000, 100000, 1, 2, 3}});
  Window gone = make({"Gone", "gone", 600, red});
  // Destroyed before publish, so the client list names a window that no longer exists.
  XDestroyWindow(d_, gone);
  // Bottom to top. Front to back without the dock and the destroyed window, the list is a, absurd,
  // clear, c, b, which is five entries.
  publish({c, clear, b, dock, gone, absurd, a}, a);

  auto list = lx::list_windows(x_.display());
  ASSERT_EQ(list.windows.size(), 5u);
  std::vector<std::string> titles;
  for (auto& w : list.windows) titles.push_back(w.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Docs \xe2\x80\x94 Firefox", "absurd icon", "see-through", "ann@desk: ~",
                                              "Minimised"}));
  auto& first = list.windows[0];
  // The id packs the PID into the high 32 bits and the X window id into the low 32 bits.
  EXPECT_EQ(first.id, (uint64_t(100) << 32) | a);
  EXPECT_EQ(first.app, "Firefox");
  EXPECT_TRUE(first.front);
  EXPECT_FALSE(list.windows[4].front);
  EXPECT_TRUE(list.windows[4].minimized);
  EXPECT_EQ(std::count_if(list.windows.begin(), list.windows.end(), [](auto& w) { return w.front; }), 1);

  // One icon, named by its digest, shared by the three windows that show it.
  ASSERT_EQ(list.icons.size(), 1u);
  EXPECT_EQ(list.icons[0].name.size(), 64u);
  EXPECT_EQ(first.icon, list.icons[0].name);
  EXPECT_EQ(list.windows[3].icon, list.icons[0].name);
  EXPECT_EQ(list.windows[4].icon, list.icons[0].name);
  EXPECT_FALSE(list.windows[1].icon);  // absurd size
  EXPECT_FALSE(list.windows[2].icon);  // fully transparent
  uint32_t w = 0, h = 0;
  // The 16-pixel icon comes back as a 64×64 PNG. ARGB 0xffff0000 becomes RGBA 255,0,0,255.
  auto rgba = decode_png(list.icons[0].png, w, h);
  ASSERT_EQ(w, 64u);
  ASSERT_EQ(h, 64u);
  EXPECT_EQ(std::vector<uint8_t>(rgba.begin(), rgba.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
}

// Of 205 windows published bottom to top, only the top 200 are kept, front first: w204 down to w5,
// with w0 to w4 dropped. No window is active, so none is front.
TEST_F(Desktop, KeepsTheTwoHundredFrontmostWindows) {
  become_manager();
  std::vector<Window> all;
  for (int i = 0; i < 205; ++i) all.push_back(make({"App", "w" + std::to_string(i), 1000 + i}));
  publish(all, std::nullopt);
  auto list = lx::list_windows(x_.display());
  ASSERT_EQ(list.windows.size(), 200u);
  EXPECT_EQ(list.windows.front().title, "w204");
  EXPECT_EQ(list.windows.back().title, "w5");
  EXPECT_TRUE(std::none_of(list.windows.begin(), list.windows.end(), [](auto& w) { return w.front; }));
}

TEST_F(Desktop, FrontAppIsTheActiveWindowsClassAndIsWatched) {
  become_manager();
  Window a = make({"Firefox", "a", 100});
  Window c = make({"XTerm", "c", 200});
  Window c2 = make({"XTerm", "c2", 200});
  publish({a, c, c2}, c);
  // The active window is c, so the answer is its class.
  EXPECT_EQ(lx::front_app(x_.display()), "XTerm");

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::optional<std::string>> seen;
  // The callback runs on the watcher's thread, hence the mutex and condition variable.
  lx::FrontAppWatcher watcher(
      [&](std::optional<std::string> cls) {
        std::lock_guard lock(m);
        seen.push_back(cls);
        cv.notify_all();
      },
      x_.display());
  ASSERT_TRUE(watcher.running());
  // c2 has the same class as c, so no report is expected. The switch to a produces the first
  // report.
  publish({a, c, c2}, c2);  // same application: nothing to tell
  publish({a, c, c2}, a);
  // Waits up to five seconds. A timeout does not hang; the final EXPECT then fails instead.
  auto wait_for = [&](size_t n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= n; });
  };
  wait_for(1);
  // An empty class skips the class hint, so the watcher reports nullopt for this window.
  Window nameless = make({"", "no class", 300});
  publish({a, c, c2, nameless}, nameless);
  wait_for(2);
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"Firefox", std::nullopt}));
}

TEST_F(Desktop, ListsWindowsOnlyUnderALiveManager) {
  // Nothing has been published on the root yet.
  EXPECT_FALSE(lx::lists_windows(x_.display()));
  Window stale = make({"X", "x"});
  // Points the root at a window that lacks the self-reference, like one left by a manager that
  // died.
  set_longs(root_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {long(stale)});  // a manager that died
  XSync(d_, False);
  EXPECT_FALSE(lx::lists_windows(x_.display()));
  become_manager();
  EXPECT_TRUE(lx::lists_windows(x_.display()));
}

TEST_F(Desktop, RaiseAsksTheManagerOnlyForAListedWindowOfTheSameProcess) {
  become_manager();
  Window a = make({"Firefox", "a", 100});
  Window b = make({"XTerm", "b", 200});
  publish({a, b}, b);
  // Selecting SubstructureRedirect on the root makes this connection receive the client messages
  // sent to the root, as a manager would.
  XSelectInput(d_, root_, SubstructureRedirectMask);
  XSync(d_, False);

  marrowvane_core::log::Capture log;
  // Process 999 has no listed windows.
  lx::raise_window(uint64_t(999) << 32 | a, x_.display());  // a process with no windows: refused
  EXPECT_TRUE(log.contains("no windows to raise for process 999"));
  // 0x7fffff is not a listed window of process 100.
  lx::raise_window(uint64_t(100) << 32 | 0x7fffff, x_.display());  // that window went, others stay
  EXPECT_TRUE(log.contains("the window to raise has gone"));
  lx::raise_window(uint64_t(100) << 32 | a, x_.display());
  XSync(d_, False);
  std::vector<Window> asked;
  while (XPending(d_)) {
    XEvent ev;
    XNextEvent(d_, &ev);
    // Only activation requests are counted. EWMH defines a source indication of 2 as a request
    // from a pager or direct user action.
    if (ev.type == ClientMessage && ev.xclient.message_type == atom("_NET_ACTIVE_WINDOW")) {
      asked.push_back(ev.xclient.window);
      EXPECT_EQ(ev.xclient.data.l[0], 2);
    }
  }
  // Exactly one request, for a, so the two refused calls sent nothing.
  EXPECT_EQ(asked, std::vector<Window>{a});
}

TEST(DesktopWithoutX, AnswersNothingAndNeverCrashes) {
  // No server runs at :9999. Every query must come back empty and no call may abort.
  EnvVar display("DISPLAY", ":9999");
  EXPECT_FALSE(lx::front_app());
  EXPECT_FALSE(lx::lists_windows());
  EXPECT_TRUE(lx::list_windows().windows.empty());
  lx::raise_window(1);
  lx::FrontAppWatcher w([](std::optional<std::string>) {});
  EXPECT_FALSE(w.running());
}

TEST(WmIcon, PicksTheNearestSizeAndScales) {
  // 2×2 then 128×128: the large one is scaled down.
  std::vector<uint32_t> words = {2, 2, 0xff0000ff, 0xff0000ff, 0xff0000ff, 0xff0000ff, 128, 128};
  words.insert(words.end(), 128 * 128, 0xff00ff00);
  auto rgba = lx::wm_icon::to_rgba64(words);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(std::vector<uint8_t>(rgba->begin(), rgba->begin() + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
  // Half transparent red beside transparent blue: the blue does not bleed into the colour.
  std::vector<uint32_t> mixed = {2, 1, 0x80ff0000, 0x000000ff};
  auto m = lx::wm_icon::to_rgba64(mixed);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::vector<uint8_t>(m->begin(), m->begin() + 4), (std::vector<uint8_t>{255, 0, 0, 0x80}));
  EXPECT_EQ((*m)[63 * 4 + 3], 0);
  // Cut off, empty, zero-sized or absurd: nothing.
  for (std::vector<uint32_t> bad : std::vector<std::vector<uint32_t>>{
           {}, {16}, {16, 16, 1, 2}, {0, 5}, {5, 0}, {70000, 1, 1}, {0xffffffff, 0xffffffff}}) {
    EXPECT_FALSE(lx::wm_icon::to_rgba64(bad));
  }
}

}  // namespace

namespace {

TEST(DesktopLost, AServerThatGoesAwayIsLoggedNotFatal) {
  auto x = std::make_unique<Xvfb>();
  std::string display = x->display();
  EnvVar env("DISPLAY", display);
  lx::FrontAppWatcher watcher([](std::optional<std::string>) {}, display);
  ASSERT_TRUE(watcher.running());
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XSync(d, False);
  // The server ends while the watcher and d are still connected to it.
  x.reset();  // the server dies with connections open
  // Queries against the dead server return empty answers instead of ending the process.
  EXPECT_TRUE(lx::list_windows(display).windows.empty());
  EXPECT_FALSE(lx::front_app(display));
  lx::raise_window(w, display);
  // The watcher's thread notices and ends; destroying it must not hang. The test's own
  // connection is left as it is (Xlib's default would end the process), kept reachable.
  static std::vector<Display*> dead;
  // d is never closed, because closing it would reach Xlib's default I/O error handler, which ends
  // the process. The static vector keeps it reachable for leak checkers, and under ASan it is also
  // marked as ignored.
  dead.push_back(d);
#if defined(MARROWVANE_ASAN)
  __lsan_ignore_object(d);
#endif
}

}  // namespace
