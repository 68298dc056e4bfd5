// What the main window draws inside each of its frames while its core can be shown. The window
// makes one drawer per window and calls it with the toolkit's context current, inside a frame,
// after the handle's View was refreshed; the drawer reads the View and sends Requests through
// the handle.
#pragma once

#include <functional>
#include <memory>

namespace marrowvane {

class CoreHandle;
namespace ui::settings {
struct PageState;
}

using PageDrawer = std::function<void()>;

// Runs once with the window's new toolkit context current, before its first frame: fonts and
// style.
void install_page_look();
PageDrawer make_page_drawer(std::shared_ptr<CoreHandle> handle);
// Gives the settings page the handle and the desktop's opener and login list.
void wire_settings(ui::settings::PageState& state, CoreHandle& handle);

}  // namespace marrowvane
