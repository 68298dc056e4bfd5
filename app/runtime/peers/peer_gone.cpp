// The peer sessions family (peer_sessions.h). A computer's session ending, and a computer no longer
// paired: its traces go, in order.
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/history/connection_history.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/peers/peer_sessions.h"
#include "app/runtime/routing/routing.h"
#include "app/runtime/screens/screens.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/step.h"
#include "core/identity.h"

#include <fmt/ranges.h>

namespace marrowvane::runtime {

namespace {

bool paired_here(SharedState& s, const std::string& id) { return s.paired && s.paired->read()->contains(id); }

template <class T>
void clear_if_names(std::optional<Told<T>>& note, const std::string& id) {
  if (note && note->peer == id) note.reset();
}

}  // namespace

bool peer_disconnected(SharedState& s, const marrowvane_net::NetEvent::Disconnected& e) {
  {
    // A computer this one never heard of changes nothing.
    auto status = s.feed.status.lock();
    if (!status->connected.contains(e.id)) return false;
  }
  mc::log::info(kTarget, "peer {} disconnected: {} ({})", mc::identity::short_(e.id), e.reason,
                mc::history::name(e.ended_as));
  const std::string name = peer_name(s, e.id);
  {
    auto* presence = &s.services.presence;
    auto it = presence->peers.find(e.id);
    if (it != presence->peers.end() && it->second.kind == Presence::Kind::Online)
      it->second = Presence{Presence::Kind::WentOffline, name, s.now()};
  }
  connection_history::disconnected(s, e.id, e.ended_as, e.reason);
  // A newer session with that computer may already be up: its entries stay. (Only this
  // session's end is recorded above.)
  const bool newer = s.net && s.net->peers().is_connected(e.id);
  if (!newer) s.feed.status.lock()->connected.erase(e.id);
  shared_clipboard::on_peer_gone(s, e.id);
  const bool paired = paired_here(s, e.id);
  screens::on_peer_gone(s, e.id);
  extend::on_peer_gone(s, e.id, paired);
  privacy::update_blackout(s, std::nullopt);
  if (!newer) {
    {
      auto status = s.feed.status.lock();
      status->secure_input_peers.erase(e.id);
      status->desk_peers.erase(e.id);
    }
    clear_if_names(*s.secure_input_note.lock(), e.id);
    clear_if_names(s.services.desk_note, e.id);
    auto status = s.feed.status.lock();
    status->input_asks.erase(e.id);
    status->extend_invites.erase(e.id);
    status->routing_for.erase(e.id);
    status->paths.erase(e.id);
  }
  // The forwards through it are brought in line by the next forwards run.
  routing::spawn_port_forwards(s);
  if (paired) {
    const uint64_t now = s.wall_ms();
    update_config(s, [&](mc::config::Config& c) { c.last_seen[e.id] = now; }, false);
  }
  engine_step(s, [&](Engine& engine, Effects& out) {
    // Asked with the engine held, so a session coming up meanwhile is seen one way or the other.
    if (s.net && s.net->peers().is_connected(e.id)) return;
    out = engine.on_peer_disconnected(e.id);
    if (!paired) {
      auto more = engine.forget_device(e.id);
      out.insert(out.end(), more.begin(), more.end());
    }
  });
  return true;
}

void peer_unpaired(SharedState& s, const std::string& id) {
  mc::log::info(kTarget, "unpaired {}", mc::identity::short_(id));
  s.services.presence.peers.erase(id);
  const std::string name = peer_name(s, id);
  pairing::save_forgotten(s);
  engine_step(s, [&](Engine& engine, Effects& out) { out = engine.forget_device(id); });
  std::pair<bool, std::vector<uint16_t>> dropped;
  update_config(s, [&](mc::config::Config& c) { dropped = c.drop_routes_through(id); });
  const auto& [internet, ports] = dropped;
  if (!internet && ports.empty()) return;
  const std::string port_list = fmt::format("{}", fmt::join(ports, ", "));
  std::string text;
  if (internet && !ports.empty())
    text = fmt::format("{} is no longer one of your computers, so this computer's traffic goes out on its own "
                       "connection again, and the forwards through it (port {}) are switched off.",
                       name, port_list);
  else if (internet)
    text = fmt::format("{} is no longer one of your computers, so this computer's traffic goes out on its own "
                       "connection again.",
                       name);
  else
    text = fmt::format("{} is no longer one of your computers, so the forwards through it (port {}) are switched off.",
                       name, port_list);
  mc::log::info("marrowvane::runtime::routing", "{}", text);
  s.feed.status.lock()->routes_dropped = text;
}

}  // namespace marrowvane::runtime
