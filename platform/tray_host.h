// The tray: an icon in the desktop's status area with a tooltip and a menu. The window builds
// the menu and hands it over whole; the host shows it and reports the user's clicks. A host
// never fails towards the window once made: what the desktop refuses is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace marrowvane_platform::tray {

// One entry of the menu. An empty label makes a separator; children make a submenu.
struct MenuItem {
  // What a click on the entry reports; empty for entries that report nothing (status lines,
  // submenus, separators).
  std::string id;
  std::string label;
  bool enabled = true;
  // A check mark, on or off; none for an entry that is not checkable.
  std::optional<bool> checked;
  std::vector<MenuItem> children;

  bool separator() const { return label.empty() && children.empty(); }
  bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

// Whether two menus differ at most in labels, enabled and checked states: the same entries with
// the same ids, separators and submenus in the same places.
bool same_layout(const Menu& a, const Menu& b);

// The menu's entries, each followed by its children's (pre-order).
std::vector<const MenuItem*> flatten(const Menu& menu);

// Pixels of the icon, rows top to bottom, four bytes a pixel: red, green, blue, alpha.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const Icon&) const = default;
};
// Refuses an icon whose pixels do not fill its size, or larger than 256 pixels a side.
marrowvane_core::Status check_icon(const Icon& icon);

// What the user did to the icon itself.
enum class IconEvent : uint8_t {
  Activate,           // the primary click: the window is wanted
  SecondaryActivate,  // a middle click
  ContextMenu,        // the host asks for the menu to be shown (it has it already)
  Scroll,
};

// Called on the host's own thread, never while it holds a lock of its own.
struct Handlers {
  // A menu entry with an id was clicked.
  std::function<void(const std::string& id)> menu;
  std::function<void(IconEvent)> icon;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Whether the desktop shows the icon now.
  virtual bool shown() const = 0;
  // Shows a new menu in place of the old one.
  virtual void set_menu(Menu menu) = 0;
  // Changes labels, enabled and checked states of the menu shown, entry by entry; when the new
  // menu is not of the same layout it is shown as a new menu instead.
  virtual void update_menu(Menu menu) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual marrowvane_core::Status set_icon(const Icon& icon) = 0;
};

}  // namespace marrowvane_platform::tray
