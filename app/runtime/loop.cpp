// The runtime thread: its first run, then a select over five branches that starts at a random
// one each pass, so that none starves; timers follow the replaceable clock and keep their
// cadence, so after a stall the missed ticks come in a burst.
#include "app/runtime/loop.h"

#include <variant>

#include <asio/io_context.hpp>

#include "app/runtime/cables/cables.h"
#include "app/runtime/diagnostics/diagnostics.h"
#include "app/runtime/peers/message_routes.h"
#include "app/runtime/peers/networking.h"
#include "app/runtime/routing/routing.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/transfers/transfers.h"
#include "app/runtime/transfers/transfers_exchange.h"
#include "core/async/pool.h"
#include "core/async/spawned.h"
#include "core/async/time.h"
#include "net/endpoint.h"
#include "platform/overlay.h"

namespace marrowvane::runtime {

namespace {

namespace async = mc::async;
using marrowvane_net::NetEvent;

// Network events handled in one pass beyond the one the wait gave, so that commands and timers
// still get their turn while a file streams in.
constexpr size_t kEventsPerTurn = 64;

// The tasks the loop started: they end with it. A task left waiting on a channel whose sender
// lives in the record would otherwise outlive the loop and its executor, and be woken on a
// task runtime that is gone.
// The runtime handle is stored while the loop runs, so that work started from other threads
// lands on its thread, and taken back when it ends.
struct LoopTasks {
  explicit LoopTasks(SharedState& state, const async::Executor& ex) : s(state) { *s.runtime_handle.lock() = ex; }
  LoopTasks(const LoopTasks&) = delete;
  LoopTasks& operator=(const LoopTasks&) = delete;
  ~LoopTasks() {
    if (input) input->close();
    for (auto& t : tasks) t.abort();
    s.runtime_handle.lock()->reset();
  }
  SharedState& s;
  std::vector<async::TaskHandle> tasks;
  std::shared_ptr<marrowvane_net::InputQueue> input;
};

void first_run(const State& s, const async::Executor& ex, LoopTasks& owned) {
  StartKit kit = take_start_kit(*s);
  owned.input = peer_input_queue(s);
  if (s->net) s->net->peers().route_input(owned.input);
  owned.tasks.push_back(async::spawn(ex, peer_input_task(s, owned.input)));
  auto cable_transport = kit.config.cables;
  for (auto& task : start_networking(*s, ex, std::move(kit))) owned.tasks.push_back(std::move(task));
  if (auto watcher = cables::start_cable_phones(*s, ex, std::move(cable_transport)))
    owned.tasks.push_back(std::move(*watcher));
  routing::spawn_internet_routing(*s);
  routing::spawn_port_forwards(*s);
  // The overlays are wanted for dimming or for blacking out; the first look draws them.
  bool overlays = false;
  {
    auto config = s->config.lock();
    overlays = config->dim_inactive > 0 || config->allow_blackout;
  }
  if (marrowvane_platform::overlay::swap_dim_used(overlays) != overlays) marrowvane_platform::overlay::refresh();
  if (s->received_dir) mc::log::info(kTarget, "received files are kept under {}", s->received_dir->string());
  // Partial files of an earlier run cannot be carried on; the staging folder is tidied once.
  if (auto* incoming = s->exchange->incoming.get()) incoming->partial_files().clear();
  async::run_blocking(async::Lane::Files, [s] { transfers::tidy_staging(*s, {}); });
  // Crash records of earlier runs: counted for windows, and sent when the settings say so.
  diagnostics::note_waiting_crashes(*s);
}

}  // namespace

void account_sync_tick(SharedState& s) {
  if (!s.identity_kept.load() || !s.account) return;
  // The loop's own runtime: the pass runs on the runtime thread whoever asked.
  auto ex = runtime_handle(s);
  if (!ex) return;
  if (s.account->sync_if_due(s, *ex, account_sync::spacing(s))) s.account_sync_wanted = false;
}

std::optional<async::Executor> runtime_handle(SharedState& s) { return *s.runtime_handle.lock(); }

void start_account_sync(SharedState& s) {
  // Without an account service the wish stays until one can take it.
  if (!s.identity_kept.load() || !s.account) return;
  auto ex = runtime_handle(s);
  if (!ex) return;
  if (s.account->spawn_account_sync(s, *ex)) s.account_sync_wanted = false;
}

std::shared_ptr<marrowvane_net::InputQueue> peer_input_queue(const State& state) {
  // Weak references: the route lives in the record's Net, so a strong one would keep both alive
  // for ever.
  return std::make_shared<marrowvane_net::InputQueue>(
      [weak = std::weak_ptr<SharedState>(state)](NetEvent& event) -> std::function<void()> {
        auto s = weak.lock();
        auto* m = std::get_if<NetEvent::Message>(&event.value);
        if (!s || !m) return {};
        std::function<void()> rest;
        guarded("input from a peer", [&] { rest = move_at_once(s, m->from, m->message); });
        return rest;
      });
}

async::Task<void> peer_input_task(std::weak_ptr<SharedState> weak, std::shared_ptr<marrowvane_net::InputQueue> queue) {
  auto serve = marrowvane_net::InputQueue::serve(std::move(queue), [weak](NetEvent event) {
    if (auto s = weak.lock()) guarded("input from a peer", [&] { handle_net_event(*s, std::move(event)); });
  });
  co_await std::move(serve);
}

async::Task<void> runtime_loop(State s, async::Receiver<RuntimeCommand> commands) {
  const auto ex = co_await asio::this_coro::executor;
  // The kit's receiver is taken here, before the first run hands on the rest of the kit.
  async::Receiver<NetEvent> events;
  {
    auto kit = s->start_kit.lock();
    if (*kit) events = std::move((*kit)->events);
  }
  LoopTasks owned(*s, ex);
  first_run(s, ex, owned);
  // Each timer's first tick is due at once.
  auto next_housekeeping = s->now();
  auto next_clipboard = next_housekeeping;
  auto next_account = next_housekeeping;
  // The branches of the select, in the order given to it.
  enum Branch : size_t { kNetEvent, kCommand, kHousekeeping, kClipboardWatch, kAccountSync, kBranches };
  bool open = true;
  while (open) {
    auto done = co_await async::select(events.recv(), commands.recv(), async::sleep_until(next_housekeeping),
                                       async::sleep_until(next_clipboard), async::sleep_until(next_account));
    static_assert(std::variant_size_v<typename decltype(done)::value_type> == kBranches);
    for (auto& result : done) {
      switch (result.index()) {
        case kNetEvent: {
          auto& event = std::get<kNetEvent>(result);
          if (!event) {
            open = false;
            break;
          }
          guarded("a network event", [&] { handle_net_event(*s, std::move(*event)); });
          // Events already waiting are handled before the next wait: each wait arms every timer
          // anew, and a file arrives as thousands of chunk events.
          for (size_t more = 0; more < kEventsPerTurn; ++more) {
            auto waiting = events.try_recv();
            if (!waiting) break;
            guarded("a network event", [&] { handle_net_event(*s, std::move(*waiting)); });
          }
          break;
        }
        case kCommand: {
          auto& command = std::get<kCommand>(result);
          if (!command) {
            open = false;
            break;
          }
          guarded("a command", [&] { handle_command(*s, std::move(*command)); });
          break;
        }
        case kHousekeeping:
          if (!std::get<kHousekeeping>(result)) break;
          next_housekeeping += kHousekeepingPeriod;
          guarded("housekeeping", [&] { run_housekeeping(*s); });
          break;
        case kClipboardWatch:
          if (!std::get<kClipboardWatch>(result)) break;
          next_clipboard += kClipboardWatchPeriod;
          guarded("the clipboard watch", [&] { clipboard_watch_tick(*s); });
          break;
        case kAccountSync:
          if (!std::get<kAccountSync>(result)) break;
          next_account += kAccountSyncPeriod;
          guarded("the account sync", [&] { account_sync_tick(*s); });
          break;
      }
    }
  }
}

void RuntimeStop::request() {
  std::unique_lock lock(mu_);
  requested_ = true;
  const auto give_up = std::chrono::steady_clock::now() + kRuntimeEndWait;
  while (running_) {
    // Again each time: a task that ends may start another on its way out.
    async::abort_all_on(*running_);
    if (ended_.wait_for(lock, std::chrono::milliseconds(100), [&] { return running_ == nullptr; })) return;
    if (std::chrono::steady_clock::now() >= give_up) {
      mc::log::warn(kTarget, "the runtime's tasks did not end in time; they are dropped where they wait");
      running_->stop();
      ended_.wait(lock, [&] { return running_ == nullptr; });
      return;
    }
  }
}

bool RuntimeStop::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

void run_runtime_thread(State s, async::Receiver<RuntimeCommand> commands, std::shared_ptr<RuntimeStop> stop) {
  asio::io_context context(1);
  {
    std::lock_guard lock(stop->mu_);
    if (stop->requested_) return;
    stop->running_ = &context;
  }
  const std::weak_ptr<SharedState> weak = s;
  const auto platform = s->platform;
  async::spawn(context.get_executor(), runtime_loop(std::move(s), std::move(commands)));
  context.run();
  {
    std::lock_guard lock(stop->mu_);
    stop->running_ = nullptr;
  }
  stop->ended_.notify_all();
  // Threads of the network layer and the endpoint complete waits of tasks on this context: they
  // end while it can still take that.
  if (auto kept = weak.lock(); kept && kept->net) marrowvane_net::end_networking(*kept->net);
  // The phone-cable service outlives this run and its watch waits on this context: the watch ends
  // now, while the context can still take that end (it goes with the context).
  bool cables = false;
  if (auto kept = weak.lock()) cables = kept->feed.status.lock()->cables_running;
  if (cables && platform)
    if (auto service = platform->phone_cables()) service->stop();
  // A blocking job still running (a system proxy call, a clipboard look) hands its result to this
  // context when it ends: the context stays until then, so the result is dropped with it rather
  // than handed to a context that is gone.
  if (!async::wait_for_blocking_jobs(std::chrono::seconds(10)))
    mc::log::warn(kTarget, "the runtime ends with blocking work still running");
}

void clipboard_watch_tick(SharedState& s) {
  auto reset = [&] {
    auto watch = s.clipboard_watch.lock();
    watch->seen.reset();
    watch->writes_noted = 0;
    watch->looked = false;
  };
  if (!shared_clipboard::clipboard_shared(s)) return reset();
  std::vector<std::string> peers;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine)
      for (const auto& [id, info] : (*engine)->peers)
        if (info.wants_clipboard) peers.push_back(id);
  }
  std::erase_if(peers, [&](const std::string& id) { return !s.net || !s.net->peers().is_connected(id); });
  {
    auto watch = s.clipboard_watch.lock();
    if (peers.empty()) {
      watch->seen.reset();
      watch->writes_noted = 0;
      watch->looked = false;
      return;
    }
    if (watch->in_flight) return;
    watch->in_flight = true;
  }
  // The job keeps the record alive through the loop's reference; it only runs while the loop does.
  async::run_blocking(async::Lane::Clipboard, [state = s.shared_from_this(), peers = std::move(peers)]() mutable {
    shared_clipboard::clipboard_watch_job(*state, std::move(peers));
  });
}

}  // namespace marrowvane::runtime
