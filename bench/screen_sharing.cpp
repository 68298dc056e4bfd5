// Sending a 1920×1080 screen at 60 fps on Xvfb, each side on two processor cores (0-1 send,
// 2-3 watch; the X server of each side with it). A light patterned desktop with a black 200 px
// square that moves all the time.
//
// - BareStages: the yardstick, in the same run: XShmGetImage, sws_scale BGR0→NV12, libx264
//   ultrafast/zerolatency and the h264 decoder called directly in one loop; the median of each
//   stage over 120 frames.
// - Pipeline: the program's own parts: the platform's screen capture (capture, NV12, libx264 on
//   its thread) → the video stream writer over QUIC on loopback → a reader of the same frames →
//   the platform's decoder. Per-stage medians, the per-frame median and 99th percentile from the
//   capture tick to the decoded picture, and the frame rate held over 10 s.
// - GlassToGlass: two copies of the program in two network namespaces; Alpha watches Bravo's
//   screen through a window that decodes it; the square is moved on Bravo's X server until the
//   picture Alpha's window holds shows it at its new place: median and 99th percentile of 300
//   moves. Needs root (network namespaces) and Xvfb.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "app/core_handle.h"
#include "app/two_computers.h"
#include "app/ui/watch/frame_slot.h"
#include "bench/latency.h"
#include "bench/program_beside.h"
#include "bench/quic_pair.h"
#include "core/async/channel.h"
#include "net/framing.h"
#include "net/streams.h"
#include "platform/video/av.h"
#include "platform/video/decoder.h"
#include "platform/x11/x11_platform.h"
#include "tests/platform/xvfb.h"

extern "C" {
#include <libavutil/opt.h>
}
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace video = marrowvane_platform::video;
using marrowvane_platform::picture::Picture;

constexpr int kWidth = 1920, kHeight = 1080, kBox = 200;
constexpr int kFps = 60;

double ms_since(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The calling thread on those cores until the guard goes; threads and processes started
// meanwhile keep them.
class Pinned {
 public:
  Pinned(int first, int count) {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = first; c < first + count; ++c) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  ~Pinned() { sched_setaffinity(0, sizeof before_, &before_); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t before_{};
};

// A desktop on an X server: a light pattern with some text in a window over the whole screen,
// and the black square as a child window that the server repaints around when it moves.
class Scene {
 public:
  explicit Scene(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) throw std::runtime_error("cannot open " + display);
    const int s = DefaultScreen(dpy_);
    const ::Window root = RootWindow(dpy_, s);
    const int depth = DefaultDepth(dpy_, s);
    Pixmap pattern = XCreatePixmap(dpy_, root, kWidth, kHeight, unsigned(depth));
    std::vector<uint32_t> pixels(size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // Light bands and a gradient: never darker than 170 in any channel.
        const uint32_t r = 170 + uint32_t(x * 85 / kWidth), g = 170 + uint32_t(((x / 64 + y / 64) % 2) * 60);
        const uint32_t b = 170 + uint32_t(y * 85 / kHeight);
        pixels[size_t(y) * kWidth + x] = (r << 16) | (g << 8) | b;
      }
    XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, s), unsigned(depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), kWidth, kHeight, 32, 0);
    GC gc = XCreateGC(dpy_, pattern, 0, nullptr);
    XPutImage(dpy_, pattern, gc, image, 0, 0, 0, 0, kWidth, kHeight);
    image->data = nullptr;
    XDestroyImage(image);
    XSetForeground(dpy_, gc, BlackPixel(dpy_, s));
    for (int line = 0; line < 5; ++line) {
      const std::string text = "The quick brown fox jumps over the lazy dog, line " + std::to_string(line);
      XDrawString(dpy_, pattern, gc, 20, 20 + line * 16, text.c_str(), int(text.size()));
    }
    XFreeGC(dpy_, gc);
    back_ = XCreateSimpleWindow(dpy_, root, 0, 0, kWidth, kHeight, 0, 0, WhitePixel(dpy_, s));
    XSetWindowBackgroundPixmap(dpy_, back_, pattern);
    XFreePixmap(dpy_, pattern);
    box_ = XCreateSimpleWindow(dpy_, back_, 400, 400, kBox, kBox, 0, 0, BlackPixel(dpy_, s));
    XMapWindow(dpy_, box_);
    XMapWindow(dpy_, back_);
    XSync(dpy_, False);
  }
  ~Scene() { XCloseDisplay(dpy_); }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // The square's top left corner moves there; back when the server has done it.
  void move_box(int x, int y) {
    XMoveWindow(dpy_, box_, x, y);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  ::Window back_ = 0, box_ = 0;
};

