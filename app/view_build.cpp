#include "app/view_build.h"

#include "app/runtime/state.h"

namespace marrowvane {

namespace mc = marrowvane_core;

namespace {

void copy_engine(runtime::SharedState& s, ipc::View& v) {
  auto engine = s.engine.lock();
  if (!*engine) return;
  const mc::engine::Engine& e = **engine;
  v.engine.peers.insert(e.peers.begin(), e.peers.end());
  v.engine.known.insert(e.known.begin(), e.known.end());
  v.engine.local = e.local;
  v.engine.mode = e.mode;
  v.engine.controlled_by = e.controlled_by;
  v.engine.locked = e.locked;
  v.engine.nudge = e.nudge;
  for (const auto& placed : e.all_placed()) v.engine.placed.push_back({placed.info(), placed.offset()});
}

}  // namespace

ipc::View build_view(runtime::SharedState& s) {
  ipc::View v = ipc::View::start();
  copy_engine(s, v);
  v.status = *s.status.lock();
  v.config = *s.config.lock();
  if (s.blocked) {
    auto blocked = s.blocked->read();
    v.blocked.insert(blocked->begin(), blocked->end());
  }
  v.facts.os = s.os;
  v.facts.elevated = s.elevation;
  v.facts.permission_help = s.permission_help;
  if (s.platform) {
    if (auto at = s.platform->cursor_position()) v.cursor = mc::protocol::Point{at->x, at->y};
  }
  return v;
}

}  // namespace marrowvane
