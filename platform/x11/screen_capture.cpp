// Sending a screen from X11: a thread per capture with its own connection reads the monitor's
// pixels (XShm, else XGetImage), skips ticks on which XDamage saw nothing change unless a key
// frame is due, turns BGRX into NV12 (BT.709 video range) with libswscale and hands the picture
// to the encoder; every compressed frame goes to the capture's frame callback on that thread.
// A screen that has stood still for a second is sent once more as a sharper key frame. The
// captured monitor is followed by its RandR name, so a monitor moved in the layout stays read.
//
// Dropping the capture stops its thread and waits for it (at most one frame's work): callers on
// an async runtime drop it on a blocking thread. A lost display or monitor ends the capture
// with a reason that `ended` gives.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Xlib defines Status as a macro; from here on it names our own type.
#undef Status

#include "core/clock.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/video/av.h"
#include "platform/video/av_library.h"
#include "platform/video/decoder.h"
#include "platform/video/encoder.h"
#include "platform/video/still_resend.h"
#include "platform/x11/state.h"
#include "platform/x11/x11_platform.h"

namespace marrowvane_platform::x11 {

namespace {

namespace log = marrowvane_core::log;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kCaptureTarget = "marrowvane_platform::x11_screen";
// Ten failed frames in a row over two seconds end a capture.
constexpr uint32_t kFailuresToEnd = 10;
constexpr auto kFailingFor = std::chrono::seconds(2);
// How often the monitor list is looked at for the captured screen.
constexpr auto kMonitorCheck = std::chrono::seconds(1);
// How long a screen about to be captured may be missing from the monitor list.
constexpr int kListLooks = 20;
constexpr auto kListLookEvery = std::chrono::milliseconds(50);
// The encoder's longest gap between key frames.
constexpr auto kKeyEvery = std::chrono::seconds(10);

// What the capture handle and its thread share.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<bool> keyframe_wanted{false};
  std::atomic<uint32_t> pending_bitrate{0};
  std::atomic<uint8_t> target_fps{0};
  std::mutex mu;
  std::condition_variable wake;
  std::optional<std::string> end_reason;

