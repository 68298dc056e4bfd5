// A tray that only remembers: what the window showed, how (a new menu or a change in place),
// and clicks a test plays as the user.
#pragma once

#include <mutex>

#include "platform/tray_host.h"

namespace marrowvane_platform::tray {

class MemoryTray : public TrayHost {
 public:
  explicit MemoryTray(Handlers handlers, bool shown = true);

  bool shown() const override;
  void set_menu(Menu menu) override;
  void update_menu(Menu menu) override;
  void set_tooltip(const std::string& text) override;
  marrowvane_core::Status set_icon(const Icon& icon) override;

  Menu menu() const;
  std::string tooltip() const;
  std::optional<Icon> icon() const;
  // How many times a new menu was shown, and how many in-place changes were made.
  int new_menus() const;
  int changes_in_place() const;

  // The user clicks the enabled entry with this id: false when the menu shows none.
  bool click(const std::string& id);
  void icon_event(IconEvent event);
  void set_shown(bool shown);

 private:
  Handlers handlers_;
  mutable std::mutex m_;
  bool shown_;
  Menu menu_;
  std::string tooltip_;
  std::optional<Icon> icon_;
  int new_menus_ = 0;
  int changes_ = 0;
};

}  // namespace marrowvane_platform::tray
