// What the engine is given and what it answers: local input events, verdicts, the effects the
// runtime carries out, the input injected here, and the entries of the recent past.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/hotkeys.h"
#include "core/keys.h"
#include "core/protocol/message.h"

namespace marrowvane_core::engine {

// Milliseconds from b to a, none when the clock reads earlier than b.
constexpr uint64_t sat_sub(uint64_t a, uint64_t b) { return a >= b ? a - b : 0; }

using protocol::Message;

// The engine's decision on a local input event.
enum class Verdict : uint8_t {
  // The event goes on to this computer.
  Pass = 0,
  // The tap drops it.
  Swallow = 1,
  // Dropped too: a swallowed key press that set Alt or Meta keys held here aside.
  Lift = 2,
};

// One event from the input tap.
struct LocalInput {
  // The pointer position in this computer's own coordinates and the device's raw movement.
  struct Move {
    double x = 0, y = 0, dx = 0, dy = 0;
  };
  struct Button {
    keys::MouseButton button = keys::MouseButton::Left;
    bool down = false;
  };
  struct Wheel {
    float dx = 0, dy = 0;
  };
  struct Key {
    keys::KeyCode code = keys::KeyCode::Unknown;
    bool down = false;
    // What the key types, for presses made without Command or Control.
    std::optional<std::string> text;
  };

  std::variant<Move, Button, Wheel, Key> value;

  LocalInput(Move m) : value(m) {}
  LocalInput(Button b) : value(b) {}
  LocalInput(Wheel w) : value(w) {}
  LocalInput(Key k) : value(std::move(k)) {}
};

// Input the runtime injects on this computer for the computer driving it.
struct Injected {
  struct MoveTo {
    double x = 0, y = 0;
    bool operator==(const MoveTo&) const = default;
  };
  // Relative; fractions are carried to the next move.
  struct MoveBy {
    double dx = 0, dy = 0;
    bool operator==(const MoveBy&) const = default;
  };
  struct Button {
    keys::MouseButton button = keys::MouseButton::Left;
    bool down = false;
    bool operator==(const Button&) const = default;
  };
  struct Wheel {
    float dx = 0, dy = 0;
    bool operator==(const Wheel&) const = default;
  };
  struct Key {
    keys::KeyCode code = keys::KeyCode::Unknown;
    bool down = false;
    std::optional<std::string> text;
    bool operator==(const Key&) const = default;
  };
  struct ShowApps {
    bool operator==(const ShowApps&) const = default;
  };
  struct RaiseWindow {
    uint64_t id = 0;
    bool operator==(const RaiseWindow&) const = default;
  };
  struct SetLocks {
    std::optional<bool> caps;
    std::optional<bool> num;
    bool operator==(const SetLocks&) const = default;
  };
  // Lets go of every key and button injected for the driving computer.
  struct ReleaseAll {
    bool operator==(const ReleaseAll&) const = default;
  };

  using Variant = std::variant<MoveTo, MoveBy, Button, Wheel, Key, ShowApps, RaiseWindow, SetLocks, ReleaseAll>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Injected(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const Injected&) const = default;
};

// The computer a message goes to. An id of real length (64 characters) is held in place, so that
// a pointer move sent while driving allocates nothing; a longer one is held on the heap.
class PeerId {
 public:
  PeerId() = default;
  PeerId(std::string_view id) {  // NOLINT: as a string would be
    if (id.size() <= kInline) {
      size_ = static_cast<uint8_t>(id.size());
      id.copy(inline_.data(), id.size());
    } else {
      long_.assign(id);
    }
  }
  PeerId(const std::string& id) : PeerId(std::string_view(id)) {}  // NOLINT
  PeerId(const char* id) : PeerId(std::string_view(id)) {}         // NOLINT

  std::string_view view() const { return long_.empty() ? std::string_view(inline_.data(), size_) : long_; }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const PeerId& a, const PeerId& b) { return a.view() == b.view(); }
  friend std::ostream& operator<<(std::ostream& out, const PeerId& id);

 private:
  static constexpr size_t kInline = 64;
  std::array<char, kInline> inline_{};
  uint8_t size_ = 0;
  std::string long_;
};

