// The window feed's announcements: one wake-up for any number of changes between two views.
#include "app/runtime/screens/window_feed.h"

#include <utility>

namespace marrowvane::runtime {

void WindowFeed::mark_changed() {
  // Any number of changes between two views cost one wake-up.
  if (view_changed.exchange(true)) return;
  auto waker = waker_.lock();
  if (*waker) (*waker)();
}

void WindowFeed::changed() {
  view_version.fetch_add(1);
  mark_changed();
}

void WindowFeed::set_waker(std::function<void()> waker) {
  std::function<void()> old;
  {
    auto slot = waker_.lock();
    old = std::exchange(*slot, std::move(waker));
  }
  // The old callback goes after the lock is let go, so whatever it holds cannot call back in.
}

}  // namespace marrowvane::runtime
