/*
 * Converts View to and from JSON as a record of nine keys, where config, rows, blocked and cursor
 * go through their own codecs. It also keeps the window's copy of the view: WindowView::take reads
 * each message from the core and carries a recorded hotkey chord forward into later views until
 * drop_recorded clears it.
 */
#include "app/ipc/view.h"

#include "app/ipc/codec.h"
#include "core/json/json.h"
#include "core/log.h"

namespace marrowvane::ipc {

namespace json = mc::json;
using json::Value;
using json::Writer;

namespace {

// Adapts Config::deserialize_value to the read-function shape: on failure the error is passed on
// and out stays untouched.
mc::Status read_config(const Value& v, mc::config::Config& out) {
  auto c = mc::config::Config::deserialize_value(v);
  if (!c) return tl::unexpected(std::move(c.error()));
  out = std::move(*c);
  return {};
}

}  // namespace

View View::start() {
  // Settings of their own are not made here: a window edits only settings the core sent.
  View v;
  v.status = Status::default_();
  return v;
}

std::string View::serialize(const View& v) {
  Writer w(false, 16384);
  write_json(w, v);
  return w.take();
}

mc::Result<View> View::deserialize(std::string_view text) { return json::from_text<View>(text); }

mc::Status read_json(const Value& v, View& out) {
  View got;
  // Keys are read in the same order write_json writes them.
  auto s = json::RecordReader(v, "struct View")
               .field("status", got.status)
               .field_with("config", got.config, &read_config)
               .field_with("rows", got.rows, &mc::rows::Row::read_list)
               .field_with("blocked", got.blocked, &codec::read_set<std::string>)
               .field("account", got.account)
               .field("engine", got.engine)
               .field("facts", got.facts)
               .field("watch_dragging", got.watch_dragging)
               .field("cursor", got.cursor)
               .min_items(9)
               .finish();
  // The caller's view is replaced only when every field read.
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const View& v) {
  w.begin_object();
  w.field("status", v.status);
  w.key("config");
  mc::config::Config::serialize(w, v.config);
  w.key("rows");
  mc::rows::Row::serialize_list(w, v.rows);
  w.key("blocked");
  codec::write_set(w, v.blocked);
  w.field("account", v.account);
  w.field("engine", v.engine);
  w.field("facts", v.facts);
  w.field("watch_dragging", v.watch_dragging);
  w.key("cursor");
  write_point(w, v.cursor);
  w.end_object();
}

mc::Status WindowView::take(std::string_view message) {
  auto next = View::deserialize(message);
  if (!next) {
    mc::log::warn("marrowvane::ipc", "the core sent a view this build cannot read: {}", next.error());
    return tl::unexpected(std::move(next.error()));
  }
  // A view carrying a chord renews the remembered one; a view without one gets the remembered
  // chord. Example: view 1 has chord C, so recorded_ becomes C; view 2 has none, so view 2 is
  // shown with C.
  if (next->engine.recorded)
    recorded_ = next->engine.recorded;
  else
    next->engine.recorded = recorded_;
  view_ = std::move(*next);
  return {};
}

// Both are cleared; clearing only recorded_ would leave the chord in the current view.
void WindowView::drop_recorded() {
  recorded_.reset();
  view_.engine.recorded.reset();
}

}  // namespace marrowvane::ipc
