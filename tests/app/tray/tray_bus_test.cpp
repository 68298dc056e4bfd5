// The tray menu through the desktop's own protocol: a private session bus, a watcher, and a host
// that reads the menu and clicks an entry by its dbusmenu number.
#include <gtest/gtest.h>

#include <mutex>

#include "app/tray/tray_menu.h"
#include "platform/linux/status_notifier.h"
#include "tests/platform/linux/tray_fixtures.h"

namespace marrowvane::tray {
namespace {

using namespace linux_test;

TEST(TrayOnBus, ClickingSendPointerGivesGoToPeer) {
  // The tray is opened on a bus the test owns, with a watcher already running on it, so the user's
  // session never sees it.
  PrivateBus bus;
  EnvVar session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto watcher = start_watcher(bus.address());
  // The mutex guards clicked, which the tray's callback fills while the test polls it.
  std::mutex m;
  std::vector<std::string> clicked;
  auto opened = marrowvane_platform::linux_::StatusNotifierTray::open(
      {[&](const std::string& id) {
         std::lock_guard lock(m);
         clicked.push_back(id);
       },
       nullptr});
  ASSERT_TRUE(opened) << opened.error().chain();
  auto& item = **opened;

  auto v = ipc::View::start();
  marrowvane_core::device::DeviceInfo studio;
  studio.id = "s1";
  studio.name = "Studio";
  studio.monitors.push_back({});
  v.engine.peers["s1"] = studio;
  v.engine.placed.push_back({studio, {}});
  v.status.connected["s1"] = {};
  TrayMenu menu(&item);
  menu.update(std::make_shared<const ipc::View>(v), {}, 1'700'000'000'000);

  Host host(bus.address());
  Node root;
  // The layout can lag behind update, so the host polls until the entry appears.
  ASSERT_TRUE(wait_until([&] {
    root = get_layout(host, item.bus_name()).second;
    return find_label(root, "Send pointer to Studio") != nullptr;
  }));
  EXPECT_EQ(root.children[0].props["label"], "'Pointer here'");
  const Node* entry = find_label(root, "Send pointer to Studio");
  // An empty reply means the click was taken. The id that reaches the callback then maps back
  // through action_for to going to s1.
  EXPECT_EQ(host.menu_event(item.bus_name(), entry->id, "clicked"), "");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return !clicked.empty();
  }));
  std::lock_guard lock(m);
  auto action = menu.action_for(clicked[0]);
  ASSERT_TRUE(action);
  EXPECT_EQ(effect_of(*action, v).request, ipc::Request(ipc::Request::GoToPeer{"s1"}));
}

}  // namespace
}  // namespace marrowvane::tray
