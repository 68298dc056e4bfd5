/*
 * Turns tray menu models into the platform's menu and keeps it current. update rebuilds the model
 * for a new View, or at most once a second for the same one, and passes it to apply. apply skips
 * an equal model, patches labels and enabled flags for one of the same shape, or otherwise builds
 * a new menu with new ids. entries_, items_ and actions_ describe one menu and change together,
 * and action_for maps a clicked id back through actions_. effect_of turns an action into what the
 * window must do.
 */
#include "app/tray/tray_menu.h"

#include <fmt/core.h>

#include "app/tray/model.h"
#include "app/ui/icon.h"
#include "core/log.h"

namespace marrowvane::tray {

namespace {

void flatten_native(native::Menu& menu, std::vector<native::MenuItem*>& out) {
  for (auto& item : menu) {
    out.push_back(&item);
    flatten_native(item.children, out);
  }
}

native::Menu build_tree(const std::vector<TrayEntry>& entries) {
  native::Menu menu;
  for (const auto& e : entries) {
    native::MenuItem item;
    item.label = e.label;
    // Separators stay enabled whatever their flag says; every other item takes its own flag.
    item.enabled = e.label.empty() || e.enabled;
    item.children = build_tree(e.children);
    menu.push_back(std::move(item));
  }
  return menu;
}

}  // namespace

native::Menu build_items(const std::vector<TrayEntry>& entries, std::vector<std::pair<std::string, TrayAction>>& ids) {
  native::Menu menu = build_tree(entries);
  std::vector<native::MenuItem*> natives;
  // Both flattenings are pre-order over the same tree, so natives[i] is the item built for
  // flat[i].
  flatten_native(menu, natives);
  auto flat = flatten(entries);
  std::vector<native::MenuItem*> clickable;
  std::vector<TrayAction> actions;
  for (size_t i = 0; i < flat.size(); ++i) {
    const TrayEntry& e = *flat[i];
    // Separators, submenus and status lines get no id.
    if (e.label.empty() || !e.children.empty() || !e.action) continue;
    clickable.push_back(natives[i]);
    actions.push_back(*e.action);
  }
  // Ids are made over the clickable actions in menu order, so repeated actions get "#2", "#3".
  auto made = menu_ids(actions);
  for (size_t i = 0; i < made.size(); ++i) {
    clickable[i]->id = made[i];
    ids.emplace_back(made[i], actions[i]);
  }
  return menu;
}

TrayMenu::TrayMenu(native::TrayHost* host) : host_(host) {
  if (!host_) return;
  constexpr uint32_t kIconSize = 32;
  if (auto set = host_->set_icon({kIconSize, kIconSize, ui::app_icon(kIconSize)}); !set)
    marrowvane_core::log::warn("marrowvane::tray::real", "no tray icon: {}", set.error().chain());
  host_->set_tooltip(tooltip_);
}

void TrayMenu::update(const ViewPtr& view, Instant mono, uint64_t wall_ms) {
  if (!host_ || !view) return;
  // For the same View, rebuilding waits until a second has passed since the last build; a clock
  // reading earlier than the last build also skips.
  if (built_at_ && view.get() == view_.get()) {
    if (mono < *built_at_ || mono - *built_at_ < std::chrono::seconds(1)) return;
  }
  view_ = view;
  built_at_ = mono;
  std::string tip = tray::tooltip(*view, wall_ms);
  if (tip != tooltip_) {
    host_->set_tooltip(tip);
    tooltip_ = std::move(tip);
  }
  apply(menu_model(*view, wall_ms));
}

void TrayMenu::apply(std::vector<TrayEntry> model) {
  if (model == entries_) return;
  // The same shape means the same actions in the same places, so ids stay valid and only labels
  // and flags are copied into the existing items. For example, "Send pointer to A" becoming "A ·
  // pointer here" changes the label and the enabled flag of one item.
  if (!items_.empty() && same_shape(model, entries_)) {
    auto fresh = flatten(model);
    auto old = flatten(entries_);
    std::vector<native::MenuItem*> natives;
    flatten_native(items_, natives);
    // The minimum keeps indexing inside all three lists.
    const size_t n = std::min({natives.size(), fresh.size(), old.size()});
    for (size_t i = 0; i < n; ++i) {
      // Separators have nothing to patch.
      if (fresh[i]->label.empty()) continue;
      if (fresh[i]->label != old[i]->label) natives[i]->label = fresh[i]->label;
      if (fresh[i]->enabled != old[i]->enabled) natives[i]->enabled = fresh[i]->enabled;
    }
    // actions_ is left as it is, because the shape test already compared every action.
    entries_ = std::move(model);
    host_->update_menu(items_);
    return;
  }
  std::vector<std::pair<std::string, TrayAction>> ids;
  items_ = build_items(model, ids);
  actions_ = std::move(ids);
  entries_ = std::move(model);
  host_->set_menu(items_);
}

std::optional<TrayAction> TrayMenu::action_for(const std::string& id) const {
  // A linear search; an id from a menu that has since been replaced gives none.
  for (const auto& [known, action] : actions_)
    if (known == id) return action;
  return std::nullopt;
}

TrayEffect effect_of(const TrayAction& action, const ipc::View& view) {
  using R = ipc::Request;
  struct Visit {
    const ipc::View& view;
    TrayEffect operator()(const TrayAction::Open&) const { return {.bring_front = true}; }
    TrayEffect operator()(const TrayAction::Home&) const { return {R::ReturnHome{}}; }
    TrayEffect operator()(const TrayAction::GoTo& a) const { return {R::GoToPeer{a.peer}}; }
    TrayEffect operator()(const TrayAction::UseAsScreen& a) const { return {R::InviteExtend{a.peer}}; }
    TrayEffect operator()(const TrayAction::BeScreenFor& a) const { return {R::SetDriver{a.peer}}; }
    TrayEffect operator()(const TrayAction::TogglePause&) const {
      // The starting config goes out together with a copy whose enabled flag is flipped, the same
      // pairing that change_config sends.
      auto changed = view.config;
      changed.enabled = !changed.enabled;
      R::SetConfig set;
      set.base = view.config;
      set.config = std::move(changed);
      return {std::move(set)};
    }
    TrayEffect operator()(const TrayAction::PauseClipboard& a) const { return {R::PauseClipboard{a.minutes}}; }
    TrayEffect operator()(const TrayAction::SendClipboard& a) const { return {R::SendClipboard{a.peer}}; }
    TrayEffect operator()(const TrayAction::SendClipboardToAll&) const { return {R::SendClipboardToAll{}}; }
    TrayEffect operator()(const TrayAction::Wake& a) const { return {R::Wake{a.peer}}; }
    // Files are chosen in the window, so no request is made here.
    TrayEffect operator()(const TrayAction::SendFiles& a) const { return {.bring_front = true, .send_files_to = a.peer}; }
    TrayEffect operator()(const TrayAction::TestLink& a) const {
      // The request, bringing the window to the front, and the peer for the network map, given by
      // position.
      return {R::TestLink{a.peer}, true, std::nullopt, a.peer};
    }
    TrayEffect operator()(const TrayAction::Report&) const {
      R::Report report;
      report.words = "Saved from the tray menu.";
      report.reveal = true;
      return {std::move(report)};
    }
    TrayEffect operator()(const TrayAction::Quit&) const { return {.quit = true}; }
  };
  return std::visit(Visit{view}, action.value);
}

}  // namespace marrowvane::tray
