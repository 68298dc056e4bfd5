// What a tray menu item does. Each item is known by its action's readable form, so a chosen
// item leads back to its action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace marrowvane::tray {

struct TrayAction {
  struct Open {};
  struct Home {};
  struct GoTo {
    std::string peer;
  };
  struct UseAsScreen {
    std::string peer;
  };
  struct BeScreenFor {
    std::optional<std::string> peer;
  };
  struct TogglePause {};
  struct PauseClipboard {
    // Minutes; none ends a pause.
    std::optional<uint32_t> minutes;
  };
  struct SendClipboard {
    std::string peer;
  };
  struct SendClipboardToAll {};
  struct Wake {
    std::string peer;
  };
  struct SendFiles {
    std::string peer;
  };
  struct TestLink {
    std::string peer;
  };
  struct Report {};
  struct Quit {};

  std::variant<Open, Home, GoTo, UseAsScreen, BeScreenFor, TogglePause, PauseClipboard, SendClipboard,
               SendClipboardToAll, Wake, SendFiles, TestLink, Report, Quit>
      value;

  // "Open", "GoTo(\"…\")", "PauseClipboard(Some(15))", …
  std::string readable() const;
};

// The identifiers of one menu's items, in order: the readable form of each action, and for a
// form seen before in the same menu, the form, "#" and its occurrence ("GoTo(\"a\")#2").
std::vector<std::string> menu_ids(const std::vector<TrayAction>& actions);

}  // namespace marrowvane::tray
