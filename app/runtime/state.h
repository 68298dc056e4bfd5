// The one record through which every part of the core meets: the runtime thread, the input
// handler on the capture thread, the platform watchers, the thread that applies window requests,
// the jobs the runtime starts and the windows that draw the core's view.
//
// Handles are set once when the record is built and read without a lock. Every guarded part has
// a mutex of its own, held only for short copies and edits, never across a wait. Where two are
// ever held together the order is: engine, then config; engine, then screen sharing, then
// cursor marks; lock-screen visits, then desk-note deadline, then status; clipboard notice
// deadline, then status; history, then status; config, then blocked; paired, then Net's own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/ipc/status.h"
#include "app/runtime/account_sync.h"
#include "app/runtime/commands.h"
#include "app/runtime/screens.h"
#include "app/runtime/transfers.h"
#include "app/runtime/updating.h"
#include "core/async/channel.h"
#include "core/async/task.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/history.h"
#include "core/wake.h"
#include "core/lock_screen.h"
#include "platform/linux/lock_screen.h"
#include "core/async/locked.h"
#include "net/net.h"
#include "platform/platform.h"

namespace marrowvane::runtime {

namespace routing {
struct Routes;
std::shared_ptr<Routes> make_routes();
}  // namespace routing

namespace mc = marrowvane_core;
using mc::async::Locked;
using mc::async::SharedPtr;

inline constexpr std::string_view kTarget = "marrowvane::runtime";

// The networking start parameters, taken once by the loop's first run.
struct StartKit {
  marrowvane_net::NetConfig config;
  mc::async::Receiver<marrowvane_net::NetEvent> events;
  // Off where a test plays the network itself: no endpoint is bound.
  bool networking = true;
};

// Per peer, the step of the last pointer notice sent to it; and the step of the last grab or
// warp carried out. Both only grow.
struct StepMarks {
  std::map<std::string, uint64_t> pointer_notices;
  uint64_t last_cursor_step = 0;
};

// What the clipboard watch saw at its last look.
struct ClipboardWatch {
  std::optional<std::string> seen;
  uint64_t writes_noted = 0;
  bool looked = false;
  bool in_flight = false;
};

struct Ring {
  std::optional<std::string> by;
  std::optional<mc::clock::Instant> until;
};

// Pictures that phones sent with their notes: stored once per SHA-256 digest, and the digests
// each phone has sent.
struct NoteIcons {
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> store;
  std::map<std::string, std::set<std::string>> sent;
};

// The peers waiting for the window listing that runs now; none while no listing runs.
using WindowListWaiting = Locked<std::optional<std::vector<std::string>>>;

// One computer's presence, for the notices that a computer came or went.
struct Presence {
  enum class Kind : uint8_t { Online, WentOffline, Announced };
  Kind kind = Kind::Online;
  std::string name;
  mc::clock::Instant at{};
};
struct PresenceTable {
  std::map<std::string, Presence> peers;
  mc::clock::Instant built{};
};

// The computer last told something, and what it was told.
template <class T>
struct Told {
  std::string peer;
  T value{};
};

// A one-shot value: set by a notifier, waited for by every waiter.
class PointerMoved {
 public:
  void notify_all() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  uint64_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

struct SharedState : std::enable_shared_from_this<SharedState> {
  // ---- Handles: set once, read without a lock ----
  std::shared_ptr<marrowvane_platform::Platform> platform;
  std::shared_ptr<marrowvane_net::Net> net;
  mc::async::Sender<RuntimeCommand> commands;
  SharedPtr<mc::device::DeviceInfo> local_info;
  SharedPtr<marrowvane_net::PairedMap> paired;
  SharedPtr<marrowvane_net::BlockedSet> blocked;
  SharedPtr<std::set<std::string>> cable_phones = std::make_shared<mc::async::Shared<std::set<std::string>>>();
  SharedPtr<std::set<uint16_t>> open_ports;
  std::shared_ptr<std::atomic<bool>> internet_shared;
  std::optional<std::filesystem::path> received_dir;
  std::string permission_help;
  std::optional<bool> elevation;
  mc::device::Os os = mc::device::Os::Linux;
  // Absent where this copy of the program cannot replace itself.
  std::shared_ptr<updating::Updater> updater;
  // Absent until the account service runs.
  std::shared_ptr<account_sync::Account> account;
  // The clock that deadlines and stamps follow (the process's replaceable one unless a test gives
  // its own).
  const mc::clock::Clock* clock = &mc::clock::current();

  // ---- Core guarded parts ----
  Locked<std::optional<mc::engine::Engine>> engine;
  std::atomic<uint64_t> engine_steps{0};
  Locked<StepMarks> step_marks;
  Locked<mc::config::Config> config;
  Locked<ipc::Status> status;
  Locked<std::optional<StartKit>> start_kit;
  Locked<std::function<void()>> waker;
  Locked<ClipboardWatch> clipboard_watch;
  Locked<Ring> ring;

