// The input routing engine: a pure state machine that decides where this computer's keyboard
// and mouse go, keeps every computer's screens in one layout and remembers who drives whom.
// Every entry point answers with the effects the runtime carries out, in order, after the call;
// the engine never touches the network, the screen or the clock by itself.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/device.h"
#include "core/engine/chords.h"
#include "core/engine/settings.h"
#include "core/engine/types.h"
#include "core/geometry/rect.h"
#include "core/layout.h"
#include "core/layout/placed.h"
#include "core/shortcuts.h"
#include "core/wake.h"

namespace marrowvane_core::engine {

using device::DeviceInfo;
using geometry::Point;
using geometry::Rect;
using keys::KeyCode;
using keys::MouseButton;
using layout::Layout;
using layout::Offset;
using layout::Placed;
using shortcuts::KeySet;

// Sides: 0 left, 1 right, 2 top, 3 bottom (the order of hotkeys::Direction).
using Side = uint8_t;
inline constexpr Side kLeft = 0, kRight = 1, kTop = 2, kBottom = 3;

using DeviceMap = std::map<std::string, DeviceInfo, std::less<>>;

// An ordered set of mouse buttons (in button order).
class ButtonSet {
 public:
  bool contains(MouseButton b) const { return bits_ & bit(b); }
  bool insert(MouseButton b) {
    const bool had = contains(b);
    bits_ |= bit(b);
    return !had;
  }
  bool erase(MouseButton b) {
    const bool had = contains(b);
    bits_ &= uint8_t(~bit(b));
    return had;
  }
  bool empty() const { return bits_ == 0; }
  void clear() { bits_ = 0; }
  ButtonSet operator|(const ButtonSet& o) const { return ButtonSet(uint8_t(bits_ | o.bits_)); }
  bool operator==(const ButtonSet&) const = default;
  template <class F>
  void for_each(F&& f) const {
    for (unsigned i = 0; i < keys::kMouseButtonCount; ++i)
      if (bits_ & (1u << i)) f(static_cast<MouseButton>(i));
  }

  ButtonSet() = default;

 private:
  explicit ButtonSet(uint8_t bits) : bits_(bits) {}
  static uint8_t bit(MouseButton b) { return uint8_t(1u << (static_cast<unsigned>(b) & 7u)); }
  uint8_t bits_ = 0;
};

// Where the pointer is: at home, or on the computer this one drives.
struct Mode {
  enum class Kind : uint8_t { Local, Remote };
  Kind kind = Kind::Local;
  std::string target;
  // The pointer's global position on the target.
  Point pos;

  bool local() const { return kind == Kind::Local; }
  bool remote() const { return kind == Kind::Remote; }
  bool on(std::string_view id) const { return remote() && target == id; }
};

enum class WarpState : uint8_t { Pending = 0, Stale = 1, Settled = 2 };
enum class LockState : uint8_t { Off = 0, On = 1, Undetermined = 2 };

// The pointer pushing against a screen edge.
struct EdgePress {
  double total = 0;
  uint64_t since = 0;
  Side side = kLeft;
  // The press began within the double-tap window of coming away from the same side.
  bool second_touch = false;
};

struct LastPress {
  std::optional<Side> side;
  uint64_t at = 0;
};

struct NudgePush {
  std::optional<Side> side;
  double push = 0;
};

// The offer shown at a screen edge to pair a nearby computer.
struct Nudge {
  std::string name;
  uint64_t count = 0;
  hotkeys::Direction side = hotkeys::Direction::Left;
  double progress = 0;
  std::optional<std::string> id;
  bool ready = false;
  bool operator==(const Nudge&) const = default;
};

struct NearbyComputer {
  std::string id;
  std::string name;
  bool operator==(const NearbyComputer&) const = default;
};

struct Waking {
  std::string id;
  double push = 0;
};

// A screen of one computer shown on a monitor of another.
struct ShownScreen {
  std::string host;
  std::string shown;
  Rect at;
  uint32_t screen = 0;
  bool operator==(const ShownScreen&) const = default;
};

// Where the pointer lands: at home or on a peer, with the point in that computer's own
// coordinates. The id is the engine's record of that computer: valid until its records change.
struct Landing {
  bool home = false;
  std::string_view id;
  Point at;
};

class Engine {
 public:
  // The clock gives the wall clock for the recent past and layout stamps, and the monotonic
  // clock for on_local_input; the process's replaceable clock when none is given.
  Engine(DeviceInfo local, Layout layout, const std::map<std::string, DeviceInfo>& known, EngineSettings settings,
         const clock::Clock* clock = nullptr);

  // --- Placement queries -----------------------------------------------------------------
  std::vector<Placed> all_placed() const;
  std::vector<ShownScreen> shown_screens() const;
  // Connected computers with layout screens and a position, in the name order.
  std::vector<const DeviceInfo*> tour() const;
  Offset own_offset() const;
  Placed place_one(const DeviceInfo& info, Offset offset) const;
  std::optional<Placed> target_placement(std::string_view id) const;

