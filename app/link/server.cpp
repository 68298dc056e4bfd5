#include "app/link/server.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/apply_hook.h"
#include "app/ipc/frame_io.h"
#include "app/ipc/hello.h"
#include "app/ipc/request.h"
#include "app/link/client.h"
#include "app/link/io_thread.h"
#include "app/link/window_services.h"
#include "app/runtime/state.h"
#include "app/view_build.h"
#include "core/async/time.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/threads.h"

namespace marrowvane::ipc {

namespace mc = marrowvane_core;
namespace async = mc::async;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "marrowvane::ipc";
constexpr size_t kLongestSocketPath = 103;

// ---- The apply thread's jobs ----

void apply(runtime::SharedState& s, Request r) { apply_window_request(s, std::move(r)); }

// Changes the set of windows that want the live pointer, then applies what the set now says.
void live_pointer_job(ServeShared& shared, uint64_t id, bool on) {
  bool wanted = false;
  {
    std::lock_guard lock(shared.live_pointer->mu);
    if (on) shared.live_pointer->ids.insert(id);
    else shared.live_pointer->ids.erase(id);
    wanted = !shared.live_pointer->ids.empty();
  }
  apply(*shared.state, Request(Request::LivePointer{wanted}));
}

void window_gone(ServeShared& shared, uint64_t id) {
  uint64_t expected = id;
  if (shared.ids->recording_window.compare_exchange_strong(expected, 0)) {
    bool recording = false;
    {
      auto engine = shared.state->pointer.engine.lock();
      recording = *engine && (*engine)->recording;
    }
    if (recording) apply(*shared.state, Request(Request::CancelRecording{}));
  }
  live_pointer_job(shared, id, false);
}

// Queues `window_gone` for its window however the reader ends.
struct RequestGuard {
  std::shared_ptr<ServeShared> shared;
  uint64_t id;
  ~RequestGuard() {
    shared->jobs->push([shared = shared, id = id] { window_gone(*shared, id); });
  }
};

// ---- Writers ----

using WriterLock = std::shared_ptr<async::Semaphore>;

async::Task<mc::Status> write_locked(Socket& socket, OpenWindow& window, const WriterLock& lock,
                                     std::vector<std::string_view> pieces) {
  auto permit = co_await lock->acquire();
  if (!permit) co_return tl::unexpected(std::move(permit.error()));
  const auto deadline = mc::clock::now() + kWriteLimit;
  auto written = co_await async::timeout_at(deadline, write_ipc_frame(socket, std::move(pieces)));
  // A write cut short by the deadline ends as an abort: it is the deadline all the same.
  if (written && (*written || mc::clock::now() < deadline)) {
    note_unread(window);
    co_return std::move(*written);
  }
  // Closing ends the window's reader too, which frees its place.
  mc::log::warn(kTarget, "a window took nothing for {} seconds; letting it go", kWriteLimit.count());
  asio::error_code ignored;
  socket.close(ignored);
  co_return mc::failf("the window took nothing for {} seconds", kWriteLimit.count());
}

}  // namespace

size_t unread_bytes(Socket& socket) {
  int queued = 0;
  if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return size_t(queued);
}

void note_unread(OpenWindow& window) {
  auto socket = window.socket.lock();
  if (!socket || unread_bytes(*socket) == 0) window.unread_since.reset();
  else if (!window.unread_since) window.unread_since = mc::clock::now();
}

bool let_go_of_longest_unread(ServeShared& shared) {
  const auto now = mc::clock::now();
  std::shared_ptr<OpenWindow> longest;
  std::shared_ptr<Socket> longest_socket;
  for (const auto& weak : shared.open) {
    auto window = weak.lock();
    auto socket = window ? window->socket.lock() : nullptr;
    if (!socket) continue;
    // A window that has read everything since is no longer behind, whatever was noted.
    if (unread_bytes(*socket) == 0) {
      window->unread_since.reset();
      continue;
    }
    if (!window->unread_since || now - *window->unread_since < kUnreadGrace) continue;
    if (!longest || *window->unread_since < *longest->unread_since) {
      longest = window;
      longest_socket = socket;
    }
  }
  if (!longest) return false;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *longest->unread_since);
  mc::log::warn(kTarget, "every place is taken: letting go of the window that has read nothing for {:.1f} s",
                double(waited.count()) / 1000.0);
  // Closing ends its reader and writers, which give its place back.
  longest->unread_since.reset();
  asio::error_code ignored;
  longest_socket->close(ignored);
  return true;
}

