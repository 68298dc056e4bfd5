// The computers list's cards: each computer's frame and status dot, its name and menu, the
// lines that say what stands in the way of using it, and its action buttons. What a card
// offers is worked out by plain functions first (tested without drawing), then drawn. Clicks
// only fill the App's slots; send_slots turns them into Requests after the frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app/ipc/request.h"
#include "app/ipc/view.h"
#include "app/ui/trace.h"
#include "app/ui/views/app.h"
#include "app/ui/views/watch.h"
#include "core/config/config.h"
#include "core/rows.h"

namespace marrowvane::ui::computers {

namespace mc = marrowvane_core;

// Whether the Labs features show: asked for, or one of them already in use.
bool labs_shown(const mc::config::Config& config);

// ---- the card's values ----

enum class Route : uint8_t { None, Direct, Relay, Cable };

struct ExtraLine {
  std::string text;
  Rgba colour;
};

// What a card shows of a computer beside its name, from its row and a few facts of the list.
struct RowValues {
  Rgba name_colour;
  Rgba dot_colour;
  std::optional<std::string> pointer_tag;
  std::vector<ExtraLine> extra;
  std::vector<watch::Screen> screens;
  Route route = Route::None;
  bool relayed = false;
  bool can_watch = false;
  bool mirroring = false;
  bool takes_screen = false;
  bool extending = false;
  bool no_monitors = false;
};
RowValues row_values(const mc::rows::Row& row, bool pointer_here, bool locked,
                     const std::optional<std::string>& controller, bool can_show_screens);

// ---- status lines ----

struct StatusLine {
  enum class Kind : uint8_t { Desk, KeysHeld, Layout, Older, Version, InputRefused, Dropped, Refused };
  Kind kind;
  std::string headline;
  Rgba colour;
  // An explanation under the headline; empty for none.
  std::string hint;
  // A hover text over the whole line; empty for none.
  std::string hover;
};
// The lines, in the order they are drawn; each whose condition holds is there.
std::vector<StatusLine> status_lines_of(const mc::rows::Row& row, const ipc::View& view);
// The version rule: the headline and the hover text of a version mismatch.
std::pair<std::string, std::string> version_texts(const mc::rows::Skew& skew, std::string_view name);
// "Marrowvane {} there, {} here", first letter upper-cased.
std::string version_hint(const mc::rows::Skew& skew);
// The lines under "Info": trust, version, key.
std::vector<std::string> details_lines(const mc::rows::Row& row);

// ---- action buttons ----

struct Action {
  enum class Kind : uint8_t { Button, Note, WatchMenu };
  Kind kind = Kind::Button;
  std::string text;
  std::string hover;
  bool accent = false;
  // What a click fills.
  enum class Slot : uint8_t { None, Watch, UseAsScreen, Input, Wake, Pair, Cancel };
  Slot slot = Slot::None;
};
// The action row of a computer; empty when it has nothing to offer. `watch_view` is the screen
// this window's watch view shows now.
std::vector<Action> actions_of(const mc::rows::Row& row, const RowValues& values, const ipc::View& view,
                               const std::optional<std::pair<std::string, uint32_t>>& watch_view, uint64_t now_ms);
// Whether an input ask of this computer is recent: made, not refused, under 75,001 ms ago.
bool asked_recently(const ipc::View& view, const std::string& id, uint64_t now_ms);

// ---- drawing ----

// The whole card of one computer: frame, dot, header, details, status lines and the tail.
// Returns whether the card was clicked outside its buttons.
bool row_card(App& app, const ipc::View& view, const mc::rows::Row& row, bool hoverable, bool selected);
// The computers list: groups with their titles, one card each, the notes at the end.
void computers_list(App& app, const ipc::View& view);

// A box drawn around `body` once its height is known: `paint` lays the box under the body on
// the window's draw list. The body wraps at the box's inner edge. Returns the box, also the last item.
struct Margins {
  float left, right, top, bottom;
};
Rect boxed(Margins m, const std::function<void()>& body,
           const std::function<void(ImDrawList*, ImVec2, ImVec2)>& paint);

// A filled circle of N segments, the same points as ImDrawList::AddCircleFilled with that count
// draws, without working out their angles again each time.
template <int N>
void filled_circle(ImDrawList* dl, ImVec2 centre, float radius, uint32_t colour);

// The frame of a card in its look; `hoverable` lets it follow the pointer.
void state_card(bool hoverable, bool selected, const std::function<void()>& contents);
// The status dot in its cell, and the body in a column to its right.
void dot_column(Rgba colour, const std::function<void()>& body);

// ---- the layout editor's card ----

// What the editor knows of the computer clicked.
struct EditorComputer {
  mc::device::DeviceInfo info;
  bool self = false;
  bool online = false;
};
// What the watch buttons fill; the layout page sends Watch or Extend from it.
struct EditorSlot {
  std::optional<std::pair<std::string, uint32_t>> watch;
  std::optional<std::string> extend;
};
struct EditorEntry {
  enum class Kind : uint8_t { Button, Note, Separator };
  Kind kind = Kind::Button;
  std::string text;
  // A click sends this, or fills the slot below.
  std::optional<ipc::Request> request;
  std::optional<std::pair<std::string, uint32_t>> watch;
  std::optional<std::string> extend;
};
// The card's entries, top to bottom. `can_watch_here` says the window can show watched
// pictures (always so beside the core).
std::vector<EditorEntry> editor_entries(const EditorComputer& c, const ipc::View& view, bool can_watch_here,
                                        uint64_t now_ms);
// Draws the card; true when an entry was chosen and the popup should close.
bool editor_card(const EditorComputer& c, const ipc::View& view, bool can_watch_here, uint64_t now_ms,
                 const Sink& sink, EditorSlot& slot);

}  // namespace marrowvane::ui::computers
