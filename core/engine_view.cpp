/*
 * Converts the engine's pointer mode and edge offer to and from JSON. The write functions emit one
 * fixed form, while the read functions accept that form and the alternatives the JSON readers
 * allow. Each *_from_text function parses text and hands the tree to the matching reader through
 * from_text. Readers build into a local and assign to `out` only on success, so a failed read
 * leaves `out` as it was.
 */
#include "core/engine_view.h"

#include <array>

#include "core/engine/engine.h"
#include "core/hotkeys.h"
#include "core/json/json.h"
#include "core/protocol/input.h"

namespace marrowvane_core::engine_view {

namespace {

// Order matters: read_variant reports the index of the matching name, and read_mode takes index 0
// as Local and any other index as Remote.
constexpr std::array<std::string_view, 2> kModeNames = {"Local", "Remote"};

// Parses the text, then runs the reader on a value-initialized T; a parse or reader failure is
// returned unchanged, with no context added.
template <class T>
Result<T> from_text(std::string_view text, Status (*read)(const json::Value&, T&)) {
  auto v = json::parse(text);
  if (!v) return tl::unexpected(std::move(v.error()));
  T out{};
  if (auto s = read(*v, out); !s) return tl::unexpected(std::move(s.error()));
  return out;
}

}  // namespace

void write_mode(json::Writer& w, const engine::Mode& m) {
  if (m.kind == engine::Mode::Kind::Local) {
    w.string("Local");
    return;
  }
  w.begin_object();
  w.key("Remote");
  w.begin_object();
  w.field("target", m.target);
  w.key("pos");
  protocol::write_json(w, m.pos);
  w.end_object();
  w.end_object();
}

Status read_mode(const json::Value& v, engine::Mode& out) {
  auto var = json::read_variant(v, kModeNames, "enum Mode");
  if (!var) return tl::unexpected(std::move(var.error()));
  engine::Mode m;
  // Index 0 is Local, which must carry no payload; m stays default-constructed and only the Remote
  // branch sets its kind.
  if (var->index == 0) {
    if (auto s = json::expect_unit(*var); !s) return s;
  } else {
    if (auto s = json::expect_payload(*var, "struct variant"); !s) return s;
    m.kind = engine::Mode::Kind::Remote;
    // The fields are listed in the order the array form [target, pos] gives them.
    auto s = json::RecordReader(*var->payload, "struct variant Mode::Remote")
                 .field("target", m.target)
                 .field("pos", m.pos)
                 .finish();
    if (!s) return s;
  }
  out = std::move(m);
  return {};
}

Result<engine::Mode> mode_from_text(std::string_view text) { return from_text<engine::Mode>(text, &read_mode); }

void write_nudge(json::Writer& w, const std::optional<engine::Nudge>& n) {
  if (!n) {
    w.null();
    return;
  }
  w.begin_object();
  w.field("id", n->id);
  w.field("name", n->name);
  w.field("count", n->count);
  w.field("side", n->side);
  w.field("progress", n->progress);
  w.field("ready", n->ready);
  w.end_object();
}

Status read_nudge(const json::Value& v, std::optional<engine::Nudge>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Because ready is read with field_or and min_items is 5, ready may be missing from the object
  // or left off a five-item array; n then keeps its default value.
  engine::Nudge n;
  // `id` may be missing from the object but holds its place in the array form.
  auto s = json::RecordReader(v, "struct Nudge")
               .field("id", n.id)
               .field("name", n.name)
               .field("count", n.count)
               .field("side", n.side)
               .field("progress", n.progress)
               .field_or("ready", n.ready)
               .min_items(5)
               .finish();
  if (!s) return s;
  out = std::move(n);
  return {};
}

Result<std::optional<engine::Nudge>> nudge_from_text(std::string_view text) {
  return from_text<std::optional<engine::Nudge>>(text, &read_nudge);
}

}  // namespace marrowvane_core::engine_view
