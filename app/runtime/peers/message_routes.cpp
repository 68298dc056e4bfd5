#include "app/runtime/peers/message_routes.h"

#include <algorithm>

#include "app/runtime/loop.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/screens/screens.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/step.h"

namespace marrowvane::runtime {

namespace {

using mc::protocol::Message;
using Kind = Message::Kind;

// Messages kept in the status here; whether the view is to be marked.
bool handle_here(SharedState& s, const std::string& from, Message& message) {
  switch (message.kind()) {
    case Kind::SecureInput: {
      auto& m = *message.get_if<Kind::SecureInput>();
      auto status = s.feed.status.lock();
      if (m.app) status->secure_input_peers[from] = *m.app;
      else status->secure_input_peers.erase(from);
      return true;
    }
    case Kind::Desk: {
      auto& m = *message.get_if<Kind::Desk>();
      auto status = s.feed.status.lock();
      if (m.showing != mc::protocol::DeskShowing::desktop) status->desk_peers[from] = m.showing;
      else status->desk_peers.erase(from);
      return true;
    }
    case Kind::Paths:
      s.feed.status.lock()->paths[from] = std::move(*message.get_if<Kind::Paths>());
      return true;
    case Kind::MirrorStop:
      screens::on_mirror_stop(s, from, *message.get_if<Kind::MirrorStop>());
      return true;
    case Kind::MirrorPointer:
    case Kind::MirrorTiming:
      // Only a watched stream's pointer or timings change what is shown.
      return screens::on_watch_update(s, from, message);
    default:
      // The two cancels go to the transfers.
      shared_clipboard::on_cancel(s, from, message);
      return true;
  }
}

// What the status keeps of a sender that its message changes before the engine sees it.
void prepare(SharedState& s, const std::string& from, Message& message) {
  switch (message.kind()) {
    case Kind::Leave: {
      {
        auto status = s.feed.status.lock();
        status->secure_input_peers.erase(from);
        status->desk_peers.erase(from);
      }
      hide_laser_of(s, from);
      break;
    }
    case Kind::DeviceInfo:
      if (message.get_if<Kind::DeviceInfo>()->accepts_input) s.feed.status.lock()->input_asks.erase(from);
      break;
    case Kind::Clipboard:
      shared_clipboard::text_received(s, from, *message.get_if<Kind::Clipboard>());
      break;
    default:
      break;
  }
}

}  // namespace

Route route_of(Kind kind) {
  switch (kind) {
    case Kind::ClipboardOffer: case Kind::ClipboardRequest: case Kind::ClipboardDone: case Kind::FileOffer:
    case Kind::FileRequest: case Kind::FileDone: case Kind::FileResume: case Kind::MirrorRequest:
    case Kind::MirrorStarted: case Kind::MirrorKeyframe: case Kind::InputRefused: case Kind::ExtendRequest:
    case Kind::ExtendReady: case Kind::ExtendRefused: case Kind::ExtendInvite: case Kind::Ring: case Kind::Wake:
    case Kind::Laser: case Kind::PrivacyRequest: case Kind::PrivacyState: case Kind::WindowsRequest:
    case Kind::Notification: case Kind::NotificationIcon: case Kind::NotificationGone: case Kind::CheckForUpdate:
      return Route::Service;
    case Kind::SecureInput: case Kind::Desk: case Kind::ClipboardCancel: case Kind::FileCancel:
    case Kind::MirrorPointer: case Kind::MirrorStop: case Kind::MirrorTiming: case Kind::Paths:
      return Route::Here;
    default:
      break;
  }
  // Crossings (Enter, Leave) come on the network's input route, but reach the engine as
  // ordinary messages whose effects mark the view.
  using mc::protocol::Lane;
  const Lane lane = mc::protocol::lane_of(kind);
  return lane == Lane::Pointer || lane == Lane::Input ? Route::EngineInput : Route::Engine;
}

bool route_peer_message(SharedState& s, const std::string& from, Message& message) {
  switch (route_of(message.kind())) {
    case Route::Service:
      // A service not built yet lets the message go; it never reaches the engine.
      on_service_message(s, from, message);
      return true;
    case Route::Here:
      return handle_here(s, from, message);
    case Route::EngineInput:
    case Route::Engine:
      break;
  }
  prepare(s, from, message);
  const bool input = route_of(message.kind()) == Route::EngineInput;
  const bool device_info = message.kind() == Kind::DeviceInfo;
  Effects effects;
  StepFrame frame =
      lock_step(s, [&](Engine& engine, Effects& out) { out = engine.on_message(from, std::move(message)); }, effects);
  // Input from a peer does not mark the view; its effects do where they change what is shown.
  finish_step(s, frame, std::move(effects), !input);
  if (device_info) driven::ask_driver_for_screen(s);
  return !input;
}

std::function<void()> move_at_once(const State& s, const std::string& from, Message& message) {
  if (!s->net || !s->net->peers().is_connected(from)) return {};
  Effects effects;
  StepFrame frame =
      lock_step(*s, [&](Engine& engine, Effects& out) { out = engine.on_message(from, std::move(message)); }, effects);
  if (frame.step == 0) return {};
  const bool only_injected = frame.before == frame.after && std::all_of(effects.begin(), effects.end(), [](const Effect& e) {
                               return e.get_if<Effect::Inject>() != nullptr;
                             });
  if (only_injected) {
    finish_step(*s, frame, std::move(effects), false);
    return {};
  }
  // The pointer hooks may run the user's command and wait for it: not on the network's thread.
  return [weak = std::weak_ptr<SharedState>(s), frame, effects = std::move(effects)]() mutable {
    if (auto state = weak.lock())
      guarded("input from a peer", [&] { finish_step(*state, frame, std::move(effects), false); });
  };
}

}  // namespace marrowvane::runtime
