// The wait for a screen made or reshaped for a peer to appear in the shape asked for: its place
// among this computer's screens is recorded and the peer told ExtendReady; after 120 s without
// it the screen goes and the peer is told why. A newer make or reshape ends an older wait
// without a word.
#include <array>

#include "app/runtime/pushes.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "core/async/time.h"
#include "core/log.h"

namespace marrowvane::runtime::extend {

namespace {

using mc::protocol::Message;
using namespace std::chrono_literals;

constexpr auto kSettle = 5s;
constexpr auto kLookEvery = 250ms;

mc::clock::Duration since(mc::clock::Instant now, mc::clock::Instant then) {
  return now > then ? now - then : mc::clock::Duration::zero();
}

// One look at the record; the rectangle when the screen is there in its shape.
std::optional<mc::geometry::RawRect> look(SharedState& s, const std::string& p, uint64_t g) {
  const auto now = s.now();
  std::optional<std::array<int64_t, 4>> reasked;
  std::optional<mc::geometry::RawRect> there;
  {
    auto made = s.roles->made_screens.lock();
    auto it = made->find(p);
    if (it == made->end() || it->second.generation != g || !it->second.screen) return std::nullopt;
    auto& m = it->second;
    const auto r = m.screen->rect();
    if (!r) return std::nullopt;
    const auto plan = to_platform(m.plan);
    const int64_t full_w = int64_t{m.plan.width} * m.plan.scale, full_h = int64_t{m.plan.height} * m.plan.scale;
    if (m.screen->matches_plan(*r, plan)) {
      there = r;
    } else if (r->w == full_w && r->h == full_h) {
      // The system may still switch it to the scale asked for.
      if (since(now, m.asked_at) > kSettle) there = r;
    } else {
      const auto t = m.reasked_at ? std::max(m.asked_at, *m.reasked_at) : m.asked_at;
      if (since(now, t) > kSettle) {
        m.reasked_at = now;
        if (m.screen->ask_again(plan))
          reasked = std::array<int64_t, 4>{r->w, r->h, full_w, full_h};
      }
    }
  }
  if (reasked)
    mc::log::info(kLog, "the screen made for {} is listed {}x{}; asking for {}x{} again", peer_name(s, p), (*reasked)[0],
                  (*reasked)[1], (*reasked)[2], (*reasked)[3]);
  return there;
}

// The screen is there: its place in the list, recorded and answered; whether the wait is over.
bool answer(SharedState& s, const std::string& p, uint64_t g, const mc::geometry::RawRect& r) {
  refresh_local_monitors(s);
  std::optional<uint32_t> index;
  mc::device::Os os = mc::device::Os::Unknown;
  {
    auto local = s.local_info->read();
    os = local->os;
    for (size_t i = 0; i < local->monitors.size(); ++i) {
      const auto& m = local->monitors[i].rect;
      if (m.x == r.x && m.y == r.y && m.w == r.w && m.h == r.h) {
        index = static_cast<uint32_t>(i);
        break;
      }
    }
  }
  if (!index) return false;
  bool found = false, was_listed = false;
  {
    auto made = s.roles->made_screens.lock();
    auto it = made->find(p);
    if (it != made->end() && it->second.generation == g) {
      found = true;
      was_listed = it->second.listed.has_value();
      it->second.listed = Listed{*index, s.now()};
    }
  }
  if (found && !was_listed) {
    mc::log::info(kLog, "the screen made for {} is screen {}", peer_name(s, p), *index + 1);
    if (os != mc::device::Os::MacOs) s.roles->unseen_screens.lock()->erase(p);
  }
  publish_made_screens(s);
  s.net->peers().send(p, Message(Message::ExtendReady{*index}));
  return true;
}

void give_up(SharedState& s, const std::string& p, uint64_t g) {
  std::optional<MadeScreen> removed;
  {
    auto made = s.roles->made_screens.lock();
    auto it = made->find(p);
    if (it != made->end() && it->second.generation == g && !it->second.listed) {
      removed = std::move(it->second);
      made->erase(it);
    }
  }
  if (!removed) return;
  ++(*s.roles->unseen_screens.lock())[p];
  publish_made_screens(s);
  const bool mac = s.local_info->read()->os == mc::device::Os::MacOs;
  refuse_extend(s, p,
                mac ? "The new screen never appeared. If the Mac asked what to show on it, choose Extended Display, "
                      "then try again."
                    : "The new screen never appeared in the shape asked for. Try again.");
  // The screen goes with the record, here.
}

}  // namespace

mc::async::Task<void> extend_task(std::weak_ptr<SharedState> weak, std::string p, uint64_t g) {
  std::optional<mc::clock::Instant> deadline;
  while (true) {
    {
      auto s = weak.lock();
      if (!s) co_return;
      if (!deadline) deadline = s->now() + kAppearWithin;
      if (auto r = look(*s, p, g))
        if (answer(*s, p, g, *r)) co_return;
      bool over = false;
      {
        auto made = s->roles->made_screens.lock();
        auto it = made->find(p);
        if (it == made->end() || it->second.generation != g || it->second.listed) co_return;
        over = s->now() >= *deadline;
      }
      if (over) {
        give_up(*s, p, g);
        co_return;
      }
    }
    (void)co_await mc::async::sleep_for(kLookEvery);
  }
}

}  // namespace marrowvane::runtime::extend
