// One entry of the tray menu as the window builds it, before it becomes the platform's menu.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/tray_action.h"

namespace marrowvane::tray {

// Actions are equal when their readable forms are: the form names the variant and writes the
// value with its quotes escaped, so it tells any two apart.
bool same_action(const TrayAction& a, const TrayAction& b);
bool same_action(const std::optional<TrayAction>& a, const std::optional<TrayAction>& b);

// An empty label is a separator; children make a submenu; anything else is an item.
struct TrayEntry {
  std::string label;
  std::vector<TrayEntry> children;
  // What a click does; none for status lines, submenus and separators.
  std::optional<TrayAction> action;
  bool enabled = true;

  static TrayEntry separator() { return {}; }
  static TrayEntry line(std::string label) { return {std::move(label), {}, std::nullopt, false}; }
  static TrayEntry item(std::string label, TrayAction action, bool enabled = true) {
    return {std::move(label), {}, std::move(action), enabled};
  }
  bool operator==(const TrayEntry& o) const {
    return label == o.label && enabled == o.enabled && same_action(action, o.action) && children == o.children;
  }
};

// The entries, each followed by its children's (pre-order).
std::vector<const TrayEntry*> flatten(const std::vector<TrayEntry>& entries);

// Whether two models differ at most in labels and enabled states.
bool same_shape(const std::vector<TrayEntry>& a, const std::vector<TrayEntry>& b);

}  // namespace marrowvane::tray
