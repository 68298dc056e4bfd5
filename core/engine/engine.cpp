// The engine's construction, clock, placement queries and the steps that several entry
// points share.
#include "core/engine/engine.h"

#include <algorithm>
#include <limits>
#include <ostream>

#include "core/geometry/screens.h"
#include "core/rows.h"

namespace marrowvane_core::engine {

std::ostream& operator<<(std::ostream& out, const PeerId& id) { return out << id.view(); }

// Compares names in lower case, so "attic" sorts before "Desk" even though 'D' precedes 'a' in
// byte order; equal names fall back to the id, giving a strict order whenever ids differ.
bool name_order(const DeviceInfo& a, const DeviceInfo& b) {
  const std::string la = rows::lowercase(a.name), lb = rows::lowercase(b.name);
  if (la != lb) return la < lb;
  return a.id < b.id;
}

// The given clock is borrowed, not owned, and must outlive the engine; without one the
// process-wide clock::current() is used.
Engine::Engine(DeviceInfo local_info, Layout layout_in, const std::map<std::string, DeviceInfo>& known_in,
               EngineSettings settings_in, const clock::Clock* clock)
    : local(std::move(local_info)),
      settings(std::move(settings_in)),
      layout(std::move(layout_in)),
      clock_(clock ? clock : &clock::current()) {
  for (const auto& [id, info] : known_in) known.emplace(id, info);
  pointer_at = local.id;
  // Assigned after the copy of known_in so that this computer's own record replaces any older copy
  // of it among the known computers.
  known.insert_or_assign(local.id, local);
  // Runs last, because known_in_order() must already hold the local record.
  layout::ensure_placed(layout, local, known_in_order(), wall_ms());
}

// The pointers point into `known`, in id order, and are only good until `known` next changes.
std::vector<const DeviceInfo*> Engine::known_in_order() const {
  std::vector<const DeviceInfo*> out;
  out.reserve(known.size());
  for (const auto& [id, info] : known) out.push_back(&info);
  return out;
}

// Turns input times into engine time that never goes backwards. For example, calls with 100, 90
// and 95 return 100, 100 and 105: the step back to 90 holds the engine time, and the later +5 is
// added to it.
uint64_t Engine::advance_clock(uint64_t now) {
  uint64_t t = now;
  if (engine_clock) {
    const auto [last, at] = *engine_clock;
    if (now >= last) {
      const uint64_t step = now - last;
      // Saturates at the largest value instead of wrapping round.
      t = at > std::numeric_limits<uint64_t>::max() - step ? std::numeric_limits<uint64_t>::max() : at + step;
    } else {
      t = at;
    }
  }
  engine_clock = {now, t};
  return t;
}

// Times input in milliseconds since the first input this engine saw, on the monotonic clock, so
// the first call routes at 0; a negative difference is treated as 0.
Verdict Engine::on_local_input(const LocalInput& input, Effects& out) {
  const auto now = clock_->now();
  if (!first_input_) first_input_ = now;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *first_input_).count();
  return on_local_input_at(input, since < 0 ? 0 : uint64_t(since), out);
}

Routed Engine::on_local_input(const LocalInput& input) {
  Routed r;
  r.verdict = on_local_input(input, r.effects);
  return r;
}