// One thing for the runtime to carry out; the effects of one call are carried out in order.
struct Effect {
  struct Send {
    PeerId to;
    Message message;
    bool operator==(const Send&) const = default;
  };
  struct Broadcast {
    Message message;
    bool operator==(const Broadcast&) const = default;
  };
  // Grab this computer's pointer (true) or release it.
  struct Grab {
    bool on = false;
    bool operator==(const Grab&) const = default;
  };
  // Move this computer's pointer, in its own coordinates.
  struct Warp {
    double x = 0, y = 0;
    bool operator==(const Warp&) const = default;
  };
  struct Inject {
    Injected input;
    bool operator==(const Inject&) const = default;
  };
  // Put a peer's clipboard text on this computer's clipboard.
  struct TakeClipboard {
    std::string text;
    // The computer it came from.
    std::string from;
    bool operator==(const TakeClipboard&) const = default;
  };
  // Send this computer's clipboard to that peer.
  struct SendClipboard {
    std::string to;
    bool operator==(const SendClipboard&) const = default;
  };
  // Copy the layout and the known computers into the settings and save them.
  struct StoreLayout {
    bool operator==(const StoreLayout&) const = default;
  };
  // The engine's state changed: rebuild the window's view.
  struct Changed {
    bool operator==(const Changed&) const = default;
  };
  struct AskToPair {
    std::string id;
    bool operator==(const AskToPair&) const = default;
  };
  struct SetEnabled {
    bool on = false;
    bool operator==(const SetEnabled&) const = default;
  };
  // Be a screen for that computer, or for none.
  struct SetDriver {
    std::optional<std::string> id;
    bool operator==(const SetDriver&) const = default;
  };
  struct NextDriver {
    bool operator==(const NextDriver&) const = default;
  };
  // Wake that computer over the network.
  struct Wake {
    std::string id;
    bool operator==(const Wake&) const = default;
  };
  // Take the curtain down and let local input through again.
  struct EscapeChord {
    bool operator==(const EscapeChord&) const = default;
  };

  using Variant = std::variant<Send, Broadcast, Grab, Warp, Inject, TakeClipboard, SendClipboard, StoreLayout, Changed,
                               AskToPair, SetEnabled, SetDriver, NextDriver, Wake, EscapeChord>;
  Variant value;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Effect>)
  Effect(T&& v) : value(std::in_place_type<std::decay_t<T>>, std::forward<T>(v)) {}
  // Copying, moving, destroying and comparing visit every alternative: they are compiled once, in
  // engine/effect.cpp, rather than in every file that passes one along.
  Effect(const Effect&);
  Effect(Effect&&) noexcept;
  Effect& operator=(const Effect&);
  Effect& operator=(Effect&&) noexcept;
  ~Effect();
  bool operator==(const Effect&) const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

using Effects = std::vector<Effect>;

// The answer to a local input event.
struct Routed {
  Verdict verdict = Verdict::Pass;
  Effects effects;
};

namespace past {

// How the pointer went: 0 to 3 across the left, right, top or bottom edge, 4 through a
// screen shown on a monitor, 5 sent rather than pushed.
inline constexpr uint8_t kThroughShown = 4;
inline constexpr uint8_t kSent = 5;

struct Went {
  std::string from;
  std::string to;
  uint8_t how = kSent;
  bool operator==(const Went&) const = default;
};
struct Hotkey {
  hotkeys::Action action;
  hotkeys::Chord chord;
  bool operator==(const Hotkey&) const = default;
};
struct EscapeHome {
  bool operator==(const EscapeHome&) const = default;
};
struct EscapePicture {
  std::string peer;
  bool operator==(const EscapePicture&) const = default;
};
struct Took {
  std::string peer;
  bool operator==(const Took&) const = default;
};
struct LetGo {
  std::string peer;
  bool operator==(const LetGo&) const = default;
};
struct InputLost {
  bool operator==(const InputLost&) const = default;
};

using Event = std::variant<Went, Hotkey, EscapeHome, EscapePicture, Took, LetGo, InputLost>;

}  // namespace past

}  // namespace marrowvane_core::engine
