// The peer sessions family (peer_sessions.h): a computer coming, with what it is told again,
// and its path changing.
#include "app/runtime/peers/peer_sessions.h"

#include "app/clipboard_texts.h"
#include "app/runtime/history/connection_history.h"
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/notices.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/routing/routing.h"
#include "app/runtime/screens/screens.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/step.h"

namespace marrowvane::runtime {

namespace {

using mc::protocol::Message;

// Whether the screens sent to that computer must be set up again for the new path.
bool path_kind_changed(const mc::rows::Link& before, const mc::rows::Link& after) {
  return before.direct != after.direct || before.public_relay != after.public_relay;
}


// What this computer told the computer of a session that was replaced, told again on the new one.
void tell_again(SharedState& s, const std::string& id) {
  std::optional<Message> secure, desk;
  {
    auto note = s.secure_input_note.lock();
    if (*note && (*note)->peer == id) secure = Message(Message::SecureInput{(*note)->value});
  }
  {
    auto* note = &s.services.desk_note;
    if (*note && (*note)->peer == id)
      desk = Message(Message::Desk{static_cast<mc::protocol::DeskShowing>((*note)->value)});
  }
  {
    auto note = s.terminal_note.lock();
    if (*note && (*note)->peer == id) note->reset();
  }
  if (!s.net) return;
  if (secure) s.net->peers().send(id, std::move(*secure));
  if (desk) s.net->peers().send(id, std::move(*desk));
}

}  // namespace

void peer_connected(SharedState& s, marrowvane_net::NetEvent::Connected& e) {
  const std::string id = e.device.id;
  // A session that ended before its event was handled changes nothing.
  if (!s.net || !s.net->peers().is_connected(id)) return;
  std::optional<mc::rows::Link> earlier;
  {
    auto status = s.feed.status.lock();
    if (auto it = status->connected.find(id); it != status->connected.end()) earlier = it->second;
    status->connected[id] = e.link;
    status->auth_failures.erase(id);
    status->pair_requests.erase(id);
    status->waking.erase(id);
  }
  if (e.legacy_id)
    engine_step(s, [&](Engine& engine, Effects& out) { out = engine.rename_device(*e.legacy_id, id); });
  connection_history::connected(s, {id, e.device.name, e.device.os, e.device.app_version}, e.link.rtt_ms);
  engine_step(s, [&](Engine& engine, Effects& out) { out = engine.on_peer_connected(e.device); });

  bool announce = false;
  {
    auto* presence = &s.services.presence;
    auto it = presence->peers.find(id);
    if (it == presence->peers.end()) announce = s.now() - presence->built >= kSettling;
    else announce = it->second.kind == Presence::Kind::Announced;
    presence->peers[id] = Presence{Presence::Kind::Online, e.device.name, s.now()};
  }
  if (announce) toast(s, fmt::format("marrowvane-came-{}", id), presence_notice(CameOnline{e.device.name}));

  publish_paths(s, id);
  routing::spawn_port_forwards(s);
  if (size_t resumed = shared_clipboard::on_peer_back(s, id, e.device.resumes_files); resumed > 0) {
    const std::string name = peer_name(s, id);
    mc::log::info("marrowvane::runtime::transfers", "carrying on with {} from {}", clipboard::files_count(resumed), name);
    shared_clipboard::set_transfer_line(s, fmt::format("Carrying on with {} from {}", clipboard::files_count(resumed), name));
  }
  if (earlier) {
    tell_again(s, id);
    // Like any path change: the streams are decided again once the path has been quiet.
    if (path_kind_changed(*earlier, e.link)) mirroring::spawn_streams_task(s, id);
  }
  screens::push_local_screen_state(s);
}

void path_changed(SharedState& s, const marrowvane_net::NetEvent::PathChanged& e) {
  bool restream = false;
  {
    auto status = s.feed.status.lock();
    if (auto it = status->connected.find(e.id); it != status->connected.end()) {
      restream = path_kind_changed(it->second, e.link);
      it->second = e.link;
    }
  }
  if (restream) mirroring::spawn_streams_task(s, e.id);
  connection_history::path_changed(s, e.id, e.link.rtt_ms);
}

}  // namespace marrowvane::runtime
