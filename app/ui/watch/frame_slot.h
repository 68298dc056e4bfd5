// Where the decoder thread hands the newest decoded picture of a watched screen to the window:
// one picture and a counter that rises with every hand-over, with the timing of that frame.
// Any thread hands over; the window's thread takes the newest under the same lock.
#pragma once

#include <memory>
#include <mutex>

#include "app/ui/views/watch.h"
#include "app/ui/watch/overlays.h"

namespace marrowvane::ui::watch {

class FrameSlot {
 public:
  void hand_over(std::shared_ptr<const screen_gl::Picture> picture, DrawTiming timing = {}) {
    std::lock_guard lock(mu_);
    frame_.picture = std::move(picture);
    ++frame_.number;
    timing.seq = frame_.number;
    timing_ = timing;
  }
  // The slot empties when the watch ends: no picture is left to show.
  void clear() {
    std::lock_guard lock(mu_);
    frame_.picture.reset();
  }
  Frame latest() const {
    std::lock_guard lock(mu_);
    return frame_;
  }
  DrawTiming timing() const {
    std::lock_guard lock(mu_);
    return timing_;
  }

 private:
  mutable std::mutex mu_;
  Frame frame_;
  DrawTiming timing_;
};

}  // namespace marrowvane::ui::watch
