// The watch as the screen roles see it (watch_seam.h).
#include "app/runtime/watch_seam.h"

#include "app/runtime/screen_roles.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/watching.h"
#include "core/log.h"

namespace marrowvane::runtime::watch_seam {

namespace {

using mc::protocol::Message;

// Both the start and the end of a watch log under this name.
constexpr std::string_view kWatchLog = "marrowvane::runtime::watching";

// Keeps the roles' watch facts and the pointer's screen-sharing pair in step. Each is written
// under its own lock, taken one after the other and never both at once.
void set_watch(SharedState& s, std::optional<WatchFacts> w) {
  std::optional<std::pair<std::string, uint32_t>> pair;
  // The pair is copied out before `w` is moved into the roles, because `w` is not read after the
  // move.
  if (w) pair = std::pair{w->peer, w->monitor};
  *s.roles->watch.lock() = std::move(w);
  s.pointer.screen_sharing.lock()->watching = std::move(pair);
}

}  // namespace

// Returns a copy taken under the lock. The lock is let go at the end of the statement, so callers
// work on a snapshot.
std::optional<WatchFacts> facts(SharedState& s) { return *s.roles->watch.lock(); }

std::optional<ipc::Watching> record(SharedState& s) {
  auto w = facts(s);
  if (!w) return std::nullopt;
  ipc::Watching out;
  out.peer = w->peer;
  out.monitor = w->monitor;
  out.extended = w->made;
  // What the window showed of the watch before stays (the sender's reports, the blackout).
  auto status = s.feed.status.lock();
  // The old fields are carried over only while the status still names this peer and monitor. After
  // a switch to another screen they start out empty.
  if (status->watching && status->watching->peer == w->peer && status->watching->monitor == w->monitor) {
    out.blackout = status->watching->blackout;
    out.blackout_note = status->watching->blackout_note;
    out.source = status->watching->source;
    out.pointer = status->watching->pointer;
  }
  return out;
}

std::optional<std::string> start_watch(SharedState& s, const std::string& peer, uint32_t monitor, bool made) {
  std::optional<mc::device::DeviceInfo> device;
  {
    auto engine = s.pointer.engine.lock();
    // With no engine, or with a peer it does not know, `device` stays empty and the refusal says
    // the computer is not connected.
    if (*engine)
      if (auto it = (*engine)->peers.find(peer); it != (*engine)->peers.end()) device = it->second;
  }
  bool link_known = false;
  std::optional<bool> direct;
  std::optional<std::string> decode;
  {
    auto status = s.feed.status.lock();
    if (auto it = status->connected.find(peer); it != status->connected.end()) {
      link_known = true;
      direct = it->second.direct;
    }
    if (status->screen_decode.kind == ipc::Readiness::Kind::Unsupported) decode = status->screen_decode.reason;
  }
  // Only the watch half of the pair matters here; the extend half is dropped.
  auto [refused, unused] = watching::refusal_text(device ? &*device : nullptr, link_known, direct, decode);
  if (refused) return refused;
  // Sharp asks for 30 frames and adds the optional 200; otherwise it asks for 60 frames and leaves
  // that value out. The size asked for is always 3840x2160.
  const bool sharp = s.config.lock()->screen_motion == mc::config::ScreenMotion::Sharp;
  auto codecs = s.platform->decode_codecs();
  if (codecs.empty()) codecs = {"h264"};
  Message::MirrorRequest request{monitor, 3840, 2160, static_cast<uint8_t>(sharp ? 30 : 60), std::move(codecs),
                                 sharp ? std::optional<uint16_t>(200) : std::nullopt};
  // When the send fails, the earlier watch is left as it was: its facts stay and it gets no stop.
  if (!s.net->peers().send(peer, Message(std::move(request)))) return "That computer is not connected.";
  auto before = facts(s);
  const bool same = before && before->peer == peer && before->monitor == monitor;
  // The old peer is stopped only after the new request has gone out. Asking again for the same
  // peer and monitor sends no stop.
  if (before && !same)
    s.net->peers().send(before->peer, Message(Message::MirrorStop{before->monitor, "Switched to another screen.", false}));
  // `made` stays true when the same screen is asked for again. For example, before {A,1,made} and
  // watch(A,1,false) keeps made; watch(B,0,false) gives made=false and sends A a stop. `started`
  // is false again until started() is called.
  set_watch(s, WatchFacts{peer, monitor, made || (same && before->made), false, sharp});
  mc::log::info(kWatchLog, "asking {} for screen {}", peer_name(s, peer), monitor + 1);
  return std::nullopt;
}

// The old error is cleared first, so a start that succeeds leaves none. Keep-awake and the local
// monitors are refreshed whether or not the start was refused.
void watch(SharedState& s, const std::string& peer, uint32_t monitor, bool made) {
  s.feed.status.lock()->watch_error.reset();
  if (auto refused = start_watch(s, peer, monitor, made)) s.feed.status.lock()->watch_error = std::move(refused);
  driven::update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

void end_watching(SharedState& s, const std::string& reason) {
  auto before = facts(s);
  if (!before) return;
  set_watch(s, std::nullopt);
  s.net->peers().send(before->peer, Message(Message::MirrorStop{before->monitor, reason, false}));
  mc::log::info(kWatchLog, "stopped watching {}: {}", peer_name(s, before->peer), reason);
}

// Goes further than end_watching: it also drops the screen configuration, the pending extend
// request, the remembered return to the own screen and any watch error.
void stop_watching(SharedState& s) {
  end_watching(s, "Stopped watching.");
  driven::update_config_for_screens(s, std::nullopt);
  s.roles->extend_asked.lock()->reset();
  driven::forget_own_screen_return(s);
  s.feed.status.lock()->watch_error.reset();
  driven::update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

void started(SharedState& s, const std::string& peer, uint32_t monitor) {
  {
    auto w = s.roles->watch.lock();
    // A start reported for a watch that has since been replaced or ended is ignored, and it
    // triggers no refresh.
    if (!*w || (*w)->peer != peer || (*w)->monitor != monitor) return;
    (*w)->started = true;
  }
  driven::update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

}  // namespace marrowvane::runtime::watch_seam
