/*
 * Keeps this computer's own facts in the shared local_info record and hands each to the engine
 * through engine_step: internet sharing, whether its clipboard is off, screen mirroring and
 * extending, the nearby computers and its monitors. Each push reads the settings under the config
 * lock and the status under the status lock, writes local_info, and then runs the matching engine
 * setter. push_local_screen_state works out four facts from two settings and two readiness states,
 * then asks the loop to stop or adjust streams. refresh_local_monitors hands the engine new
 * monitors only when they differ from the engine's, and only then starts a display recheck.
 */
#include "app/runtime/pushes.h"

#include "app/runtime/screens/screens.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/step.h"
#include "core/identity.h"

namespace marrowvane::runtime {

namespace {

// Cuts blanks from both ends; empty or all-blank text gives an empty string. Example: "  Den \n"
// has first = 2 and last = 4, so the substring has length 4 - 2 + 1 = 3, giving "Den".
std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

}  // namespace

// The setting also goes to the shared internet_shared flag, as well as to the device record and
// the engine.
void push_local_internet(SharedState& s) {
  const bool on = s.config.lock()->share_internet;
  s.internet_shared->store(on);
  s.local_info->write()->shares_internet = on;
  engine_step(s, [&](Engine& e, Effects& out) { out = e.set_local_internet(on); });
}

// The clipboard counts as off when the setting is off or shared_clipboard::clipboard_shared says
// no; both must allow it for off to be false.
void push_local_clipboard_off(SharedState& s) {
  const bool share = s.config.lock()->share_clipboard;
  const bool off = !share || !shared_clipboard::clipboard_shared(s);
  s.local_info->write()->clipboard_off = off;
  engine_step(s, [&](Engine& e, Effects& out) { out = e.set_local_clipboard_off(off); });
}

// Each fact builds on mirroring. With sharing on but the capture not Ready, mirroring is false, so
// extending and relayed mirrors are false too, whatever the extend state or the relayed setting.
void push_local_screen_state(SharedState& s) {
  bool share = false, relayed_setting = false;
  {
    auto config = s.config.lock();
    share = config->share_screen;
    relayed_setting = config->mirror_relayed;
  }
  bool capture_ready = false, extend_ready = false;
  {
    auto status = s.feed.status.lock();
    capture_ready = status->screen_capture.kind == ipc::Capture::Kind::Ready;
    extend_ready = status->screen_extend.kind == ipc::Readiness::Kind::Ready;
  }
  const bool mirroring = share && capture_ready;
  const bool extending = mirroring && extend_ready;
  const bool relayed = mirroring && relayed_setting;
  // An X11 capture cannot leave a curtain out of the picture, so no blackout is offered.
  const bool privacy = false;
  {
    auto local = s.local_info->write();
    local->mirroring = mirroring;
    local->mirrors_relayed = relayed;
    local->extending = extending;
    local->privacy = privacy;
  }
  // The four steps pass false, and a single changed call follows them.
  engine_step(s, [&](Engine& e, Effects& out) { out = e.set_local_mirroring(mirroring); }, false);
  engine_step(s, [&](Engine& e, Effects& out) { out = e.set_local_mirrors_relayed(relayed); }, false);
  engine_step(s, [&](Engine& e, Effects& out) { out = e.set_local_extending(extending); }, false);
  engine_step(s, [&](Engine& e, Effects& out) { out = e.set_local_privacy(privacy); }, false);
  changed(s);
  // The loop stops every outgoing screen when sharing is off; otherwise, with relayed mirrors
  // turned off, it re-decides all its streams.
  if (!share) {
    post(s, RuntimeCommand::StopSharingScreens{"Screen sharing was turned off on that computer."});
  } else if (!relayed_setting) {
    post(s, RuntimeCommand::AdjustAllStreams{});
  }
}

std::vector<mc::engine::NearbyComputer> nearby_candidates(const ipc::Status& status, const mc::config::Config& config,
                                                          const std::set<std::string>& pending) {
  std::vector<mc::engine::NearbyComputer> out;
  for (const auto& [id, sighting] : status.discovered) {
    // Also skipped are ids with a pairing request pending and this computer's own device_id, as
    // well as paired, blocked and never-nudge ids.
    if (config.paired.contains(id) || config.blocked.contains(id) || config.no_nudge.contains(id) ||
        pending.contains(id) || id == config.device_id)
      continue;
    std::string name = trimmed(sighting.first.name);
    // A sighting with a blank name is shown by the short form of its id.
    if (name.empty()) name = std::string(mc::identity::short_(id));
    out.push_back({id, std::move(name)});
  }
  return out;
}

void push_nearby(SharedState& s) {
  // With no network nothing counts as pending.
  const auto pending = s.net ? s.net->trust().pending_requests() : std::set<std::string>{};
  std::vector<mc::engine::NearbyComputer> list;
  {
    auto config = s.config.lock();
    auto status = s.feed.status.lock();
    // With nudging off the list stays empty, so the engine's nearby list is cleared. The config
    // lock is taken before the status lock.
    if (config->nudge) list = nearby_candidates(*status, *config, pending);
  }
  {
    auto engine = s.pointer.engine.lock();
    // No engine yet, or an unchanged list, means no step. The engine lock is released before
    // engine_step runs.
    if (!*engine || (*engine)->nearby == list) return;
  }
  engine_step(s, [&](Engine& e, Effects& out) { out = e.set_nearby(std::move(list)); });
}

void store_local_monitors(SharedState& s, std::vector<mc::device::Monitor> monitors) {
  uint64_t shape = 0;
  {
    auto engine = s.pointer.engine.lock();
    // Without an engine the shape stays 0.
    if (*engine) shape = (*engine)->local.shape;
  }
  auto local = s.local_info->write();
  local->monitors = std::move(monitors);
  local->shape = shape;
}

void refresh_local_monitors(SharedState& s) {
  auto monitors = s.platform->monitors();
  // With no screens reported the engine keeps its last ones.
  if (monitors.empty()) return;
  // The monitors are marked before the comparison, so the comparison and the stored list both see
  // the marked list.
  driven::mark_stand_in_monitors(s, monitors);
  bool same = false;
  {
    auto engine = s.pointer.engine.lock();
    // Without an engine nothing is stored either.
    if (!*engine) return;
    same = (*engine)->local.monitors == monitors;
  }
  // The engine is updated before store_local_monitors reads the engine's shape, so the stored
  // shape is the one after this update.
  if (!same) engine_step(s, [&](Engine& e, Effects& out) { out = e.update_local_monitors(monitors); });
  store_local_monitors(s, std::move(monitors));
  if (same) return;
  // Only a real change sets displays_recheck and calls screens::displays_changed; an equal list
  // just refreshes the stored copy.
  s.displays_recheck = true;
  screens::displays_changed(s);
}

}  // namespace marrowvane::runtime