  // ---- Atomics and flags ----
  std::atomic<bool> view_changed{false};
  std::atomic<uint64_t> view_version{1};
  std::atomic<bool> live_pointer{false};
  PointerMoved pointer_moved;
  std::atomic<uint64_t> ring_number{0};
  std::atomic<uint64_t> housekeeping_ticks{0};
  std::atomic<uint64_t> clipboard_offer_seq{1};
  std::atomic<uint64_t> wake_info_checked_ms{0};
  std::atomic<uint32_t> window_count{0};
  std::atomic<bool> identity_kept{true};
  std::atomic<bool> with_window{false};
  std::atomic<bool> keep_awake{true};
  std::atomic<bool> account_sync_wanted{true};
  std::atomic<bool> displays_recheck{true};
  std::atomic<bool> ringing{false};
  std::atomic<bool> driver_install_running{false};
  std::atomic<bool> lock_screen_switch_running{false};
  std::atomic<bool> shutdown_done{false};
  std::atomic<bool> quitting_for_update{false};
  std::atomic<uint64_t> clipboard_writes{0};
  std::atomic<uint64_t> watch_stream_counter{0};
  std::atomic<bool> login_window_in_front{false};

  // ---- Service parts, each under its own lock ----
  Locked<std::optional<Told<std::optional<std::string>>>> secure_input_note;
  Locked<std::optional<Told<bool>>> terminal_note;
  Locked<std::optional<Told<uint8_t>>> desk_note;
  Locked<PresenceTable> presence;
  Locked<marrowvane_platform::linux_::Visits> lock_screen_visits;
  Locked<std::optional<mc::clock::Instant>> desk_note_deadline;
  Locked<std::optional<mc::clock::Instant>> idle_since;
  Locked<std::optional<mc::clock::Instant>> last_resume_attempt;
  Locked<std::optional<mc::clock::Instant>> window_in_front_at;
  Locked<std::optional<mc::clock::Instant>> last_display_wake;
  Locked<std::optional<mc::clock::Instant>> clipboard_notice_deadline;
  Locked<std::optional<uint64_t>> clipboard_paused_until;
  // Per (computer, screen): when that computer was last told its screen is not watched here.
  Locked<std::map<std::pair<std::string, uint32_t>, mc::clock::Instant>> unwatched_streams;
  // What is in use per computer as last recorded, and this computer's paths as last sent.
  Locked<std::map<std::string, mc::history::Route>> path_reports;
  Locked<ScreenSharing> screen_sharing;
  Locked<mc::history::Log> history;
  // The clipboard-history entries already counted in the history; never held with `history`.
  Locked<std::set<uint64_t>> counted_clips;
  // The runtime thread's executor, set once when it runs.
  Locked<std::optional<mc::async::Executor>> runtime_handle;
  // When the wake information was last handed out, per computer (wall ms).
  Locked<std::map<std::string, uint64_t>> wake_sent;

  // ---- Peer services and actions ----
  // The network settings and shared handles the pairing answers need (the kit's own copy).
  std::shared_ptr<const marrowvane_net::NetConfig> net_config;
  // The pacing of wake-ups sent from here, whoever asked; the mutex guards the waker.
  std::mutex wake_lock;
  mc::wake::Waker wake_pacer;
  // Where magic packets go (tests put loopback addresses in place of broadcasts).
  mc::wake::Destinations wake_to = [](const mc::wake::Wake& w) { return mc::wake::destinations(w); };
  // When a peer's request to look for an update was last taken.
  Locked<std::optional<mc::clock::Instant>> update_asked;
  // Lock order: status, then note icons.
  Locked<NoteIcons> note_icons;
  std::shared_ptr<WindowListWaiting> window_list_waiting = std::make_shared<WindowListWaiting>();
  // The (peer, port) forward counts last seen and this computer's paths as last shared.
  Locked<std::map<std::pair<std::string, uint16_t>, uint64_t>> forward_counts;
  Locked<std::optional<mc::protocol::Paths>> last_shared_paths;
  // The running internet route and port forwards, kept by the routing services.
  std::shared_ptr<routing::Routes> routes = routing::make_routes();
  // The file offers made to peers; the transfers lock is always taken alone.
  Locked<transfers::Sends> sends;
  // Windows served over the socket that passed the hello.
  std::atomic<uint32_t> served_windows{0};
  // config.json failed to read at start; the housekeeping tries it again.
  std::atomic<bool> config_unreadable_at_start{false};

  // Stamps and deadlines follow this clock.
  mc::clock::Instant now() const { return clock->now(); }
  uint64_t wall_ms() const { return clock->wall_ms(); }
};

using State = std::shared_ptr<SharedState>;

// Announces a change of what windows show: sets the changed flag and, only when it was clear,
// calls the window's wake-up callback under its lock.
void mark_changed(SharedState& s);
// Counts one change of what windows show and announces it.
void changed(SharedState& s);
// Installs the window's wake-up callback, replacing (and dropping) the one there.
void set_waker(SharedState& s, std::function<void()> waker);
// Takes the networking start parameters; a second take is a programming error.
StartKit take_start_kit(SharedState& s);
// Posts a command to the loop; dropped without a word once the loop has ended.
void post(const SharedState& s, RuntimeCommand command);

}  // namespace marrowvane::runtime
