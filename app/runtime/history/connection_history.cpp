#include "app/runtime/history/connection_history.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/runtime/start.h"
#include "app/runtime/state.h"
#include "core/async/pool.h"
#include "core/log.h"

namespace marrowvane::runtime::connection_history {

namespace {

using mc::history::Kind;
using mc::history::Log;
using Copy = std::shared_ptr<const Log>;

// The saves queued on the blocking pool and not yet done, by the order they were queued.
struct SavesInFlight {
  std::mutex lock;
  std::condition_variable done;
  uint64_t next = 0;
  std::set<uint64_t> pending;
};

SavesInFlight& saves_in_flight() {
  // Lives for the whole process, like the pool whose jobs report to it.
  static auto* saves = new SavesInFlight;
  return *saves;
}

// Under the history lock: a clone of the log into the status (history, then status). The same
// clone serves a save.
Copy publish(SharedState& s, const Log& log) {
  auto copy = std::make_shared<const Log>(log.clone());
  s.feed.status.lock()->connection_history = ipc::Shared<Log>(copy);
  return copy;
}

// After the history lock is released: writes the clone on the blocking pool, so that a slow
// disk never holds up the thread that changed the history. `at_start` warns of a failure.
void save(Copy copy, bool at_start = false) {
  auto folder = mc::config::Config::cache_dir();
  if (!folder) return;
  auto& saves = saves_in_flight();
  uint64_t number = 0;
  {
    std::lock_guard lock(saves.lock);
    number = saves.next++;
    saves.pending.insert(number);
  }
  mc::async::run_blocking([copy = std::move(copy), folder = std::move(*folder), number, at_start] {
    if (auto saved = copy->save(folder); !saved) {
      if (at_start) mc::log::warn(kTarget, "could not write the connection history: {}", saved.error());
      else mc::log::debug(kTarget, "could not write the connection history: {}", saved.error());
    }
    auto& saves = saves_in_flight();
    {
      std::lock_guard lock(saves.lock);
      saves.pending.erase(number);
    }
    saves.done.notify_all();
  });
}

mc::history::Route route_of(SharedState& s, const std::string& id) {
  if (!s.net) return {};
  return s.net->peers().route_of(id).value_or(mc::history::Route{});
}

}  // namespace

void wait_for_saves() {
  auto& saves = saves_in_flight();
  std::unique_lock lock(saves.lock);
  const uint64_t queued = saves.next;
  saves.done.wait(lock, [&] { return saves.pending.empty() || *saves.pending.begin() >= queued; });
}

void start(SharedState& s) {
  auto folder = mc::config::Config::cache_dir();
  // Without a cache folder the history is kept in memory only, and no run is begun.
  if (!folder) return;
  Log log = Log::load(*folder);
  const uint64_t now = s.wall_ms();
  if (auto left_open = log.begin_run(now, kAppVersion))
    mc::log::warn(kTarget,
                  "Marrowvane stopped without closing in the run that started {}; its connections are kept as "
                  "ended there",
                  mc::history::time_label(*left_open, now));
  // The run's beginning is written off the starting thread, as every later change is.
  Copy copy;
  {
    auto history = s.history.lock();
    *history = std::move(log);
    copy = publish(s, *history);
  }
  save(std::move(copy), true);
}

void connected(SharedState& s, const mc::history::PeerSeen& peer, std::optional<uint32_t> rtt_ms) {
  const auto route = route_of(s, peer.id);
  Copy copy;
  {
    auto log = s.history.lock();
    log->opened(s.wall_ms(), peer, rtt_ms, route);
    copy = publish(s, *log);
  }
  save(std::move(copy));
  changed(s);
}

void path_changed(SharedState& s, const std::string& id, std::optional<uint32_t> rtt_ms) {
  const auto route = route_of(s, id);
  {
    auto log = s.history.lock();
    log->link_changed(id, rtt_ms, route);
    publish(s, *log);
  }
  changed(s);
}

void disconnected(SharedState& s, const std::string& id, mc::history::Ending ended_as, const std::string& reason) {
  Copy copy;
  {
    auto log = s.history.lock();
    if (!log->closed(s.wall_ms(), id, ended_as, reason)) return;
    copy = publish(s, *log);
  }
  save(std::move(copy));
  changed(s);
}

void note_failure(SharedState& s, const std::string& id, const std::string& name, mc::history::Ending ended_as,
                  const std::string& reason) {
  Copy copy;
  {
    auto log = s.history.lock();
    if (!log->failed(s.wall_ms(), id, name, ended_as, reason)) return;
    copy = publish(s, *log);
  }
  save(std::move(copy));
  changed(s);
}

void note_usage(SharedState& s, const std::set<std::pair<std::string, Kind>>& active,
                const std::vector<ScreenStream>& screens, const std::vector<std::string>& forwarded) {
  {
    auto log = s.history.lock();
    const bool moved = log->in_use(s.wall_ms(), active);
    for (const auto& screen : screens) log->screen(screen.peer, screen.kind, screen.codec, screen.size);
    for (const auto& id : forwarded)
      if (auto* session = log->open_session(id)) mc::history::count_up(session->use_of(Kind::forward).out);
    // A pass that changed nothing neither copies nor publishes.
    if (!moved && forwarded.empty()) return;
    publish(s, *log);
  }
  changed(s);
}

void note_files(SharedState& s, const std::string& id, uint8_t direction, uint64_t bytes) {
  {
    auto log = s.history.lock();
    if (auto* session = log->open_session(id)) {
      auto& files = session->use_of(Kind::files);
      if (direction == 0) {
        mc::history::count_up(files.out);
        mc::history::count_up(files.bytes_out, bytes);
      } else if (direction == 1) {
        mc::history::count_up(files.in);
        mc::history::count_up(files.bytes_in, bytes);
      } else {
        mc::history::count_up(files.failed);
      }
    }
    publish(s, *log);
  }
  changed(s);
}

void note_clipboard(SharedState& s, const std::vector<ipc::ClipEntry>& entries) {
  enum class Noted { sent, received, lost };
  std::vector<std::pair<std::string, Noted>> noted;
  {
    auto counted = s.counted_clips.lock();
    std::erase_if(*counted, [&](uint64_t id) {
      return std::none_of(entries.begin(), entries.end(), [&](const ipc::ClipEntry& e) { return e.id == id; });
    });
    using Stage = ipc::TransferState::Kind;
    for (const auto& entry : entries) {
      const Stage state = entry.state.kind;
      if (state != Stage::done && state != Stage::failed && state != Stage::skipped) continue;
      if (!counted->insert(entry.id).second) continue;
      if (state == Stage::done)
        noted.emplace_back(entry.peer, entry.direction == ipc::ClipDirection::out ? Noted::sent : Noted::received);
      else if (state == Stage::failed)
        noted.emplace_back(entry.peer, Noted::lost);
    }
  }
  if (noted.empty()) return;
  {
    auto log = s.history.lock();
    for (const auto& [peer, how] : noted) {
      auto* session = log->open_session(peer);
      if (!session) continue;
      auto& clipboard = session->use_of(Kind::clipboard);
      mc::history::count_up(how == Noted::sent ? clipboard.out : how == Noted::received ? clipboard.in : clipboard.failed);
    }
    publish(s, *log);
  }
  changed(s);
}

void clear(SharedState& s) {
  Copy copy;
  {
    auto log = s.history.lock();
    std::erase_if(log->sessions, [](const mc::history::Session& session) { return session.ended_as.has_value(); });
    copy = publish(s, *log);
  }
  save(std::move(copy));
  changed(s);
}

void finish(SharedState& s, bool for_update) {
  Copy copy;
  {
    auto log = s.history.lock();
    if (!log->runs.empty() && log->runs.back().how) return;
    log->end_run(s.wall_ms(), for_update ? mc::history::RunEnd::update : mc::history::RunEnd::quit);
    copy = publish(s, *log);
  }
  save(std::move(copy));
  // The process may end as soon as shutdown returns: the run's end must be on disk by then.
  wait_for_saves();
  changed(s);
}

}  // namespace marrowvane::runtime::connection_history