// Moves the square across the screen every 4 ms on its own thread and connection, so that
// every capture tick sees a change.
class Mover {
 public:
  explicit Mover(const std::string& display) : scene_(display) {
    thread_ = std::thread([this] {
      int i = 0;
      while (!stop_) {
        const int x = 100 + (i * 7) % (kWidth - kBox - 200), y = 200 + (i * 3) % (kHeight - kBox - 300);
        scene_.move_box(x, y);
        ++i;
        std::this_thread::sleep_for(4ms);
      }
    });
  }
  ~Mover() {
    stop_ = true;
    thread_.join();
  }

 private:
  Scene scene_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- The yardstick: the stages called bare.

// The bare loop's medians in this run, for the program's parts to be given as ratios to them.
struct BareFigures {
  double send_ms = 0;  // capture + conversion + encoding
  double decode_ms = 0;
};
BareFigures g_bare;

struct ShmGrab {
  Display* dpy;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  explicit ShmGrab(Display* d) : dpy(d) {
    const int s = DefaultScreen(dpy);
    image = XShmCreateImage(dpy, DefaultVisual(dpy, s), unsigned(DefaultDepth(dpy, s)), ZPixmap, nullptr, &shm,
                            kWidth, kHeight);
    shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(dpy, &shm);
    XSync(dpy, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
  }
  ~ShmGrab() {
    XShmDetach(dpy, &shm);
    shmdt(shm.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
  }
};

void BM_BareStages(benchmark::State& state) {
  std::unique_ptr<marrowvane_test::Xvfb> screen;
  std::unique_ptr<Mover> mover;
  {
    Pinned send_side(0, 2);
    try {
      screen = std::make_unique<marrowvane_test::Xvfb>(kWidth, kHeight);
    } catch (const std::exception& e) {
      state.SkipWithError((std::string("no X server for the benchmark (Xvfb): ") + e.what()).c_str());
      return;
    }
    mover = std::make_unique<Mover>(screen->display());
  }
  Display* dpy = XOpenDisplay(screen->display().c_str());
  for (auto _ : state) {
    std::vector<double> grab_ms, convert_ms, encode_ms, decode_ms, sizes;
    {
      Pinned send_side(0, 2);
      ShmGrab grab(dpy);
      video::ScalerPtr scaler(sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR0, kWidth, kHeight, AV_PIX_FMT_NV12,
                                             SWS_POINT, nullptr, nullptr, nullptr));
      const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
      sws_setColorspaceDetails(scaler.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
      const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
      video::ContextPtr enc(avcodec_alloc_context3(x264));
      enc->width = kWidth;
      enc->height = kHeight;
      enc->pix_fmt = AV_PIX_FMT_NV12;
      enc->time_base = AVRational{1, kFps};
      enc->bit_rate = 8'000'000;
      enc->max_b_frames = 0;
      enc->thread_count = 1;
      av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
      av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
      avcodec_open2(enc.get(), x264, nullptr);
      const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
      video::ContextPtr dec(avcodec_alloc_context3(h264));
      dec->thread_count = 1;
      dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
      avcodec_open2(dec.get(), h264, nullptr);
      video::FramePtr in(av_frame_alloc()), out(av_frame_alloc());
      in->format = AV_PIX_FMT_NV12;
      in->width = kWidth;
      in->height = kHeight;
      av_frame_get_buffer(in.get(), 0);
      video::PacketPtr packet(av_packet_alloc());
      for (int n = 0; n < 120; ++n) {
        const auto t0 = Clock::now();
        XShmGetImage(dpy, DefaultRootWindow(dpy), grab.image, 0, 0, AllPlanes);
        const auto t1 = Clock::now();
        const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(grab.image->data), nullptr, nullptr, nullptr};
        const int src_stride[4] = {grab.image->bytes_per_line, 0, 0, 0};
        av_frame_make_writable(in.get());
        sws_scale(scaler.get(), src, src_stride, 0, kHeight, in->data, in->linesize);
        const auto t2 = Clock::now();
        in->pts = n;
        avcodec_send_frame(enc.get(), in.get());
        std::vector<std::vector<uint8_t>> frames;
        while (avcodec_receive_packet(enc.get(), packet.get()) == 0) {
          frames.emplace_back(packet->data, packet->data + packet->size);
          av_packet_unref(packet.get());
        }
        const auto t3 = Clock::now();
        for (auto& f : frames) {
          sizes.push_back(double(f.size()));
          packet->data = f.data();
          packet->size = int(f.size());
          avcodec_send_packet(dec.get(), packet.get());
          while (avcodec_receive_frame(dec.get(), out.get()) == 0) av_frame_unref(out.get());
        }
        packet->data = nullptr;
        packet->size = 0;
        const auto t4 = Clock::now();
        grab_ms.push_back(ms_since(t0, t1));
        convert_ms.push_back(ms_since(t1, t2));
        encode_ms.push_back(ms_since(t2, t3));
        decode_ms.push_back(ms_since(t3, t4));
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(1'000'000 / kFps));
      }
    }
    state.counters["capture_ms"] = median(grab_ms);
    state.counters["convert_ms"] = median(convert_ms);
    state.counters["encode_ms"] = median(encode_ms);
    state.counters["decode_ms"] = median(decode_ms);
    std::vector<double> send_ms;
    for (size_t i = 0; i < grab_ms.size(); ++i) send_ms.push_back(grab_ms[i] + convert_ms[i] + encode_ms[i]);
    g_bare = {median(send_ms), median(decode_ms)};
    state.counters["send_ms"] = g_bare.send_ms;
    state.counters["frame_kb"] = median(sizes) / 1024;
  }
  XCloseDisplay(dpy);
}
BENCHMARK(BM_BareStages)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The program's own parts, over QUIC on loopback.

// What one frame went through.
struct Stamps {
  Clock::time_point tick, handed, arrived, decoding, decoded;
};

// Frames read off the QUIC streams, given to the decoding thread in order.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::pair<marrowvane_net::VideoFrame, Clock::time_point>> waiting;
  bool done = false;
  std::atomic<uint64_t> streams{0}, frames{0};
  std::string failure;
};

