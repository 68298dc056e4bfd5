/*
 * Builds this computer's Paths from the engine, the screen-sharing state, the status and the
 * config. It turns the same status into usage for the connection history. note_usage_and_paths
 * ties these together: it records usage, then stores the paths in the status under this computer's
 * id if they changed. It then broadcasts them if they differ from the last ones shared, or
 * otherwise sends them to the one given peer. Two comparisons run: one against the stored copy,
 * which decides the view refresh, and one against last_shared_paths, which decides the broadcast.
 */
#include "app/runtime/paths.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "app/runtime/history/connection_history.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/step.h"

namespace marrowvane::runtime {

bool paths_differ(const mc::protocol::Paths& old, const mc::protocol::Paths& now) {
  return mc::protocol::Paths::worth_resending(old, now);
}

mc::protocol::Paths own_paths(SharedState& s) {
  mc::protocol::Paths p;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine) {
      // Remote control through the engine decides driving; the screen-sharing picture_drive below
      // is used only when the engine gives none.
      if ((*engine)->mode.remote()) p.driving = (*engine)->mode.target;
      p.driven_by = (*engine)->controlled_by;
    }
  }
  if (!p.driving) p.driving = s.pointer.screen_sharing.lock()->picture_drive;
  auto status = s.feed.status.lock();
  for (const auto& [id, link] : status->connected) p.links.push_back({id, link.direct, link.rtt_ms});
  // A peer mirroring several streams is listed once in watched_by.
  for (const auto& m : status->mirroring)
    if (std::find(p.watched_by.begin(), p.watched_by.end(), m.peer) == p.watched_by.end())
      p.watched_by.push_back(m.peer);
  if (status->relay && status->relay->second) p.relay = status->relay->first;
  if (status->watching) p.watching = status->watching->peer;
  p.internet_via = s.config.lock()->internet_via;
  return p;
}

namespace {

using HistoryKind = mc::history::Kind;

struct Usage {
  std::set<std::pair<std::string, HistoryKind>> active;
  std::vector<connection_history::ScreenStream> screens;
  // One entry per port-forward connection made since the last pass.
  std::vector<std::string> forward_units;
};

Usage usage_now(SharedState& s, const mc::protocol::Paths& paths) {
  Usage u;
  if (paths.driving) u.active.emplace(*paths.driving, HistoryKind::pointer_out);
  if (paths.driven_by) u.active.emplace(*paths.driven_by, HistoryKind::pointer_in);
  auto status = s.feed.status.lock();
  if (const auto& w = status->watching) {
    // Watching the screen of the computer that drives this one counts as extend_in; any other
    // watch counts as watch_out.
    const HistoryKind kind = status->driver == w->peer ? HistoryKind::extend_in : HistoryKind::watch_out;
    u.active.emplace(w->peer, kind);
    if (w->plan) {
      std::optional<std::string> codec;
      if (w->decode) codec = w->decode->codec;
      u.screens.push_back({w->peer, kind, std::move(codec), {w->plan->width, w->plan->height}});
    }
  }
  for (const auto& m : status->mirroring) {
    const HistoryKind kind = status->extended.contains(m.peer) ? HistoryKind::extend_out : HistoryKind::watch_in;
    u.active.emplace(m.peer, kind);
    u.screens.push_back({m.peer, kind, std::nullopt, {m.plan.width, m.plan.height}});
  }
  // internet_out is credited only while the current routing actually goes through the configured
  // peer.
  if (paths.internet_via && status->routing && status->routing->via == *paths.internet_via)
    u.active.emplace(*paths.internet_via, HistoryKind::internet_out);
  for (const auto& [id, count] : status->routing_for)
    if (count != 0) u.active.emplace(id, HistoryKind::internet_in);
  // Counts seen now replace the last ones whole, so a pair that vanished counts afresh when it
  // comes back; a count that went down adds nothing.
  auto* seen = &s.services.forward_counts;
  std::map<std::pair<std::string, uint16_t>, uint64_t> counts;
  for (const auto& [port, peers] : status->visits) {
    for (const auto& [id, count] : peers) {
      auto before = seen->find({id, port});
      // With 3 seen before and 5 now, the pair adds 2 units; with 2 now it adds 0. A pair not seen
      // before adds its whole count.
      const uint64_t fresh = before == seen->end() ? count : (count > before->second ? count - before->second : 0);
      u.forward_units.insert(u.forward_units.end(), fresh, id);
      counts[{id, port}] = count;
    }
  }
  *seen = std::move(counts);
  return u;
}

}  // namespace

void note_usage_and_paths(SharedState& s, const std::optional<std::string>& peer) {
  mc::protocol::Paths now = own_paths(s);
  {
    // Usage is recorded before the paths are stored, and it is freed at the end of this block.
    const Usage usage = usage_now(s, now);
    connection_history::note_usage(s, usage.active, usage.screens, usage.forward_units);
  }
  const std::string own_id = s.local_info->read()->id;
  bool stored = false;
  {
    auto status = s.feed.status.lock();
    auto it = status->paths.find(own_id);
    // The stored copy is replaced only when absent or different enough, so changed() runs only for
    // real changes.
    if (it == status->paths.end() || paths_differ(it->second, now)) {
      status->paths[own_id] = now;
      stored = true;
    }
  }
  if (stored) changed(s);
  bool share = false;
  {
    auto* last = &s.services.last_shared_paths;
    // This compares against what was last broadcast, not against the status copy. The two can
    // differ, for example when an earlier pass had no network.
    share = !*last || paths_differ(**last, now);
  }
  // Without a network nothing is sent and last_shared_paths stays as it was, so a later pass with
  // a network still broadcasts.
  if (!s.net) return;
  if (!share) {
    // Nothing worth broadcasting changed, so only the newly connected peer, if one is given, gets
    // the current paths.
    if (peer) s.net->peers().send(*peer, mc::protocol::Message(now));
    return;
  }
  s.net->peers().broadcast(mc::protocol::Message(now));
  s.services.last_shared_paths = std::move(now);
}

void publish_paths(SharedState& s, const std::optional<std::string>& to) { note_usage_and_paths(s, to); }

}  // namespace marrowvane::runtime
