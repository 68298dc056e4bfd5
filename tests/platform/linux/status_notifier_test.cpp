/*
 * Tests lx::StatusNotifierTray on a private session bus, where the test plays the desktop through
 * a watcher, a Host that reads properties and sends calls, and a SignalLoop that counts the menu's
 * signals. The main test takes one item through registration, icon pixels, an escaped tooltip, the
 * menu layout and its properties, clicks routed to Handlers, and icon activations. It then sends
 * menu updates that either change properties in place or publish a new layout revision. The other
 * tests cover registering when a watcher appears late or restarts, a watcher that never answers,
 * and no session bus at all.
 */
#include "platform/linux/status_notifier.h"

#include <atomic>

#include "core/log.h"
#include "platform/linux/dbus.h"
#include "tests/platform/linux/fixtures.h"
#include "tests/platform/linux/tray_fixtures.h"

namespace lx = marrowvane_platform::linux_;
namespace tray = marrowvane_platform::tray;
using namespace linux_test;
using namespace std::chrono_literals;

namespace {

// Six entries: disabled status text, a separator (an empty item), an enabled GoTo, a Studio
// submenu with one enabled and one disabled child, a checked toggle, and Quit; the status and
// Studio entries have empty ids.
tray::Menu sample_menu(const std::string& status) {
  tray::MenuItem studio{"", "Studio", true, std::nullopt,
                        {{"Wake(\"s1\")", "Wake Studio", true, std::nullopt, {}},
                         {"TestLink(\"s1\")", "Test the connection", false, std::nullopt, {}}}};
  return {{"", status, false, std::nullopt, {}},
          {},
          {"GoTo(\"s1\")", "Send pointer to my_box", true, std::nullopt, {}},
          studio,
          {"PauseClipboard(None)", "Clipboard paused", true, true, {}},
          {"Quit", "Quit Marrowvane", true, std::nullopt, {}}};
}

class Tray : public ::testing::Test {
 protected:
  // Handlers run on another thread, so the recorded clicks and icon events are copied out under
  // m_.
  std::vector<std::string> clicks() {
    std::lock_guard lock(m_);
    return clicks_;
  }
  std::vector<tray::IconEvent> icon_events() {
    std::lock_guard lock(m_);
    return icon_;
  }
  // The first handler receives the id of a clicked entry, the second an icon event.
  tray::Handlers handlers() {
    return {[this](const std::string& id) {
              std::lock_guard lock(m_);
              clicks_.push_back(id);
            },
            [this](tray::IconEvent e) {
              std::lock_guard lock(m_);
              icon_.push_back(e);
            }};
  }

