// A window that draws a core in another process decodes the watched stream itself: the core
// forwards the stream's frames over the local socket, and a thread of the window's own
// ("marrowvane-window-decoder") decodes them into the window's picture slot.
//
// Lock order: the watch lock, then the picture slot's own lock. The decoder slot's mutex is taken
// alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/ipc/records.h"
#include "app/ipc/request.h"
#include "core/clock.h"
#include "core/video/feed.h"
#include "platform/picture.h"
#include "platform/platform.h"

namespace marrowvane::decoding {

namespace mc = marrowvane_core;
using marrowvane_platform::picture::Picture;

struct WindowWatch {
  WindowWatch() = default;
  // The running decoder is stopped and waited for.
  ~WindowWatch();
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  // Set once, before any frame: the window's requests to its core, where pictures go (none:
  // the watch ended) and the window's wake-up.
  std::function<void(ipc::Request)> link;
  std::function<void(std::shared_ptr<const Picture>, float wait_ms, float decode_ms)> publish;
  std::function<void()> wake;
  std::shared_ptr<marrowvane_platform::Platform> platform;

  std::mutex mu;
  std::condition_variable frame_ready;
  mc::video::Feed feed;
  std::deque<std::pair<uint64_t, mc::clock::Instant>> arrivals;
  std::optional<std::pair<std::string, uint32_t>> target;
  std::optional<ipc::Incoming> stream;

  struct Running {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };
  std::mutex decoder_mu;
  std::optional<Running> decoder;
  std::atomic<uint64_t> pictures{0};
};

// A View arrived (or the core went: none): the stream it names is decoded from now on.
void start_decoder(const std::shared_ptr<WindowWatch>& watch, const std::optional<ipc::Watching>& watching);
// A frame the core forwarded: into the feed while it belongs to the stream decoded now.
void take_frame(WindowWatch& watch, uint64_t stream, uint64_t number, bool key, std::string_view bytes);
void ask_keyframe(WindowWatch& watch, uint64_t stream);
void report_failure(WindowWatch& watch, uint64_t stream, std::string why);

}  // namespace marrowvane::decoding
