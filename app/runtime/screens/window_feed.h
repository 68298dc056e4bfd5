// The window feed: what windows draw of this core and how they learn it changed. Any thread
// may write the status and announce a change; the windows read it from theirs, so each part
// is locked or atomic. The note icons are read by windows too, and are locked after the status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ipc/status.h"
#include "app/ipc/window_feeds.h"
#include "core/async/locked.h"

namespace marrowvane::runtime {

// Pictures that phones sent with their notes: stored once per SHA-256 digest, and the digests
// each phone has sent.
struct NoteIcons {
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> store;
  std::map<std::string, std::set<std::string>> sent;
};

class WindowFeed {
 public:
  marrowvane_core::async::Locked<ipc::Status> status;
  // Taken after `status` where both are held.
  marrowvane_core::async::Locked<NoteIcons> note_icons;
  std::atomic<bool> view_changed{false};
  std::atomic<uint64_t> view_version{1};
  // A window wants every move of the local pointer drawn.
  std::atomic<bool> live_pointer{false};
  // Windows served over the socket after their hello (a window in this process is `with_window`).
  std::atomic<uint32_t> served_windows{0};
  // The core is offered to windows of other processes on a local socket.
  std::atomic<bool> serving{false};
  // The video queues of the windows served over the socket, handed over by the link as it starts
  // serving; none before.
  marrowvane_core::async::Locked<std::shared_ptr<ipc::WindowFeeds>> served_feeds;
  // What draws the window of this process, as the window tells it (for reports); none without one.
  marrowvane_core::async::Locked<std::optional<std::string>> renderer;

  // Announces a change of what windows show: sets the changed flag and, only when it was clear,
  // calls the window's wake-up callback under its lock.
  void mark_changed();
  // Counts one change of what windows show and announces it.
  void changed();
  // Installs the window's wake-up callback, replacing (and dropping) the one there.
  void set_waker(std::function<void()> waker);

 private:
  marrowvane_core::async::Locked<std::function<void()>> waker_;
};

}  // namespace marrowvane::runtime
