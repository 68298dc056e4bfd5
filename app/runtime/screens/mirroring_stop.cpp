// Part of the mirroring module: the ways a stream stops, and what the windows see of what is
// sent.
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "core/log.h"

namespace marrowvane::runtime::mirroring {

using mc::protocol::Message;

bool stop_stream(SharedState& s, const std::string& peer, uint32_t monitor) {
  auto left = drop_watcher(s.sending->captures, peer, monitor);
  const bool had = s.sending->host.lock()->stop(peer, monitor);
  if (had) {
    publish_sending(s);
    extend::linger_made_screen(s, peer, monitor);
  }
  // The emptied capture stops after every lock was let go.
  let_go(std::move(left));
  return had;
}

void on_capture_stopped(SharedState& s, const std::string& peer, uint32_t monitor,
                        const std::shared_ptr<Guarded<mc::video::SendQueue>>& queue,
                        const std::optional<std::string>& reason) {
  if (!still_sending(s.sending->captures, peer, monitor, queue)) return;
  if (!stop_stream(s, peer, monitor)) return;
  mc::log::info(kLog, "screen {} stopped being captured; telling {}", monitor, peer_name(s, peer));
  const std::string text = reason ? "That screen stopped being captured: " + *reason + "."
                                  : std::string("That screen stopped being captured.");
  s.net->peers().send(peer, Message(Message::MirrorStop{monitor, text, true}));
}

void stop_all_streams(SharedState& s, const std::string& reason) {
  std::vector<std::pair<std::string, uint32_t>> keys;
  {
    auto host = s.sending->host.lock();
    for (const auto& [key, stream] : host->streams()) keys.push_back(key);
  }
  for (const auto& [peer, monitor] : keys)
    if (stop_stream(s, peer, monitor)) s.net->peers().send(peer, Message(Message::MirrorStop{monitor, reason, true}));
}

void forget_peer(SharedState& s, const std::string& peer) {
  const auto monitors = s.sending->host.lock()->forget(peer);
  for (uint32_t m : monitors) let_go(drop_watcher(s.sending->captures, peer, m));
  if (!monitors.empty()) publish_sending(s);
}

void publish_sending(SharedState& s) {
  std::vector<ipc::MirrorEntry> list;
  std::set<std::pair<std::string, uint32_t>> relayed;
  {
    auto host = s.sending->host.lock();
    for (const auto& [key, stream] : host->streams()) {
      list.push_back({key.first, key.second, stream.plan});
      if (stream.profile != mc::video::Profile::Direct) relayed.insert(key);
    }
  }
  std::set<std::pair<std::string, uint32_t>> sending(relayed.begin(), relayed.end());
  for (const auto& e : list) sending.insert({e.peer, e.screen});
  {
    auto status = s.feed.status.lock();
    status->mirroring = std::move(list);
    status->mirroring_relayed = std::move(relayed);
  }
  // The housekeeping's view of what is sent (made screens nobody watches go).
  s.pointer.screen_sharing.lock()->sending = std::move(sending);
  changed(s);
  // A watcher that held a blackout may have stopped watching: its grace starts now.
  privacy::update_blackout(s, std::nullopt);
}

}  // namespace marrowvane::runtime::mirroring
