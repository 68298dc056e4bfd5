// The peer services family (peer_services.h). Peer messages with handlers of their own, and the
// dispatch of the services' messages.
#include <chrono>
#include <cmath>

#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/housekeeping/notes.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/step.h"
#include "app/runtime/transfers/transfers.h"
#include "app/runtime/screens/watch_seam.h"
#include "app/runtime/screens/watching.h"
#include "app/runtime/screens/window_list.h"
#include "platform/overlay.h"

namespace marrowvane::runtime {

namespace {
using Kind = mc::protocol::Message::Kind;
// A peer's ask to look for an update is acted on at most once per 300 s; see on_check_for_update.
constexpr auto kUpdateAskGap = std::chrono::seconds(300);
}  // namespace

// Only a paired computer may ask. Each accepted ask wakes the updater, if one runs, and is counted
// in the status together with the asker's name. A refused ask leaves the stored time as it was.
void on_check_for_update(SharedState& s, const std::string& from) {
  const std::string name = peer_name(s, from);
  if (!pairing::is_paired(s, from)) {
    mc::log::warn(kTarget, "{} asked this computer to look for an update without being trusted; ignored", name);
    return;
  }
  {
    auto* last = &s.services.update_asked;
    const auto now = s.now();
    // A reading earlier than the stored one is refused, as is any within the gap. With the last
    // ask at 0 s, an ask at 120 s is refused; one at 300 s passes and becomes the new last ask.
    if (*last && (now < **last || now - **last < kUpdateAskGap)) {
      mc::log::info(kTarget, "{} asked this computer to look for an update again; it looked a moment ago", name);
      return;
    }
    *last = now;
  }
  mc::log::info(kTarget, "{} asked this computer to look for an update", name);
  if (s.updater) s.updater->wake();
  auto status = s.feed.status.lock();
  ++status->update_asks;
  status->update_asked_by = name;
}

// The target's record is copied out under the engine lock, so the lock is released before passing
// on. The request points at that local copy, which lives for the whole call.
void on_wake_request(SharedState& s, const std::string& from, const std::string& target) {
  std::optional<mc::device::DeviceInfo> record;
  {
    auto engine = s.pointer.engine.lock();
    // With no engine yet, or a target the engine does not know, the request carries no record.
    if (*engine)
      if (auto it = (*engine)->known.find(target); it != (*engine)->known.end()) record = it->second;
  }
  const bool connected = s.net && s.net->peers().is_connected(target);
  const std::string asker_name = peer_name(s, from), target_name = peer_name(s, target);
  const auto paired = *s.paired->read();
  mc::wake::Request request{from, target, record ? &*record : nullptr, connected, asker_name, target_name};
  // Only packets from here: a peer's ask is never passed on to further computers.
  (void)mc::wake::pass_on(s.wake_lock, s.wake_pacer, paired, request, s.wake_to);
}

// The refusal is kept only on an input ask already open for that computer; otherwise it is only
// logged.
void on_input_refused(SharedState& s, const std::string& from, const std::string& reason) {
  mc::log::info(kTarget, "{} will not be driven: {}", peer_name(s, from), reason);
  auto status = s.feed.status.lock();
  if (auto it = status->input_asks.find(from); it != status->input_asks.end()) it->second.refused = reason;
}

// Only a watch of that very computer takes the state; any other message changes nothing. The
// publish runs after the watch's lock is released.
void on_privacy_state(SharedState& s, const std::string& from, bool on, const std::optional<std::string>& reason) {
  {
    // Into the watch itself: every publish of the watch is built from it.
    std::lock_guard lock(s.watching->mu);
    auto& w = s.watching->watch;
    if (!w || w->peer != from) return;
    w->blackout = on;
    w->blackout_note = reason;
  }
  watching::publish(s);
  const std::string name = peer_name(s, from);
  if (reason)
    mc::log::info(kTarget, "{}: {}", name, *reason);
  else
    mc::log::info(kTarget, "{}'s screens are {}", name, on ? "blacked out" : "showing");
  changed(s);
}

// One computer owns the laser at a time. The first to turn it on claims it, and others are ignored
// until the owner turns it off, which frees it and hides the point.
void laser_from_peer(SharedState& s, const std::string& from, bool on, double x, double y) {
  // A point that is not a number has no place on a screen.
  if (on && !(std::isfinite(x) && std::isfinite(y))) return;
  // The outer optional says whether the overlay changes at all; an inner none hides the point.
  std::optional<std::optional<marrowvane_platform::Point>> show;
  {
    auto sharing = s.pointer.screen_sharing.lock();
    auto& owner = sharing->laser_owner;
    if (!owner) {
      // A "laser off" while nobody owns the laser changes nothing.
      if (!on) return;
      owner = from;
      show.emplace(marrowvane_platform::Point{x, y});
    } else if (*owner == from) {
      if (on) {
        show.emplace(marrowvane_platform::Point{x, y});
      } else {
        owner.reset();
        show.emplace(std::nullopt);
      }
    }
  }
  // The overlay is set outside the screen-sharing lock.
  if (show) marrowvane_platform::overlay::set_laser(*show);
}

// Hides the laser only when that computer owns it, and frees the ownership.
void hide_laser_of(SharedState& s, const std::string& peer) {
  {
    auto sharing = s.pointer.screen_sharing.lock();
    if (sharing->laser_owner != peer) return;
    sharing->laser_owner.reset();
  }
  marrowvane_platform::overlay::set_laser(std::nullopt);
}

// Gives true when a service handled the message. Kinds not listed here go first to the screen
// roles, then to transfers, and the transfers' answer is returned.
bool on_service_message(SharedState& s, const std::string& from, mc::protocol::Message& message) {
  switch (message.kind()) {
    case Kind::CheckForUpdate:
      on_check_for_update(s, from);
      return true;
    case Kind::Wake:
      // Each case reads the payload of the kind it matched.
      on_wake_request(s, from, message.get_if<Kind::Wake>()->target);
      return true;
    case Kind::InputRefused:
      on_input_refused(s, from, message.get_if<Kind::InputRefused>()->reason);
      return true;
    case Kind::PrivacyState: {
      const auto& m = *message.get_if<Kind::PrivacyState>();
      on_privacy_state(s, from, m.on, m.reason);
      return true;
    }
    case Kind::Laser: {
      const auto& m = *message.get_if<Kind::Laser>();
      laser_from_peer(s, from, m.on, m.x, m.y);
      return true;
    }
    case Kind::Ring:
      on_ring(s, from, message.get_if<Kind::Ring>()->on);
      return true;
    case Kind::Notification: {
      auto& m = *message.get_if<Kind::Notification>();
      ipc::Note note{from, peer_name(s, from), std::move(m.key), std::move(m.app), std::move(m.title),
                     std::move(m.body), m.when_ms, m.can_reply, std::nullopt};
      notes::on_notification(s, from, std::move(note), std::move(m.icon));
      return true;
    }
    case Kind::NotificationIcon: {
      auto& m = *message.get_if<Kind::NotificationIcon>();
      notes::on_note_icon(s, from, m.key, std::move(m.png));
      return true;
    }
    case Kind::NotificationGone:
      notes::remove_note(s, from, message.get_if<Kind::NotificationGone>()->key);
      return true;
    case Kind::WindowsRequest:
      window_list::send_window_list(s, from);
      return true;
    case Kind::MirrorRequest:
      mirroring::on_mirror_request(s, from, *message.get_if<Kind::MirrorRequest>());
      return true;
    case Kind::MirrorStarted:
      // The start goes to the watch first, then to the seam, with the same monitor.
      watching::on_mirror_started(s, from, *message.get_if<Kind::MirrorStarted>());
      watch_seam::started(s, from, message.get_if<Kind::MirrorStarted>()->monitor);
      return true;
    case Kind::MirrorKeyframe:
      mirroring::on_keyframe_request(s, from, message.get_if<Kind::MirrorKeyframe>()->monitor,
                                     s.net->peers().rtt_ms(from));
      return true;
    default:
      if (on_screen_role_message(s, from, message)) return true;
      return transfers::on_transfer_message(s, from, message);
  }
}

}  // namespace marrowvane::runtime
