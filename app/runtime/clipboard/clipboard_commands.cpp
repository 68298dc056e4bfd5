// The shared clipboard family (shared_clipboard.h): the clipboard as a whole, as the user asks
// for it. A pause, its end and a change of it reach the Status, the engine and the peers; a send
// to one computer or to every one is checked here, offered on the clipboard lane and told in a
// notice.
#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "app/clipboard_texts.h"
#include "app/runtime/pushes.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/transfers/transfers_exchange.h"
#include "core/async/pool.h"
#include "core/log.h"

namespace marrowvane::runtime::shared_clipboard {

namespace {

// Why nothing may be sent from here now: sharing is off, or paused until a time of day.
std::optional<std::string> paused_text(SharedState& s) {
  if (!s.config.lock()->share_clipboard) return std::string("Clipboard sharing is off on this computer");
  const auto until = *s.clipboard_paused_until.lock();
  if (until && *until > s.wall_ms()) return clipboard::paused_here_until(*until);
  return std::nullopt;
}

void not_sent(SharedState& s, const std::string& to, const std::string& reason) {
  mc::log::info(kClip, "not sending the clipboard to {}: {}", to, reason);
  show_notice(s, fmt::format("{}, so the clipboard was not sent", reason));
}

// A send the user asked for goes even when the peer was offered the same copy before.
void forget_peer_copies(SharedState& s, const std::string& peer) {
  s.exchange->last_text.lock()->erase(peer);
  s.exchange->last_offer.lock()->erase(peer);
}

struct Target {
  std::string id;
  std::string name;
};

void send_one_job(SharedState& s, const std::string& peer, bool as_asked) {
  const std::string name = peer_name(s, peer);
  auto offered = offer_clipboard(s, peer);
  if (!as_asked) return;
  show_notice(s, offered ? fmt::format("Clipboard sent to {}", name) : offered.error());
}

void send_to_all_job(SharedState& s, const std::vector<Target>& targets, std::vector<std::string> left_out) {
  std::vector<std::string> ids, names;
  for (const auto& target : targets) ids.push_back(target.id);
  auto offered = offer_clipboard_to(s, ids);
  for (size_t n = 0; n < targets.size(); ++n) {
    if (offered[n]) names.push_back(targets[n].name);
    else left_out.push_back(std::move(offered[n].error()));
  }
  show_notice(s, clipboard::sent_notice(names, left_out));
}

}  // namespace

void pause_clipboard(SharedState& s, std::optional<uint32_t> minutes) {
  // A pause of no length would end where it begins: it resumes, as its end would.
  if (!minutes || *minutes == 0) {
    const auto was = std::exchange(*s.clipboard_paused_until.lock(), std::nullopt);
    if (!was) return;
    mc::log::info(kClip, "clipboard resumed");
    return apply_pause(s);
  }
  if (!s.config.lock()->share_clipboard) return;
  const uint64_t now = s.wall_ms();
  const uint64_t length = uint64_t{*minutes} * 60'000;
  const uint64_t until = length > std::numeric_limits<uint64_t>::max() - now ? std::numeric_limits<uint64_t>::max() : now + length;
  *s.clipboard_paused_until.lock() = until;
  mc::log::info(kClip, "clipboard paused {}", clipboard::pause_length(*minutes));
  apply_pause(s);
}

void apply_pause(SharedState& s) {
  const bool shared_now = s.config.lock()->share_clipboard && !clipboard_paused(s);
  {
    auto until = s.clipboard_paused_until.lock();
    const bool ahead = *until && **until > s.wall_ms();
    s.feed.status.lock()->clipboard_paused_until = ahead ? *until : std::nullopt;
  }
  // The engine takes a peer's text only while it is told the clipboard is shared.
  auto settings = s.config.lock()->engine_settings();
  settings.share_clipboard = shared_now;
  engine_step(s, [&](Engine& engine, Effects& out) { out = engine.set_settings(std::move(settings)); });
  if (!shared_now) forget_offers(s);
  push_local_clipboard_off(s);
}

void forget_offers(SharedState& s) { s.exchange->last_offer.lock()->clear(); }

void spawn_send(SharedState& s, const std::string& peer, bool as_asked) {
  // The engine asks only while the clipboard is shared; a pause may have begun since.
  if (!as_asked && !clipboard_shared(s)) return;
  mc::async::run_blocking(mc::async::Lane::Clipboard,
                          [state = s.shared_from_this(), peer, as_asked] { send_one_job(*state, peer, as_asked); });
}

void send_clipboard_to(SharedState& s, const std::string& peer) {
  const std::string name = peer_name(s, peer);
  std::optional<mc::device::DeviceInfo> info;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine)
      if (auto it = (*engine)->peers.find(peer); it != (*engine)->peers.end()) info = it->second;
  }
  if (info && !(s.net && s.net->peers().is_connected(peer))) info.reset();
  std::optional<std::string> reason = paused_text(s);
  if (!reason && !info) reason = fmt::format("{} is not connected", name);
  if (!reason && info->clipboard_off) reason = fmt::format("Clipboard sharing is off on {}", name);
  if (reason) return not_sent(s, name, *reason);
  mc::log::info(kClip, "sending the clipboard to {}, as asked", name);
  forget_peer_copies(s, peer);
  spawn_send(s, peer, true);
}

void send_clipboard_to_all(SharedState& s) {
  if (auto reason = paused_text(s)) {
    mc::log::info(kClip, "not sending the clipboard to every computer: {}", *reason);
    return show_notice(s, fmt::format("{}, so the clipboard was not sent", *reason));
  }
  std::vector<mc::device::DeviceInfo> known;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine)
      for (const auto& [_, info] : (*engine)->peers) known.push_back(info);
  }
  std::erase_if(known, [&](const mc::device::DeviceInfo& d) { return !(s.net && s.net->peers().is_connected(d.id)); });
  std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.id) < std::tie(b.name, b.id);
  });
  std::vector<Target> targets;
  std::vector<std::string> left_out;
  for (const auto& info : known) {
    std::string name = peer_name(s, info.id);
    if (info.clipboard_off) left_out.push_back(fmt::format("Clipboard sharing is off on {}", name));
    else targets.push_back(Target{info.id, std::move(name)});
  }
  mc::log::info(kClip, "sending the clipboard to {} computers, as asked; {} left out", targets.size(), left_out.size());
  if (targets.empty()) return show_notice(s, clipboard::sent_notice({}, left_out));
  for (const auto& target : targets) forget_peer_copies(s, target.id);
  mc::async::run_blocking(mc::async::Lane::Clipboard,
                          [state = s.shared_from_this(), targets = std::move(targets), left_out = std::move(left_out)] {
                            send_to_all_job(*state, targets, left_out);
                          });
}

}  // namespace marrowvane::runtime::shared_clipboard
