// A desk of computers for engine scenarios: computers A, B and C with given screens, an
// engine for the computer at hand, and effects written out as short readable words.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/engine/engine.h"

namespace marrowvane_core::engine::testing {

using device::DeviceInfo;
using device::Monitor;
using device::Os;

// Builds one monitor. An empty name is replaced by size and origin, so Rect{1920, 0, 1280, 1024}
// is named "1280x1024@1920,0".
inline Monitor screen(Rect r, bool primary = false, std::string name = "") {
  Monitor m;
  m.name = name.empty() ? fmt::format("{}x{}@{},{}", r.w, r.h, r.x, r.y) : name;
  m.rect = r;
  m.primary = primary;
  return m;
}

// The id also gives the display name, so "A" becomes "Computer A". Only the first rect in the list
// becomes the primary monitor. An empty list gives a computer with no monitors, as the "N"
// computers in the scenarios have. The app version "1.0" is checked later to survive
// DeviceInfo::for_strangers.
inline DeviceInfo computer(std::string id, std::vector<Rect> screens, Os os = Os::Linux) {
  DeviceInfo d;
  d.id = id;
  d.name = "Computer " + id;
  d.os = os;
  d.app_version = "1.0";
  for (size_t i = 0; i < screens.size(); ++i) d.monitors.push_back(screen(screens[i], i == 0));
  return d;
}

inline std::string key_word(const protocol::body::Key& k) {
  // The key's name, then "down" or "up", e.g. "KeyA up" as the scenarios expect inside a Send.
  return fmt::format("{} {}", keys::name(k.code), k.down ? "down" : "up");
}

// "Grab(true)", "Send(B, Enter 1,540)", "Broadcast(PointerAt B)", "Changed", ...
inline std::string describe(const Message& m) {
  using K = Message::Kind;
  // Each kind gets a short word and its coordinates, so "Enter 50,50" or "PointerAt B". Kinds not
  // listed fall through to the message's own name.
  switch (m.kind()) {
    case K::Enter: {
      const auto& e = *m.get_if<K::Enter>();
      std::string s = fmt::format("Enter {},{}", e.x, e.y);
      // Lock states and shape are optional on Enter and are written only when present, so a plain
      // entry stays "Enter x,y".
      if (e.locks) {
        s += " locks";
        if (e.locks->caps) s += fmt::format(" caps={}", *e.locks->caps);
        if (e.locks->num) s += fmt::format(" num={}", *e.locks->num);
      }
      if (e.shape) s += fmt::format(" shape={}", e.shape);
      return s;
    }
    case K::Leave: return "Leave";
    case K::PointerAt: return "PointerAt " + m.get_if<K::PointerAt>()->device;
    case K::MouseMove: {
      const auto& e = *m.get_if<K::MouseMove>();
      return fmt::format("MouseMove {},{}", e.x, e.y);
    }
    case K::MouseRelMove: {
      const auto& e = *m.get_if<K::MouseRelMove>();
      return fmt::format("MouseRelMove {},{}", e.dx, e.dy);
    }
    case K::MouseButton: {
      const auto& e = *m.get_if<K::MouseButton>();
      return fmt::format("MouseButton {} {}", keys::name(e.button), e.down ? "down" : "up");
    }
    case K::MouseWheel: {
      const auto& e = *m.get_if<K::MouseWheel>();
      return fmt::format("MouseWheel {},{}", e.dx, e.dy);
    }
    case K::Key: {
      const auto& k = *m.get_if<K::Key>();
      // Typed text, when the key carries any, is appended in quotes after the key word.
      return key_word(k) + (k.text ? " \"" + *k.text + "\"" : "");
    }
    case K::ShowApps: return "ShowApps";
    case K::Clipboard: return "Clipboard " + *m.get_if<K::Clipboard>();
    case K::DeviceInfo: return "DeviceInfo " + m.get_if<K::DeviceInfo>()->id;
    case K::Layout: return "Layout";
    // Any kind without its own case is shown by the message's own name rather than failing the
    // scenario.
    default: return std::string(m.name());
  }
}

inline std::string describe(const Injected& i) {
  // One branch per Injected alternative. "?" is returned only for an alternative no branch
  // matches. For SetLocks, each optional lock prints on, off, or "-" when it is not set.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Injected::MoveTo>) return fmt::format("MoveTo {},{}", v.x, v.y);
        if constexpr (std::is_same_v<T, Injected::MoveBy>) return fmt::format("MoveBy {},{}", v.dx, v.dy);
        if constexpr (std::is_same_v<T, Injected::Button>)
          return fmt::format("Button {} {}", keys::name(v.button), v.down ? "down" : "up");
        if constexpr (std::is_same_v<T, Injected::Wheel>) return fmt::format("Wheel {},{}", v.dx, v.dy);
        if constexpr (std::is_same_v<T, Injected::Key>)
          return fmt::format("Key {} {}", keys::name(v.code), v.down ? "down" : "up");
        if constexpr (std::is_same_v<T, Injected::ShowApps>) return "ShowApps";
        if constexpr (std::is_same_v<T, Injected::RaiseWindow>) return fmt::format("RaiseWindow {}", v.id);
        if constexpr (std::is_same_v<T, Injected::SetLocks>)
          return fmt::format("SetLocks caps={} num={}", v.caps ? (*v.caps ? "on" : "off") : "-",
                             v.num ? (*v.num ? "on" : "off") : "-");
        if constexpr (std::is_same_v<T, Injected::ReleaseAll>) return "ReleaseAll";
        return "?";
      },
      i.value);
}

