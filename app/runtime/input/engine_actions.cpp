/*
 * Each window request or peer message runs as one engine step: `engine_step` takes a closure that
 * calls the engine and fills the effects list, which the step then carries out. `arrange_in_row`
 * computes the layout that `auto_arrange` hands to `replace_layout`. `update_window_presence`
 * first records in `local_info` whether this computer takes a screen, and only on a change steps
 * the engine to update its own record, broadcast it and mark the view changed. Recording is
 * switched under the engine lock alone, with no step.
 */
#include "app/runtime/input/engine_actions.h"

#include <algorithm>
#include <limits>

#include "app/runtime/step.h"
#include "core/geometry/screens.h"
#include "core/rows.h"
#include "core/shortcuts.h"

namespace marrowvane::runtime {

using Kind = mc::protocol::Message::Kind;

void return_home(SharedState& s) {
  engine_step(s, [](Engine& e, Effects& out) { e.bring_pointer_home(out); });
}

void engine_input_lost(SharedState& s) {
  engine_step(s, [](Engine& e, Effects& out) { out = e.input_lost(); });
}

void engine_on_message(SharedState& s, const std::string& from, mc::protocol::Message message) {
  engine_step(s, [&](Engine& e, Effects& out) { out = e.on_message(from, std::move(message)); });
}

void engine_on_input_message(SharedState& s, const std::string& from, mc::protocol::Message message) {
  engine_step(
      s,
      [&](Engine& e, Effects& out) {
        // The pointer is never handed to a computer that has gone.
        if (message.kind() == Kind::Enter && !(s.net && s.net->peers().is_connected(from))) return;
        out = e.on_message(from, std::move(message));
      },
      false);
}

void dismiss_nudge(SharedState& s) {
  engine_step(s, [](Engine& e, Effects& out) { out = e.clear_nudge(); });
}

void send_ctrl_alt_del(SharedState& s, const std::string& id) {
  engine_step(s, [&](Engine& e, Effects& out) { out = e.send_ctrl_alt_del(id); });
}

void go_to_peer(SharedState& s, const std::string& id) {
  engine_step(s, [&](Engine& e, Effects& out) { e.go_to(id, std::nullopt, out); });
}

void move_device(SharedState& s, const std::string& id, mc::layout::RawOffset to) {
  engine_step(s, [&](Engine& e, Effects& out) { out = e.move_device(id, to.x, to.y); });
}

void confirm_nudge(SharedState& s, const std::string& id) {
  engine_step(s, [&](Engine& e, Effects& out) { out = e.confirm_nudge(id); });
}

std::map<std::string, mc::layout::RawOffset> arrange_in_row(std::vector<mc::device::DeviceInfo> computers,
                                                            std::string_view own) {
  struct Keyed {
    bool other;
    std::string name;
    const mc::device::DeviceInfo* info;
  };
  std::vector<Keyed> order;
  order.reserve(computers.size());
  // `other` is false only for `own`, and the name is lower-cased so letter case does not sway the
  // order; the pointers point into `computers`, which this function owns and never resizes, so
  // they stay valid.
  for (const auto& c : computers) order.push_back({c.id != own, mc::rows::lowercase(c.name), &c});
  // `own` sorts before everyone else, then names ascend, with the id breaking ties between equal
  // names.
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
    if (a.other != b.other) return !a.other;
    if (a.name != b.name) return a.name < b.name;
    return a.info->id < b.info->id;
  });
  auto clamp = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  };
  std::map<std::string, mc::layout::RawOffset> layout;
  int64_t x = 0;
  for (const auto& k : order) {
    const auto bounds = mc::geometry::bounds(*k.info);
    // Only x accumulates. A first computer with bounds x=-100, y=50, w=1920 gets the offset (100,
    // -50), which puts its left and top edges at 0; x becomes 1920. A next one with bounds x=0,
    // y=0 gets (1920, 0).
    layout[k.info->id] = {clamp(x - int64_t{bounds.x}), clamp(-int64_t{bounds.y})};
    x += bounds.w;
  }
  return layout;
}

void auto_arrange(SharedState& s) {
  engine_step(s, [](Engine& e, Effects& out) {
    std::vector<mc::device::DeviceInfo> computers;
    for (const auto& placed : e.all_placed()) computers.push_back(placed.info());
    // Passing the engine's own id makes this computer the leftmost, at x 0.
    out = e.replace_layout(arrange_in_row(std::move(computers), e.local.id));
  });
}

namespace {
void set_recording(SharedState& s, bool on) {
  auto engine = s.pointer.engine.lock();
  // Without an engine there is nothing to record into.
  if (!*engine) return;
  (*engine)->recording = on;
  (*engine)->recorded.reset();
}
}  // namespace

void start_recording(SharedState& s) { set_recording(s, true); }
void cancel_recording(SharedState& s) { set_recording(s, false); }

void update_window_presence(SharedState& s) {
  // Screens are taken only while a window is open or windows are served, and screen decoding is
  // ready.
  bool takes = false;
  if (s.with_window.load() || s.feed.served_windows.load() > 0)
    takes = s.feed.status.lock()->screen_decode.kind == ipc::Readiness::Kind::Ready;
  {
    auto local = s.local_info->write();
    // Unchanged: no step and no broadcast. The `local_info` lock is released before the engine
    // step begins.
    if (local->takes_screen == takes) return;
    local->takes_screen = takes;
  }
  engine_step(s, [&](Engine& e, Effects& out) {
    e.local.takes_screen = takes;
    // The map of known computers carries the updated local record as well.
    e.known.insert_or_assign(e.local.id, e.local);
    out.push_back(Effect::Broadcast{mc::protocol::Message(e.local)});
    out.push_back(Effect::Changed{});
  });
}

}  // namespace marrowvane::runtime