  void end(std::string reason) {
    std::lock_guard lock(mu);
    if (end_reason) return;
    log::warn(kCaptureTarget, "screen capture ended: {}", reason);
    end_reason = std::move(reason);
  }
};

// The monitor's pixels in memory, through shared memory when the server offers it.
class Grabber {
 public:
  Grabber(Display* dpy, unsigned long root, uint32_t w, uint32_t h) : dpy_(dpy), root_(root), w_(w), h_(h) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (XShmQueryVersion(dpy, &major, &minor, &pixmaps)) {
      const int screen = DefaultScreen(dpy);
      image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)), ZPixmap,
                               nullptr, &shm_, w, h);
      if (image_ != nullptr) {
        shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * h, IPC_CREAT | 0600);
        if (shm_.shmid >= 0) {
          shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
          shm_.readOnly = False;
          // Marked for removal at once: it goes when both sides let go, even after a crash.
          if (shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &shm_)) {
            XSync(dpy, False);
            shmctl(shm_.shmid, IPC_RMID, nullptr);
            attached_ = true;
            return;
          }
          shmctl(shm_.shmid, IPC_RMID, nullptr);
          if (shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        }
        image_->data = nullptr;
        XDestroyImage(image_);
        image_ = nullptr;
      }
    }
  }

  ~Grabber() {
    if (attached_) {
      if (!server_lost(dpy_)) XShmDetach(dpy_, &shm_);
      shmdt(shm_.shmaddr);
      image_->data = nullptr;
    }
    if (image_ != nullptr) XDestroyImage(image_);
  }

  bool shared() const { return attached_; }

  // The picture at (x, y), or none when the server would not give it.
  XImage* grab(int x, int y) {
    if (attached_) return XShmGetImage(dpy_, root_, image_, x, y, AllPlanes) ? image_ : nullptr;
    if (image_ != nullptr) XDestroyImage(image_);
    image_ = XGetImage(dpy_, root_, x, y, w_, h_, AllPlanes, ZPixmap);
    return image_;
  }

 private:
  Display* dpy_;
  unsigned long root_;
  uint32_t w_, h_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  X11ScreenCapture(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  ~X11ScreenCapture() override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->stop = true;
    }
    shared_->wake.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // The capture thread wakes at once: a key frame is never held back to the next tick.
  void request_keyframe() override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->keyframe_wanted = true;
    }
    shared_->wake.notify_all();
  }
  void set_bitrate(uint32_t bps) override { shared_->pending_bitrate = std::max<uint32_t>(bps, 1); }
  void set_frame_rate(uint8_t fps) override { shared_->target_fps = fps; }
  std::optional<std::string> ended() override {
    std::lock_guard lock(shared_->mu);
    return shared_->end_reason;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

struct Job {
  std::shared_ptr<Shared> shared;
  std::unique_ptr<Connection> c;
  uint32_t index = 0;
  Monitor monitor;
  // The monitor's RandR name: what the capture follows, whatever place in the list it takes.
  std::string output;
  MirrorPlan plan;
  std::unique_ptr<video::Encoder> encoder;
  FrameHandler frames;
};

bool same_size(const Monitor& a, const Monitor& b) { return a.rect.w == b.rect.w && a.rect.h == b.rect.h; }

// The captured monitor in a fresh list: by its RandR name when it has one, else by its place.
std::optional<Monitor> find_captured(const std::vector<std::pair<Monitor, std::string>>& monitors, const Job& job) {
  if (!job.output.empty()) {
    for (const auto& [mon, name] : monitors)
      if (name == job.output) return mon;
    return std::nullopt;
  }
  if (job.index >= monitors.size()) return std::nullopt;
  return monitors[job.index].first;
}

void run(Job job) {
  Shared& sh = *job.shared;
  Display* dpy = job.c->dpy;
  const auto& r = job.monitor.rect;
  const uint32_t src_w = uint32_t(r.w), src_h = uint32_t(r.h);
  Grabber grabber(dpy, job.c->root, src_w, src_h);
  log::info(kCaptureTarget, "capturing screen {} ({}x{} at {},{}) as {}x{} at {} fps{}", job.index, src_w, src_h, r.x,
            r.y, job.plan.width, job.plan.height, int(job.plan.fps), grabber.shared() ? "" : " without shared memory");

  int damage_event = 0, damage_error = 0;
  Damage damage = 0;
  if (XDamageQueryExtension(dpy, &damage_event, &damage_error))
    damage = XDamageCreate(dpy, job.c->root, XDamageReportNonEmpty);

  const uint32_t w = job.plan.width, h = job.plan.height;
  if (auto loaded = video::load_libraries(); !loaded) {
    sh.end(loaded.error().chain());
    return;
  }
  video::ScalerPtr scaler(sws_getContext(int(src_w), int(src_h), AV_PIX_FMT_BGR0, int(w), int(h), AV_PIX_FMT_NV12,
                                         (w == src_w && h == src_h) ? SWS_POINT : SWS_FAST_BILINEAR, nullptr,
                                         nullptr, nullptr));
  if (!scaler) {
    sh.end("could not convert the screen's pixels");
    return;
  }
  // BT.709 in video range: what the watcher's conversion expects.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(scaler.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  // The pixels are converted straight into the encoder's own picture when it takes NV12; only
  // HEVC's goes through these.
  const bool direct = !job.encoder->hevc();
  std::vector<uint8_t> luma, chroma;
  if (!direct) {
    luma.resize(uint64_t(w) * h);
    chroma.resize(uint64_t(w) * h / 2);
  }

  const auto start = Clock::now();
  auto next_tick = start;
  auto next_check = start + kMonitorCheck;
  bool changed = true;
  // The ticks follow the steady clock; when a still screen is due again sharper follows the
  // process clock, which tests move.
  video::StillResend still;
  std::optional<Clock::time_point> first_failure, last_sent;
  uint32_t failures = 0;
  // Encodes the last picture converted and hands its frames on.
  enum class Sent { Sent, Failed, Ended };
  auto send = [&](Clock::time_point now, bool key) {
    const auto at = uint32_t(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(), UINT32_MAX));
    auto out = direct ? job.encoder->encode_canvas(at, key) : job.encoder->encode({luma, chroma}, at, key);
    if (!out) {
      log::warn(kCaptureTarget, "could not encode a frame: {}", out.error().message());
      if (!first_failure) first_failure = now;
      if (++failures >= kFailuresToEnd && now - *first_failure >= kFailingFor) {
        sh.end(fmt::format("this computer's video encoder stopped taking frames ({})", out.error().message()));
        return Sent::Ended;
      }
      return Sent::Failed;
    }
    first_failure.reset();
    failures = 0;
    last_sent = now;
    const auto done = Clock::now();
    for (auto& f : *out) {
      f.capture_ms = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(done - now).count());
      (*job.frames)(std::move(f));
    }
    return Sent::Sent;
  };
  while (!sh.stop) {
    const uint8_t target = sh.target_fps.load();
    const uint8_t fps = std::max<uint8_t>(1, (target != 0 && target < job.plan.fps) ? target : job.plan.fps);
    {
      std::unique_lock lock(sh.mu);
      sh.wake.wait_until(lock, next_tick, [&] { return sh.stop.load() || sh.keyframe_wanted.load(); });
    }
    if (sh.stop) break;
    const auto now = Clock::now();
    // Woken early for a key frame, the ticks keep their pace.
    if (now >= next_tick) next_tick = std::max(next_tick + std::chrono::microseconds(1'000'000 / fps), now);

    if (server_lost(dpy)) {
      sh.end("the X display was lost");
      break;
    }
    if (now >= next_check) {
      next_check = now + kMonitorCheck;
      auto found = find_captured(list_named_monitors(*job.c), job);
      if (!found || !same_size(*found, job.monitor)) {
        sh.end(fmt::format("screen {} is no longer there", job.index));
        break;
      }
      // A monitor moved in the layout is read at its new place.
      if (found->rect.x != r.x || found->rect.y != r.y) {
        job.monitor.rect = found->rect;
        changed = true;
      }
    }
    if (damage != 0) {
      while (XPending(dpy) > 0) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == damage_event + XDamageNotify) changed = true;
      }
    }
    if (const uint32_t bps = sh.pending_bitrate.exchange(0); bps != 0) job.encoder->set_bitrate(bps);
    const bool key = sh.keyframe_wanted.exchange(false);
    // A still screen is sent again for its periodic key frame, and once, sharper, a second after
    // it last changed.
    const bool key_due = !last_sent || now - *last_sent >= kKeyEvery;
    if (!changed && !key && !key_due && damage != 0) {
      const uint32_t current = job.encoder->bitrate();
      const auto raised = still.due(marrowvane_core::clock::now(), current, job.encoder->base_bitrate());
      if (!raised) continue;
      job.encoder->set_bitrate(*raised);
      if (send(now, true) == Sent::Ended) break;
      if (job.encoder->bitrate() == *raised) job.encoder->set_bitrate(current);
      continue;
    }
    if (damage != 0) XDamageSubtract(dpy, damage, 0, 0);
    changed = false;

    XImage* image = grabber.grab(r.x, r.y);
    if (image == nullptr || image->bits_per_pixel != 32) {
      if (server_lost(dpy)) {
        sh.end("the X display was lost");
        break;
      }
      continue;
    }
    const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(image->data), nullptr, nullptr, nullptr};
    const int src_stride[4] = {image->bytes_per_line, 0, 0, 0};
    uint8_t* dst[4] = {luma.data(), chroma.data(), nullptr, nullptr};
    int dst_stride[4] = {int(w), int(w), 0, 0};
    if (direct) {
      auto canvas = job.encoder->canvas();
      if (!canvas || !*canvas) {
        log::warn(kCaptureTarget, "could not convert a frame: {}",
                  canvas ? "the encoder has no picture to convert into" : canvas.error().message());
        continue;
      }
      dst[0] = (*canvas)->luma;
      dst[1] = (*canvas)->chroma;
      dst_stride[0] = (*canvas)->luma_stride;
      dst_stride[1] = (*canvas)->chroma_stride;
    }
    sws_scale(scaler.get(), src, src_stride, 0, int(src_h), dst, dst_stride);

    if (send(now, key) == Sent::Ended) break;
    still.picture(marrowvane_core::clock::now());
  }
  if (damage != 0 && !server_lost(dpy)) XDamageDestroy(dpy, damage);
}

}  // namespace

