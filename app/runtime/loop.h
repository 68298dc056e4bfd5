// The runtime start, the runtime thread and its loop, and the handlers of what the loop
// receives: network events, commands and timer ticks.
//
// The loop family, declared here: loop.cpp (the thread, the loop and its ticks),
// net_events.cpp (`handle_net_event`) and commands.cpp (`handle_command`, beside the commands
// it handles).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/runtime/housekeeping/housekeeping.h"
#include "app/runtime/state.h"
#include "core/panic.h"

namespace asio {
class io_context;
}

namespace marrowvane::runtime {

inline constexpr auto kHousekeepingPeriod = std::chrono::seconds(3);
inline constexpr auto kClipboardWatchPeriod = std::chrono::seconds(1);
inline constexpr auto kAccountSyncPeriod = std::chrono::seconds(30);
// How long a stopped runtime's cancelled tasks have to end.
inline constexpr auto kRuntimeEndWait = std::chrono::seconds(3);

// The loop on the current task runtime; ends when the event or the command channel closes.
mc::async::Task<void> runtime_loop(State s, mc::async::Receiver<RuntimeCommand> commands);
// Lets another thread end the runtime thread: every task on its task runtime is cancelled, and
// the runtime runs on until they have ended, so that none is left suspended holding what it
// owns; one still running after a few seconds is dropped where it waits. Returns once the
// runtime ran out of work or was dropped. A stop asked for before the runtime ran wins.
class RuntimeStop {
 public:
  void request();
  bool requested() const;

 private:
  friend void run_runtime_thread(State, mc::async::Receiver<RuntimeCommand>, std::shared_ptr<RuntimeStop>);
  mutable std::mutex mu_;
  std::condition_variable ended_;
  asio::io_context* running_ = nullptr;
  bool requested_ = false;
};

// Runs the loop on a task runtime of this thread's own, storing its handle first; returns once
// the loop ended or `stop` was requested.
void run_runtime_thread(State s, mc::async::Receiver<RuntimeCommand> commands,
                        std::shared_ptr<RuntimeStop> stop = std::make_shared<RuntimeStop>());

void handle_net_event(SharedState& s, marrowvane_net::NetEvent event);
void handle_command(SharedState& s, RuntimeCommand command);
void clipboard_watch_tick(SharedState& s);
// Starts an account sync pass when one is due: every 30 s while a computer paired through the
// account is offline, else every 120 s; only when this run keeps its identity.
void account_sync_tick(SharedState& s);
// Starts an account sync pass now, from any thread, when this run keeps its identity.
void start_account_sync(SharedState& s);

// Runs one branch's handling; a failure loses only that item: the panic chain runs (a crash
// record, the log line), then "{} panicked; the runtime carries on without it".
template <class F>
void guarded(std::string_view branch, F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    mc::panic::raise({mc::panic::thread_name(), e.what(), std::nullopt});
    mc::log::error(kTarget, "{} panicked; the runtime carries on without it", branch);
    mc::log::debug(kTarget, "{}: {}", branch, e.what());
  } catch (...) {
    mc::panic::raise({mc::panic::thread_name(), "a panic with no message", std::nullopt});
    mc::log::error(kTarget, "{} panicked; the runtime carries on without it", branch);
  }
}

// The input route: a pointer move that finds it idle is handled at once on the thread it arrived
// on; the rest of peers' input is handled in turn by peer_input_task.
std::shared_ptr<marrowvane_net::InputQueue> peer_input_queue(const State& s);
// Handles peer input queued on the input route, one event at a time.
mc::async::Task<void> peer_input_task(std::weak_ptr<SharedState> s, std::shared_ptr<marrowvane_net::InputQueue> queue);
// The runtime thread's executor, once it runs.
std::optional<mc::async::Executor> runtime_handle(SharedState& s);

}  // namespace marrowvane::runtime