async::Task<void> write_views(std::shared_ptr<Socket> socket, std::shared_ptr<OpenWindow> window, WriterLock lock,
                              std::shared_ptr<ServeShared> shared, uint64_t id) {
  std::string last_json;
  std::set<std::string> icons_sent;
  auto& s = *shared->state;
  for (;;) {
    const uint64_t seen = shared->view_signal.get();
    s.feed.view_changed = false;
    View view = build_view(s);
    if (shared->ids->recording_window.load() == id) {
      auto engine = s.pointer.engine.lock();
      if (*engine) view.engine.recorded = std::exchange((*engine)->recorded, std::nullopt);
    }
    std::set<std::string> named;
    for (const auto& note : view.status.notes)
      if (note.icon) named.insert(*note.icon);
    std::erase_if(icons_sent, [&](const std::string& n) { return !named.contains(n); });
    for (const auto& name : named) {
      if (icons_sent.contains(name)) continue;
      auto image = note_icon(s, name);
      if (!image || !*image) continue;
      const std::string body = icon_body(name, **image);
      std::vector<std::string_view> pieces{body};
      if (!co_await write_locked(*socket, *window, lock, std::move(pieces))) co_return;
      icons_sent.insert(name);
    }
    std::string json = View::serialize(view);
    if (json != last_json) {
      const char kind = static_cast<char>(FrameKind::Json);
      std::vector<std::string_view> pieces{std::string_view(&kind, 1), json};
      if (!co_await write_locked(*socket, *window, lock, std::move(pieces))) co_return;
      last_json = std::move(json);
    }
    auto moved = co_await shared->view_signal.wait_for([seen](const uint64_t& v) { return v != seen; });
    if (!moved) co_return;
    // A burst of changes gives one View.
    co_await async::sleep_for(std::chrono::milliseconds(8));
  }
}

async::Task<void> write_video_frames(std::shared_ptr<Socket> socket, std::shared_ptr<OpenWindow> window,
                                     WriterLock lock, async::Receiver<WindowVideoFrame> frames) {
  for (;;) {
    auto frame = co_await frames.recv();
    if (!frame) co_return;
    const auto header = video_header_bytes({frame->stream, frame->frame, frame->extra, frame->key});
    std::string_view picture = frame->picture ? std::string_view(*frame->picture) : std::string_view();
    std::vector<std::string_view> pieces{std::string_view(reinterpret_cast<const char*>(header.data()), header.size()),
                                         picture};
    if (!co_await write_locked(*socket, *window, lock, std::move(pieces))) co_return;
  }
}

namespace {

async::Task<mc::Status> read_window_requests(std::shared_ptr<Socket> socket, std::shared_ptr<OpenWindow> window,
                                             std::shared_ptr<ServeShared> shared) {
  const uint64_t id = shared->ids->last_id.fetch_add(1) + 1;
  RequestGuard guard{shared, id};
  const auto queued = std::make_shared<async::Semaphore>(kQueuedRequestsPerWindow);
  auto lock = std::make_shared<async::Semaphore>(1);
  const auto ex = co_await asio::this_coro::executor;
  auto views = async::spawn(ex, write_views(socket, window, lock, shared, id));
  auto [feed_tx, feed_rx] = async::channel<WindowVideoFrame>(3);
  shared->feeds->add(std::move(feed_tx));
  auto video = async::spawn(ex, write_video_frames(socket, window, lock, std::move(feed_rx)));
  struct StopWriters {
    async::TaskHandle views, video;
    ~StopWriters() {
      views.abort();
      video.abort();
    }
  } stop{views, video};

  for (;;) {
    auto frame = co_await read_ipc_frame(*socket);
    if (!frame) co_return tl::unexpected(std::move(frame.error()));
    if (!*frame) co_return mc::Status{};
    const std::string& body = **frame;
    if (body.empty() || static_cast<uint8_t>(body[0]) != static_cast<uint8_t>(FrameKind::Json)) {
      if (auto held = shared->bad_frames.admit("unknown kind", ""))
        mc::log::warn(kTarget, "a window sent a message of a kind this build does not know{}",
                      mc::log::Repeats::held_back(*held));
      continue;
    }
    auto request = Request::deserialize(std::string_view(body).substr(1));
    if (!request) {
      if (auto held = shared->bad_frames.admit("unreadable", ""))
        mc::log::warn(kTarget, "a window sent something unreadable: {}{}", mc::log::clip_quoted(request.error().message()),
                      mc::log::Repeats::held_back(*held));
      continue;
    }
    // Back-pressure on this window alone: its next frame is not read until one of its queued
    // requests has been applied.
    auto permit = co_await queued->acquire();
    if (!permit) co_return mc::Status{};
    JobQueue::Job job;
    if (auto* live = std::get_if<Request::LivePointer>(&request->value)) {
      job = [shared, id, on = live->value, permit = *permit] { live_pointer_job(*shared, id, on); };
    } else {
      if (std::holds_alternative<Request::StartRecording>(request->value)) shared->ids->recording_window.exchange(id);
      job = [state = shared->state, r = std::make_shared<Request>(std::move(*request)), permit = *permit]() mutable {
        apply(*state, std::move(*r));
      };
    }
    // With the apply thread gone the request is dropped.
    (void)shared->jobs->push(std::move(job));
  }
}

}  // namespace