CaptureAccess X11Platform::screen_capture() const { return {.kind = CaptureAccess::Kind::Ready}; }

void X11Platform::request_screen_capture() {}

Result<std::unique_ptr<ScreenCapture>> X11Platform::start_screen_capture(uint32_t screen, const MirrorPlan& plan,
                                                                         const std::string& codec,
                                                                         FrameHandler frames) {
  if (!frames) return marrowvane_core::fail("a screen capture needs somewhere to send its frames");
  auto c = connect(s_->display_name);
  if (!c) return tl::unexpected(c.error().context("could not capture a screen"));
  // A monitor just made or moved may be missing from the list for a moment: the screen list
  // this index was taken from had it.
  auto monitors = list_named_monitors(**c);
  for (int look = 0; look < kListLooks && screen >= monitors.size(); ++look) {
    std::this_thread::sleep_for(kListLookEvery);
    monitors = list_named_monitors(**c);
  }
  if (screen >= monitors.size()) return marrowvane_core::failf("this computer has no screen {}", screen);
  const auto& [m, output] = monitors[screen];
  if (m.rect.w <= 0 || m.rect.h <= 0) return marrowvane_core::failf("this computer has no screen {}", screen);
  auto encoder = video::Encoder::open(plan, codec);
  if (!encoder) return tl::unexpected(encoder.error());
  auto shared = std::make_shared<Shared>();
  Job job{shared, std::move(*c), screen, m, output, plan, std::move(*encoder), std::move(frames)};
  std::thread thread;
  try {
    thread = marrowvane_core::threads::spawn("marrowvane-screen-capture",
                                             [job = std::make_shared<Job>(std::move(job))]() mutable { run(std::move(*job)); });
  } catch (const std::system_error& e) {
    return marrowvane_core::failf("could not start a screen capture: {}", e.what());
  }
  return std::unique_ptr<ScreenCapture>(std::make_unique<X11ScreenCapture>(std::move(shared), std::move(thread)));
}

std::vector<std::string> X11Platform::encode_codecs() const { return video::encode_codecs(); }
std::vector<std::string> X11Platform::decode_codecs() const { return video::decode_codecs(); }

Result<std::unique_ptr<ScreenDecoder>> X11Platform::start_screen_decoder(uint32_t width, uint32_t height,
                                                                         const std::string& codec) {
  return video::open_decoder(width, height, codec);
}

}  // namespace marrowvane_platform::x11
