// The application menu. X11 desktops have no application menu bar to fill: installing only keeps
// the window's callback, which the tray's "open" entry (1) and the window's Settings shortcut (0)
// reach through here.
#pragma once

#include <cstdint>
#include <functional>

namespace marrowvane_platform::menu::imp {

// 0: Settings was chosen; 1: the window should come back.
using MenuCallback = std::function<void(uint8_t)>;

// Logs that there is no menu bar and keeps the callback (the latest install wins).
void install(MenuCallback callback);
// The tray asks for the window again.
void reopen();
// The Settings shortcut was pressed.
void open_settings();

}  // namespace marrowvane_platform::menu::imp
