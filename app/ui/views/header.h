// The main window's header row: status chips that say what the computer is doing now, the
// settings and network-map buttons and the switch that turns sharing on and off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/ipc/view.h"
#include "app/ui/trace.h"
#include "app/ui/views/app.h"

namespace marrowvane::ui {

struct HeaderChip {
  // What a click on the chip does; None for a chip that only informs.
  enum class Click : uint8_t { None, Clipboard, Files };
  std::string text;
  Rgba colour;
  Click click = Click::None;
  std::string hover;
};

// How received files are shown: a file selected in its folder, or a folder opened.
struct HeaderHooks {
  std::function<void(const std::filesystem::path&)> reveal;
  std::function<void(const std::filesystem::path&)> open;
};

// A computer's display name: its connected device record's, else the one last known, else
// "another computer".
std::string name_of(const ipc::View& view, const std::string& id);
// Every computer the view names, this one first, by id and name: the names a computer's own is
// told apart from. The texts point into the view.
std::vector<marrowvane_core::device::Named> named_computers(const ipc::View& view);
// The chips, left to right.
std::vector<HeaderChip> header_chips(const ipc::View& view, uint64_t now_ms);
// The first file of the folder selected, or the folder itself opened when it has none.
void show_received(const std::filesystem::path& dir, const HeaderHooks& hooks);
// The chips, then the page buttons at the right end. Requests go to the App's outbox.
void header(App& app, const ipc::View& view, const HeaderHooks& hooks = {});
// "⚙", "⌖", the sharing switch and its label.
void page_buttons(App& app, const ipc::View& view);

}  // namespace marrowvane::ui