async::Task<void> serve_window(std::shared_ptr<Socket> socket, std::shared_ptr<ServeShared> shared) {
  // Counted from the accept (the loop adds it) to the end, however the task ends.
  struct Counted {
    std::shared_ptr<ServeShared> shared;
    ~Counted() { shared->connections.fetch_sub(1); }
  } counted{shared};
  auto window = std::make_shared<OpenWindow>(OpenWindow{.socket = socket});
  // Windows that have gone leave the list here, so that it holds no more than the open ones.
  std::erase_if(shared->open, [](const std::weak_ptr<OpenWindow>& w) { return w.expired(); });
  shared->open.push_back(window);
  mc::Status ended;
  bool served = false;
  // Which way a window of another build differs; its line is held back as a repeat.
  std::optional<std::string> other_build;
  const std::string hello = Hello::ours();
  const auto greeting_deadline = mc::clock::now() + kGreetingLimit;
  std::vector<std::string_view> greeting{hello};
  auto written = co_await write_ipc_frame(*socket, std::move(greeting));
  note_unread(*window);
  if (!written) {
    ended = std::move(written);
  } else if (auto greeted = co_await async::timeout_at(greeting_deadline, read_ipc_frame(*socket));
             !greeted || (!*greeted && mc::clock::now() >= greeting_deadline)) {
    // A read cut short by the deadline ends as an abort: it is the deadline all the same.
    ended = mc::failf("no hello within {} seconds", kGreetingLimit.count());
  } else if (auto& theirs = *greeted; !theirs) {
    ended = tl::unexpected(std::move(theirs.error()));
  } else if (*theirs) {
    if (auto other = compare_hello(**theirs)) {
      ended = mc::failf("a window of another build ({}); not serving it", other->debug());
      other_build = other->kind == BuildComparison::Kind::Version ? std::string("Version") : other->debug();
    } else {
      served = true;
      attach_window(*shared->state);
      ended = co_await read_window_requests(socket, window, shared);
      release_window(*shared->state);
    }
  }
  (void)served;
  asio::error_code ignored;
  socket->close(ignored);
  if (other_build) {
    // A program that greets again and again as another build is one line, then a count.
    if (auto held = shared->bad_frames.admit("another build", *other_build))
      mc::log::info(kTarget, "that window's connection ended: {:#}{}", ended.error(), mc::log::Repeats::held_back(*held));
  } else if (!ended) {
    mc::log::info(kTarget, "that window's connection ended: {:#}", ended.error());
  } else {
    mc::log::info(kTarget, "that window disconnected");
  }
}

bool Doorkeeper::admit(size_t open) {
  if (open >= kMostWindowConnections) {
    if (turned_away_++ == 0)
      mc::log::warn(kTarget, "a window was turned away: {} connections are open already", open);
    return false;
  }
  if (turned_away_ > 1) mc::log::warn(kTarget, "window connections turned away while full: {}", turned_away_);
  turned_away_ = 0;
  return true;
}

// ---- Feeds and the job queue ----

