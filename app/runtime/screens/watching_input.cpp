// Driving the watched computer through its picture: the window's pointer, buttons, wheel, keys
// and text on the picture become the messages that driving across an edge sends.
#include <algorithm>

#include "app/runtime/state.h"
#include "app/runtime/screens/watching.h"

namespace marrowvane::runtime::watching {

namespace {

using mc::protocol::Message;

// Returns false when there is no network. Otherwise it returns whatever the peers' `send` reports.
bool drive_send(SharedState& s, const std::string& to, Message message) {
  return s.net && s.net->peers().send(to, std::move(message));
}

// Bumping the feed's view version before marking the state changed lets readers see that the
// held-button state of the driven picture changed.
void view_moved(SharedState& s) {
  s.feed.view_version.fetch_add(1);
  mark_changed(s);
}

// The picture is no longer driven: the engine types locally again.
void release_typing(SharedState& s, mc::engine::Engine& e) {
  // The platform is told about typing on the picture according to whether the engine still has a
  // typing target once the picture target is cleared.
  e.on_picture = false;
  e.type_on_picture(std::nullopt, false);
  s.platform->set_typing_on_picture(e.typing_to.has_value());
}

}  // namespace

// `fx` and `fy` are fractions of the watched picture. They are mapped into the peer's screen
// rectangle as the engine knows it.
void watch_pointer(SharedState& s, double fx, double fy, bool fullscreen) {
  std::string peer;
  uint32_t monitor = 0;
  {
    std::lock_guard lock(s.watching->mu);
    auto& w = s.watching->watch;
    // A watch that has not been announced as started is not driven, so any picture driving stops.
    if (!w || !w->started) {
      peer.clear();
    } else {
      peer = w->peer;
      monitor = w->monitor;
    }
  }
  if (peer.empty()) return stop_driving(s);

  // The engine guard is held in an optional so that it can be released after the screen-sharing
  // lock is taken. This keeps the engine-before-sharing lock order.
  std::optional<PointerCore::EngineGuard> engine;
  engine.emplace(s.pointer.engine);
  if (!**engine) return;
  auto& e = ***engine;
  // While the engine drives a peer across an edge, picture driving is dropped. The earlier picture
  // peer is only sent Leave when it is not the edge target, because that target still holds the
  // pointer.
  if (e.mode.remote()) {
    // Driving across an edge and through a picture never run at once.
    const std::string across = e.mode.target;
    release_typing(s, e);
    auto sharing = s.pointer.screen_sharing.lock();
    engine.reset();
    auto was = std::exchange(sharing->picture_drive, std::nullopt);
    sharing->drive_buttons.clear();
    if (was && *was != across) drive_send(s, *was, Message(Message::Leave{}));
    return;
  }
  auto it = e.known.find(peer);
  const std::vector<mc::device::Monitor>* screens = nullptr;
  // A peer without monitors is addressed through its shared screens.
  if (it != e.known.end()) screens = it->second.monitors.empty() ? &it->second.shared_screens : &it->second.monitors;
  if (!screens || monitor >= screens->size()) {
    engine.reset();
    return stop_driving(s);
  }
  const auto& r = (*screens)[monitor].rect;
  const double w = r.w, h = r.h;
  // Clamping keeps the point inside the last pixel. With `r.x`=100, `w`=1920 and `fx`=1.0, the
  // offset is min(1920, 1919), so x=2019. A negative `fx` gives x=100, and a zero width gives
  // `r.x`.
  const double x = r.x + std::min(std::clamp(fx, 0.0, 1.0) * w, std::max(w - 1, 0.0));
  const double y = r.y + std::min(std::clamp(fy, 0.0, 1.0) * h, std::max(h - 1, 0.0));

  e.on_picture = true;
  e.press.reset();
  // A peer with no monitors that accepts input takes keys through `watch_key` and `watch_text`.
  // For such a peer the engine is given no typing target.
  const bool phone_input = it->second.monitors.empty() && it->second.accepts_input;
  e.type_on_picture(phone_input ? std::nullopt : std::optional<std::string>(peer), fullscreen);
  s.platform->set_typing_on_picture(e.typing_to.has_value());
  const bool clipboard_on_enter = e.settings.share_clipboard;

  auto sharing = s.pointer.screen_sharing.lock();
  engine.reset();
  auto& sh = *sharing;
  // A new peer or screen starts a fresh drive. The old peer gets Leave, held buttons are
  // forgotten, and the new peer gets Enter at the point. When clipboard sharing is on, the
  // clipboard follows.
  if (!sh.picture_drive || *sh.picture_drive != peer || sh.drive_monitor != monitor) {
    if (sh.picture_drive) drive_send(s, *sh.picture_drive, Message(Message::Leave{}));
    sh.picture_drive = peer;
    sh.drive_x = x;
    sh.drive_y = y;
    sh.drive_monitor = monitor;
    sh.drive_buttons.clear();
    drive_send(s, peer, Message(Message::Enter{x, y, std::nullopt, 0}));
    if (clipboard_on_enter) post(s, RuntimeCommand::SendClipboard{peer});
    return;
  }
  // An unchanged position sends nothing.
  if (sh.drive_x == x && sh.drive_y == y) return;
  sh.drive_x = x;
  sh.drive_y = y;
  drive_send(s, peer, Message(Message::MouseMove{x, y, 0, 0}));
}

// Tracks held buttons so that only real transitions are sent. Releasing a button that is not held
// sends nothing.
void watch_button(SharedState& s, mc::keys::MouseButton button, bool down) {
  std::string peer;
  bool held_before = false, held_after = false;
  {
    auto sharing = s.pointer.screen_sharing.lock();
    if (!sharing->picture_drive) return;
    held_before = !sharing->drive_buttons.empty();
    if (down) {
      sharing->drive_buttons.insert(button);
    } else if (!sharing->drive_buttons.erase(button)) {
      return;
    }
    held_after = !sharing->drive_buttons.empty();
    peer = *sharing->picture_drive;
  }
  // On a press, the keys the engine derives from the pointer press go out before the button
  // itself, and only while the engine types to this peer.
  if (down) {
    std::vector<mc::shortcuts::KeyEvent> keys;
    {
      auto engine = s.pointer.engine.lock();
      if (*engine && (*engine)->typing_to == peer)
        keys = (*engine)->keys.pointer_pressed((*engine)->mapping_for(peer));
    }
    for (const auto& k : keys) drive_send(s, peer, Message(Message::Key{k.code, k.down, std::nullopt}));
  }
  drive_send(s, peer, Message(Message::MouseButton{button, down}));
  // Fires only when the held set goes from empty to non-empty or back. For example, the first
  // press fires it and a second press while one is held does not.
  if (held_before != held_after) view_moved(s);
}

void watch_wheel(SharedState& s, float dx, float dy) {
  std::optional<std::string> peer = s.pointer.screen_sharing.lock()->picture_drive;
  if (!peer) return;
  {
    auto engine = s.pointer.engine.lock();
    if (!*engine) return;
    // The engine's `wheel_for` gives the amounts for this peer. When both come back zero, nothing
    // is sent.
    std::tie(dx, dy) = (*engine)->wheel_for(*peer, dx, dy);
  }
  if (dx == 0 && dy == 0) return;
  drive_send(s, *peer, Message(Message::MouseWheel{dx, dy}));
}

void watch_key(SharedState& s, mc::keys::KeyCode code, bool down) {
  std::optional<std::string> peer = s.pointer.screen_sharing.lock()->picture_drive;
  // A computer takes its keys through the engine's typing target.
  if (peer && phone_accepts_input(s, *peer)) drive_send(s, *peer, Message(Message::Key{code, down, std::nullopt}));
}

void watch_text(SharedState& s, const std::string& text) {
  if (text.empty()) return;
  std::optional<std::string> peer = s.pointer.screen_sharing.lock()->picture_drive;
  if (peer && phone_accepts_input(s, *peer)) drive_send(s, *peer, Message(Message::TypeText{text}));
}

void stop_driving(SharedState& s) {
  // This is a cheap check without the engine lock. The drive is taken again below under both
  // locks, in engine-then-sharing order, because it may have been cleared in between.
  if (!s.pointer.screen_sharing.lock()->picture_drive) return;
  bool held = false, still_driven = false;
  std::optional<std::string> was;
  {
    auto engine = s.pointer.engine.lock();
    auto sharing = s.pointer.screen_sharing.lock();
    was = std::exchange(sharing->picture_drive, std::nullopt);
    if (!was) return;
    held = !sharing->drive_buttons.empty();
    sharing->drive_buttons.clear();
    if (*engine) {
      release_typing(s, **engine);
      still_driven = (*engine)->mode.on(*was);
    }
  }
  // Leave is not sent while the engine's mode is still on that peer, so an edge drive of the same
  // peer keeps its pointer.
  if (!still_driven) drive_send(s, *was, Message(Message::Leave{}));
  if (held) view_moved(s);
}

bool phone_accepts_input(SharedState& s, const std::string& peer) {
  auto engine = s.pointer.engine.lock();
  if (!*engine) return false;
  auto it = (*engine)->known.find(peer);
  // True only for a known peer with no monitors that accepts input. It is false while there is no
  // engine.
  return it != (*engine)->known.end() && it->second.monitors.empty() && it->second.accepts_input;
}

}  // namespace marrowvane::runtime::watching
