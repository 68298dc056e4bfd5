// A screen captured from a real X server, encoded, and decoded again as a watcher would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "core/clock.h"
#include "platform/video/decoder.h"
#include "platform/x11/x11_platform.h"
#include "tests/platform/xvfb.h"

namespace marrowvane_platform {
namespace {

using marrowvane_test::eventually;
using marrowvane_test::Harness;
using marrowvane_test::Xvfb;

struct Frames {
  std::mutex mu;
  std::vector<EncodedFrame> got;
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

class X11ScreenCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = x11::X11Platform::open(server.display());
    ASSERT_TRUE(made) << made.error().chain();
    platform = *made;
    // A black window over the whole screen with one white square on it.
    window = XCreateSimpleWindow(user.dpy(), user.root(), 0, 0, 320, 240, 0, 0, BlackPixel(user.dpy(), 0));
    XMapWindow(user.dpy(), window);
    gc = XCreateGC(user.dpy(), window, 0, nullptr);
    XSync(user.dpy(), False);
  }
  void TearDown() override {
    if (gc) XFreeGC(user.dpy(), gc);
  }
  void square(int x, int y) {
    XSetForeground(user.dpy(), gc, BlackPixel(user.dpy(), 0));
    XFillRectangle(user.dpy(), window, gc, 0, 0, 320, 240);
    XSetForeground(user.dpy(), gc, WhitePixel(user.dpy(), 0));
    XFillRectangle(user.dpy(), window, gc, x, y, 80, 80);
    XSync(user.dpy(), False);
  }
  // Fills the screen with noise, which no bit rate sends without loss.
  void noise(unsigned seed) {
    std::mt19937 rng(seed);
    const size_t bytes = size_t(320) * 240 * 4;
    auto* data = static_cast<char*>(std::malloc(bytes));
    for (size_t i = 0; i < bytes; ++i) data[i] = char(rng());
    XImage* image = XCreateImage(user.dpy(), DefaultVisual(user.dpy(), 0), unsigned(DefaultDepth(user.dpy(), 0)),
                                 ZPixmap, 0, data, 320, 240, 32, 0);
    XPutImage(user.dpy(), window, gc, image, 0, 0, 0, 0, 320, 240);
    XDestroyImage(image);
    XSync(user.dpy(), False);
  }
  // The frames from `from` on, and how many of them are key frames.
  std::pair<std::vector<EncodedFrame>, size_t> since(size_t from) {
    std::lock_guard lock(frames->mu);
    std::vector<EncodedFrame> out(frames->got.begin() + std::ptrdiff_t(std::min(from, frames->got.size())),
                                  frames->got.end());
    return {out, size_t(std::count_if(out.begin(), out.end(), [](const EncodedFrame& f) { return f.key; }))};
  }
  FrameHandler collect() {
    return std::make_shared<const std::function<void(EncodedFrame)>>([f = frames](EncodedFrame e) {
      std::lock_guard lock(f->mu);
      f->got.push_back(std::move(e));
    });
  }
  // The luma at (x, y) of the latest frame's picture, decoding everything so far.
  int latest_luma(uint32_t x, uint32_t y) {
    auto dec = video::open_decoder(160, 120, "h264");
    EXPECT_TRUE(dec);
    std::shared_ptr<const picture::Picture> last;
    std::lock_guard lock(frames->mu);
    for (const auto& f : frames->got) {
      auto pics = (*dec)->decode(f.data, f.key);
      EXPECT_TRUE(pics) << pics.error().message();
      if (pics && !pics->empty()) last = pics->back();
    }
    if (!last) return -1;
    return last->luma[y * last->luma_stride + x];
  }

  Xvfb server{320, 240};
  Harness user{server.display()};
  std::shared_ptr<x11::X11Platform> platform;
  Window window = 0;
  GC gc = nullptr;
  std::shared_ptr<Frames> frames = std::make_shared<Frames>();
};

TEST_F(X11ScreenCapture, SendsWhatTheScreenShowsAndWhatChanges) {
  EXPECT_EQ(platform->screen_capture().kind, CaptureAccess::Kind::Ready);
  EXPECT_EQ(platform->encode_codecs(), std::vector<std::string>{"h264"});
  square(20, 20);
  auto capture = platform->start_screen_capture(0, {160, 120, 30, 100}, "h264", collect());
  ASSERT_TRUE(capture) << capture.error().chain();
  ASSERT_TRUE(eventually([&] { return frames->size() >= 1; }));
  {
    std::lock_guard lock(frames->mu);
    EXPECT_TRUE(frames->got.front().key);
    EXPECT_TRUE(frames->got.front().capture_ms.has_value());
  }
  // Half size: the square at (20, 20) is at (10, 10) to (50, 50) in the picture.
  EXPECT_GT(latest_luma(30, 30), 200);
  EXPECT_LT(latest_luma(120, 90), 40);

  square(200, 120);
  ASSERT_TRUE(eventually([&] { return latest_luma(130, 90) > 200; }));
  EXPECT_LT(latest_luma(30, 30), 40);

  (*capture)->request_keyframe();
  const size_t before = frames->size();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(frames->mu);
    for (size_t i = before; i < frames->got.size(); ++i)
      if (frames->got[i].key) return true;
    return false;
  }));
  EXPECT_EQ((*capture)->ended(), std::nullopt);
}

