/*
 * Compares and walks tray menu models. Two actions are equal when they have the same variant and
 * the same readable form. Flattening lists the entries in pre-order as pointers. The shape test
 * lets the tray menu decide whether it can patch labels in place.
 */
#include "app/tray/entry.h"

namespace marrowvane::tray {

bool same_action(const TrayAction& a, const TrayAction& b) {
  return a.value.index() == b.value.index() && a.readable() == b.readable();
}

bool same_action(const std::optional<TrayAction>& a, const std::optional<TrayAction>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Both empty counts as equal; the dereference runs only when both hold a value.
  return !a || same_action(*a, *b);
}

namespace {
void flatten_into(const std::vector<TrayEntry>& entries, std::vector<const TrayEntry*>& out) {
  for (const auto& e : entries) {
    // Each parent goes before its children, the same order the native menu is flattened in, so
    // indices in the two lists line up.
    out.push_back(&e);
    flatten_into(e.children, out);
  }
}
}  // namespace

std::vector<const TrayEntry*> flatten(const std::vector<TrayEntry>& entries) {
  std::vector<const TrayEntry*> out;
  flatten_into(entries, out);
  return out;
}

bool same_shape(const std::vector<TrayEntry>& a, const std::vector<TrayEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].label.empty() != b[i].label.empty()) return false;
    if (!same_action(a[i].action, b[i].action)) return false;
    if (a[i].children.empty() != b[i].children.empty()) return false;
    // Labels and enabled flags are never compared here, so two models that differ only in those
    // still match.
    if (!a[i].children.empty() && !same_shape(a[i].children, b[i].children)) return false;
  }
  return true;
}

}  // namespace marrowvane::tray
