/*
 * Gives each tray action a readable text form and derives menu item ids from it. Actions with no
 * data are bare names. Actions with a peer or an optional value wrap it with the readable helpers,
 * so two actions of one kind differ by their values. menu_ids numbers repeated forms so that ids
 * stay distinct within one menu.
 */
#include "app/tray_action.h"

#include <fmt/core.h>

#include <map>

#include "core/protocol/readable.h"

namespace marrowvane::tray {

namespace readable = marrowvane_core::protocol::readable;

std::string TrayAction::readable() const {
  struct Visit {
    std::string operator()(const Open&) const { return "Open"; }
    std::string operator()(const Home&) const { return "Home"; }
    std::string operator()(const GoTo& a) const { return readable::tuple("GoTo", {readable::text(a.peer)}); }
    std::string operator()(const UseAsScreen& a) const {
      return readable::tuple("UseAsScreen", {readable::text(a.peer)});
    }
    std::string operator()(const BeScreenFor& a) const {
      return readable::tuple("BeScreenFor", {readable::option(a.peer)});
    }
    std::string operator()(const TogglePause&) const { return "TogglePause"; }
    std::string operator()(const PauseClipboard& a) const {
      return readable::tuple("PauseClipboard", {readable::option(a.minutes)});
    }
    std::string operator()(const SendClipboard& a) const {
      return readable::tuple("SendClipboard", {readable::text(a.peer)});
    }
    std::string operator()(const SendClipboardToAll&) const { return "SendClipboardToAll"; }
    std::string operator()(const Wake& a) const { return readable::tuple("Wake", {readable::text(a.peer)}); }
    std::string operator()(const SendFiles& a) const { return readable::tuple("SendFiles", {readable::text(a.peer)}); }
    std::string operator()(const TestLink& a) const { return readable::tuple("TestLink", {readable::text(a.peer)}); }
    std::string operator()(const Report&) const { return "Report"; }
    std::string operator()(const Quit&) const { return "Quit"; }
  };
  return std::visit(Visit{}, value);
}

std::vector<std::string> menu_ids(const std::vector<TrayAction>& actions) {
  std::vector<std::string> ids;
  // The counts are local to one call, so numbering starts again for each menu.
  std::map<std::string, int> seen;
  for (const auto& a : actions) {
    std::string form = a.readable();
    // The first occurrence keeps the bare form; three equal GoTo actions become form, form#2 and
    // form#3.
    int n = ++seen[form];
    ids.push_back(n == 1 ? form : fmt::format("{}#{}", form, n));
  }
  return ids;
}

}  // namespace marrowvane::tray