  // --- Local input -------------------------------------------------------------------------
  // The effects are added to `out`: a caller that keeps one list, cleared between events, makes
  // a pointer move allocate nothing.
  Verdict on_local_input(const LocalInput& input, Effects& out);
  Verdict on_local_input_at(const LocalInput& input, uint64_t now, Effects& out);
  Routed on_local_input(const LocalInput& input);
  Routed on_local_input_at(const LocalInput& input, uint64_t now);

  // --- Going to a computer -----------------------------------------------------------------
  void bring_pointer_home(Effects& out);
  void go_to(std::string_view id, std::optional<Point> landing, Effects& out);
  void run_action(const hotkeys::Action& action, Effects& out);
  Effects send_ctrl_alt_del(std::string_view id);
  Effects set_locked(bool on);

  // --- Crossing ----------------------------------------------------------------------------
  std::optional<Landing> computer_at(std::optional<std::string_view> except, std::optional<Side> side,
                                     const Point& g) const;
  // The sleeping computer across, by its id in the engine's records.
  std::optional<std::string_view> sleeper_across(std::optional<Side> side, const Point& g) const;
  // 255 when the move concerns no shown screen, else the verdict's number. The list holds the
  // connected placed computers and this one last; the answer 255 leaves the engine as it was.
  uint8_t through_shown(std::span<const Placed> list, const Point& p, const Point& t, Effects& out);
  void arrive_on(std::string_view id, bool grab, uint8_t side, const Point& landing, Effects& out);
  bool in_dead_corner(const Point& own) const;
  bool recentre(Effects& out);
  std::pair<float, float> wheel_for(std::string_view id, float dx, float dy) const;
  void push_to_wake(std::string_view id, const Point& p, const Point& t, uint64_t now, Effects& out);
  void push_to_nudge(const Point& p, const Point& t, uint64_t now, Effects& out);

  // --- Keys ----------------------------------------------------------------------------------
  shortcuts::KeyMapping mapping_for(std::string_view id) const;
  Verdict send_key(const std::string& id, KeyCode code, bool down, const std::optional<std::string>& text,
                   Effects& out);

  // --- Peers ---------------------------------------------------------------------------------
  Effects on_peer_connected(const DeviceInfo& info);
  Effects on_peer_disconnected(std::string_view id);
  Effects input_lost();
  Effects update_local_monitors(std::vector<device::Monitor> monitors);
  Effects on_message(std::string_view from, Message message);
  // `from`, the computer that sent it, breaks a tie of equal stamps with other positions: the
  // layout of the computer whose id sorts lower wins on both sides.
  Effects adopt_layout(const Layout& received, std::optional<std::string_view> from = std::nullopt);

  // --- Local facts, settings and layout edits ------------------------------------------------
  Effects set_local_name(std::string name);
  Effects set_local_wake(std::vector<wake::Wake> wake);
  Effects set_local_battery(bool present, uint8_t level, bool charging);
  Effects set_local_privacy(bool on);
  Effects set_local_internet(bool on);
  Effects set_local_extending(bool on);
  Effects set_local_languages(std::vector<std::string> languages);
  Effects set_local_mirroring(bool on);
  Effects set_local_clipboard_off(bool on);
  Effects set_local_mirrors_relayed(bool on);
  Effects set_settings(EngineSettings settings);
  Effects set_nearby(std::vector<NearbyComputer> nearby);
  Effects clear_nudge();
  Effects confirm_nudge(std::string_view id);
  Effects move_device(const std::string& id, int32_t x, int32_t y);
  Effects replace_layout(std::map<std::string, Offset> positions);
  Effects forget_device(const std::string& id);
  Effects rename_device(const std::string& old_id, const std::string& new_id);
  void type_on_picture(std::optional<std::string> peer, bool keep_escape);

  // --- The recent past ------------------------------------------------------------------------
  std::vector<std::string> recent_past(uint64_t now_wall_ms) const;
  // The name a computer goes by in texts (with its key beside a computer of a name that looks the
  // same), else its id's short form.
  std::string display_name(std::string_view id) const;

  // --- State (the runtime writes on_picture and curtained directly) ----------------------------
  DeviceInfo local;
  EngineSettings settings;
  Layout layout;
  DeviceMap peers;
  DeviceMap known;
  std::set<std::string, std::less<>> forgotten;
  std::vector<NearbyComputer> nearby;
  wake::Waker waker;

  Mode mode;
  std::optional<std::string> controlled_by;
  std::string pointer_at;
  std::optional<Point> pointer;
  Point home_at;
  bool locked = false;
  bool relative = false;
  std::optional<std::string> typing_to;
  bool keep_escape = false;
  std::optional<std::string> escaped_from;
  std::optional<std::string> terminal_peer;
  bool on_picture = false;
  bool curtained = false;

  Point warped_to;
  WarpState warp_state = WarpState::Settled;
  uint64_t stale_since = 0;
  bool skip_delta = false;

  std::optional<EdgePress> press;
  LastPress last_press;
  NudgePush nudge_push;
  std::optional<Nudge> nudge;
  std::optional<uint64_t> nudge_shown_at;
  std::optional<std::pair<std::string, Side>> place_beside;
  std::optional<Waking> waking;