  PrivateBus bus_;
  EnvVar session_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  std::mutex m_;
  std::vector<std::string> clicks_;
  std::vector<tray::IconEvent> icon_;
};

TEST_F(Tray, TheDesktopReadsIconTooltipAndMenuAndClicks) {
  auto watcher = start_watcher(bus_.address());
  auto opened = lx::StatusNotifierTray::open(handlers());
  ASSERT_TRUE(opened) << opened.error().chain();
  auto& item = **opened;
  const std::string name = item.bus_name();
  EXPECT_TRUE(item.shown());
  // Registration happens once, inside open, with the item's own bus name.
  ASSERT_EQ(watcher->calls().size(), 1u);
  EXPECT_EQ(watcher->calls()[0], "RegisterStatusNotifierItem ('" + name + "',)");

  // Signals of the menu, counted by name.
  std::mutex sm;
  std::map<std::string, int> signals;
  // Subscribes to the item's bus name and /MenuBar, counting each signal of the menu interface by
  // member name.
  marrowvane_platform::linux_::dbus::SignalLoop loop("tray-test");
  loop.subscribe(*lx::dbus::Connection::open(lx::dbus::Bus::Session), name.c_str(), "com.canonical.dbusmenu", nullptr,
                 "/MenuBar", [&](std::string_view member, GVariant*) {
                   std::lock_guard lock(sm);
                   ++signals[std::string(member)];
                 });
  auto count = [&](const std::string& member) {
    std::lock_guard lock(sm);
    return signals[member];
  };

  Host host(bus_.address());
  tray::Icon icon{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
  // The first two pixels get known RGBA bytes; the other pixels stay zero.
  const uint8_t first[8] = {20, 26, 46, 255, 1, 2, 3, 4};
  std::copy(first, first + 8, icon.rgba.begin());
  ASSERT_TRUE(item.set_icon(icon));
  GVariant* pixmaps = host.property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  auto* px = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  ASSERT_EQ(n, 32u * 32 * 4);
  // Each pixel's bytes are reordered from R,G,B,A to A,R,G,B: 20,26,46,255 becomes 255,20,26,46,
  // and 1,2,3,4 becomes 4,1,2,3.
  EXPECT_EQ(std::vector<uint8_t>(px, px + 8), (std::vector<uint8_t>{255, 20, 26, 46, 4, 1, 2, 3}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  item.set_tooltip("Marrowvane · Pointer on <b>Studio</b> & co");
  GVariant* tip = host.property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
  ASSERT_NE(tip, nullptr);
  const gchar* title = nullptr;
  // ToolTip is (icon name, pixmaps, title, text); only the title is read.
  g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  // <, > and & in the title are escaped, and the middle dot passes through unchanged.
  EXPECT_STREQ(title, "Marrowvane · Pointer on &lt;b&gt;Studio&lt;/b&gt; &amp; co");
  g_variant_unref(tip);
  GVariant* menu_path = host.property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
  ASSERT_NE(menu_path, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");
  g_variant_unref(menu_path);

  item.set_menu(sample_menu("Pointer here"));
  // set_menu leads to exactly one LayoutUpdated.
  ASSERT_TRUE(wait_until([&] { return count("LayoutUpdated") == 1; }));
  auto [revision, root] = get_layout(host, name);
  EXPECT_EQ(root.props["children-display"], "'submenu'");
  ASSERT_EQ(root.children.size(), 6u);
  EXPECT_EQ(root.children[0].props["label"], "'Pointer here'");
  EXPECT_EQ(root.children[0].props["enabled"], "false");
  // The empty item turns into a separator with no other properties.
  EXPECT_EQ(root.children[1].props, (std::map<std::string, std::string>{{"type", "'separator'"}}));
  // The underscore is doubled: my_box is published as my__box.
  EXPECT_EQ(root.children[2].props["label"], "'Send pointer to my__box'");
  EXPECT_EQ(root.children[2].props["enabled"], "true");
  EXPECT_EQ(root.children[3].props["children-display"], "'submenu'");
  ASSERT_EQ(root.children[3].children.size(), 2u);
  EXPECT_EQ(root.children[3].children[1].props["enabled"], "false");
  EXPECT_EQ(root.children[4].props["toggle-type"], "'checkmark'");
  // checked true becomes a checkmark toggle with state 1.
  EXPECT_EQ(root.children[4].props["toggle-state"], "1");

  // Clicks: only enabled entries with an id report, by their id text.
  EXPECT_EQ(host.menu_event(name, root.children[2].id, "clicked"), "");
  EXPECT_EQ(host.menu_event(name, root.children[3].children[0].id, "clicked"), "");
  EXPECT_EQ(host.menu_event(name, root.children[2].id, "hovered"), "");
  EXPECT_EQ(host.menu_event(name, root.children[0].id, "clicked"), "");
  EXPECT_EQ(host.menu_event(name, root.children[3].children[1].id, "clicked"), "");
  EXPECT_EQ(host.menu_event(name, root.children[3].id, "clicked"), "");
  EXPECT_NE(host.menu_event(name, 99999, "clicked"), "");
  // The item answers before it hands a click on, so the handler may run a moment later.
  wait_until([&] { return clicks().size() >= 2; });
  EXPECT_EQ(clicks(), (std::vector<std::string>{"GoTo(\"s1\")", "Wake(\"s1\")"}));

  for (const char* method : {"Activate", "SecondaryActivate"}) {
    // Both activation methods take x and y coordinates.
    GVariant* r = host.call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 20));
    ASSERT_NE(r, nullptr) << method;
    g_variant_unref(r);
  }
  // Handed on after the answer, as the clicks are.
  wait_until([&] { return icon_events().size() >= 2; });
  EXPECT_EQ(icon_events(), (std::vector<tray::IconEvent>{tray::IconEvent::Activate, tray::IconEvent::SecondaryActivate}));

  // A malformed call is refused by the bus layer, and the item lives on.
  std::string error;
  // An Event with the wrong argument types gets no reply, only an error.
  EXPECT_EQ(host.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event", g_variant_new("(s)", "x"), &error), nullptr);
  EXPECT_FALSE(error.empty());

  // The same menu again changes nothing; new texts and states change in place; a new entry
  // makes a new layout, in which the old ids are gone.
  item.update_menu(sample_menu("Pointer here"));
  auto changed = sample_menu("Pointer on Studio");
  changed[2].enabled = false;
  changed[4].checked = false;
  // Only texts and states differ here, so the change is sent as ItemsPropertiesUpdated while the
  // ids and the revision stay the same.
  item.update_menu(changed);
  ASSERT_TRUE(wait_until([&] { return count("ItemsPropertiesUpdated") >= 1; }));
  auto [same_revision, in_place] = get_layout(host, name);
  EXPECT_EQ(same_revision, revision);
  EXPECT_EQ(in_place.children[0].props["label"], "'Pointer on Studio'");
  EXPECT_EQ(in_place.children[2].props["enabled"], "false");
  EXPECT_EQ(in_place.children[4].props["toggle-state"], "0");
  EXPECT_EQ(in_place.children[2].id, root.children[2].id);

  auto grown = changed;
  // Inserting an entry changes the structure: a second LayoutUpdated, a higher revision, seven
  // children, and the old GoTo id becomes unknown.
  grown.insert(grown.begin() + 3, tray::MenuItem{"GoTo(\"s2\")", "Send pointer to Den", true, std::nullopt, {}});
  item.update_menu(grown);
  ASSERT_TRUE(wait_until([&] { return count("LayoutUpdated") == 2; }));
  // The structural update doesn't also send a property update.
  EXPECT_EQ(count("ItemsPropertiesUpdated"), 1);
  auto [new_revision, fresh] = get_layout(host, name);
  EXPECT_GT(new_revision, revision);
  ASSERT_EQ(fresh.children.size(), 7u);
  EXPECT_NE(host.menu_event(name, root.children[2].id, "clicked"), "");
  EXPECT_EQ(host.menu_event(name, fresh.children[3].id, "clicked"), "");
  wait_until([&] { return clicks().size() >= 3; });
  EXPECT_EQ(clicks().back(), "GoTo(\"s2\")");
}

// With no watcher at open, open still succeeds, the item isn't shown and the reason is logged;
// registration follows once a watcher appears.
TEST_F(Tray, WithoutAWatcherTheIconWaitsForOne) {
  marrowvane_core::log::Capture logs;
  auto opened = lx::StatusNotifierTray::open(handlers());
  ASSERT_TRUE(opened) << opened.error().chain();
  auto& item = **opened;
  EXPECT_FALSE(item.shown());
  EXPECT_TRUE(logs.contains("no tray icon: "));
  item.set_menu(sample_menu("Pointer here"));

  auto watcher = start_watcher(bus_.address());
  EXPECT_TRUE(watcher->wait_for_calls(1));
  EXPECT_TRUE(wait_until([&] { return item.shown(); }));

  // The desktop's panel restarts: the icon goes and is registered with the new watcher.
  watcher.reset();
  // Dropping the watcher makes the item unshown, and the next watcher gets a fresh registration.
  EXPECT_TRUE(wait_until([&] { return !item.shown(); }));
  auto again = start_watcher(bus_.address());
  EXPECT_TRUE(again->wait_for_calls(1));
  EXPECT_TRUE(wait_until([&] { return item.shown(); }));
}

TEST_F(Tray, ASilentWatcherLeavesNoIconAndNoHang) {
  marrowvane_core::log::Capture logs;
  // The watcher never replies: open is tried once against it, returns with the item unshown, and
  // the failure is logged, possibly a moment later, hence wait_until.
  FakeService silent(bus_.address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
                     [](const std::string&, GVariant*) { return std::optional<FakeService::Reply>(); });
  auto opened = lx::StatusNotifierTray::open(handlers());
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_FALSE((*opened)->shown());
  EXPECT_EQ(silent.calls().size(), 1u);
  EXPECT_TRUE(wait_until([&] { return logs.contains("no tray icon: "); }));
}

TEST_F(Tray, NoSessionBusNoTray) {
  EnvVar none{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/marrowvane-bus"};
  // Without a reachable session bus, open fails instead of returning a tray.
  EXPECT_FALSE(lx::StatusNotifierTray::open(handlers()));
}

}  // namespace
