// Blacking out this computer's screens for the watchers that asked (screen_roles.h). The video
// host decides who holds the blackout; this side answers the asks and carries out each change:
// the curtain, the local input block, the engine's flag, the status, the watchers' messages,
// and locking this computer when the watching that held the blackout ends.
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "core/async/pool.h"
#include "core/log.h"
#include "platform/overlay.h"

namespace marrowvane::runtime::privacy {

namespace {

using mc::protocol::Message;
namespace overlay = marrowvane_platform::overlay;

// Joins the peers' shown names with ", ", so ids [a, b] give "A, B"; an empty list gives an empty
// string. The result labels the curtain and the log line.
std::string join_names(SharedState& s, const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += peer_name(s, id);
  }
  return out;
}

// Gives the same names as `join_names`, but as a list; the status's `curtain` field takes this
// form.
std::vector<std::string> names_of(SharedState& s, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(peer_name(s, id));
  return out;
}

// Gives the milliseconds of `s.now()` since its epoch; a negative count becomes 0, so the cast to
// unsigned cannot wrap.
uint64_t monotonic_ms(SharedState& s) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.now().time_since_epoch()).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// A linear search; the holder lists here are short.
bool holds(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// Whether the peer is among the curtain's holders; false when the host has no curtain. It takes
// the host lock for the whole check, so it must not be called while that lock is held.
bool is_watcher(SharedState& s, const std::string& peer) {
  auto host = s.sending->host.lock();
  return host->curtain() && holds(*host->curtain(), peer);
}

// The host decides with this computer's privacy setting, and no answer means no refusal.
// `update_blackout` only messages peers whose holding changed, so the asker is told its state
// directly when it is neither added nor dropped.
void on_privacy_request(SharedState& s, const std::string& p, bool on) {
  const bool allowed = s.local_info->read()->privacy;
  const auto answer = s.sending->host.lock()->ask_privacy(p, on, allowed);
  if (!answer) {
    // Whether the asker holds the curtain is compared across the settle, to see if
    // `update_blackout` already sent it a message.
    const bool before = is_watcher(s, p);
    update_blackout(s, std::nullopt);
    const bool after = is_watcher(s, p);
    if (before == after) s.net->peers().send(p, Message(Message::PrivacyState{after, std::nullopt}));
    return;
  }
  // Each refusal is explained with this computer's name and sent as state off, so the watcher can
  // show why.
  const std::string n = s.config.lock()->device_name;
  std::string text;
  switch (*answer) {
    case mc::video::PrivacyRefusal::NotAllowed: text = fmt::format("{} does not allow its screens to be blacked out.", n); break;
    case mc::video::PrivacyRefusal::NotWatching:
      text = fmt::format("{}'s screens can only be blacked out while you are watching one of them.", n);
      break;
    case mc::video::PrivacyRefusal::BroughtBack: text = fmt::format("Somebody at {} brought its screens back.", n); break;
  }
  mc::log::info(kLog, "not blacking out the screens for {}: {}", peer_name(s, p), text);
  s.net->peers().send(p, Message(Message::PrivacyState{false, text}));
}

// The holders are read before and after `settle` under one host lock, so the messages below
// compare a consistent pair of lists.
void update_blackout(SharedState& s, const std::optional<std::string>& reason) {
  std::vector<std::string> before, after;
  mc::video::CurtainChange change;
  {
    auto host = s.sending->host.lock();
    if (host->curtain()) before = *host->curtain();
    // The grace after a watching ended runs on the monotonic clock: a wall clock set back
    // would hold the blackout far longer than 5 s.
    change = host->settle(monotonic_ms(s));
    if (host->curtain()) after = *host->curtain();
  }
  using Kind = mc::video::CurtainChange::Kind;
  // When nothing changed, no platform call is made and no message is sent to anyone.
  if (change.kind == Kind::Unchanged) return;
  // For the blackout ending, the curtain, the input block, the engine flag and the status are
  // undone. The engine emits `Changed` only if its flag was still set.
  if (change.kind == Kind::Down) {
    overlay::set_curtain(std::nullopt);
    s.platform->set_local_block(false);
    engine_step(s, [](Engine& e, Effects& out) {
      if (!e.curtained) return;
      e.curtained = false;
      out.push_back(Effect::Changed{});
    });
    s.feed.status.lock()->curtain.clear();
    // The computer is locked only when the watching that held the blackout ended and the config
    // asks for it.
    if (change.watching_ended && s.config.lock()->lock_after_blackout) {
      mc::log::info(kLog, "the watching that blacked out the screens has ended: locking this computer");
      // Locking may wait on the session manager: it runs on the blocking pool.
      mc::async::run_blocking([platform = s.platform] { platform->lock_session(); });
    } else {
      mc::log::info(kLog, "this computer's screens are back");
    }
  } else {
    // For a blackout going up, the curtain shows the holders, e.g. "A, B". The engine flag is set
    // once and the pointer is brought home.
    const std::string joined = join_names(s, change.holders);
    mc::log::info(kLog, "this computer's screens are blacked out for {}", joined);
    overlay::set_curtain(joined);
    s.platform->set_local_block(true);
    engine_step(s, [](Engine& e, Effects& out) {
      if (e.curtained) return;
      e.curtained = true;
      out.push_back(Effect::Changed{});
      e.bring_pointer_home(out);
    });
    s.feed.status.lock()->curtain = names_of(s, change.holders);
  }
  // Messages follow the difference between the lists. New holders are told on with no reason, and
  // dropped holders are told off with `reason`; holders on both lists get nothing.
  for (const auto& id : after)
    if (!holds(before, id)) s.net->peers().send(id, Message(Message::PrivacyState{true, std::nullopt}));
  for (const auto& id : before)
    if (!holds(after, id)) s.net->peers().send(id, Message(Message::PrivacyState{false, reason}));
  changed(s);
}

// The host drops the blackout, and each former holder is given this reason.
void brought_back_here(SharedState& s) {
  mc::log::info(kTarget, "the escape chord was pressed here: the screens come back");
  s.sending->host.lock()->bring_back();
  update_blackout(s, fmt::format("Somebody at {} brought its screens back.", s.config.lock()->device_name));
}

void switched_off_here(SharedState& s) {
  s.sending->host.lock()->privacy_off();
  update_blackout(s, fmt::format("{} no longer lets its screens be blacked out.", s.config.lock()->device_name));
}

// The blackout settles first, so that an expired grace takes the curtain down before any lease is
// renewed.
void keep_curtain(SharedState& s) {
  update_blackout(s, std::nullopt);
  std::optional<std::vector<std::string>> holders = s.sending->host.lock()->curtain();
  if (!holders) return;
  // A curtain still shown only has its lease renewed.
  if (overlay::curtained()) return overlay::renew_curtain();
  bool wanted = false;
  {
    // The engine lock is let go before the overlay call.
    auto engine = s.pointer.engine.lock();
    wanted = *engine && (*engine)->curtained;
  }
  if (!wanted) return;
  mc::log::warn(kTarget, "the curtain's lease ran out while it was still wanted; putting it back");
  overlay::set_curtain(join_names(s, *holders));
}

}  // namespace marrowvane::runtime::privacy
