#include "app/view_build.h"

#include "app/runtime/account/account_sync.h"
#include "app/runtime/start.h"
#include "app/runtime/state.h"
#include "app/runtime/status_rules.h"
#include "core/rows.h"

namespace marrowvane {

namespace mc = marrowvane_core;
using runtime::kAppVersion;

namespace {

void copy_engine(runtime::SharedState& s, ipc::View& v) {
  auto engine = s.pointer.engine.lock();
  if (!*engine) return;
  const mc::engine::Engine& e = **engine;
  v.engine.peers.insert(e.peers.begin(), e.peers.end());
  v.engine.known.insert(e.known.begin(), e.known.end());
  v.engine.local = e.local;
  v.engine.mode = e.mode;
  v.engine.controlled_by = e.controlled_by;
  v.engine.locked = e.locked;
  v.engine.nudge = e.nudge;
  for (const auto& placed : e.all_placed()) v.engine.placed.push_back({placed.info(), placed.offset()});
}

// The list of other computers, from everything that knows something about them. Holds the
// status lock and the read locks of this computer's record and the paired map while the
// networking queries and the rows run.
// A link being proved after a wake or a network change shows as not known yet ("connecting")
// until the peer answers; the runtime's own record keeps the path, by which streams go on.
void show_links_in_doubt(runtime::SharedState& s, ipc::View& v) {
  if (!s.net) return;
  for (auto& [id, link] : v.status.connected)
    if (s.net->peers().in_doubt(id)) link = mc::rows::Link{};
}

void build_rows(runtime::SharedState& s, ipc::View& v, const std::optional<std::string>& legacy_id,
                const std::map<std::string, uint64_t>& last_seen) {
  std::map<std::string, mc::device::DeviceInfo> known(v.engine.known.begin(), v.engine.known.end());
  std::map<std::string, mc::device::DeviceInfo> peers(v.engine.peers.begin(), v.engine.peers.end());
  auto status = s.feed.status.lock();
  std::optional<marrowvane_net::Shared<mc::device::DeviceInfo>::Read> local;
  if (s.local_info) local.emplace(s.local_info->read());
  std::optional<marrowvane_net::Shared<marrowvane_net::PairedMap>::Read> paired;
  if (s.paired) paired.emplace(s.paired->read());
  std::map<std::string, mc::rows::Refusal> auth_failures;
  for (const auto& [id, failure] : status->auth_failures) auth_failures.emplace(id, failure.refusal);
  std::set<std::string> requested, dropped, on_account;
  std::map<std::string, mc::net::Mismatch> mismatched;
  if (s.net) {
    requested = s.net->trust().pending_requests();
    dropped = s.net->trust().no_longer_trust_us();
    mismatched = s.net->dials().mismatched();
    on_account = s.net->trust().on_account();
  }
  mc::rows::Sources in;
  in.own_id = v.engine.local.id;
  if (legacy_id) in.legacy_id = *legacy_id;
  in.paired = paired ? &**paired : nullptr;
  in.known = &known;
  in.peers = &peers;
  in.discovered = &status->discovered;
  in.requested = &requested;
  in.pair_requests = &status->pair_requests;
  in.confirming = &status->confirming;
  in.last_seen = &last_seen;
  in.auth_failures = &auth_failures;
  in.dropped = &dropped;
  in.connected = &v.status.connected;
  in.our_version = kAppVersion;
  in.mismatched = &mismatched;
  in.account_versions = &status->account_versions;
  in.on_account = &on_account;
  v.rows = mc::rows::rows(in);
}

}  // namespace

ipc::View build_view(runtime::SharedState& s) {
  ipc::View v = ipc::View::start();
  copy_engine(s, v);
  // With the fields other owners keep: transfers under way and the updater's state.
  v.status = runtime::status_snapshot(s);
  // The pointer of a watch comes from the running watch alone; none runs in this build's window
  // link, so a watching record carries none.
  if (v.status.watching) v.status.watching->pointer.reset();
  show_links_in_doubt(s, v);
  v.config = *s.config.lock();
  v.account = runtime::account_sync::shown(s);
  std::optional<std::string> legacy_id;
  std::map<std::string, uint64_t> last_seen;
  {
    auto config = s.config.lock();
    legacy_id = config->legacy_device_id;
    last_seen = config->last_seen;
  }
  build_rows(s, v, legacy_id, last_seen);
  if (s.blocked) {
    auto blocked = s.blocked->read();
    v.blocked.insert(blocked->begin(), blocked->end());
  }
  v.facts.os = s.os;
  v.facts.elevated = s.elevation;
  v.facts.permission_help = s.permission_help;
  if (s.platform) {
    if (auto at = s.platform->cursor_position()) v.cursor = mc::protocol::Point{at->x, at->y};
  }
  {
    auto sharing = s.pointer.screen_sharing.lock();
    v.watch_dragging = sharing->picture_drive && !sharing->drive_buttons.empty();
  }
  return v;
}

}  // namespace marrowvane
