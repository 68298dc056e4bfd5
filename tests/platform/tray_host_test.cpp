/*
 * Tests the tray's menu helpers (layout comparison, pre-order flattening), the Linux label
 * escaping, icon checks and pixel order, and the in-memory tray that counts menu replacements
 * against in-place updates and plays back clicks.
 */
#include "platform/tray_host.h"

#include <gtest/gtest.h>

#include "platform/linux/status_notifier.h"
#include "platform/memory/memory_tray.h"

namespace tray = marrowvane_platform::tray;
namespace lx = marrowvane_platform::linux_;

namespace {

// Four items: a disabled status line, a separator, a pointer item enabled by `go_enabled`, and a
// submenu "A" with one child.
tray::Menu menu_of(const std::string& status, bool go_enabled) {
  return {{"", status, false, std::nullopt, {}},
          {},
          {"GoTo(\"a\")", "Send pointer to A", go_enabled, std::nullopt, {}},
          {"", "A", true, std::nullopt, {{"Wake(\"a\")", "Wake A", true, std::nullopt, {}}}}};
}

// Labels and enabled flags may differ between menus with the same layout; ids, children, length,
// order and checkability may not.
TEST(TrayMenu, SameLayoutIgnoresOnlyTextsAndStates) {
  tray::Menu base = menu_of("Pointer here", true);
  EXPECT_TRUE(tray::same_layout(base, menu_of("Pointer on A", false)));
  auto other_id = base;
  other_id[2].id = "GoTo(\"b\")";
  auto no_submenu = base;
  no_submenu[3].children.clear();
  auto longer = base;
  longer.push_back({"Quit", "Quit", true, std::nullopt, {}});
  auto separator_moved = base;
  std::swap(separator_moved[0], separator_moved[1]);
  auto checkable = base;
  // Going from no checked state to unchecked counts as a change of layout.
  checkable[2].checked = false;
  auto deeper = base;
  deeper[3].children[0].id = "Wake(\"b\")";
  for (const auto& m : {other_id, no_submenu, longer, separator_moved, checkable, deeper})
    EXPECT_FALSE(tray::same_layout(base, m));
}

TEST(TrayMenu, FlattenIsPreOrder) {
  tray::Menu menu = menu_of("x", true);
  auto flat = tray::flatten(menu);
  std::vector<std::string> labels;
  for (auto* item : flat) labels.push_back(item->label);
  EXPECT_EQ(labels, (std::vector<std::string>{"x", "", "Send pointer to A", "A", "Wake A"}));
}

TEST(TrayMenu, LabelsAndPixels) {
  // Each underscore is doubled, and text without one passes unchanged.
  EXPECT_EQ(lx::menu_label("my_box"), "my__box");
  EXPECT_EQ(lx::menu_label("__"), "____");
  EXPECT_EQ(lx::menu_label("plain"), "plain");
  tray::Icon icon{2, 1, {1, 2, 3, 4, 10, 20, 30, 0}};
  ASSERT_TRUE(tray::check_icon(icon));
  // RGBA bytes {1,2,3,4} become {4,1,2,3}: alpha moves to the front of each pixel.
  EXPECT_EQ(lx::argb_network_order(icon), (std::vector<uint8_t>{4, 1, 2, 3, 0, 10, 20, 30}));
  EXPECT_FALSE(tray::check_icon({2, 2, {1, 2, 3, 4}}));
  EXPECT_FALSE(tray::check_icon({0, 0, {}}));
  // 300 × 1 × 4 = 1200 bytes match, so this icon is refused for its size alone.
  EXPECT_FALSE(tray::check_icon({300, 1, std::vector<uint8_t>(1200)}));
}

TEST(MemoryTray, RecordsHowTheMenuChangedAndPlaysClicks) {
  std::vector<std::string> clicks;
  std::vector<tray::IconEvent> events;
  tray::MemoryTray t({[&](const std::string& id) { clicks.push_back(id); },
                      [&](tray::IconEvent e) { events.push_back(e); }});
  t.set_menu(menu_of("Pointer here", false));
  t.update_menu(menu_of("Pointer here", false));
  t.update_menu(menu_of("Pointer on A", true));
  auto grown = menu_of("Pointer on A", true);
  grown.push_back({"Quit", "Quit", true, std::nullopt, {}});
  t.update_menu(grown);
  // Two new menus (set_menu and the grown one), one in-place change (the new texts), and the
  // identical update counts as neither.
  EXPECT_EQ(t.new_menus(), 2);
  EXPECT_EQ(t.changes_in_place(), 1);
  EXPECT_EQ(t.menu(), grown);

  EXPECT_TRUE(t.click("Wake(\"a\")"));
  EXPECT_FALSE(t.click("Missing"));
  EXPECT_FALSE(t.click(""));
  t.update_menu(menu_of("Pointer on A", false));
  // A click on an item that is now disabled is refused and never reaches the callback.
  EXPECT_FALSE(t.click("GoTo(\"a\")"));
  t.icon_event(tray::IconEvent::Activate);
  EXPECT_EQ(clicks, (std::vector<std::string>{"Wake(\"a\")"}));
  EXPECT_EQ(events, (std::vector<tray::IconEvent>{tray::IconEvent::Activate}));
  EXPECT_FALSE(t.set_icon({32, 32, {}}));
  // An icon without pixels is refused and leaves the tray with no icon.
  EXPECT_FALSE(t.icon());
}

}  // namespace
