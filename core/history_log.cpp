// The history log's record keeping: runs begun and ended, sessions opened, moved, closed and
// failed, round trips, and the limits that keep the log small.
#include <algorithm>
#include <map>

#include "core/history.h"

namespace marrowvane_core::history {

namespace {

// Every clone in this process takes the next number, whichever log it copies.
std::atomic<uint64_t> COPIES{0};

// Records a route's kind on the path, and does nothing when the route does not say whether it is
// direct. The first kind is set once, and each switch away from the last kind counts one change.
// The network flag and relay name are overwritten only when the route gives one, so an earlier
// value stays.
void apply_route(PathRecord& path, const Route& route) {
  if (!route.direct) return;
  const PathKind kind = *route.direct ? PathKind::direct : PathKind::relay;
  if (!path.first) path.first = kind;
  else if (path.last != kind) count_up(path.changes);
  path.last = kind;
  if (kind == PathKind::direct) {
    if (route.lan) path.lan = route.lan;
  } else if (route.relay) {
    path.relay = route.relay;
  }
}

}  // namespace

// Keeps the newest kRttSamples round trips and stores two numbers: the lowest ever seen, kept
// across window turnover by comparing with the stored low, and the window's median. Example:
// window {40, 10, 30} with a stored low of 8 sorts to {10, 30, 40} and stores {8, 30}. For an even
// count the upper middle sample is taken.
void Session::note_rtt(std::optional<uint32_t> rtt) {
  if (!rtt) return;
  if (recent_rtts.size() >= kRttSamples) recent_rtts.erase(recent_rtts.begin());
  recent_rtts.push_back(*rtt);
  std::vector<uint32_t> sorted = recent_rtts;
  std::sort(sorted.begin(), sorted.end());
  const uint32_t lowest = path.rtt_ms ? std::min(sorted.front(), (*path.rtt_ms)[0]) : sorted.front();
  path.rtt_ms = std::array<uint32_t, 2>{lowest, sorted[sorted.size() / 2]};
}

Log Log::clone() const {
  Log c = *this;
  // Numbers start at 1, so a clone never carries copy 0, which save treats as unnumbered.
  c.copy = COPIES.fetch_add(1, std::memory_order_relaxed) + 1;
  return c;
}

// A last run with no end, or a session with no ending, was left open by a process that stopped
// without closing it, so each is marked crashed. Returns that run's start, or else the start of
// the first such session in stored order; it is empty when nothing was left open.
std::optional<uint64_t> Log::begin_run(uint64_t now, std::string_view app) {
  std::optional<uint64_t> left_open;
  if (!runs.empty() && !runs.back().how) {
    runs.back().how = RunEnd::crashed;
    left_open = runs.back().started;
  }
  for (auto& session : sessions) {
    if (session.ended_as) continue;
    session.ended_as = Ending::Crashed;
    if (!left_open) left_open = session.started;
  }
  runs.push_back(Run{.started = now, .app = std::string(app)});
  trim(now);
  return left_open;
}

void Log::end_run(uint64_t now, RunEnd how) {
  std::vector<std::string> open;
  for (const auto& session : sessions)
    if (!session.ended_as) open.push_back(session.peer);
  const Ending ending = how == RunEnd::update ? Ending::Update : Ending::WeClosed;
  for (const auto& peer : open) closed(now, peer, ending, std::nullopt);
  if (runs.empty()) return;
  runs.back().ended = now;
  runs.back().how = how;
}

void Log::opened(uint64_t now, const PeerSeen& peer, std::optional<uint32_t> rtt, const Route& route) {
  // A peer that already has an open session is refreshed in place: its start time stays and no
  // record is added.
  if (Session* session = open_session(peer.id)) {
    session->name = peer.name;
    session->os = std::string(os_label(peer.os));
    session->app = peer.app;
    apply_route(session->path, route);
    session->note_rtt(rtt);
    return;
  }
  Session& session = sessions.emplace_back();
  session.peer = peer.id;
  session.name = peer.name;
  session.os = std::string(os_label(peer.os));
  session.app = peer.app;
  session.started = now;
  apply_route(session.path, route);
  session.note_rtt(rtt);
  trim(now);
}

void Log::link_changed(std::string_view peer, std::optional<uint32_t> rtt, const Route& route) {
  Session* session = open_session(peer);
  if (!session) return;
  apply_route(session->path, route);
  session->note_rtt(rtt);
}

bool Log::closed(uint64_t now, std::string_view peer, Ending ending, std::optional<std::string> reason) {
  Session* session = open_session(peer);
  if (!session) return false;
  session->settle(now);
  session->running.clear();
  session->recent_rtts.clear();
  session->ended = now;
  session->ended_as = ending;
  session->reason = std::move(reason);
  return true;
}

bool Log::failed(uint64_t now, std::string_view peer, std::string_view name, Ending ending, std::string_view reason) {
  auto newest = std::find_if(sessions.rbegin(), sessions.rend(), [&](const Session& s) { return s.peer == peer; });
  if (newest == sessions.rend()) return false;
  // Logs a failure only after an earlier session with this peer has ended in something other than
  // Refused or Mismatch. It becomes a zero-length session carrying that session's os and app.
  if (!newest->ended_as || *newest->ended_as == Ending::Refused || *newest->ended_as == Ending::Mismatch) return false;
  Session record;
  record.peer = std::string(peer);
  record.name = std::string(name);
  record.os = newest->os;
  record.app = newest->app;
  record.started = now;
  record.ended = now;
  record.ended_as = ending;
  record.reason = std::string(reason);
  sessions.push_back(std::move(record));
  trim(now);
  return true;
}

// Drops ended sessions older than kKeepMs, then walks from newest to oldest and removes ended ones
// beyond kPerPeer for their peer or beyond kSessions overall. Open sessions are never removed but
// count towards both limits. Only the newest kRuns runs are kept.
void Log::trim(uint64_t now) {
  const uint64_t cutoff = now > kKeepMs ? now - kKeepMs : 0;
  std::erase_if(sessions, [&](const Session& s) { return s.ended_as && s.started < cutoff; });

  std::map<std::string_view, size_t> per_peer;
  size_t kept = 0;
  std::vector<bool> remove(sessions.size(), false);
  for (size_t i = sessions.size(); i-- > 0;) {
    const Session& s = sessions[i];
    const size_t seen = ++per_peer[s.peer];
    if (s.ended_as && (seen > kPerPeer || kept + 1 > kSessions)) {
      remove[i] = true;
      continue;
    }
    ++kept;
  }
  size_t to = 0;
  for (size_t from = 0; from < sessions.size(); ++from)
    if (!remove[from]) {
      if (to != from) sessions[to] = std::move(sessions[from]);
      ++to;
    }
  sessions.resize(to);

  if (runs.size() > kRuns) runs.erase(runs.begin(), runs.end() - static_cast<std::ptrdiff_t>(kRuns));
}

}  // namespace marrowvane_core::history