bool JobQueue::push(Job job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

std::optional<JobQueue::Job> JobQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
  if (jobs_.empty()) return std::nullopt;
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void apply_jobs(std::shared_ptr<JobQueue> queue) {
  while (auto job = queue->pop()) (*job)();
}

void install_view_signal(const std::shared_ptr<ServeShared>& shared) {
  auto signal = shared->view_signal;
  runtime::set_waker(*shared->state, [signal]() mutable { signal.set(signal.get() + 1); });
}

// ---- Binding and accepting ----

mc::Result<Acceptor> bind_core_socket(asio::io_context& ctx, const fs::path& path) {
  if (path.empty()) return mc::fail(std::string(kNoSocketFolder));
  const auto listening = [&](mc::Error cause) {
    return mc::fail(std::move(cause).context(fmt::format("listening on {}", path.string())));
  };
  // Only a socket left by an earlier run is taken away: a path given by mistake must not cost
  // the user a file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return listening(mc::Error("not a socket"));
    // Left in place, it would make the bind fail as "already in use", which hides the cause.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return listening(mc::Error::from_errno(errno).context("could not remove the old socket"));
  }
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (path.native().find('\0') != std::string::npos || path.native().size() > kLongestSocketPath)
    return listening(mc::Error::from_code(std::make_error_code(std::errc::filename_too_long)));
  // The mode is set between the bind and the listen: nobody can connect before the socket
  // listens, so no other user gets in, and the process's umask (which every thread's new files
  // take) is never touched.
  Acceptor acceptor(ctx);
  asio::error_code aec;
  const asio::local::stream_protocol::endpoint endpoint(path.native());
  acceptor.open(endpoint.protocol(), aec);
  if (!aec) acceptor.bind(endpoint, aec);
  if (aec) return listening(mc::Error::from_code(aec));
  if (::chmod(path.c_str(), 0600) != 0) {
    auto cause = mc::Error::from_errno(errno);
    ::unlink(path.c_str());
    acceptor.close(aec);
    return mc::fail(std::move(cause).context(fmt::format("keeping {} to this user", path.string())));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, aec);
  if (aec) {
    ::unlink(path.c_str());
    return listening(mc::Error::from_code(aec));
  }
  return acceptor;
}

namespace {

async::Task<void> accept_windows(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<ServeShared> shared) {
  install_view_signal(shared);
  // From now on the core's watch hands its frames to the served windows.
  *shared->state->feed.served_feeds.lock() = shared->feeds;
  try {
    mc::threads::spawn("marrowvane-core-apply", [jobs = shared->jobs] { apply_jobs(jobs); }).detach();
  } catch (const std::system_error& e) {
    mc::log::error(kTarget, "no thread to apply the windows' requests on, so no window is served: {:#}",
                   mc::Error::from_code(e.code()));
    co_return;
  }
  auto delay = std::chrono::milliseconds(50);
  Doorkeeper doorkeeper;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::error_code ec;
    auto socket = std::make_shared<Socket>(co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec)));
    if (ec) {
      mc::log::warn(kTarget, "a window could not be let in: {:#}; listening again in {} ms", mc::Error::from_code(ec),
                    delay.count());
      co_await async::sleep_for(delay);
      delay = std::min(delay * 2, std::chrono::milliseconds(5000));
      continue;
    }
    delay = std::chrono::milliseconds(50);
    // A full house makes room by letting go of a window that stopped reading; the newcomer takes
    // its place at once (the count catches up as that window's tasks end).
    const bool room_made =
        shared->connections.load() >= kMostWindowConnections && let_go_of_longest_unread(*shared);
    if (!room_made && !doorkeeper.admit(shared->connections.load())) {
      socket->close(ec);
      continue;
    }
    shared->connections.fetch_add(1);
    mc::log::info(kTarget, "a window connected");
    async::spawn(ex, serve_window(std::move(socket), shared));
  }
}

}  // namespace

mc::Status serve_core(std::shared_ptr<runtime::SharedState> state, const fs::path& path) {
  auto runtime = link::IoThread::start("marrowvane-core-serve");
  if (!runtime) return tl::unexpected(std::move(runtime.error()));
  auto acceptor = bind_core_socket((*runtime)->context(), path);
  if (!acceptor) return tl::unexpected(std::move(acceptor.error()));
  mc::log::info(kTarget, "serving the core on {}", path.string());
  auto shared = std::make_shared<ServeShared>();
  shared->state = std::move(state);
  auto listener = std::make_shared<Acceptor>(std::move(*acceptor));
  // The runtime lives as long as the process: nothing stops serving.
  auto keep = std::make_shared<std::shared_ptr<link::IoThread>>(*runtime);
  async::spawn((*runtime)->executor(), [](auto listener, auto shared, auto keep) -> async::Task<void> {
    co_await accept_windows(listener, shared);
    (void)keep;
  }(listener, shared, keep));
  return {};
}

}  // namespace marrowvane::ipc
