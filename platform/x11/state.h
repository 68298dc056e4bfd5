// What the parts of the X11 platform share: the connections, the capture thread's mailbox and
// the flags the operations switch. Only the X11 sources include this.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/injection.h"
#include "platform/linux/notifications.h"
#include "platform/linux/power.h"
#include "platform/linux/windows.h"
#include "platform/platform.h"

typedef struct _XDisplay Display;

namespace marrowvane_platform::x11 {

inline constexpr std::string_view kTarget = "marrowvane_platform::x11";
inline constexpr std::string_view kDisplayTarget = "marrowvane_platform::x11_display";

// One client connection; requests are made under its mutex.
struct Connection {
  Display* dpy = nullptr;
  unsigned long root = 0;
  std::mutex mu;
  ~Connection();
};

// Opens a connection for this process's use; the process-wide error handlers are installed
// with the first.
Result<std::unique_ptr<Connection>> connect(const std::string& name);
// Whether the server behind this connection was lost.
bool server_lost(Display* dpy);

// The keycodes of the live keymap for our keys, both ways.
struct Keymap {
  std::array<uint8_t, marrowvane_core::keys::kKeyCodeCount> code{};
  std::array<marrowvane_core::keys::KeyCode, 256> key{};
  // Read from the server; needs the connection's lock held.
  void load(Display* dpy);
};

struct State {
  std::string display_name;
  std::unique_ptr<Connection> cmd;

  // Injection.
  std::mutex injector_mu;
  InjectionState injection;
  Keymap keymap;  // under cmd->mu

  // Capture: jobs for the capture thread (grabs, chords), which owns its own connection.
  std::mutex capture_mu;
  std::deque<std::function<void()>> capture_jobs;
  // Set with each job, so the capture thread takes the lock only when there is one.
  std::atomic<bool> jobs_waiting{false};
  int wake_fd[2] = {-1, -1};
  std::vector<marrowvane_core::hotkeys::Chord> chords;
  std::atomic<bool> chords_dirty{false};
  // Set when the platform object goes; its threads end at their next wake.
  std::atomic<bool> closing{false};
  // Ends at once when the platform object goes: every worker's wait includes its read end.
  int closed_fd[2] = {-1, -1};
  // The threads that hold this state, counted so that the platform object's end waits for them:
  // one still running when the process exits would close its X connection under Xlib's
  // torn-down globals. Apart from the state, since the last worker may be the one that frees it.
  struct Workers {
    std::mutex mu;
    std::condition_variable ended;
    int running = 0;
  };
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  std::atomic<bool> capture_started{false};
  std::atomic<bool> capture_running{false};
  std::atomic<bool> grabbed{false};
  std::atomic<bool> local_block{false};
  std::atomic<bool> hide_wanted{true};
  std::atomic<bool> cursor_hidden{false};

  // Displays.
  std::mutex displays_mu;
  Callback displays_changed;

  // The desktop services, made at first use.
  std::once_flag power_once;
  std::unique_ptr<linux_::Power> power;
  std::once_flag notifier_once;
  std::unique_ptr<linux_::Notifier> notifier;
  std::mutex front_mu;
  std::unique_ptr<linux_::FrontAppWatcher> front_watcher;

  ~State();
  linux_::Power& power_service();
  linux_::Notifier& notifier_service();

  // Runs the job on the capture thread (at once when called there).
  void to_capture(std::function<void()> job);
  void displays_did_change();
};

// Runs `body` on a named, counted thread that holds the state until the body returns. Throws
// std::system_error when no thread can be had.
void spawn_worker(std::shared_ptr<State> state, std::string name, std::function<void(std::shared_ptr<State>)> body);

// The capture thread's body.
void run_capture(std::shared_ptr<State> state, InputHandler handler);
// Whether the calling thread is the capture thread.
bool on_capture_thread();

std::vector<Monitor> list_monitors(Connection& c);
// The same, each with its RandR name, which stays while the monitor moves.
std::vector<std::pair<Monitor, std::string>> list_named_monitors(Connection& c);
// Starts the thread that tells `displays_did_change` about RandR changes.
void start_display_watch(std::shared_ptr<State> state);

}  // namespace marrowvane_platform::x11
