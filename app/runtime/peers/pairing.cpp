// The peer services family (peer_services.h). The runtime's side of pairing: the window's pairing
// requests carried to the network object, the status lines kept in step, and what the network knows
// copied into the saved settings and the engine, so that a forgotten computer also leaves the
// screen layout.
#include <algorithm>

#include "app/runtime/peers/peer_services.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/step.h"

namespace marrowvane::runtime::pairing {

namespace {

constexpr std::string_view kPairing = "marrowvane::runtime::pairing";

// Nobody is signed in while no account service runs.
bool account_signed_in(SharedState& s) { return s.account && s.account->signed_in(); }

}  // namespace

void request_pairing(SharedState& s, const std::string& id) {
  s.feed.status.lock()->auth_failures.erase(id);
  if (s.net) s.net->trust().request_pairing(id);
  changed(s);
}

void cancel_pending(SharedState& s, const std::string& id) {
  s.feed.status.lock()->auth_failures.erase(id);
  if (s.net) s.net->trust().cancel_pending(id);
  changed(s);
}

void answer_request(SharedState& s, const std::string& id, marrowvane_net::Answer answer) {
  s.feed.status.lock()->pair_requests.erase(id);
  if (s.net && s.net_config) s.net->trust().answer_request(*s.net_config, id, answer);
  changed(s);
}

void undo_forgetting(SharedState& s, const std::string& id) {
  if (!s.net) return;
  // The network reports the change and its handler saves it; an account sync would carry
  // it further when an account is signed in.
  if (s.net->trust().undo_forgetting(*s.paired, id) && account_signed_in(s)) s.account_sync_wanted = true;
}

void unpair_request(SharedState& s, const std::string& id, bool everywhere) {
  s.feed.status.lock()->action_error.reset();
  if (!everywhere || !account_signed_in(s)) return unpair(s, id, everywhere);
  bool by_account = s.net && s.net->trust().is_on_account(id);
  if (!by_account) {
    auto paired = s.paired->read();
    auto it = paired->find(id);
    by_account = it != paired->end() && it->second.via_account;
  }
  if (!by_account) return unpair(s, id, true);
  s.feed.status.lock()->removing.insert(id);
  post(s, RuntimeCommand::TakeOffAccount{id});
}

void unpair(SharedState& s, const std::string& id, bool everywhere) {
  if (s.net) s.net->trust().unpair(*s.paired, id, everywhere);
  {
    auto config = s.config.lock();
    const mc::config::Config old = *config;
    config->last_seen.erase(id);
    apply_changed_settings(s, std::move(config), old, StampBase::Before);
  }
  save_forgotten(s);
  engine_step(s, [&](Engine& e, Effects& out) { out = e.forget_device(id); });
}

void save_forgotten(SharedState& s) {
  if (!s.net) return;
  std::optional<mc::config::Snapshot> snapshot;
  std::map<std::string, uint64_t> forgotten, forgotten_here;
  {
    // The snapshot is taken under the settings lock, so its stamp follows the order of edits.
    auto config = s.config.lock();
    take_standing(s, *config);
    forgotten = config->forgotten;
    forgotten_here = config->forgotten_here;
    snapshot.emplace(config->snapshot());
  }
  if (auto saved = snapshot->save(); !saved) mc::log::error(kPairing, "saving config failed: {:#}", saved.error());
  engine_step(s, [&](Engine& e, Effects& out) { forget_in_engine(e, forgotten, forgotten_here, out); });
}

void take_standing(SharedState& s, mc::config::Config& config) {
  config.paired = *s.paired->read();
  config.blocked = *s.blocked->read();
  if (!s.net) return;
  config.forgotten = s.net->trust().forgotten();
  config.forgotten_here = s.net->trust().forgotten_here();
  config.forgotten_notes = s.net->trust().forgotten_notes();
}

void forget_in_engine(Engine& e, const std::map<std::string, uint64_t>& forgotten,
                      const std::map<std::string, uint64_t>& forgotten_here, Effects& out) {
  std::set<std::string, std::less<>> gone;
  for (const auto* list : {&forgotten, &forgotten_here})
    for (const auto& [id, _] : *list)
      if (id != e.local.id && !e.peers.contains(id)) gone.insert(id);
  size_t dropped = 0;
  for (const auto& id : gone) dropped += e.layout.positions.erase(id);
  e.forgotten = std::move(gone);
  if (dropped > 0) {
    out.push_back(Effect::StoreLayout{});
    out.push_back(Effect::Changed{});
  }
}

bool is_paired(SharedState& s, const std::string& id) { return s.paired->read()->contains(id); }

}  // namespace marrowvane::runtime::pairing
