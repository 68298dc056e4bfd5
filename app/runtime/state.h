// The one record through which every part of the core meets: the runtime thread, the input
// handler on the capture thread, the platform watchers, the thread that applies window requests,
// the jobs the runtime starts and the windows that draw the core's view. It is split by who
// touches what:
// - `Handles` (the base): set once while the record is built, read without a lock;
// - `pointer`: the engine, its step counter and marks, shared by all threads that step the engine;
// - `services`: what only the runtime thread touches, without locks;
// - the parts declared after them, which other threads still reach, each under its own lock;
// - `feed`: what windows draw and how they are woken.
// Locks are held only for short copies and edits, never across a wait. Where two are held
// together they are taken in the order they are declared here (the pointer core's in its own
// order, the feed's last); the handles' own locks (paired, blocked, Net's) come after all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/runtime/commands.h"
#include "app/runtime/handles.h"
#include "app/runtime/input/pointer_core.h"
#include "app/runtime/runtime_services.h"
#include "app/runtime/screens/screens.h"
#include "app/runtime/transfers/transfers.h"
#include "app/runtime/screens/window_feed.h"
#include "core/async/channel.h"
#include "core/async/locked.h"
#include "core/async/task.h"
#include "core/clock.h"
#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/history.h"
#include "core/lock_screen.h"
#include "core/log.h"
#include "core/wake.h"
#include "net/net.h"
#include "platform/platform.h"

namespace marrowvane::runtime {

namespace routing {
struct Routes;
std::shared_ptr<Routes> make_routes();
}  // namespace routing

namespace mirroring {
struct Sending;
std::shared_ptr<Sending> make_sending();
}  // namespace mirroring

namespace watching {
struct WatchState;
std::shared_ptr<WatchState> make_watch_state();
}  // namespace watching
struct ScreenRoles;
std::shared_ptr<ScreenRoles> make_screen_roles();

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

// A text this computer put on its clipboard for a peer: numbered in the order they were put.
struct PlacedText {
  std::string hash;
  std::string from;
  uint64_t number = 0;
};

// What the clipboard watch saw at its last look.
struct ClipboardWatch {
  std::optional<std::string> seen;
  // Texts this computer put on the clipboard for a peer, oldest first, until the watch has seen
  // them: a look that lags behind those writes must not send one over a newer copy, nor back to
  // the computer it came from.
  std::deque<PlacedText> placed_texts;
  // The number of the last text put for a peer.
  uint64_t texts_placed = 0;
  // Counts the changes the watch saw: a text is sent on only while it is the newest one seen.
  uint64_t changes = 0;
  uint64_t writes_noted = 0;
  bool looked = false;
  bool in_flight = false;
};

struct Ring {
  std::optional<std::string> by;
  std::optional<mc::clock::Instant> until;
};

struct SharedState : Handles, std::enable_shared_from_this<SharedState> {
  PointerCore pointer;
  RuntimeServices services;

