// The frame with the real tray on a private session bus: the desktop's host clicks a menu
// entry and the icon, and the frame turns them into a Request and a window brought forward.
#include <gtest/gtest.h>

#include "app/core_handle.h"
#include "app/ui/headless.h"
#include "app/ui/views/app.h"
#include "app/window/frame.h"
#include "core/async/channel.h"
#include "platform/linux/dbus.h"
#include "platform/linux/status_notifier.h"
#include "support/env_var.h"
#include "tests/platform/linux/tray_fixtures.h"

#include <array>
#include <map>
#include <mutex>
#include <thread>

namespace marrowvane::frame {
namespace {

namespace mc = marrowvane_core;
namespace native = marrowvane_platform::tray;
using ipc::Request;
using namespace linux_test;

struct Raised : WindowCommands {
  std::atomic<int> fronts{0};
  void bring_to_front() override { ++fronts; }
  void hide() override {}
  void minimise() override {}
  void close() override {}
  bool take_close_request() override { return false; }
  bool visible_on_screen() const override { return false; }
  bool focused() const override { return false; }
  bool full_screen() const override { return false; }
  void set_full_screen(bool) override {}
  std::pair<float, float> pixel_size() const override { return {800, 600}; }
  std::optional<ipc::ViewMonitor> display() const override { return std::nullopt; }
  void screenshot(std::function<void(uint32_t, uint32_t, std::vector<uint8_t>)>) override {}
  void redraw_within(std::chrono::milliseconds) override {}
};

// A View with one computer, Studio, connected and placed, past the welcome.
ipc::View with_studio() {
  auto v = ipc::View::start();
  mc::device::DeviceInfo studio;
  studio.id = "s1";
  studio.name = "Studio";
  studio.monitors.push_back({});
  v.engine.peers["s1"] = studio;
  v.engine.placed.push_back({studio, {}});
  v.status.connected["s1"] = {};
  v.config.welcome_done = true;
  return v;
}

// Makes the frame's tray the real item on the session bus, noting the bus name it took.
auto real_tray(std::string& bus_name) {
  return [&bus_name](native::Handlers h) -> mc::Result<std::unique_ptr<native::TrayHost>> {
    auto opened = marrowvane_platform::linux_::StatusNotifierTray::open(std::move(h));
    if (!opened) return tl::unexpected(opened.error());
    bus_name = (*opened)->bus_name();
    return std::unique_ptr<native::TrayHost>(std::move(*opened));
  };
}

TEST(FrameTrayOnBus, SendPointerEntryAndIconClickReachTheFrame) {
  PrivateBus bus;
  marrowvane_test::EnvVar session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto watcher = start_watcher(bus.address());

  auto queue = mc::async::channel<Request>(SIZE_MAX);
  auto handle = CoreHandle::linked(queue.first);
  auto v = with_studio();
  handle->publish_from_core(v);

  std::string bus_name;
  auto maker = real_tray(bus_name);
  Frame frame(handle, std::make_shared<ui::App>(), maker, std::chrono::steady_clock::now());
  ui::Headless h;
  Raised win;
  auto step = [&] { h.bare_frame([&] { frame.step(win, std::chrono::steady_clock::now(), 1'700'000'000'000); }); };
  step();
  ASSERT_TRUE(frame.has_tray());

  Host host(bus.address());
  Node root;
  ASSERT_TRUE(wait_until([&] {
    root = get_layout(host, bus_name).second;
    return find_label(root, "Send pointer to Studio") != nullptr;
  }));
  GVariant* tip = host.property(bus_name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
  ASSERT_TRUE(tip);
  gchar* printed = g_variant_print(tip, FALSE);
  const std::string tip_text = printed;
  g_free(printed);
  g_variant_unref(tip);
  EXPECT_NE(tip_text.find("Marrowvane"), std::string::npos) << tip_text;

  EXPECT_EQ(host.menu_event(bus_name, find_label(root, "Send pointer to Studio")->id, "clicked"), "");
  std::vector<Request> got;
  ASSERT_TRUE(wait_until([&] {
    step();
    while (auto r = queue.second.try_recv())
      if (std::holds_alternative<Request::GoToPeer>(r->value)) got.push_back(*r);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<Request>{Request::GoToPeer{"s1"}});

  GVariant* r = host.call(bus_name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                          g_variant_new("(ii)", 0, 0));
  ASSERT_TRUE(r);
  g_variant_unref(r);
  ASSERT_TRUE(wait_until([&] {
    step();
    return win.fronts.load() > 0;
  }));
}

// The menu follows the View through the desktop's signals: a new menu for new entries, labels
// changed in place, nothing at all for an equal model; while the View stays the same object it
// is rebuilt once each whole second, so a clipboard pause that ends shows on the next second.
TEST(FrameTrayOnBus, MenuRebuildsEachWholeSecondWithExactSignals) {
  PrivateBus bus;
  marrowvane_test::EnvVar session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto watcher = start_watcher(bus.address());
  namespace lx = marrowvane_platform::linux_;

  auto queue = mc::async::channel<Request>(SIZE_MAX);
  auto handle = CoreHandle::linked(queue.first);
  constexpr uint64_t kWall = 1'700'000'000'000;
  auto v = with_studio();
  v.config.share_clipboard = true;
  v.status.clipboard_paused_until = kWall + 1'500;
  handle->publish_from_core(v);

  std::string bus_name;
  auto maker = real_tray(bus_name);
  Frame frame(handle, std::make_shared<ui::App>(), maker, std::chrono::steady_clock::now());
  ui::Headless h;
  Raised win;
  const auto t0 = std::chrono::steady_clock::now();
  auto step = [&](std::chrono::milliseconds after) {
    h.bare_frame([&] { frame.step(win, t0 + after, kWall + static_cast<uint64_t>(after.count())); });
  };
  step(std::chrono::milliseconds(0));
  ASSERT_TRUE(frame.has_tray());

  std::mutex sm;
  std::map<std::string, int> signals;
  lx::dbus::SignalLoop loop("tray-frame-test");
  auto subscribe = [&](const char* interface, const char* path) {
    loop.subscribe(*lx::dbus::Connection::open(lx::dbus::Bus::Session), bus_name.c_str(), interface, nullptr, path,
                   [&](std::string_view member, GVariant*) {
                     std::lock_guard lock(sm);
                     ++signals[std::string(member)];
                   });
  };
  subscribe("com.canonical.dbusmenu", "/MenuBar");
  subscribe("org.kde.StatusNotifierItem", "/StatusNotifierItem");
  using C = std::array<int, 3>;
  auto landed = [&] {
    std::lock_guard lock(sm);
    return C{signals["LayoutUpdated"], signals["ItemsPropertiesUpdated"], signals["NewToolTip"]};
  };
  // Signals travel on their own: each check waits for those it expects, however long a loaded
  // bus takes, and then a little longer for any more that were sent.
  auto counts = [&](C expected) {
    wait_until([&] {
      const C now = landed();
      return now[0] >= expected[0] && now[1] >= expected[1] && now[2] >= expected[2];
    }, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return landed();
  };
  Host host(bus.address());
  ASSERT_TRUE(find_label(get_layout(host, bus_name).second, "Resume the clipboard now"));
  ASSERT_EQ(counts({0, 0, 0}), (C{0, 0, 0}));

  // The same View within the second, and again after it with an equal model: nothing is sent.
  step(std::chrono::milliseconds(400));
  step(std::chrono::milliseconds(900));
  EXPECT_EQ(counts({0, 0, 0}), (C{0, 0, 0}));
  step(std::chrono::milliseconds(1'100));
  EXPECT_EQ(counts({0, 0, 0}), (C{0, 0, 0}));

  // The pause ends at 1.5 s; the rebuild a whole second after the last one (2.1 s) shows it.
  step(std::chrono::milliseconds(1'600));
  step(std::chrono::milliseconds(2'000));
  EXPECT_EQ(counts({0, 0, 0}), (C{0, 0, 0}));
  step(std::chrono::milliseconds(2'100));
  EXPECT_EQ(counts({1, 0, 1}), (C{1, 0, 1}));
  EXPECT_TRUE(find_label(get_layout(host, bus_name).second, "Pause the clipboard for 15 minutes"));

  // A new View whose only change is the status line: the label changes in place.
  v.status.clipboard_paused_until.reset();
  v.status.connected.clear();
  handle->publish_from_core(v);
  step(std::chrono::milliseconds(2'200));
  EXPECT_EQ(counts({1, 1, 2}), (C{1, 1, 2}));
  EXPECT_TRUE(find_label(get_layout(host, bus_name).second, "Looking for computers"));

  // A newly connected and placed computer adds an entry: a new menu.
  mc::device::DeviceInfo laptop;
  laptop.id = "l1";
  laptop.name = "Laptop";
  laptop.monitors.push_back({});
  v.engine.peers["l1"] = laptop;
  v.engine.placed.push_back({laptop, {}});
  handle->publish_from_core(v);
  step(std::chrono::milliseconds(2'300));
  EXPECT_EQ(counts({2, 1, 2}), (C{2, 1, 2}));
  EXPECT_TRUE(find_label(get_layout(host, bus_name).second, "Send pointer to Laptop"));
}

}  // namespace
}  // namespace marrowvane::frame