// The screen changes six times in quick succession and then stays still: a frame of the last
// picture comes out without waiting for another change, well before the sharper re-send a
// second later or the periodic key frame.
TEST_F(X11ScreenCapture, TheLastOfQuickChangesComesOutAtOnce) {
  auto stamped = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  auto handler = std::make_shared<const std::function<void(EncodedFrame)>>([f = frames, stamped](EncodedFrame e) {
    std::lock_guard lock(f->mu);
    f->got.push_back(std::move(e));
    stamped->push_back(std::chrono::steady_clock::now());
  });
  auto capture = platform->start_screen_capture(0, {320, 240, 30, 100}, "h264", handler);
  ASSERT_TRUE(capture) << capture.error().chain();
  ASSERT_TRUE(eventually([&] { return frames->size() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto fill = [&](unsigned long grey) {
    XSetForeground(user.dpy(), gc, grey * 0x010101);
    XFillRectangle(user.dpy(), window, gc, 0, 0, 320, 240);
    XSync(user.dpy(), False);
  };
  for (unsigned long grey : {0x30, 0x90, 0x50, 0xd0, 0x70, 0xb0}) {
    fill(grey);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  const auto painted = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  auto dec = video::open_decoder(320, 240, "h264");
  ASSERT_TRUE(dec);
  std::optional<std::chrono::steady_clock::time_point> shown;
  std::lock_guard lock(frames->mu);
  for (size_t i = 0; i < frames->got.size(); ++i) {
    auto pics = (*dec)->decode(frames->got[i].data, frames->got[i].key);
    ASSERT_TRUE(pics) << pics.error().message();
    // 0xb0 grey is luma 16 + 0xb0 * 219 / 255, about 167.
    if (!shown && !pics->empty() && std::abs(int(pics->back()->luma[120 * pics->back()->luma_stride + 160]) - 167) < 8)
      shown = (*stamped)[i];
  }
  ASSERT_TRUE(shown) << "no frame of the last picture before the screen had stood still for 700 ms";
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*shown - painted).count();
  std::cout << "the last picture came out " << after << " ms after it was painted\n";
}

// A still screen goes out once more as one sharper key frame a second after its last change, by
// the process clock, which the test moves; not again within 5 s of that, and again after a new
// picture once those 5 s are over.
TEST_F(X11ScreenCapture, AStillScreenGoesOutOnceMoreSharper) {
  marrowvane_core::clock::ManualClock clock;
  marrowvane_core::clock::set_current(&clock);
  struct PutBack {
    ~PutBack() { marrowvane_core::clock::set_current(nullptr); }
  } put_back;
  noise(1);
  auto capture = platform->start_screen_capture(0, {320, 240, 30, 100}, "h264", collect());
  ASSERT_TRUE(capture) << capture.error().chain();
  ASSERT_TRUE(eventually([&] { return frames->size() >= 1; }));
  // Moves the clock by `step` until a key frame comes; a new picture taken meanwhile (the
  // server's late damage reports) starts its second again. Where the key frames began.
  auto resent_after = [&](std::chrono::milliseconds step) -> std::optional<size_t> {
    for (int round = 0; round < 4; ++round) {
      const size_t seen = frames->size();
      clock.advance(step);
      if (!eventually([&] { return frames->size() > seen; })) return std::nullopt;
      if (since(seen).second > 0) return seen;
    }
    return std::nullopt;
  };
  const auto resent = resent_after(std::chrono::milliseconds(1000));
  ASSERT_TRUE(resent) << "no sharper key frame";
  EXPECT_EQ(since(*resent).second, 1u);

  // 4.9 s after the re-send a new picture comes: what went out before it is no second re-send.
  const size_t before_change = frames->size();
  clock.advance(std::chrono::milliseconds(3900));
  noise(2);
  ASSERT_TRUE(eventually([&] { return frames->size() > before_change; }));
  EXPECT_EQ(since(before_change).second, 0u) << "only the new picture, as a frame that is not key";
  // A little more than a second after that picture, 5 s after the last re-send: sharper again.
  const auto again = resent_after(std::chrono::milliseconds(1100));
  ASSERT_TRUE(again);
  EXPECT_EQ(since(*again).second, 1u);
}

TEST_F(X11ScreenCapture, RefusesAScreenThatIsNotThere) {
  auto capture = platform->start_screen_capture(3, {160, 120, 30, 100}, "h264", collect());
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().message(), "this computer has no screen 3");
  EXPECT_FALSE(platform->start_screen_capture(0, {161, 120, 30, 100}, "h264", collect()));
}

TEST_F(X11ScreenCapture, EndsWithAReasonWhenTheDisplayGoes) {
  auto capture = platform->start_screen_capture(0, {160, 120, 10, 100}, "h264", collect());
  ASSERT_TRUE(capture) << capture.error().chain();
  ASSERT_TRUE(eventually([&] { return frames->size() >= 1; }));
  server.stop();
  ASSERT_TRUE(eventually([&] { return (*capture)->ended().has_value(); }));
  EXPECT_EQ((*capture)->ended(), "the X display was lost");
}

}  // namespace
}  // namespace marrowvane_platform
