// The tray menu the desktop shows, kept in step with the Views: rebuilt for each new View and
// once a second while the View stays, and handed to the tray host with the smallest change
// (nothing when equal, labels and states in place when of the same shape, else a new menu).
// Runs on the window's main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ipc/request.h"
#include "app/ipc/view.h"
#include "app/tray/entry.h"
#include "platform/tray_host.h"

namespace marrowvane::tray {

namespace native = marrowvane_platform::tray;

// The platform's menu for `entries`. Every item with an action gets the action's readable form
// as its id, from its second occurrence in the same build with "#2", "#3", …; (id, action) is
// appended to `ids` in creation order.
native::Menu build_items(const std::vector<TrayEntry>& entries, std::vector<std::pair<std::string, TrayAction>>& ids);

class TrayMenu {
 public:
  using ViewPtr = std::shared_ptr<const ipc::View>;
  using Instant = std::chrono::steady_clock::time_point;

  // Gives the host the application icon at 32 pixels and the tooltip "Marrowvane". No host:
  // there is no tray this run, and `update` does nothing.
  explicit TrayMenu(native::TrayHost* host);

  // Once per frame, after the tray's clicks were taken. `mono` is the monotonic time, `wall_ms`
  // the wall clock in milliseconds since the Unix epoch (0 before it).
  void update(const ViewPtr& view, Instant mono, uint64_t wall_ms);

  // The action of a clicked id; none for an id this menu never made.
  std::optional<TrayAction> action_for(const std::string& id) const;

  const std::vector<TrayEntry>& entries() const { return entries_; }
  const std::string& tooltip() const { return tooltip_; }
  const std::vector<std::pair<std::string, TrayAction>>& actions() const { return actions_; }

 private:
  void apply(std::vector<TrayEntry> model);

  native::TrayHost* host_;
  std::string tooltip_ = "Marrowvane";
  std::vector<TrayEntry> entries_;
  // The platform's menu made for `entries_`; its items lie in the same pre-order.
  native::Menu items_;
  std::vector<std::pair<std::string, TrayAction>> actions_;
  ViewPtr view_;
  std::optional<Instant> built_at_;
};

// What a clicked action asks of the window, besides or instead of a Request.
struct TrayEffect {
  std::optional<ipc::Request> request;
  // Show, un-minimise and focus the main window.
  bool bring_front = false;
  // Files are to be chosen for this computer.
  std::optional<std::string> send_files_to;
  // The network map is to show this computer's connection test.
  std::optional<std::string> link_test_peer;
  bool quit = false;
};

TrayEffect effect_of(const TrayAction& action, const ipc::View& view);

}  // namespace marrowvane::tray