inline std::string describe(const Effect& e) {
  // A Send nests the message's own description after the peer id, giving "Send(B, Enter 50,50)". A
  // Broadcast has no peer. SetDriver prints "none" when its optional id is empty.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Effect::Send>) return fmt::format("Send({}, {})", v.to.view(), describe(v.message));
        if constexpr (std::is_same_v<T, Effect::Broadcast>) return fmt::format("Broadcast({})", describe(v.message));
        if constexpr (std::is_same_v<T, Effect::Grab>) return fmt::format("Grab({})", v.on);
        if constexpr (std::is_same_v<T, Effect::Warp>) return fmt::format("Warp({},{})", v.x, v.y);
        if constexpr (std::is_same_v<T, Effect::Inject>) return fmt::format("Inject({})", describe(v.input));
        if constexpr (std::is_same_v<T, Effect::TakeClipboard>) return fmt::format("TakeClipboard({})", v.text);
        if constexpr (std::is_same_v<T, Effect::SendClipboard>) return fmt::format("SendClipboard({})", v.to);
        if constexpr (std::is_same_v<T, Effect::StoreLayout>) return "StoreLayout";
        if constexpr (std::is_same_v<T, Effect::Changed>) return "Changed";
        if constexpr (std::is_same_v<T, Effect::AskToPair>) return fmt::format("AskToPair({})", v.id);
        if constexpr (std::is_same_v<T, Effect::SetEnabled>) return fmt::format("SetEnabled({})", v.on);
        if constexpr (std::is_same_v<T, Effect::SetDriver>) return fmt::format("SetDriver({})", v.id.value_or("none"));
        if constexpr (std::is_same_v<T, Effect::NextDriver>) return "NextDriver";
        if constexpr (std::is_same_v<T, Effect::Wake>) return fmt::format("Wake({})", v.id);
        if constexpr (std::is_same_v<T, Effect::EscapeChord>) return "EscapeChord";
        return "?";
      },
      e.value);
}

inline std::vector<std::string> words(const Effects& effects) {
  // One word per effect, in the engine's order, so scenarios can compare whole effect lists with
  // ElementsAre.
  std::vector<std::string> out;
  for (const auto& e : effects) out.push_back(describe(e));
  return out;
}

// Every pointer position sent to a peer is a number it can use.
inline void expect_usable(const Effects& effects) {
  // Only effects addressed to one peer are checked; broadcasts are skipped. A NaN or infinite
  // coordinate fails the expectation, and the offending message is printed.
  for (const auto& e : effects) {
    const auto* s = e.get_if<Effect::Send>();
    if (!s) continue;
    if (const auto* m = s->message.get_if<Message::Kind::MouseMove>()) {
      EXPECT_TRUE(std::isfinite(m->x) && std::isfinite(m->y)) << describe(s->message);
    }
    if (const auto* m = s->message.get_if<Message::Kind::Enter>()) {
      EXPECT_TRUE(std::isfinite(m->x) && std::isfinite(m->y)) << describe(s->message);
    }
    if (const auto* m = s->message.get_if<Message::Kind::MouseRelMove>()) {
      EXPECT_TRUE(std::isfinite(m->dx) && std::isfinite(m->dy)) << describe(s->message);
    }
  }
}

// The desk: this computer's engine, with the peers it knows, and the time it is.
class Desk {
 public:
  // The layout holds only the given positions, and the engine starts knowing no peers besides
  // those later connected. The engine is given the address of this Desk's own clock member.
  explicit Desk(DeviceInfo local, std::map<std::string, Offset> positions = {}, EngineSettings settings = quiet()) {
    Layout layout;
    layout.positions = std::move(positions);
    engine_ = std::make_unique<Engine>(std::move(local), std::move(layout), std::map<std::string, DeviceInfo>{},
                                       std::move(settings), &clock);
  }

  // The default settings without the clipboard following the pointer, so scenarios read
  // shorter unless they ask for it.
  static EngineSettings quiet() {
    // Starts from the default settings and changes only share_clipboard.
    EngineSettings s;
    s.share_clipboard = false;
    return s;
  }

  Engine& engine() { return *engine_; }
  // Lets scenarios reach engine members directly, as in a->past or a->mode.
  Engine* operator->() { return engine_.get(); }

  // Returns the effects the engine produces when the peer connects. Scenarios usually drop them
  // and only use the resulting state.
  Effects connect(const DeviceInfo& info) { return engine_->on_peer_connected(info); }

  // Local input, 10 ms of engine time after the one before.
  Routed move(double x, double y, double dx, double dy) { return input(LocalInput::Move{x, y, dx, dy}); }
  // Key input from here never carries text.
  Routed key(KeyCode code, bool down) { return input(LocalInput::Key{code, down, std::nullopt}); }
  // The press and release are two inputs, so engine time advances 20. Only the press's result is
  // returned; the release's result is discarded.
  Routed tap(KeyCode code) {
    auto r = key(code, true);
    key(code, false);
    return r;
  }
  Routed button(MouseButton b, bool down) { return input(LocalInput::Button{b, down}); }
  // Time is advanced before the call, so the first input of a fresh Desk is stamped 1010. Each
  // input is strictly later than the one before.
  Routed input(LocalInput in) {
    now += 10;
    return engine_->on_local_input_at(std::move(in), now);
  }

  // The wall clock the engine is constructed with is separate from `now`. `now` is the engine time
  // passed with each local input and moved only by input().
  clock::ManualClock clock{1'700'000'000'000};
  uint64_t now = 1'000;

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace marrowvane_core::engine::testing
