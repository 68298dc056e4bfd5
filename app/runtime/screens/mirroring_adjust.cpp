// Part of the mirroring module: the watchers' pointer task, the wait for a peer's path to settle,
// and re-deciding a peer's streams when its path changed.
#include <algorithm>

#include "app/runtime/loop.h"
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/texts/refusals.h"
#include "core/async/time.h"
#include "core/log.h"

namespace marrowvane::runtime::mirroring {

namespace {

using mc::protocol::Message;
using mc::video::Profile;

// The pointer task wakes at least once per tick even when the pointer is still. The gap is the
// least time between two pointer messages.
constexpr auto kPointerTick = std::chrono::milliseconds(12);
constexpr auto kPointerGap = std::chrono::milliseconds(4);
// After a peer's path is last reported to change, it must stay unchanged this long before its
// streams are decided again.
constexpr auto kSettle = std::chrono::seconds(3);

}  // namespace

// Maps the local cursor onto a picture of width×height by its share of the monitor's rect.
// Example: rect x=1920, y=0, w=1920, h=1080, cursor (2880, 540), picture 1280×720 gives rx=960,
// ry=540 and the point (640, 360). Returns nothing while the engine's mode is remote, or when
// there is no cursor, the monitor index is out of range, the rect is empty, or the cursor is off
// this monitor.
std::optional<mc::protocol::Point> pointer_on_picture(SharedState& s, uint32_t monitor, uint32_t width,
                                                      uint32_t height) {
  {
    auto engine = s.pointer.engine.lock();
    // The engine lock is held only for this check and is released before the platform and
    // local_info are read.
    if (*engine && (*engine)->mode.remote()) return std::nullopt;
  }
  const auto at = s.platform->cursor_position();
  if (!at) return std::nullopt;
  mc::geometry::RawRect rect;
  {
    auto info = s.local_info->read();
    if (monitor >= info->monitors.size()) return std::nullopt;
    rect = info->monitors[monitor].rect;
  }
  // This guard keeps the divisions below from using a zero or negative size.
  if (rect.w <= 0 || rect.h <= 0) return std::nullopt;
  const double rx = double(at->x) - rect.x, ry = double(at->y) - rect.y;
  // The range is half-open: the right and bottom edges count as outside, so the point stays below
  // width and height.
  if (rx < 0 || ry < 0 || rx >= rect.w || ry >= rect.h) return std::nullopt;
  return mc::protocol::Point{width * (rx / rect.w), height * (ry / rect.h)};
}

// Sends this watcher the pointer's place on the picture, on each tick or local move, no closer
// than kPointerGap apart, and only when it changed. It ends when the state is gone, when the
// stream no longer sends through setup.queue, when there is no network, or when a send fails.
mc::async::Task<void> pointer_task(std::weak_ptr<SharedState> weak, PointerSetup setup) {
  bool sent_any = false;
  std::optional<mc::protocol::Point> last;
  // Starting one gap in the past lets the first message go out without waiting.
  auto last_sent = mc::clock::now() - kPointerGap;
  auto next_tick = mc::clock::now();
  std::optional<mc::async::Watch<uint64_t>> moves;
  if (auto s = weak.lock()) moves = s->pointer.moves;
  if (!moves) co_return;
  // `seen` holds the move counter, and the wait below resolves only once the counter differs from
  // it.
  uint64_t seen = moves->get();
  for (;;) {
    // The tick, or a move of the local pointer, whichever comes first.
    (void)co_await mc::async::timeout_at(next_tick, moves->wait_for([seen](const uint64_t& v) { return v != seen; }));
    // Taking the new value here means the next wait ignores moves that were already handled.
    seen = moves->get();
    const auto now = mc::clock::now();
    // A late tick moves the schedule to now instead of catching up. Example: next_tick=100 and
    // now=130 give max(112, 130)=130.
    if (now >= next_tick) next_tick = std::max(next_tick + kPointerTick, now);
    // This enforces the gap. Example: last sent at 100 and woken at 102, it sleeps until 104.
    if (now < last_sent + kPointerGap) (void)co_await mc::async::sleep_until(last_sent + kPointerGap);
    // The state is locked only after all waits, so this task does not keep it alive while it
    // sleeps.
    auto s = weak.lock();
    if (!s) co_return;
    // The queue identifies this stream: once the peer is served through another queue, this task
    // stops.
    if (!still_sending(s->sending->captures, setup.peer, setup.monitor, setup.queue)) co_return;
    auto at = pointer_on_picture(*s, setup.monitor, setup.width, setup.height);
    // An unchanged point is not sent again, and that includes staying off the picture. The very
    // first message always goes out, even when the point is empty.
    if (sent_any && at == last) continue;
    sent_any = true;
    last = at;
    last_sent = mc::clock::now();
    if (!s->net || !s->net->peers().send(setup.peer, Message(Message::MirrorPointer{setup.monitor, at, 0}))) co_return;
  }
}

// Only a peer that is being sent streams is tracked. Each call stamps the peer's settling time
// with now, and only the call that inserts the entry spawns a settle task. Later calls only push
// the stamp forward, which lengthens the wait.
void spawn_streams_task(SharedState& s, const std::string& peer) {
  if (s.sending->host.lock()->streams_to(peer).empty()) return;
  {
    auto settling = s.sending->settling.lock();
    auto [it, fresh] = settling->insert_or_assign(peer, mc::clock::now());
    if (!fresh) return;
  }
  if (auto ex = runtime_handle(s)) mc::async::spawn(*ex, settle_task(s.weak_from_this(), peer));
}

// Waits until the peer's stamp is kSettle old, then removes it and posts AdjustStreams. Because
// the stamp can move while this task sleeps, each round sleeps only the remaining time and then
// checks again. Example: stamped at 0 and restamped at 2, it wakes at 3, finds 1 s elapsed and
// sleeps 2 s more. The task ends early if the state is gone or the entry was removed.
mc::async::Task<void> settle_task(std::weak_ptr<SharedState> weak, std::string peer) {
  for (;;) {
    mc::clock::Duration remaining{};
    {
      auto s = weak.lock();
      if (!s) co_return;
      auto settling = s->sending->settling.lock();
      auto it = settling->find(peer);
      if (it == settling->end()) co_return;
      // A stamp ahead of now counts as zero elapsed time.
      const auto elapsed = std::max(mc::clock::now() - it->second, mc::clock::Duration{});
      if (elapsed >= kSettle) {
        settling->erase(it);
        // The adjustment is posted rather than run here, so it does not run under the settling
        // lock.
        post(*s, RuntimeCommand::AdjustStreams{peer});
        co_return;
      }
      remaining = kSettle - elapsed;
    }
    (void)co_await mc::async::sleep_for(remaining);
  }
}

// A peer is skipped only when it repeats the previous key's peer. Each peer is therefore listed
// once as long as streams() yields a peer's keys together.
void adjust_all_streams(SharedState& s) {
  std::vector<std::string> peers;
  {
    auto host = s.sending->host.lock();
    for (const auto& [key, stream] : host->streams())
      if (peers.empty() || peers.back() != key.first) peers.push_back(key.first);
  }
  // The host lock is released by this point, since adjust_streams takes it again.
  for (const auto& peer : peers) adjust_streams(s, peer);
}

// First works out the path answer for each monitor sent to the peer, without the host lock held.
// Then, under the host lock, it decides again every stream whose answer differs from its profile:
// a refusal stops the stream, and any other answer stops it, re-requests it with the new profile
// and adopts the new plan. Messages, logs and restarts happen only after the host lock is
// released.
void adjust_streams(SharedState& s, const std::string& peer) {
  const auto monitors = s.local_info->read()->monitors;
  const auto sent = s.sending->host.lock()->streams_to(peer);
  std::map<uint32_t, mc::video::OrRefusal<Profile>> answers;
  // path_profile reads the feed status and the config, so it is called before the host lock is
  // taken.
  for (uint32_t m : sent) answers.insert_or_assign(m, path_profile(s, peer, m));

  struct Outcome {
    uint32_t monitor = 0;
    std::optional<std::string> stop;
    mc::video::MirrorPlan plan;
  };
  std::vector<Outcome> outcomes;
  {
    auto host = s.sending->host.lock();
    struct Change {
      uint32_t monitor;
      mc::video::OrRefusal<Profile> answer;
    };
    std::vector<Change> changes;
    for (const auto& [key, stream] : host->streams()) {
      if (key.first != peer) continue;
      auto it = answers.find(key.second);
      // A stream that appeared between the two host locks has no answer, so it is decided with the
      // "still working out" refusal.
      mc::video::OrRefusal<Profile> answer =
          it == answers.end() ? mc::video::OrRefusal<Profile>(std::string(texts::kStillWorkingOut))
                              : it->second;
      // An unchanged profile needs nothing. A refusal answer always counts as a change.
      if (auto* p = std::get_if<Profile>(&answer); p && *p == stream.profile) continue;
      changes.push_back({key.second, std::move(answer)});
    }
    // Moves onto the public meeting point come last, after the streams that leave it.
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
      auto public_relay = [](const Change& c) {
        auto* p = std::get_if<Profile>(&c.answer);
        return p && *p == Profile::PublicRelay;
      };
      // Only a non-public answer is ordered before a public-relay one, and the stable sort keeps
      // each group's order. Example: [public m1, direct m2, refusal m3] becomes [m2, m3, m1].
      return !public_relay(a) && public_relay(b);
    });
    for (auto& change : changes) {
      const auto* stream = host->stream(peer, change.monitor);
      if (!stream) continue;
      // The request is copied because host->stop runs before host->request uses it.
      const auto request = stream->request;
      auto decided = host->decide({peer, change.monitor}, request, monitors, change.answer);
      if (auto* refusal = std::get_if<std::string>(&decided)) {
        host->stop(peer, change.monitor);
        outcomes.push_back({change.monitor, *refusal, {}});
      } else {
        auto [profile, plan] = std::get<std::pair<Profile, mc::video::MirrorPlan>>(decided);
        host->stop(peer, change.monitor);
        (void)host->request(peer, request, monitors, true, true, profile);
        host->adopt(peer, change.monitor, plan);
        outcomes.push_back({change.monitor, std::nullopt, plan});
      }
    }
  }
  for (const auto& outcome : outcomes) {
    if (outcome.stop) {
      // The emptied capture, `left`, is let go last, once the peer has been told.
      auto left = drop_watcher(s.sending->captures, peer, outcome.monitor);
      publish_sending(s);
      // A screen made for the peer stays a while, as after any other stop.
      extend::linger_made_screen(s, peer, outcome.monitor);
      mc::log::info(kLog, "stopped sending screen {} to {}: {}", outcome.monitor, peer_name(s, peer), *outcome.stop);
      if (s.net) s.net->peers().send(peer, Message(Message::MirrorStop{outcome.monitor, *outcome.stop, true}));
      let_go(std::move(left));
      continue;
    }
    std::optional<std::string> codec;
    {
      std::lock_guard lock(s.sending->captures.mu);
      // The codec is that of the capture now serving the peer. A peer that is no longer served is
      // not restarted.
      if (auto* record = serving(s.sending->captures, peer, outcome.monitor)) codec = record->codec;
    }
    if (!codec) continue;
    // The profile is read back from the host as adopt left it.
    const auto profile = s.sending->host.lock()->profile_for(peer, outcome.monitor);
    if (!profile) continue;
    mc::log::info(kLog, "the path to {} moved; sending screen {} again as {}", peer_name(s, peer), outcome.monitor,
                  mc::video::profile_name(*profile));
    start_mirroring(s, peer, outcome.monitor, outcome.plan, *codec, *profile);
  }
}

}  // namespace marrowvane::runtime::mirroring
