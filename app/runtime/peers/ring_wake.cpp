// The peer services family (peer_services.h). Ringing this computer (flash and beeps until it stops
// or times out) and waking a sleeping computer with magic packets from here and from every computer
// connected to this one.
#include <chrono>

#include "app/runtime/loop.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/step.h"
#include "app/texts/ring.h"
#include "app/runtime/tasks.h"
#include "core/async/time.h"
#include "platform/overlay.h"

namespace marrowvane::runtime {

namespace {

constexpr auto kRingLength = std::chrono::seconds(30);

}  // namespace

bool ring_tick(SharedState& s, uint64_t generation) {
  if (s.ring_number.load() != generation) return false;
  bool over = false;
  {
    auto ring = s.ring.lock();
    over = !ring->by || !ring->until || s.now() >= *ring->until;
  }
  if (over) {
    stop_ringing(s);
    return false;
  }
  s.platform->alert();
  return true;
}

void on_ring(SharedState& s, const std::string& from, bool on) {
  if (!on) {
    bool theirs = false;
    {
      auto ring = s.ring.lock();
      theirs = ring->by == from;
    }
    // Only the computer that rang may stop it.
    if (theirs) stop_ringing(s);
    return;
  }
  const std::string name = peer_name(s, from);
  bool going = false;
  {
    auto ring = s.ring.lock();
    going = ring->by.has_value();
    ring->by = from;
    ring->until = s.now() + kRingLength;
  }
  s.feed.status.lock()->rung_by = name;
  changed(s);
  // Said on the desktop too: without a compositor the flash covers the window's line, and the
  // ring ends, taking the line with it, as soon as the person touches the mouse to look. The
  // notice stays after the ring, and a later ringer's replaces it.
  s.platform->toast(marrowvane_platform::Toast{"ring", "Marrowvane", texts::looking_for_this_computer(name),
                                               std::nullopt});
  if (going) return;
  s.ringing = true;
  marrowvane_platform::overlay::set_flash(true);
  const uint64_t generation = s.ring_number.fetch_add(1) + 1;
  // Without a running loop the first beep still sounds; the next ring starts a timer.
  if (!start_ring_task(s, generation)) ring_tick(s, generation);
}

void stop_ringing(SharedState& s) {
  if (!s.ringing.exchange(false)) return;
  {
    auto ring = s.ring.lock();
    ring->by.reset();
    ring->until.reset();
  }
  marrowvane_platform::overlay::set_flash(false);
  s.feed.status.lock()->rung_by.reset();
  changed(s);
}

void send_wake(SharedState& s, const std::string& target) {
  if (!s.net || s.net->peers().is_connected(target)) return;
  std::vector<mc::wake::Wake> wakes;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine)
      if (auto it = (*engine)->known.find(target); it != (*engine)->known.end()) wakes = it->second.wake;
  }
  const auto connected = s.net->peers().connected_ids();
  const std::string name = peer_name(s, target);
  const uint64_t now = s.wall_ms();
  {
    std::lock_guard lock(s.wake_lock);
    if (!s.wake_pacer.allow(target, now)) return;
  }
  if (!wakes.empty()) {
    if (auto sent = mc::wake::send(wakes, s.wake_to))
      mc::log::info("marrowvane_core::wake", "sent {} a wake-up ({} packets)", name, *sent);
    else
      mc::log::warn("marrowvane_core::wake", "could not send {} a wake-up from here: {}", name, sent.error());
  }
  for (const auto& id : connected)
    if (id != target) s.net->peers().send(id, mc::protocol::Message(mc::protocol::Message::Wake{target}));
  s.feed.status.lock()->waking[target] = now;
  changed(s);
}

}  // namespace marrowvane::runtime