// Reads one video stream as the session does: its header frame, then headed video frames.
asio::awaitable<void> read_video(std::unique_ptr<marrowvane_transport::RecvStream> recv, Arrivals& into) {
  namespace net = marrowvane_net;
  auto read_length = net::read_frame_length(*recv, net::MAX_FRAME);
  auto length = co_await std::move(read_length);
  if (!length || *length > 13) co_return;
  auto read_header = net::read_frame_body(*recv, *length);
  auto header = co_await std::move(read_header);
  if (!header || net::read_stream_header(*header) != marrowvane_core::protocol::StreamKind::Video) co_return;
  for (;;) {
    auto read_head = net::read_headed_frame(*recv, net::MAX_FRAME, net::kVideoHead);
    auto headed = co_await std::move(read_head);
    if (!headed || !*headed) co_return;
    auto frame = net::video_frame_of(std::span<const uint8_t, net::kVideoHead>((*headed)->head.data(), net::kVideoHead));
    auto read_body = net::read_frame_body(*recv, (*headed)->remaining);
    auto body = co_await std::move(read_body);
    if (!body) co_return;
    frame.data = std::make_shared<const std::vector<uint8_t>>(std::move(*body));
    const auto at = Clock::now();
    into.frames += 1;
    {
      std::lock_guard lock(into.mu);
      into.waiting.emplace(frame.number, std::pair{std::move(frame), at});
    }
    into.cv.notify_one();
  }
}

