// The engine's state as windows are shown it: where the pointer is (Mode) and the offer at a
// screen edge (Nudge), in their JSON forms.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::engine {
struct Mode;
struct Nudge;
}  // namespace marrowvane_core::engine

namespace marrowvane_core::engine_view {

// "Local", or {"Remote":{"target":...,"pos":{"x":..,"y":..}}}.
void write_mode(json::Writer& w, const engine::Mode& m);
// Also {"Local":null}, and the data of Remote as [target, pos].
Status read_mode(const json::Value& v, engine::Mode& out);
Result<engine::Mode> mode_from_text(std::string_view text);

// The nudge object, or null when there is no offer.
void write_nudge(json::Writer& w, const std::optional<engine::Nudge>& n);
// Null gives none; an object or an array of 5 or 6 values gives the offer.
Status read_nudge(const json::Value& v, std::optional<engine::Nudge>& out);
Result<std::optional<engine::Nudge>> nudge_from_text(std::string_view text);

}  // namespace marrowvane_core::engine_view