  shortcuts::KeyMapper keys;
  KeySet modifiers;
  KeySet swallowed;
  KeySet keys_here;
  KeySet lifted;
  ButtonSet buttons_down;
  ButtonSet buttons_here;
  LockState caps_lock = LockState::Undetermined;
  LockState num_lock = LockState::Undetermined;
  bool recording = false;
  std::optional<hotkeys::Chord> recorded;

  static constexpr size_t kPastLimit = 48;
  std::deque<std::pair<uint64_t, past::Event>> past;
  std::optional<std::pair<uint64_t, uint64_t>> engine_clock;

  // --- Shared steps ------------------------------------------------------------------------------
  void come_home(uint8_t reason, const Point& at, Effects& out);
  void let_go(const std::string& id, Effects& out);
  void announce_pointer(const std::string& id, Effects& out);
  void settle(Effects& out);
  void note_past(past::Event event);
  hotkeys::ModifierSet held_modifiers() const;

 private:
  uint64_t wall_ms() const { return clock_->wall_ms(); }
  uint64_t advance_clock(uint64_t now);
  std::vector<const DeviceInfo*> known_in_order() const;
  // Whether a position was added for the computer.
  bool placement_step(const DeviceInfo& info);
  void end_press() {
    press.reset();
    last_press = LastPress{};
  }
  void hold_or_begin_press(Side side, uint64_t now);
  bool press_waits(uint64_t now) const;
  void coming_away(const Rect& screen, const Point& at, uint64_t now);
  Verdict crossing_at_home(const Point& p, const Point& t, const Point& r, uint64_t now, Effects& out);
  bool crossing_on_peer(const Placed& placed, const Point& g, uint64_t now, Effects& out);
  Verdict route(const LocalInput& input, uint64_t now, Effects& out);
  Verdict route_remote(const LocalInput& input, uint64_t now, Effects& out);
  Verdict route_picture(const LocalInput::Key& key, Effects& out);
  Verdict route_home(const LocalInput& input, uint64_t now, Effects& out);
  Verdict curtained_input(const LocalInput& input, Effects& out);
  bool is_escape_chord(bool curtain_form) const;
  void send_ctrl_alt_del_keys(Effects& out);
  void go_direction(hotkeys::Direction d, Effects& out);
  void go_next(Effects& out);
  std::optional<Landing> look_across(std::span<const Placed> list, std::optional<std::string_view> except,
                                     std::optional<Side> side, const Point& g) const;
  Effects broadcast_local(bool store, bool changed);
  Effects layout_edited();
  std::optional<Point> pointer_on_target() const;
  void keep_pointer_on_target(const std::optional<Point>& own);
  Effects on_device_info(const std::string& from, DeviceInfo info);
  void reseat_pointer(const std::string& id, Effects& out);
  Message enter_for(const std::string& id, const Point& at) const;
  // The shown screens of every computer put on the placement.
  void show_screens_on(Placed& placed) const;
  // The connected placed computers, then this one when asked, rebuilt in the list.
  std::span<const Placed> place_desk(layout::PlacedList& list, bool with_home) const;
  // The placement of the connected computer in the scratch's target list, or none.
  const Placed* place_target(std::string_view id) const;

  // Placements and rectangles rebuilt on every pointer move, kept with their storage so that a
  // move allocates nothing once the engine has seen its desk. The lock that guards the engine
  // guards them too. Each list has one user at a time: `desk` the look-ups across an edge,
  // `target` the move on the driven computer, `sleepers` the look-up of a sleeping computer,
  // `rects` the dead-corner tests.
  struct Scratch {
    layout::PlacedList desk;
    layout::PlacedList target;
    layout::PlacedList sleepers;
    std::vector<Rect> rects;

    Scratch() = default;
    // A copy starts empty: the entries refer to the records of the engine they were built for.
    Scratch(const Scratch&) {}
    Scratch& operator=(const Scratch&) { return *this; }
  };
  mutable Scratch scratch_;

  const clock::Clock* clock_;
  std::optional<clock::Instant> first_input_;
};

// Whether the point lies in one of the dead corners (bits 1 top left, 2 top right, 4 bottom
// left, 8 bottom right) of the screen holding it, within the reach, and that corner is a corner
// of the desk (no other screen just outside it).
bool dead_corner(std::span<const Rect> screens, uint8_t corners, const Point& p, double reach);

// The side of the rectangle that t lies beyond (largest overshoot, ties to the earlier of
// left, right, top, bottom), or none.
std::optional<Side> side_crossed(const Rect& s, const Point& t);
// t with the coordinate along the side clamped into the rectangle's span.
Point edge_point(const Rect& s, Side side, const Point& t);
// At a corner: the other side t also lies beyond, or none.
std::optional<Side> second_side(const Rect& s, Side side, const Point& t);
// The larger of the horizontal and vertical overshoots.
double overshoot(const Rect& s, const Point& t);

// Ordering of computers for people: names in lower case, then ids.
bool name_order(const DeviceInfo& a, const DeviceInfo& b);

}  // namespace marrowvane_core::engine
