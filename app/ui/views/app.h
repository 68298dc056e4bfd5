// The main window's own state and the page switch; what the central area and the computers
// list draw from the core's View. Nothing here changes the core: clicks fill slots, and the
// filled slots become Requests once the frame is drawn.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <utility>
#include <vector>

#include "app/ipc/request.h"
#include "app/ipc/view.h"
#include "app/ui/editor/layout_editor.h"
#include "app/ui/settings/page_state.h"
#include "app/ui/trace.h"
#include "app/ui/typed_settings.h"
#include "app/ui/views/state.h"
#include "app/ui/views/watch.h"

namespace marrowvane::ui {

enum class Page : uint8_t { Layout = 0, Settings = 1, Watch = 2, Map = 3, Connections = 4 };

// The first page from the text of MARROWVANE_TAB: exact, case-sensitive names; anything else
// (or nothing) opens Layout.
Page page_from_tab(std::optional<std::string_view> tab);
// The settings page's scroll from the text of MARROWVANE_SCROLL: a decimal number of points;
// anything else (or nothing, or a number that is not finite) leaves scrolling to the user.
std::optional<float> scroll_from(std::optional<std::string_view> text);

// Where a click leaves the user's choice until the frame is done.
struct Slots {
  bool all_connections = false;
  // Outer: a choice was made; inner: the computer to route through, or none.
  std::optional<std::optional<std::string>> internet;
  std::optional<std::pair<std::string, bool>> ring;
  std::optional<std::string> ctrl_alt_del;
  std::optional<std::string> link_test;
  std::optional<std::string> clipboard;
  std::optional<std::string> files;
  // The answer to a computer asking to be let in.
  std::optional<std::pair<std::string, ipc::AnswerKind>> answer;
  std::optional<std::string> update_ask;
  // Forget a computer: everywhere (true) or only here.
  std::optional<std::pair<std::string, bool>> unpair;
  // Watch a computer's screen (its index from 0), or ask it for a new screen of this one.
  std::optional<std::pair<std::string, uint32_t>> watch;
  std::optional<std::string> new_screen;
  std::optional<std::string> use_as_screen;
  std::optional<std::string> input;
  std::optional<std::string> wake;
  std::optional<std::string> pair;
  std::optional<std::string> cancel;
};

// A note's app icon on the graphics card, with its size in pixels so it is drawn in its shape.
struct NoteIcon {
  uintptr_t texture = 0;
  uint32_t width = 0, height = 0;
};
// The notes' app icons: each key's texture, or none for an icon that cannot be drawn; made once
// a key and dropped with the last note that names it. The frame lends the hooks while it draws:
// where the icon bytes come from, and the graphics card's textures.
struct NoteIcons {
  std::map<std::string, std::optional<NoteIcon>> cache;
  std::function<std::shared_ptr<const std::string>(const std::string& key)> bytes;
  // A texture named `name` from RGBA pixels; none when the card refused it.
  std::function<std::optional<uintptr_t>(const std::string& name, const std::vector<uint8_t>& rgba, uint32_t width,
                                         uint32_t height)>
      upload;
  std::function<void(uintptr_t)> release;
};

// Why the window shows its core's last View and nothing newer: the title and what it means.
struct LinkNotice {
  std::string title, explanation;
};

struct App {
  Page page = Page::Layout;
  Slots slots;
  // The computer waiting for the user to confirm forgetting it; lasts until answered.
  std::optional<std::string> forget_target;
  // The network map's selection and panel height.
  map::MapState map;
  HistoryCache history;
  // Present while the report window is open.
  std::optional<ReportForm> report;
  NoticeSlots notices;
  NoteReply reply;
  NoteIcons note_icons;
  watch::Page watch;
  // Phones whose cable offer the user put aside, while they stay plugged in.
  std::set<std::string> phones_aside;
  // Requests that pages asked for while drawing, sent with the slots after the frame.
  std::vector<ipc::Request> outbox;
  // The height each card took when last drawn, so cards out of sight are skipped: a long list
  // draws only what shows and stays within what one frame can hold.
  std::map<std::string, float> card_heights;
  // Milliseconds since the Unix epoch, for "last seen" texts; set before each frame.
  uint64_t now_ms = 0;
  // The computer whose screen the main window shows, and whether watched screens open in a
  // window of their own instead.
  std::optional<std::string> watched;
  bool watch_in_own_window = false;
  // Asks the settings page once to bring its clipboard history into view.
  bool show_clipboard_section = false;
  // Present while the set-up steps fill the layout page.
  std::optional<Wizard> wizard;
  // The test variable that chose the steps' start, when set.
  std::optional<std::string> welcome;
  // The window runs in the core's process, so it can show watched pictures.
  bool core_here = true;
  // This run writes the detailed log, as the settings asked at start.
  bool detailed_log = false;
  // Set once the core this window drew has gone away.
  std::optional<LinkNotice> link_problem;
  // The computer to send files to, once the file picker returns; the frame opens the picker.
  std::optional<std::string> files_for;
  // Where each computer that takes dropped files lies in the list, clipped to what shows.
  std::vector<std::pair<std::string, Rect>> drop_targets;
  // The layout editor's canvas state, and what its cards asked of the window this frame.
  editor::EditorState editor;
  editor::PageActions page_actions;
  // Typed settings not yet committed; committed whenever the settings page is not shown.
  TypedEdits edits;
  // The settings page's own state and the link it sends through.
  settings::PageState settings;
};

// Where Requests go: the window's CoreHandle, or a test's recorder.
using Sink = std::function<void(ipc::Request)>;

// The pages of the central area that only the window itself draws, with its own toolkit state:
// the layout editor, and a screen watched in the main window. Both are given.
struct WindowPages {
  std::function<void()> layout_editor;
  std::function<void()> watched_screen;
};
// The one place that chooses the central area's page and draws it; Escape on the connection
// history goes back to the settings.
void main_view(App& app, const ipc::View& view, const WindowPages& window);
// The notices above the list: a pairing-words card per computer that asks by itself.
void pairing_cards(App& app, const ipc::View& view);
// Draws one card, or only reserves its last height when it lies out of sight.
void card(App& app, const std::string& key, const std::function<void()>& draw);
// Sends Watch for a screen (or Extend for a new one), forgets the old picture and shows the
// watch page unless watched screens open in their own window.
void start_watching(App& app, const Sink& sink, const std::string& peer, std::optional<uint32_t> screen);
// Turns the slots filled this frame into Requests and page changes, and empties them.
void send_slots(App& app, const Sink& sink);

}  // namespace marrowvane::ui
