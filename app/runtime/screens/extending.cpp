// Screens made here for other computers (screen_roles.h): each request is refused, answered
// again, reshaped or made anew; the list is published for the window; a made screen stays a
// while after its stream ended and goes once nobody has watched it for 30 s.
#include <algorithm>
#include <set>

#include "app/runtime/loop.h"
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/texts/refusals.h"
#include "core/log.h"

namespace marrowvane::runtime {

std::shared_ptr<ScreenRoles> make_screen_roles() { return std::make_shared<ScreenRoles>(); }

namespace extend {

// Copies width, height, scale and size_mm into the platform's plan, field by field.
marrowvane_platform::ExtendPlan to_platform(const mc::video::ExtendPlan& p) {
  return {p.width, p.height, p.scale, p.size_mm};
}

namespace {

using mc::protocol::Message;
namespace text = mc::protocol::screen_text;

// Exact match on all four fields; update_made_screens uses it to find a made screen's place in the
// monitor list.
bool same_rect(const mc::geometry::RawRect& a, const mc::geometry::RawRect& b) {
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// Makes the peer's screen anew with generation g; any earlier one goes first.
void make_anew(SharedState& s, const std::string& p, const mc::video::ExtendPlan& plan, uint32_t room, uint64_t g) {
  // The old record is taken out under the lock and dropped after the lock is released, so
  // destroying its virtual screen never happens with made_screens held.
  std::optional<MadeScreen> old;
  {
    auto made = s.roles->made_screens.lock();
    if (auto it = made->find(p); it != made->end()) {
      old = std::move(it->second);
      made->erase(it);
    }
  }
  // The old virtual screen goes before the new one is made.
  old.reset();
  const auto [name, id] = driven::made_screen_names(s, p);
  auto screen = s.platform->make_virtual_screen(name, id, to_platform(plan), room);
  // On failure the peer is refused and no record remains for it, because the old one was already
  // erased above.
  if (!screen) {
    mc::log::warn(kLog, "could not make a screen for {}: {:#}", peer_name(s, p), screen.error());
    refuse_extend(s, p, std::string(text::kCouldNotMake));
    return;
  }
  mc::log::info(kLog, "made a screen for {}: {}x{} at {}x", peer_name(s, p), plan.width, plan.height, int(plan.scale));
  // The slot may have been filled again between the two locks; any screen it holds is moved out
  // and destroyed after the lock, and a fresh record stamped now with generation g takes its
  // place.
  std::optional<MadeScreen> replaced;
  {
    auto made = s.roles->made_screens.lock();
    auto& slot = (*made)[p];
    if (slot.screen) replaced = std::move(slot);
    slot = MadeScreen{s.now(), std::nullopt, std::nullopt, plan, std::move(*screen), g, std::nullopt};
  }
  replaced.reset();
  publish_made_screens(s);
  // The new wait carries generation g; a wait still running for an older generation finds a
  // different generation on its next look and ends.
  spawn_extend_task(s, p, g);
}

}  // namespace

// Logs and sends ExtendRefused only; no record is touched.
void refuse_extend(SharedState& s, const std::string& peer, const std::string& reason) {
  mc::log::info(kLog, "not making a screen for {}: {}", peer_name(s, peer), reason);
  s.net->peers().send(peer, Message(Message::ExtendRefused{reason}));
}

void on_extend_request(SharedState& s, const std::string& p, const mc::protocol::body::ExtendRequest& r) {
  const auto refuse = [&](std::string_view why) { refuse_extend(s, p, std::string(why)); };
  if (!s.config.lock()->share_screen) return refuse(text::kNotShared);
  std::optional<mc::rows::Link> link;
  {
    auto status = s.feed.status.lock();
    if (status->screen_capture.kind != ipc::Capture::Kind::Ready)
      return refuse("This computer cannot send a picture of its screen.");
    if (auto it = status->connected.find(p); it != status->connected.end()) link = it->second;
  }
  if (s.driver_install_running.load())
    return refuse("This computer is installing its display driver. Ask again in a moment.");
  if (auto why = s.platform->virtual_screens()) return refuse(*why);
  // link->direct is an optional flag: no link or an unknown flag gives the still-working-out
  // refusal, and a known relayed (false) link gives the needs-direct one.
  if (!link || !link->direct) return refuse(texts::kStillWorkingOut);
  if (!*link->direct)
    return refuse(texts::kNewScreenNeedsDirect);
  // The plan may refuse the size. The room is worked out from the raw request without zoom and is
  // used only when a new screen is made.
  const auto plan = mc::video::extend_plan(r.width, r.height, r.dpi, r.scale, r.zoom);
  if (!plan) return refuse(text::kCannotMakeSize);
  const uint32_t room = mc::video::extend_room(r.width, r.height, r.dpi, r.scale);
  // Accepting a request clears any invite still pending for this peer.
  s.feed.status.lock()->extend_invites.erase(p);

  // The same shape: the wait answers, or the listed screen is answered again.
  std::shared_ptr<marrowvane_platform::VirtualScreen> reshaping;
  {
    auto made = s.roles->made_screens.lock();
    auto it = made->find(p);
    // Same plan, not yet listed: a wait for it is already running and will send ExtendReady
    // itself. Same plan, listed and present: the linger clock restarts and the recorded monitor is
    // sent again. Listed without a rect falls through to a new screen.
    if (it != made->end() && it->second.plan == *plan) {
      if (!it->second.listed) return;
      if (it->second.screen && it->second.screen->rect()) {
        it->second.listed->since = s.now();
        const uint32_t monitor = it->second.listed->monitor;
        { auto released = std::move(made); }
        s.net->peers().send(p, Message(Message::ExtendReady{monitor}));
        return;
      }
    } else if (it != made->end() && it->second.screen && it->second.screen->rect()) {
      // Stamping reasked_at keeps a wait still running for the old generation from asking the
      // platform again for the old shape during the five-second settle time while the resize is
      // under way.
      it->second.reasked_at = s.now();
      reshaping = it->second.screen;
    }
  }
  // fetch_add returns the value before the increment; every path below uses this generation, so
  // older waits for this peer stop.
  const uint64_t g = s.roles->next_generation.fetch_add(1);
  if (reshaping) {
    // Resizing runs outside the lock.
    auto resized = reshaping->resize(to_platform(*plan));
    if (resized) {
      bool kept = false;
      {
        auto made = s.roles->made_screens.lock();
        auto it = made->find(p);
        // The record must still hold the same screen; if it was replaced or removed meanwhile, a
        // new screen is made instead.
        if (it != made->end() && it->second.screen == reshaping) {
          it->second.plan = *plan;
          it->second.asked_at = s.now();
          // Unlisting means the new wait must find the screen in its new shape before it answers.
          it->second.listed.reset();
          it->second.generation = g;
          kept = true;
        }
      }
      if (kept) {
        mc::log::info(kLog, "reshaping the screen made for {} to {}x{} at {}x", peer_name(s, p), plan->width,
                      plan->height, int(plan->scale));
        publish_made_screens(s);
        spawn_extend_task(s, p, g);
        return;
      }
    } else {
      mc::log::info(kLog, "the screen made for {} is made again: {:#}", peer_name(s, p), resized.error());
    }
    // Our reference goes before make_anew, which destroys the old screen before making the next
    // one.
    reshaping.reset();
  }
  make_anew(s, p, *plan, room, g);
}

// Maps each peer to its screen's monitor index, or none while it is still awaited, then writes the
// map into the status and signals the change.
void publish_made_screens(SharedState& s) {
  ipc::PeerMap<std::optional<uint32_t>> extended;
  {
    auto made = s.roles->made_screens.lock();
    for (const auto& [peer, m] : *made)
      extended[peer] = m.listed ? std::optional(m.listed->monitor) : std::nullopt;
  }
  s.feed.status.lock()->extended = std::move(extended);
  changed(s);
}

void update_made_screens(SharedState& s) {
  // A copy of the monitor list, so local_info's lock is never held together with made_screens.
  const auto monitors = s.local_info->read()->monitors;
  bool moved = false;
  {
    auto made = s.roles->made_screens.lock();
    for (auto& [peer, m] : *made) {
      if (!m.listed || !m.screen) continue;
      const auto rect = m.screen->rect();
      if (!rect) continue;
      for (size_t i = 0; i < monitors.size(); ++i) {
        if (!same_rect(monitors[i].rect, *rect)) continue;
        // Example: the list shifts and the screen recorded as monitor 1 is found at index 2; the
        // index becomes 2 and the list is republished. A screen found nowhere keeps its old index.
        if (i != m.listed->monitor) {
          m.listed->monitor = static_cast<uint32_t>(i);
          moved = true;
        }
        break;
      }
    }
  }
  if (moved) publish_made_screens(s);
}

void linger_made_screen(SharedState& s, const std::string& peer, uint32_t monitor) {
  {
    auto made = s.roles->made_screens.lock();
    auto it = made->find(peer);
    // Only a listed record for that same monitor is touched, so the end of a stream of another
    // screen changes nothing.
    if (it == made->end() || !it->second.listed || it->second.listed->monitor != monitor) return;
    // Restarting since makes drop_unwatched_made_screens wait the full kLinger from now.
    it->second.listed->since = s.now();
  }
  mc::log::info(kLog, "the screen made for {} stays {}s with its stream ended, in case it comes back", peer_name(s, peer),
                std::chrono::duration_cast<std::chrono::seconds>(kLinger).count());
}

size_t drop_unwatched_made_screens(SharedState& s) {
  std::set<std::pair<std::string, uint32_t>> sent;
  {
    // A snapshot of the sent streams, taken and released before made_screens is locked, so the two
    // locks are never held together.
    auto host = s.sending->host.lock();
    for (const auto& [key, stream] : host->streams()) sent.insert(key);
  }
  const auto now = s.now();
  std::vector<MadeScreen> gone;
  {
    auto made = s.roles->made_screens.lock();
    for (auto it = made->begin(); it != made->end();) {
      const auto& m = it->second;
      // Unlisted records, still being awaited, are never dropped here; their wait decides. The
      // since < now check guards against a clock that steps back.
      const bool stale = m.listed && !sent.contains({it->first, m.listed->monitor}) && now > m.listed->since &&
                         now - m.listed->since > kLinger;
      if (stale) {
        gone.push_back(std::move(it->second));
        it = made->erase(it);
      } else {
        ++it;
      }
    }
  }
  if (gone.empty()) return 0;
  const size_t n = gone.size();
  // The virtual screens go here, outside the lock.
  gone.clear();
  mc::log::info(kLog, "{} made screen(s) nobody came to watch go away", n);
  publish_made_screens(s);
  return n;
}

// A paired peer keeps its listed screen, and its linger clock restarts. Otherwise the record goes,
// and a wait for it finds no record and ends.
void on_peer_gone(SharedState& s, const std::string& peer, bool paired) {
  std::optional<MadeScreen> gone;
  {
    auto made = s.roles->made_screens.lock();
    auto it = made->find(peer);
    if (it == made->end()) return;
    if (paired && it->second.listed) {
      it->second.listed->since = s.now();
      return;
    }
    gone = std::move(it->second);
    made->erase(it);
  }
  gone.reset();
  publish_made_screens(s);
}

void invite_extend(SharedState& s, const std::string& p) {
  std::optional<std::string> refusal;
  if (!s.config.lock()->share_screen) refusal = "Turn on screen sharing in Settings first.";
  if (!refusal) {
    auto status = s.feed.status.lock();
    if (status->screen_capture.kind == ipc::Capture::Kind::Unsupported)
      refusal = status->screen_capture.text;
    else if (status->screen_capture.kind == ipc::Capture::Kind::PermissionMissing)
      refusal = status->screen_capture.help;
    else if (status->screen_extend.kind == ipc::Readiness::Kind::Unsupported)
      refusal = status->screen_extend.reason;
  }
  if (!refusal) {
    std::optional<bool> takes_screen;
    {
      auto engine = s.pointer.engine.lock();
      // With no engine or no entry for the peer, takes_screen stays empty and the peer counts as
      // not connected.
      if (*engine)
        if (auto it = (*engine)->peers.find(p); it != (*engine)->peers.end()) takes_screen = it->second.takes_screen;
    }
    if (!takes_screen)
      refusal = "That device is not connected.";
    else if (!*takes_screen)
      refusal = "That device cannot show a screen made here, or runs a Marrowvane too old to be asked.";
  }
  bool invite = false;
  {
    auto status = s.feed.status.lock();
    if (!refusal) {
      auto it = status->connected.find(p);
      // direct == false holds only for a known relayed link; an unknown flag falls to the next
      // branch.
      if (it != status->connected.end() && it->second.direct == false)
        refusal = std::string(texts::kNewScreenNeedsDirect);
      else if (it == status->connected.end() || !it->second.direct)
        refusal = std::string(texts::kStillWorkingOut);
    }
    // A refusal is shown as an invite error. A success clears only an earlier invite error and
    // records the invite time, which on_extend_request erases.
    if (refusal) {
      status->action_error = ipc::ActionError{ipc::ActionError::Kind::invite, *refusal};
    } else {
      if (status->action_error && status->action_error->kind == ipc::ActionError::Kind::invite)
        status->action_error.reset();
      status->extend_invites[p] = s.wall_ms();
      invite = true;
    }
  }
  if (invite) {
    mc::log::info(kLog, "inviting {} to be a screen of this computer's", peer_name(s, p));
    s.net->peers().send(p, Message(Message::ExtendInvite{}));
  }
  changed(s);
}

void extend(SharedState& s, const std::string& peer) {
  s.feed.status.lock()->watch_error.reset();
  // Any earlier watch error is cleared first, so only this ask's refusal, if any, is shown.
  if (auto refused = driven::ask_for_new_screen(s, peer)) s.feed.status.lock()->watch_error = std::move(refused);
  driven::update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

void spawn_extend_task(SharedState& s, const std::string& peer, uint64_t generation) {
  // Without a runtime handle no wait is spawned. The task holds only a weak pointer, so it ends
  // once the shared state is gone.
  if (auto ex = runtime_handle(s)) mc::async::spawn(*ex, extend_task(s.weak_from_this(), peer, generation));
}

// Rectangles of every made screen that has one now, whether listed or still awaited.
std::vector<mc::geometry::RawRect> made_rects(SharedState& s) {
  std::vector<mc::geometry::RawRect> out;
  auto made = s.roles->made_screens.lock();
  for (const auto& [peer, m] : *made)
    if (m.screen)
      if (auto r = m.screen->rect()) out.push_back(*r);
  return out;
}

// Only listed screens count; one still awaited has no monitor index.
bool is_made_screen(SharedState& s, uint32_t monitor) {
  auto made = s.roles->made_screens.lock();
  return std::any_of(made->begin(), made->end(),
                     [&](const auto& e) { return e.second.listed && e.second.listed->monitor == monitor; });
}

}  // namespace extend
}  // namespace marrowvane::runtime
