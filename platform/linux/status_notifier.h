// The tray on Linux desktops: a StatusNotifierItem with its menu as com.canonical.dbusmenu on
// the session bus, announced to the desktop's org.kde.StatusNotifierWatcher.
#pragma once

#include <memory>

#include "platform/tray_host.h"

namespace marrowvane_platform::linux_ {

// Text of the log target the tray writes under.
inline constexpr std::string_view kTrayTarget = "marrowvane::tray::real";

class StatusNotifierTray : public tray::TrayHost {
 public:
  // Puts the item on the session bus and asks the watcher to show it, waiting (at most a few
  // seconds) for its answer.
  // Fails only without a session bus. Without a watcher the host is made all the same, with
  // "no tray icon: {}" logged and `shown` false; it registers when a watcher appears (and again
  // whenever one comes back).
  static marrowvane_core::Result<std::unique_ptr<StatusNotifierTray>> open(tray::Handlers handlers);
  ~StatusNotifierTray() override;

  bool shown() const override;
  void set_menu(tray::Menu menu) override;
  void update_menu(tray::Menu menu) override;
  void set_tooltip(const std::string& text) override;
  marrowvane_core::Status set_icon(const tray::Icon& icon) override;

  // The bus name the item is registered under ("org.kde.StatusNotifierItem-{pid}-{n}").
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit StatusNotifierTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A menu label as dbusmenu shows it: "_" marks a mnemonic there, so each is doubled.
std::string menu_label(std::string_view label);

// The icon as a StatusNotifierItem pixmap: ARGB, four bytes a pixel in network order.
std::vector<uint8_t> argb_network_order(const tray::Icon& icon);

}  // namespace marrowvane_platform::linux_
