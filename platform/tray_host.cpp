/*
 * Compares, walks and checks the tray's menus and icons. same_layout compares menus entry by entry
 * and recurses into submenus, ignoring labels except where an empty one makes a separator. flatten
 * lists entries in pre-order. check_icon refuses empty, oversized or wrongly sized pixel buffers.
 */
#include "platform/tray_host.h"

namespace marrowvane_platform::tray {

bool same_layout(const Menu& a, const Menu& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only whether an entry is checkable is compared, not its check state, and only whether it has
    // a submenu before recursing into it.
    if (a[i].id != b[i].id || a[i].separator() != b[i].separator() || a[i].checked.has_value() != b[i].checked.has_value() ||
        a[i].children.empty() != b[i].children.empty() || !same_layout(a[i].children, b[i].children))
      return false;
  }
  return true;
}

namespace {
void flatten_into(const Menu& menu, std::vector<const MenuItem*>& out) {
  for (const MenuItem& item : menu) {
    out.push_back(&item);
    flatten_into(item.children, out);
  }
}
}  // namespace

std::vector<const MenuItem*> flatten(const Menu& menu) {
  std::vector<const MenuItem*> out;
  flatten_into(menu, out);
  return out;
}

marrowvane_core::Status check_icon(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.width > 256 || icon.height > 256)
    return marrowvane_core::failf("an icon of {} × {} pixels cannot be shown", icon.width, icon.height);
  // Example: a 16 × 16 icon needs 16 · 16 · 4 = 1024 bytes; 1023 or 1025 are refused.
  if (icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return marrowvane_core::failf("an icon of {} × {} pixels needs {} bytes, not {}", icon.width, icon.height,
                                  static_cast<size_t>(icon.width) * icon.height * 4, icon.rgba.size());
  return {};
}

}  // namespace marrowvane_platform::tray
