/*
 * Implements the recording tray: every setter stores its argument under one mutex, and each
 * accessor copies its value out under the same lock. set_menu always counts a new menu, while
 * update_menu decides between a new menu and an in-place change. click searches the flattened menu
 * under the lock but calls the menu handler after releasing it.
 */
#include "platform/memory/memory_tray.h"

namespace marrowvane_platform::tray {

MemoryTray::MemoryTray(Handlers handlers, bool shown) : handlers_(std::move(handlers)), shown_(shown) {}

bool MemoryTray::shown() const {
  std::lock_guard lock(m_);
  return shown_;
}

void MemoryTray::set_menu(Menu menu) {
  std::lock_guard lock(m_);
  menu_ = std::move(menu);
  ++new_menus_;
}

void MemoryTray::update_menu(Menu menu) {
  std::lock_guard lock(m_);
  // Layout is checked first, so a menu whose layout and contents both change counts only as new;
  // an identical menu counts nothing.
  if (!same_layout(menu, menu_)) ++new_menus_;
  else if (menu != menu_) ++changes_;
  menu_ = std::move(menu);
}

void MemoryTray::set_tooltip(const std::string& text) {
  std::lock_guard lock(m_);
  tooltip_ = text;
}

marrowvane_core::Status MemoryTray::set_icon(const Icon& icon) {
  // A rejected icon returns before the lock, leaving the previous icon in place.
  if (auto ok = check_icon(icon); !ok) return ok;
  std::lock_guard lock(m_);
  icon_ = icon;
  return {};
}

Menu MemoryTray::menu() const {
  std::lock_guard lock(m_);
  return menu_;
}
std::string MemoryTray::tooltip() const {
  std::lock_guard lock(m_);
  return tooltip_;
}
std::optional<Icon> MemoryTray::icon() const {
  std::lock_guard lock(m_);
  return icon_;
}
int MemoryTray::new_menus() const {
  std::lock_guard lock(m_);
  return new_menus_;
}
int MemoryTray::changes_in_place() const {
  std::lock_guard lock(m_);
  return changes_;
}

bool MemoryTray::click(const std::string& id) {
  bool found = false;
  {
    std::lock_guard lock(m_);
    for (const MenuItem* item : flatten(menu_))
      found |= !id.empty() && item->id == id && item->enabled && item->children.empty();
  }
  if (found && handlers_.menu) handlers_.menu(id);
  return found;
}

void MemoryTray::icon_event(IconEvent event) {
  if (handlers_.icon) handlers_.icon(event);
}

void MemoryTray::set_shown(bool shown) {
  std::lock_guard lock(m_);
  shown_ = shown;
}

}  // namespace marrowvane_platform::tray
