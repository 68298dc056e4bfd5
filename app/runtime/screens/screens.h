// Screen sharing as the runtime meets it: its part of the shared state (who is watched and
// driven through a picture, what is sent, whose laser dot shows) and the calls the loop,
// housekeeping and message routes make into it. Each call hands on to the module that does the
// work: watching (watching.h), mirroring (mirroring.h), the screen roles (screen_roles.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/keys.h"
#include "net/events.h"
#include "platform/platform.h"

namespace marrowvane::runtime {

struct SharedState;

// The watch of another computer's screen, this computer's screens as the video host sends them,
// and the screens made here for other computers. The screen-sharing service fills the host's
// parts; the housekeeping reads them.
struct ScreenSharing {
  // The computer and screen being watched.
  std::optional<std::pair<std::string, uint32_t>> watching;
  // The computer whose picture this computer's keyboard and pointer drive.
  std::optional<std::string> picture_drive;
  // While it is driven: the last point sent to it, the screen it is on and the buttons held.
  double drive_x = 0, drive_y = 0;
  uint32_t drive_monitor = 0;
  std::set<marrowvane_core::keys::MouseButton> drive_buttons;
  // The (computer, screen) pairs whose pictures are being sent now.
  std::set<std::pair<std::string, uint32_t>> sending;
  std::optional<std::string> laser_owner;
};

namespace screens {

// Whether that screen of that computer is watched here.
bool is_watched(SharedState& s, const std::string& from, uint32_t monitor);
// A frame of a watched screen: into the watch's feed, or on to the windows that decode it.
void on_watched_frame(SharedState& s, marrowvane_net::NetEvent::VideoFrame frame);
// A computer went: its streams and watches end.
void on_peer_gone(SharedState& s, const std::string& id);
// Listed screens made here that nobody has watched for more than 30 s are taken away; whether
// any went.
bool drop_unwatched_screens(SharedState& s);
// This computer's screen facts handed to the engine and to the peers.
void push_local_screen_state(SharedState& s);
// The displays changed.
void displays_changed(SharedState& s);
// Makes this computer a screen for that computer, or for none; `next` moves the role on to the
// next computer that can make a screen.
void set_driver(SharedState& s, const std::optional<std::string>& id, bool next);
// The blackout and the curtain's lease, every housekeeping pass: while computers hold the
// curtain, its lease is renewed, and a curtain that went down while still wanted goes back up.
void keep_curtain(SharedState& s);
// The made screens as windows list them, rebuilt after they changed.
void publish_made_screens(SharedState& s);
// Asks again for screens that should be there and are not: a new screen whose wanted shape
// changed, the watched screen when the picture setting changed, the driver's own screen.
void ask_again(SharedState& s);
// Moves the screens made here beside the edge their computer is at in the layout.
void place_made_screens(SharedState& s);
// A peer's MirrorStop: the source stopped sending (the watch here ends), or a watcher of this
// computer's screen stopped watching.
void on_mirror_stop(SharedState& s, const std::string& from, const marrowvane_core::protocol::Message::MirrorStop& m);
// A watched stream's pointer or timings; whether what is shown changed.
bool on_watch_update(SharedState& s, const std::string& from, const marrowvane_core::protocol::Message& m);
// Every stream this computer sends ends, with that reason to each watcher.
void stop_sharing(SharedState& s, const std::string& reason);
// The path to that computer (or to every one) changed: its streams are decided again.
void adjust_streams(SharedState& s, const std::optional<std::string>& id);

}  // namespace screens
}  // namespace marrowvane::runtime
