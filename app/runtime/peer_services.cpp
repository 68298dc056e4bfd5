/*
 * Provides the peer-service hooks the runtime calls. Most do nothing; the ring and the trust lists
 * hold real state. on_ring and stop_ringing share the ring record and the ringing flag.
 * save_forgotten copies the network's trust lists into the settings and writes them out.
 */
#include "app/runtime/peer_services.h"

#include "app/runtime/state.h"
#include "core/log.h"

namespace marrowvane::runtime {

// These hooks have no effect here.
void check_secure_input(SharedState&) {}
void control_key_policy(SharedState&, const std::optional<std::string>&) {}
void reread_config(SharedState&) {}
void publish_paths(SharedState&, const std::optional<std::string>&) {}
void push_nearby(SharedState&) {}

void on_ring(SharedState& s, const std::string& from) {
  {
    auto ring = s.ring.lock();
    ring->by = from;
    // The ring lasts 30 seconds from now by the shared clock, and it is recorded before the flag
    // is raised.
    ring->until = s.now() + std::chrono::seconds(30);
  }
  s.ringing = true;
}

void stop_ringing(SharedState& s) {
  {
    auto ring = s.ring.lock();
    ring->by.reset();
    ring->until.reset();
  }
  // exchange makes the status clearing and changed() happen once, even when several calls overlap
  // or repeat.
  if (s.ringing.exchange(false)) {
    s.status.lock()->rung_by.reset();
    changed(s);
  }
}

// Reports no message as a service's own.
bool on_service_message(SharedState&, const std::string&, marrowvane_core::protocol::Message&) { return false; }

namespace pairing {

void request_pairing(SharedState& s, const std::string& id) {
  if (s.net) s.net->request_pairing(id);
}

void save_forgotten(SharedState& s) {
  if (!s.net) return;
  std::optional<mc::config::Snapshot> snapshot;
  {
    // The snapshot is taken under the settings lock, so its stamp follows the order of edits.
    auto config = s.config.lock();
    config->forgotten = s.net->forgotten();
    config->forgotten_here = s.net->forgotten_here();
    config->forgotten_notes = s.net->forgotten_notes();
    config->blocked = *s.blocked->read();
    snapshot.emplace(config->snapshot());
  }
  // The save runs after the settings lock is released; a failure is only logged, and the settings
  // in memory keep the new lists.
  if (auto saved = snapshot->save(); !saved)
    mc::log::error("marrowvane::runtime::pairing", "saving config failed: {:#}", saved.error());
}

}  // namespace pairing
}  // namespace marrowvane::runtime