asio::awaitable<void> accept_video(std::shared_ptr<marrowvane_transport::Connection> connection, Arrivals& into) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accept = connection->accept_uni();
    auto accepted = co_await std::move(accept);
    if (!accepted) {
      std::lock_guard lock(into.mu);
      into.failure = "accept: " + accepted.error().message();
      co_return;
    }
    into.streams += 1;
    asio::co_spawn(ex, read_video(std::move(*accepted), into), asio::detached);
  }
}

void BM_Pipeline(benchmark::State& state) {
  std::unique_ptr<marrowvane_test::Xvfb> screen;
  std::unique_ptr<Mover> mover;
  std::shared_ptr<marrowvane_platform::x11::X11Platform> platform;
  {
    Pinned send_side(0, 2);
    try {
      screen = std::make_unique<marrowvane_test::Xvfb>(kWidth, kHeight);
    } catch (const std::exception& e) {
      state.SkipWithError((std::string("no X server for the benchmark (Xvfb): ") + e.what()).c_str());
      return;
    }
    mover = std::make_unique<Mover>(screen->display());
    auto opened = marrowvane_platform::x11::X11Platform::open(screen->display());
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    platform = *opened;
  }
  for (auto _ : state) {
    Connected quic(16, uint64_t(state.range(0)));
    auto work = asio::make_work_guard(quic.io);
    Arrivals arrivals;
    std::thread io_thread;
    {
      Pinned watch_side(2, 2);
      io_thread = std::thread([&] {
        quic.io.restart();
        quic.io.run();
      });
    }
    auto channel = marrowvane_core::async::channel<marrowvane_net::VideoFrame>(256);
    auto frames_in = std::move(channel.first);
    auto frames_out = std::move(channel.second);
    asio::co_spawn(quic.io, marrowvane_net::video_stream_writer(quic.ca, std::move(frames_out)), asio::detached);
    asio::co_spawn(quic.io, accept_video(quic.cb, arrivals), asio::detached);

    std::mutex stamps_mu;
    std::map<uint64_t, Stamps> stamps;
    std::atomic<uint64_t> numbered{0};
    auto handler = std::make_shared<const std::function<void(marrowvane_platform::EncodedFrame)>>(
        [&, frames_in = frames_in](marrowvane_platform::EncodedFrame f) {
          const auto now = Clock::now();
          const uint64_t n = numbered.fetch_add(1);
          {
            std::lock_guard lock(stamps_mu);
            stamps[n].handed = now;
            stamps[n].tick = now - std::chrono::milliseconds(f.capture_ms.value_or(0));
          }
          marrowvane_net::VideoFrame frame{0, n, f.at_ms, f.key,
                                           std::make_shared<const std::vector<uint8_t>>(std::move(f.data))};
          (void)frames_in.try_send(std::move(frame));
        });

    // The decoding side: frames in number order; a gap waited for 100 ms is skipped.
    std::atomic<uint64_t> decoded{0}, skipped{0};
    std::thread decoding;
    {
      Pinned watch_side(2, 2);
      decoding = std::thread([&] {
        auto decoder = video::open_decoder(kWidth, kHeight, "h264");
          if (!decoder) return;
        uint64_t next = 0;
        std::unique_lock lock(arrivals.mu);
        while (!arrivals.done) {
          arrivals.cv.wait_for(lock, 20ms);
          while (!arrivals.waiting.empty()) {
            auto it = arrivals.waiting.begin();
            if (it->first > next && Clock::now() - it->second.second < 100ms) break;
            if (it->first > next) skipped += it->first - next;
            auto [frame, at] = std::move(it->second);
            arrivals.waiting.erase(it);
            next = frame.number + 1;
            lock.unlock();
            const auto start = Clock::now();
            auto pictures = (*decoder)->decode(*frame.data, frame.key);
            const auto end = Clock::now();
            if (pictures && !pictures->empty()) {
              decoded += 1;
              std::lock_guard stamp_lock(stamps_mu);
              auto& s = stamps[frame.number];
              s.arrived = at;
              s.decoding = start;
              s.decoded = end;
            }
            lock.lock();
            if (!pictures && arrivals.failure.empty()) arrivals.failure = "decode: " + pictures.error().message();
          }
        }
      });
    }

    const marrowvane_platform::MirrorPlan plan{kWidth, kHeight, kFps, 100};
    std::unique_ptr<marrowvane_platform::ScreenCapture> capture;
    {
      Pinned send_side(0, 2);
      auto started = platform->start_screen_capture(0, plan, "h264", handler);
      if (started) capture = std::move(*started);
    }
    if (!capture) {
      state.SkipWithError("the screen capture did not start");
    } else {
      std::this_thread::sleep_for(1s);  // past the first key frame and the encoder's start
      const uint64_t from = numbered.load(), decoded_from = decoded.load();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(10s);
      const uint64_t to = numbered.load(), decoded_to = decoded.load();
      const double seconds = ms_since(t0, Clock::now()) / 1000;
      capture.reset();
      std::this_thread::sleep_for(300ms);

      std::vector<double> sender, network, waiting, decode, total;
      {
        std::lock_guard lock(stamps_mu);
        for (auto& [n, s] : stamps) {
          if (n < from || n >= to || s.decoded == Clock::time_point{}) continue;
          sender.push_back(ms_since(s.tick, s.handed));
          network.push_back(ms_since(s.handed, s.arrived));
          waiting.push_back(ms_since(s.arrived, s.decoding));
          decode.push_back(ms_since(s.decoding, s.decoded));
          total.push_back(ms_since(s.tick, s.decoded));
        }
      }
      state.counters["capture_encode_ms"] = median(sender);
      state.counters["quic_ms"] = median(network);
      state.counters["queue_ms"] = median(waiting);
      state.counters["decode_ms"] = median(decode);
      // Beside the bare loop of this run (BareStages, run first).
      if (g_bare.send_ms > 0) state.counters["capture_encode_to_bare"] = median(sender) / g_bare.send_ms;
      if (g_bare.decode_ms > 0) state.counters["decode_to_bare"] = median(decode) / g_bare.decode_ms;
      const auto per_frame = marrowvane_bench::figures(total);
      state.counters["frame_median_ms"] = per_frame.median;
      state.counters["frame_p99_ms"] = per_frame.p99;
      state.counters["sent_fps"] = double(to - from) / seconds;
      state.counters["shown_fps"] = double(decoded_to - decoded_from) / seconds;
      state.counters["skipped"] = double(skipped.load());
      state.counters["streams"] = double(arrivals.streams.load());
      state.counters["arrived"] = double(arrivals.frames.load());
      std::lock_guard lock(arrivals.mu);
      if (!arrivals.failure.empty()) state.SetLabel(arrivals.failure);
    }
    {
      std::lock_guard lock(arrivals.mu);
      arrivals.done = true;
    }
    arrivals.cv.notify_all();
    decoding.join();
    asio::post(quic.io, [&] { quic.ca->close(0, "done"); });
    std::this_thread::sleep_for(100ms);
    work.reset();
    quic.io.stop();
    io_thread.join();
  }
}
// The receiver's limit of one-way streams open at once: the session's 100, and room for every
// frame of the run (a stream read to its end has been seen not to give its place back).
BENCHMARK(BM_Pipeline)->Arg(100)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Glass to glass between two copies of the program.

