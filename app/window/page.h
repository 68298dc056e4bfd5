// The main window's pages as the window sets them up: their look, and the settings page's ties to
// the window's core handle and to the desktop (opening addresses and files, the login list).
#pragma once

#include <functional>
#include <memory>

namespace marrowvane {

class CoreHandle;
namespace ui::settings {
struct PageState;
}

// Runs once with the window's new toolkit context current, before its first frame: fonts and
// style.
void install_page_look();
// Gives the settings page the handle and the desktop's opener and login list.
void wire_settings(ui::settings::PageState& state, CoreHandle& handle);

}  // namespace marrowvane
