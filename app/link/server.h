// The core's end of the local socket: one listener, a task per window on a one-worker runtime
// ("marrowvane-core-serve"), and one thread that applies every window's requests in arrival
// order ("marrowvane-core-apply").
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/local/stream_protocol.hpp>

#include "app/ipc/window_feeds.h"
#include "core/async/channel.h"
#include "core/async/sync.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/log_repeats.h"

namespace marrowvane::runtime {
struct SharedState;
}

namespace marrowvane::ipc {

using Socket = asio::local::stream_protocol::socket;

// A window that has not sent its hello within this time is let go.
inline constexpr auto kGreetingLimit = std::chrono::seconds(10);
// A window that takes nothing of a frame written to it for this long has stopped reading: it is
// let go, so that windows which stall cannot hold every place.
inline constexpr auto kWriteLimit = std::chrono::seconds(10);
// Connections served at once, those still greeting included; more are turned away, so that idle
// connections cannot use up the process's file descriptors.
inline constexpr size_t kMostWindowConnections = 64;
// When every place is taken, a window that has left bytes written to it unread for this long
// may be let go to make room for a newcomer: on a quiet core a View fits the socket's buffer, so
// a window that never reads would otherwise never meet the write limit.
inline constexpr auto kUnreadGrace = std::chrono::seconds(2);
// Requests of one window queued and not yet applied. A window that far ahead is not read until
// the apply thread catches up with it: it waits, and the other windows do not.
inline constexpr uint64_t kQueuedRequestsPerWindow = 64;
using Acceptor = asio::local::stream_protocol::acceptor;

// Serves the core at `path`: binds on the calling thread (so a failure reaches the caller),
// then accepts windows on a thread of its own for the rest of the process.
marrowvane_core::Status serve_core(std::shared_ptr<runtime::SharedState> shared, const std::filesystem::path& path);

// A listening socket at `path`, 0600 whatever the umask. Only an old socket is removed first:
// anything else at the path is left alone and the bind fails.
marrowvane_core::Result<Acceptor> bind_core_socket(asio::io_context& ctx, const std::filesystem::path& path);

struct WindowIds {
  std::atomic<uint64_t> last_id{0};
  // The window that sent the latest StartRecording; 0 for none.
  std::atomic<uint64_t> recording_window{0};
};

// Windows that asked for the live pointer.
struct LivePointerWindows {
  std::mutex mu;
  std::set<uint64_t> ids;
};

// The jobs of the apply thread, run one at a time in the order queued.
class JobQueue {
 public:
  using Job = std::function<void()>;
  // False once the queue is closed: the job is dropped.
  bool push(Job job);
  // The next job, waiting for one; none once closed and empty.
  std::optional<Job> pop();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

// The apply thread's body.
void apply_jobs(std::shared_ptr<JobQueue> queue);

// One open connection as the serving thread sees it (only that thread touches it): its socket,
// and since when bytes written to it have waited unread.
struct OpenWindow {
  std::weak_ptr<Socket> socket;
  std::optional<marrowvane_core::clock::Instant> unread_since;
};

// Bytes written to `socket` that its reader has not taken yet.
size_t unread_bytes(Socket& socket);
// Notes, after a write, whether the window has left anything unread (and since when).
void note_unread(OpenWindow& window);

// What every window's tasks share, made once by the accept loop.
struct ServeShared {
  std::shared_ptr<runtime::SharedState> state;
  // Moves on whenever the core marks its state changed.
  marrowvane_core::async::Watch<uint64_t> view_signal{0};
  std::shared_ptr<WindowFeeds> feeds = std::make_shared<WindowFeeds>();
  std::shared_ptr<WindowIds> ids = std::make_shared<WindowIds>();
  std::shared_ptr<LivePointerWindows> live_pointer = std::make_shared<LivePointerWindows>();
  std::shared_ptr<JobQueue> jobs = std::make_shared<JobQueue>();
  // Open connections, greeting or served.
  std::atomic<size_t> connections{0};
  // The same connections, for letting one go when all places are taken (serving thread only).
  std::vector<std::weak_ptr<OpenWindow>> open;
  // Frames no window should send, and greetings of other builds: one line, then a count, however
  // many windows send them.
  marrowvane_core::log::Repeats bad_frames;
};

// When every place is taken: closes the open window that has left bytes unread the longest, if
// one has for kUnreadGrace, and says so. True when one was let go.
bool let_go_of_longest_unread(ServeShared& shared);

// Whether the accept loop lets one more connection in, and what it says when it does not: the
// first refusal of a run of them is logged, and the count of the rest once one is let in again.
class Doorkeeper {
 public:
  // True to let it in; `open` is the number of connections open now.
  bool admit(size_t open);

 private:
  uint64_t turned_away_ = 0;
};

// Installs the core's wake-up that moves `view_signal` on.
void install_view_signal(const std::shared_ptr<ServeShared>& shared);

// One accepted connection, from the hellos to its end; logs how it ended.
marrowvane_core::async::Task<void> serve_window(std::shared_ptr<Socket> socket, std::shared_ptr<ServeShared> shared);

}  // namespace marrowvane::ipc