struct TwoDesks {
  std::unique_ptr<marrowvane_test::Xvfb> screen_a, screen_b;
  std::unique_ptr<marrowvane_test::TwoComputers> desk;
  std::shared_ptr<marrowvane::CoreHandle> window;
  std::unique_ptr<Scene> scene;
  std::string why;

  TwoDesks() {
    marrowvane_bench::use_program_beside();
    {
      Pinned watch_side(2, 2);
      screen_a = std::make_unique<marrowvane_test::Xvfb>(kWidth, kHeight);
    }
    {
      Pinned send_side(0, 2);
      screen_b = std::make_unique<marrowvane_test::Xvfb>(kWidth, kHeight);
    }
    desk = std::make_unique<marrowvane_test::TwoComputers>("sg", "10.79.62");
    why = desk->why_not();
    if (!why.empty()) return;
    desk->write_settings(true, kWidth);
    {
      Pinned watch_side(2, 2);
      desk->start(desk->a, {"--serve"}, screen_a->display());
      window = marrowvane_test::TwoComputers::decoding_window_on(desk->a);
    }
    {
      Pinned send_side(0, 2);
      desk->start(desk->b, {"--serve"}, screen_b->display());
    }
    if (!window) {
      why = "no window on Alpha:\n" + desk->outputs();
      return;
    }
    scene = std::make_unique<Scene>(screen_b->display());
    const auto& b = desk->b.id;
    const bool watching = marrowvane_test::eventually(
        [&] {
          auto v = window->view();
          if (v->status.watching && v->status.watching->decode) return true;
          if (!v->status.watching && v->status.connected.count(b) == 1)
            window->send(marrowvane::ipc::Request::Watch{b, 0});
          return false;
        },
        40s);
    if (!watching || !marrowvane_test::eventually([&] { return window->frame_slot()->latest().picture != nullptr; }, 20s))
      why = "Alpha's window shows no picture of Bravo's screen:\n" + desk->outputs();
  }
};

