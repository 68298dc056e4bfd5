// The tray menu's contents, worked out from one View: the pointer's status line, where the
// pointer can go, a submenu per computer of the trust group, extra screens, the clipboard pause
// and the program's own entries. Pure functions of the View and the wall clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ipc/view.h"
#include "app/tray/entry.h"
#include "app/ui/trace.h"

namespace marrowvane::ui {

// Why the clipboard cannot go to the row's computer now; none when it can.
std::optional<std::string> clipboard_send_refusal(const marrowvane_core::rows::Row& row, const ipc::View& view,
                                                  uint64_t now_ms);

}  // namespace marrowvane::ui

namespace marrowvane::tray {

// Where the pointer is, in the colour of the current look: none while it is here, sharing is on
// and some computer is connected.
std::optional<std::pair<std::string, ui::Rgba>> pointer_line(const ipc::View& view);

// One submenu per row of the trust group, in the rows' order.
std::vector<TrayEntry> computer_menus(const std::vector<marrowvane_core::rows::Row>& rows, const ipc::View& view,
                                      uint64_t now_ms);

// "Last test: 4.2 ms round trip · 512 Mbit/s from it", … ; none while a test runs or none was made.
std::optional<std::string> last_test_line(const marrowvane_core::probe::LinkTest& test);

// Whether the clipboard counts as paused at `now_ms`: sharing it on and the deadline ahead.
bool clipboard_paused(const ipc::View& view, uint64_t now_ms);

// The whole menu, and the icon's tooltip.
std::vector<TrayEntry> menu_model(const ipc::View& view, uint64_t now_ms);
std::string tooltip(const ipc::View& view, uint64_t now_ms);

}  // namespace marrowvane::tray
