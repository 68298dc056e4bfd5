/*
 * Keeps a mutex-guarded list of senders that receive window video frames; offer tries each,
 * dropping only those whose receiving side closed.
 */
#include "app/ipc/window_feeds.h"

namespace marrowvane::ipc {

namespace async = marrowvane_core::async;

void WindowFeeds::add(async::Sender<WindowVideoFrame> feed) {
  std::lock_guard lock(mu_);
  feeds_.push_back(std::move(feed));
}

void WindowFeeds::offer(const WindowVideoFrame& frame) {
  std::lock_guard lock(mu_);
  std::erase_if(feeds_, [&](const auto& feed) {
    auto refused = feed.try_send(frame);
    return refused && refused->why == async::SendFailure::Closed;
  });
}

size_t WindowFeeds::size() const {
  std::lock_guard lock(mu_);
  return feeds_.size();
}

}  // namespace marrowvane::ipc