  // ---- Reached from several threads, each under its own lock ----
  // Read by windows and every service; changed by window requests and the runtime.
  Locked<mc::config::Config> config;
  // Made by the start, taken once by the runtime thread.
  Locked<std::optional<StartKit>> start_kit;
  // The runtime thread's executor, set once when it runs.
  Locked<std::optional<mc::async::Executor>> runtime_handle;
  // The watch's look runs on a pool thread.
  Locked<ClipboardWatch> clipboard_watch;
  // Held by a look while it sends its text, so that a newer look's text never goes before it;
  // the watch, peer-copies and history locks are taken inside it, never the other way round.
  std::mutex clipboard_watch_sends;
  // Local input stops the ringing on the capture thread.
  Locked<Ring> ring;
  // Engine steps on any thread tell peers about the front application.
  Locked<std::optional<Told<std::optional<std::string>>>> secure_input_note;
  Locked<std::optional<Told<bool>>> terminal_note;
  // The Control key decision last logged, so that a driver crossing in again logs no repeat.
  // Taken only under `terminal_note`.
  Locked<std::string> terminal_logged;
  // Injected input (any thread that steps the engine) notes who reached the lock screen and
  // wakes the display.
  Locked<marrowvane_core::lock_screen::Visits> lock_screen_visits;
  Locked<std::optional<mc::clock::Instant>> last_display_wake;
  // Set by window requests.
  Locked<std::optional<mc::clock::Instant>> window_in_front_at;
  Locked<std::optional<uint64_t>> clipboard_paused_until;
  // Written by the runtime, window requests and the shutdown steps (on a watcher's thread).
  Locked<mc::history::Log> history;
  // The clipboard-history entries already counted in the history; never held with `history`.
  Locked<std::set<uint64_t>> counted_clips;
  // The file offers made to peers, read when the status is built; always taken alone.
  Locked<transfers::Sends> sends;
  // The report upload that runs now, so that StopReport or a newer SendReport can stop it;
  // never held with the status lock.
  Locked<std::optional<mc::async::TaskHandle>> report_task;
  // The pacing of wake-ups sent from here, by the loop and by window requests; the mutex
  // guards the pacer.
  std::mutex wake_lock;
  mc::wake::Waker wake_pacer;

  // ---- Flags and counters, atomic ----
  std::atomic<uint64_t> ring_number{0};
  std::atomic<bool> ringing{false};
  std::atomic<uint64_t> housekeeping_ticks{0};
  // Numbers every clipboard and file offer; starts at the clock, so offers after a restart number higher.
  std::atomic<uint64_t> transfer_seq{1};
  std::atomic<uint64_t> clipboard_writes{0};
  std::atomic<uint64_t> wake_info_checked_ms{0};
  std::atomic<bool> identity_kept{true};
  std::atomic<bool> with_window{false};
  std::atomic<bool> keep_awake{true};
  std::atomic<bool> account_sync_wanted{true};
  std::atomic<bool> displays_recheck{true};
  std::atomic<bool> driver_install_running{false};
  std::atomic<bool> lock_screen_switch_running{false};
  std::atomic<bool> shutdown_done{false};
  std::atomic<bool> quitting_for_update{false};
  // Set by the first quit for an installed update: the quit runs once.
  std::atomic<bool> update_quit_started{false};
  std::atomic<bool> login_window_in_front{false};
  // config.json failed to read at start; the housekeeping tries it again.
  std::atomic<bool> config_unreadable_at_start{false};
  // The running internet route and port forwards, kept by the routing services under their own
  // locks; the pointer is set once.
  std::shared_ptr<routing::Routes> routes = routing::make_routes();
  // The transfers' receiving side, staging folder and caches (transfers_exchange.h); set up by
  // `transfers::start`.
  std::shared_ptr<transfers::Exchange> exchange = transfers::make_exchange();
  // The screens this computer sends: the video host and the running captures.
  std::shared_ptr<mirroring::Sending> sending = mirroring::make_sending();
  // The watch of another computer's screen, its decoder and its pictures.
  std::shared_ptr<watching::WatchState> watching = watching::make_watch_state();
  // Screens made here for others, this computer as another's screen, and blackouts.
  std::shared_ptr<ScreenRoles> roles = make_screen_roles();

  // Last: its locks are taken after every lock above.
  WindowFeed feed;
};

using State = std::shared_ptr<SharedState>;

// The feed's announcements, for callers that hold the record.
inline void mark_changed(SharedState& s) { s.feed.mark_changed(); }
inline void changed(SharedState& s) { s.feed.changed(); }
inline void set_waker(SharedState& s, std::function<void()> waker) { s.feed.set_waker(std::move(waker)); }
// Takes the networking start parameters; a second take is a programming error.
StartKit take_start_kit(SharedState& s);
// Posts a command to the loop; dropped without a word once the loop has ended.
void post(const SharedState& s, RuntimeCommand command);

}  // namespace marrowvane::runtime
