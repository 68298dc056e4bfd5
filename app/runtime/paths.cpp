#include "app/runtime/paths.h"

#include <algorithm>

#include "app/runtime/peer_services.h"
#include "app/runtime/step.h"

namespace marrowvane::runtime {

bool paths_differ(const mc::protocol::Paths& old, const mc::protocol::Paths& now) {
  return mc::protocol::Paths::worth_resending(old, now);
}

mc::protocol::Paths own_paths(SharedState& s) {
  mc::protocol::Paths p;
  {
    auto engine = s.engine.lock();
    if (*engine) {
      if ((*engine)->mode.remote()) p.driving = (*engine)->mode.target;
      p.driven_by = (*engine)->controlled_by;
    }
  }
  if (!p.driving) p.driving = s.screen_sharing.lock()->picture_drive;
  auto status = s.status.lock();
  for (const auto& [id, link] : status->connected) p.links.push_back({id, link.direct, link.rtt_ms});
  for (const auto& m : status->mirroring)
    if (std::find(p.watched_by.begin(), p.watched_by.end(), m.peer) == p.watched_by.end())
      p.watched_by.push_back(m.peer);
  if (status->relay && status->relay->second) p.relay = status->relay->first;
  if (status->watching) p.watching = status->watching->peer;
  p.internet_via = s.config.lock()->internet_via;
  return p;
}

void note_usage_and_paths(SharedState& s, const std::optional<std::string>& peer) {
  mc::protocol::Paths now = own_paths(s);
  const std::string own_id = s.local_info->read()->id;
  bool stored = false;
  {
    auto status = s.status.lock();
    auto it = status->paths.find(own_id);
    if (it == status->paths.end() || paths_differ(it->second, now)) {
      status->paths[own_id] = now;
      stored = true;
    }
  }
  if (stored) changed(s);
  bool share = false;
  {
    auto last = s.last_shared_paths.lock();
    share = !*last || paths_differ(**last, now);
  }
  if (!s.net) return;
  if (!share) {
    if (peer) s.net->send(*peer, mc::protocol::Message(now));
    return;
  }
  s.net->broadcast(mc::protocol::Message(now));
  *s.last_shared_paths.lock() = std::move(now);
}

void publish_paths(SharedState& s, const std::optional<std::string>& to) { note_usage_and_paths(s, to); }

}  // namespace marrowvane::runtime