Routed Engine::on_local_input_at(const LocalInput& input, uint64_t now) {
  Routed r;
  r.verdict = on_local_input_at(input, now, r.effects);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Placement queries

Offset Engine::own_offset() const {
  // A computer with no position in the layout counts as sitting at the origin.
  auto it = layout.positions.find(local.id);
  return it == layout.positions.end() ? Offset{} : it->second;
}

namespace {

// Calls f(host, monitor, host offset) for each monitor of local and the connected computers
// that shows another computer's screen.
template <class F>
void for_each_shown(const DeviceInfo& local, const DeviceMap& peers, const Layout& layout, F&& f) {
  auto host = [&](const DeviceInfo& info) {
    // The position is looked up only for a computer that shows a screen: this runs for every
    // placement on every pointer move, and few computers show one.
    auto pos = layout.positions.end();
    for (const auto& m : info.monitors) {
      if (!m.shows) continue;
      if (pos == layout.positions.end()) {
        pos = layout.positions.find(info.id);
        // A computer without a layout position contributes none of its shown monitors.
        if (pos == layout.positions.end()) return;
      }
      // The host's offset is passed along so that callers can move the monitor's rectangle into
      // desk coordinates.
      f(info, m, pos->second);
    }
  };
  host(local);
  for (const auto& [id, info] : peers) host(info);
}

// Whether this computer or a connected one shows another computer's screen on a monitor.
bool any_shown(const DeviceInfo& local, const DeviceMap& peers) {
  auto shows = [](const DeviceInfo& info) {
    return std::any_of(info.monitors.begin(), info.monitors.end(), [](const device::Monitor& m) { return bool(m.shows); });
  };
  return shows(local) || std::any_of(peers.begin(), peers.end(), [&](const auto& peer) { return shows(peer.second); });
}

}  // namespace

// Each entry gives the host, the computer shown, the monitor's rectangle moved to the desk, and
// the index of the shown screen.
std::vector<ShownScreen> Engine::shown_screens() const {
  std::vector<ShownScreen> out;
  for_each_shown(local, peers, layout, [&](const DeviceInfo& host, const device::Monitor& m, Offset o) {
    out.push_back(ShownScreen{host.id, m.shows->device, geometry::moved(m.rect, o.x, o.y), m.shows->screen});
  });
  return out;
}

void Engine::show_screens_on(Placed& placed) const {
  const DeviceInfo& info = placed.info();
  for_each_shown(local, peers, layout, [&](const DeviceInfo&, const device::Monitor& m, Offset o) {
    // A screen index beyond the shown computer's monitor list is skipped, not placed.
    if (m.shows->device == info.id && m.shows->screen < info.monitors.size())
      placed.show_at(info.monitors[m.shows->screen].rect, geometry::moved(m.rect, o.x, o.y));
  });
}

Placed Engine::place_one(const DeviceInfo& info, Offset offset) const {
  Placed placed(info, offset);
  show_screens_on(placed);
  return placed;
}

// Peers without a layout position are left out. This computer is added last, and only on request;
// with no position it is added at the zero offset.
std::span<const Placed> Engine::place_desk(layout::PlacedList& list, bool with_home) const {
  list.clear();
  // Asked once for the whole desk, as most desks show no screen elsewhere.
  const bool shown = any_shown(local, peers);
  auto place = [&](const DeviceInfo& info, Offset offset) {
    Placed& placed = list.add(info, offset);
    if (shown) show_screens_on(placed);
  };
  // Both maps are in id order: one walk pairs them.
  auto pos = layout.positions.begin();
  for (const auto& [id, info] : peers) {
    while (pos != layout.positions.end() && pos->first < id) ++pos;
    // This merge relies on both maps using the same id ordering, since it only ever advances
    // `pos`.
    if (pos != layout.positions.end() && pos->first == id) place(info, pos->second);
  }
  if (with_home) place(local, own_offset());
  return list.view();
}

// The result points into scratch_.target, which the next call clears. The pointer is therefore
// good only until place_target runs again, and it is null when the computer is not connected or
// has no position.
const Placed* Engine::place_target(std::string_view id) const {
  auto peer = peers.find(id);
  if (peer == peers.end()) return nullptr;
  auto pos = layout.positions.find(peer->first);
  if (pos == layout.positions.end()) return nullptr;
  scratch_.target.clear();
  Placed& placed = scratch_.target.add(peer->second, pos->second);
  show_screens_on(placed);
  return &placed;
}

// Checks the same things as place_target but returns its own copy, so it touches no scratch list.
std::optional<Placed> Engine::target_placement(std::string_view id) const {
  auto peer = peers.find(id);
  if (peer == peers.end()) return std::nullopt;
  auto pos = layout.positions.find(peer->first);
  if (pos == layout.positions.end()) return std::nullopt;
  return place_one(peer->second, pos->second);
}

// Collects this computer, then the peers, then the known computers. The first record seen for an
// id wins, so a connected computer is placed from its live record rather than its stored one.
std::vector<Placed> Engine::all_placed() const {
  std::vector<Placed> out;
  std::set<std::string_view> taken;
  auto consider = [&](const DeviceInfo& info) {
    // A computer is dropped here only when it is screenless and also has no monitors at all.
    if (geometry::is_screenless(info) && info.monitors.empty()) return;
    if (!taken.insert(info.id).second) return;
    auto pos = layout.positions.find(info.id);
    if (pos == layout.positions.end()) return;
    out.push_back(place_one(info, pos->second));
  };
  consider(local);
  for (const auto& [id, info] : peers) consider(info);
  for (const auto& [id, info] : known) consider(info);
  return out;
}

std::vector<const DeviceInfo*> Engine::tour() const {
  std::vector<const DeviceInfo*> out;
  for (const auto& [id, info] : peers)
    if (!geometry::is_screenless(info) && layout.positions.contains(id)) out.push_back(&info);
  // Computers are ordered by name, ignoring case, with ties broken by id.
  std::stable_sort(out.begin(), out.end(), [](const DeviceInfo* a, const DeviceInfo* b) { return name_order(*a, *b); });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Shared steps

void Engine::note_past(past::Event event) {
  // Keeps at most kPastLimit (48) events, discarding the oldest first, and stamps each one with
  // wall-clock time.
  if (past.size() >= kPastLimit) past.pop_front();
  past.emplace_back(wall_ms(), std::move(event));
}

void Engine::announce_pointer(const std::string& id, Effects& out) {
  // Repeated calls for the same computer broadcast only once.
  if (pointer_at == id) return;
  pointer_at = id;
  out.push_back(Effect::Broadcast{Message(protocol::body::PointerAt{id})});
}

void Engine::settle(Effects& out) {
  nudge_push = NudgePush{};
  waking.reset();
  // A nudge that is ready survives settling; only an unfinished one is dropped, and that drop is
  // reported.
  if (nudge && !nudge->ready) {
    nudge.reset();
    out.push_back(Effect::Changed{});
  }
}

void Engine::come_home(uint8_t reason, const Point& at, Effects& out) {
  // The Went event has to be recorded before the mode is reset, since it reads mode.target.
  if (mode.remote()) {
    note_past(past::Went{mode.target, local.id, reason});
    mode = Mode{};
  }
  announce_pointer(local.id, out);
  pointer = at;
  warped_to = at;
  warp_state = WarpState::Pending;
  end_press();
  locked = false;
  relative = false;
  // These three effects are emitted in this order: release the grab, then warp the pointer, then
  // report the change.
  out.push_back(Effect::Grab{false});
  out.push_back(Effect::Warp{at.x, at.y});
  out.push_back(Effect::Changed{});
}

// Key and button releases go out only if the computer is still connected. The local key and button
// state is cleared either way.
void Engine::let_go(const std::string& id_in, Effects& out) {
  const std::string id = id_in;  // the caller's string may live in state this step changes
  terminal_peer.reset();
  end_press();
  const bool connected = peers.contains(id);
  for (const auto& k : keys.release_all())
    if (connected) out.push_back(Effect::Send{id, Message(protocol::body::Key{k.code, k.down, std::nullopt})});
  ButtonSet released;
  buttons_down.for_each([&](MouseButton b) {
    // Buttons that are also held down here stay recorded as down; only the others are released and
    // sent up.
    if (!buttons_here.contains(b)) released.insert(b);
  });
  released.for_each([&](MouseButton b) {
    buttons_down.erase(b);
    if (connected) out.push_back(Effect::Send{id, Message(protocol::body::MouseButton{b, false})});
  });
  if (connected) out.push_back(Effect::Send{id, Message(protocol::body::Leave{})});
}

void Engine::bring_pointer_home(Effects& out) {
  if (mode.local()) return;
  let_go(mode.target, out);
  // The landing point is home_at, passed through geometry::clamp with this computer's record, and
  // the move is recorded with reason kSent.
  come_home(past::kSent, geometry::clamp(local, home_at, home_at), out);
}

hotkeys::ModifierSet Engine::held_modifiers() const {
  hotkeys::ModifierSet set;
  modifiers.for_each([&](KeyCode k) {
    // Keys that map to no modifier are ignored.
    if (auto m = keys::modifier_of(k)) set.add(*m);
  });
  return set;
}

bool Engine::placement_step(const DeviceInfo& info_in) {
  const DeviceInfo info = info_in;  // may be the engine's own record, which this step reads around
  // A request to place the computer beside this one is used up even when it ends up not applying.
  if (place_beside && place_beside->first == info.id) {
    const Side side = place_beside->second;
    place_beside.reset();
    if (!geometry::is_screenless(info) && !layout.positions.contains(info.id)) {
      const Offset o = own_offset();
      const Rect l = geometry::bounds(local);
      const Rect n = geometry::bounds(info);
      int32_t x = geometry::add(o.x, l.x);
      int32_t y = geometry::add(o.y, l.y);
      switch (side) {
        // For example, with this computer at offset (0,0) and bounds (0,0,1920,1080), a new
        // computer with bounds (0,0,1280,1024) is placed at (-1280,0) on the left, at (1920,0) on
        // the right, or at (0,1080) at the bottom. On the left or right it lines up with this
        // computer's top edge.
        case kLeft: x = geometry::sub(x, n.w); break;
        case kRight: x = geometry::add(x, l.w); break;
        case kTop: y = geometry::sub(y, n.h); break;
        // Any side value other than the three above is placed at the bottom.
        default: y = geometry::add(y, l.h); break;
      }
      // Subtracting n.x and n.y puts the new computer's own bounds origin, rather than its offset,
      // at the chosen point.
      layout.positions[info.id] = Offset{geometry::sub(x, n.x), geometry::sub(y, n.y)};
      layout::touch(layout, wall_ms());
      return true;
    }
  }
  // Computers that are screenless or already placed, or that have no request pending, are left to
  // layout::ensure_placed.
  return layout::ensure_placed(layout, info, known_in_order(), wall_ms());
}

}  // namespace marrowvane_core::engine
