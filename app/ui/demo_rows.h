// Five made-up computers drawn in place of the real list when MARROWVANE_ROWS_DEMO is set, for
// screenshots and demonstrations. Only what the window draws changes; the core and the tray
// keep the real rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/ipc/view.h"

namespace marrowvane::ui {

// The View with the demonstration rows when the variable is set (any value, also empty), else
// the very View given.
std::shared_ptr<const ipc::View> with_demo_rows(std::shared_ptr<const ipc::View> view);
// The rows for the wall clock `now_ms`, read through the rows' own reader.
marrowvane_core::Result<std::vector<marrowvane_core::rows::Row>> demo_rows(uint64_t now_ms);
// A primary monitor at the origin, as JSON text.
std::string demo_monitor_value(uint32_t width, uint32_t height);

}  // namespace marrowvane::ui
