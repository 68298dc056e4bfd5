/*
 * Holds the runtime's screen-sharing hooks. It answers whether a screen is watched, clears what a
 * departed computer held, and passes the local screen state on. The other hooks do nothing, and
 * the two that answer give false.
 */
#include "app/runtime/screens.h"

#include "app/runtime/pushes.h"
#include "app/runtime/state.h"

namespace marrowvane::runtime::screens {

// True only when both the computer and the monitor match the watched pair.
bool is_watched(SharedState& s, const std::string& from, uint32_t monitor) {
  auto sharing = s.screen_sharing.lock();
  return sharing->watching && sharing->watching->first == from && sharing->watching->second == monitor;
}

void on_watched_frame(SharedState&, marrowvane_core::net::NetEvent::VideoFrame frame) {
  // Nothing decodes pictures yet: the frame and its permit are let go here.
  (void)frame;
}

// The watch, the picture drive and the laser are each checked against the id on their own, so one
// computer may lose all three.
void on_peer_gone(SharedState& s, const std::string& id) {
  auto sharing = s.screen_sharing.lock();
  if (sharing->watching && sharing->watching->first == id) sharing->watching.reset();
  if (sharing->picture_drive == id) sharing->picture_drive.reset();
  if (sharing->laser_owner == id) sharing->laser_owner.reset();
}

bool drop_unwatched_screens(SharedState&) { return false; }
void push_local_screen_state(SharedState& s) { runtime::push_local_screen_state(s); }
void displays_changed(SharedState&) {}
void set_driver(SharedState&, const std::optional<std::string>&, bool) {}
void stop_sharing(SharedState&, const std::string&) {}
void adjust_streams(SharedState&, const std::optional<std::string>&) {}

void keep_curtain(SharedState&) {}
void on_mirror_stop(SharedState&, const std::string&, const marrowvane_core::protocol::Message::MirrorStop&) {}
bool on_watch_update(SharedState&, const std::string&, const marrowvane_core::protocol::Message&) { return false; }
void ask_again(SharedState&) {}
void place_made_screens(SharedState&) {}

}  // namespace marrowvane::runtime::screens
