// The pages and panels beside the computers list: the connection history, the network map with
// its link-test panel, the notices' rows and the report form. Each draws from the View of this
// frame and records what the user chose in flags and slots its caller carries out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ipc/view.h"
#include "app/ui/views/app.h"
#include "core/history.h"
#include "core/map.h"
#include "core/probe.h"

namespace marrowvane::ui {

// ---- connection history ----

// One line of the history; `several` puts the computer's name in front.
void history_entry(const marrowvane_core::history::Line& line, bool several);
// The card's body: each computer's lines as a group, or the empty text.
void history_list(const std::vector<marrowvane_core::history::Line>& lines);
void history_page(const std::vector<marrowvane_core::history::Line>& lines, HistoryFlags& flags);

// ---- notices ----


// "Screen {}" of a watcher's screen index, or "New screen" for the screen made for it.
std::string watcher_label(uint32_t screen, std::string_view watcher);
// The notices above the computers list; clicks fill the App's notice slots.
void status_notices(App& app, const ipc::View& view);
// A notice card's fill and outline for its tone, in the current look.
struct NoticeLook {
  Rgba fill, outline;
};
NoticeLook notice_look(Rgba tone);
// Sends what the notice slots hold and empties them; called by send_slots.
void send_notice_slots(App& app, const Sink& sink);
// The two lines that describe a forgotten computer.
std::pair<std::string, std::string> forgotten_details(const marrowvane_core::config::ForgottenRow& entry,
                                                      const ipc::View& view, uint64_t now_ms);
// The width and height a PNG's header gives, read before any pixel is decoded; none when the
// bytes are not a PNG.
std::optional<std::pair<uint32_t, uint32_t>> png_size(std::span<const uint8_t> png);
// Whether a note's icon may be decoded: app icons above 256 pixels either way are refused
// unread, so a hostile icon cannot make the window decode a huge picture.
enum class IconVerdict : uint8_t { NotPng, TooBig, Decode };
IconVerdict judge_icon(std::span<const uint8_t> png);
// The notes phones forwarded, with "Reply" and "Dismiss".
void notes_list(App& app, const ipc::View& view);

// ---- report form ----


// The report form: what happened, about which computer, and the buttons that send or save it.
// Sets `close` when the window should close; "Show in folder" and "Copy" use the callbacks.
struct ReportHooks {
  std::function<void(const std::filesystem::path&)> reveal;
  std::function<void(std::string_view)> copy;
  // Why showing the path failed, when the last try did; shown under "Show in folder".
  std::function<std::optional<std::string>(const std::filesystem::path&)> reveal_failure;
};
void report_form(std::optional<ReportForm>& form, const ipc::View& view, const Sink& sink, bool& close,
                 const ReportHooks& hooks = {});

}  // namespace marrowvane::ui

namespace marrowvane::map {

struct Spot {
  float x = 0, y = 0;
  bool operator==(const Spot&) const = default;
};
using Segment = std::pair<Spot, Spot>;

// One flow drawn beside the path between two computers: its line from sender to receiver, and
// where its tag is centred.
struct FlowLine {
  marrowvane_core::map::FlowKind kind;
  std::string from, to;
  std::vector<Spot> points;
  Spot tag_at;
};
// The flows that join `a` and `b`, in the list's order, laid beside `path` (its segments from `a`
// towards `b`): flow i of n lies (i − (n − 1)/2) × 12 to the side, 12 more when n is odd, and
// its tag 72 % along its last segment, 13 out on its outer side.
std::vector<FlowLine> flow_lines(const std::vector<marrowvane_core::map::Flow>& flows, std::string_view a,
                                 std::string_view b, const std::vector<Segment>& path);
// How far to the side of the path flow i of n lies (along the normal of a segment from `a`
// towards `b`).
float flow_offset(size_t i, size_t n);
// Where a link's label is centred: beside the middle of its first segment rather than across
// its line, on the side its `flows` leave free, 4 clear of the line and of the nearest flow.
Spot link_label_at(const Segment& first, Spot size, size_t flows);
// Tags of flows running the same way lie 12 apart across their lines while each is wider than
// that, so one would cover the next: each tag, in order, that would touch one placed before it
// (boxes of `sizes`, width and height) moves back along its last segment until it is clear.
void keep_tags_apart(std::vector<FlowLine>& lines, const std::vector<Spot>& sizes);

enum class Corner : uint8_t { Layout, Map };

// "{} ms", one decimal below 10.
std::string ms_text(double ms);
// kbit/s, Mbit/s or Gbit/s, one decimal below 10.
std::string speed_text(double bits_per_sec);

// The link-test panel of one computer; "Test connection" sends TestLink through `sink`.
void link_test_panel(std::string_view name, const marrowvane_core::probe::LinkTest* test,
                     const marrowvane_core::rows::Link* link, std::string_view peer, uint64_t now_ms,
                     const ui::Sink& sink);
// A computer's name on the map, as the other texts give it: this computer's own name; one not
// paired that asks to be let in (one a peer vouches for, say), by the name it asks with and its
// key, "{} · key {}", as its question has it; any other with its key beside a namesake.
std::string node_name(const ipc::View& view, const marrowvane_core::map::Node& node);
// The network map page; returns the corner choice picked this frame.
std::optional<Corner> map_view(MapState& state, const ipc::View& view, uint64_t now_ms, const ui::Sink& sink);

}  // namespace marrowvane::map
