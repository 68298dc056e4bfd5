// The video queues of the windows a core serves over its local socket: the link fills the list
// as windows arrive and hands it to the core, whose watch offers each frame of a watched screen.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/channel.h"

namespace marrowvane::ipc {

// One frame of a running watch, as a served window receives it.
struct WindowVideoFrame {
  uint64_t stream = 0;
  uint64_t frame = 0;
  uint32_t extra = 0;
  bool key = false;
  std::shared_ptr<const std::string> picture;
};

// The video queues of the served windows. A producer offers each frame to every queue without
// waiting; a full queue loses the frame for its window alone, a closed one is taken out.
class WindowFeeds {
 public:
  void add(marrowvane_core::async::Sender<WindowVideoFrame> feed);
  void offer(const WindowVideoFrame& frame);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<marrowvane_core::async::Sender<WindowVideoFrame>> feeds_;
};

}  // namespace marrowvane::ipc