// Luma of the picture at a place on Bravo's screen.
int luma_at(const marrowvane::screen_gl::Picture& p, int x, int y) {
  const size_t px = size_t(x) * p.width / kWidth, py = size_t(y) * p.height / kHeight;
  if (p.luma.empty() || px >= p.width || py >= p.height) return -1;
  return p.luma[py * p.luma_stride + px];
}

void BM_GlassToGlass(benchmark::State& state) {
  std::unique_ptr<TwoDesks> desks;
  try {
    desks = std::make_unique<TwoDesks>();
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("no X server for the benchmark (Xvfb): ") + e.what()).c_str());
    return;
  }
  if (!desks->why.empty()) {
    state.SkipWithError(desks->why.c_str());
    return;
  }
  auto& window = *desks->window;
  // Three places far apart, taken in turn: a picture one or two moves old never shows the
  // square where it went.
  const std::pair<int, int> places[3] = {{300, 300}, {1300, 600}, {800, 150}};
  for (auto _ : state) {
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < 300; ++i) {
      const auto [x, y] = places[(i + 1) % 3];
      const auto [ox, oy] = places[i % 3];
      const int cx = x + kBox / 2, cy = y + kBox / 2, ocx = ox + kBox / 2, ocy = oy + kBox / 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + i % 17));
      const auto t = Clock::now();
      desks->scene->move_box(x, y);
      bool seen = false;
      std::shared_ptr<const marrowvane::screen_gl::Picture> last;
      while (!seen && Clock::now() - t < 2s) {
        auto picture = window.frame_slot()->latest().picture;
        if (picture && picture != last) {
          last = picture;
          const auto [px, py] = places[(i + 2) % 3];
          const int in = luma_at(*picture, cx, cy), out = luma_at(*picture, ocx, ocy);
          const int before = luma_at(*picture, px + kBox / 2, py + kBox / 2);
          seen = in >= 0 && in < 60 && out > 140 && before > 140;
        }
        if (!seen) std::this_thread::sleep_for(200us);
      }
      if (seen) ms.push_back(ms_since(t, Clock::now()));
      else ++lost;
    }
    marrowvane_bench::report_latency(state, ms, lost);
    if (auto v = window.view(); v->status.watching && v->status.watching->plan) {
      state.counters["plan_width"] = v->status.watching->plan->width;
      state.counters["plan_fps"] = v->status.watching->plan->fps;
      state.counters["dropped"] = double(v->status.watching->dropped);
    }
  }
}
BENCHMARK(BM_GlassToGlass)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
