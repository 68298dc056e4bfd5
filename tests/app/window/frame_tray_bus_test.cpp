// The frame with the real tray on a private session bus: the desktop's host clicks a menu
// entry and the icon, and the frame turns them into a Request and a window brought forward.
#include <gtest/gtest.h>

#include "app/core_handle.h"
#include "app/ui/headless.h"
#include "app/ui/views/app.h"
#include "app/window/frame.h"
#include "core/async/channel.h"
#include "platform/linux/status_notifier.h"
#include "support/env_var.h"
#include "tests/platform/linux/tray_fixtures.h"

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

TEST(FrameTrayOnBus, SendPointerEntryAndIconClickReachTheFrame) {
  PrivateBus bus;
  marrowvane_test::EnvVar session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto watcher = start_watcher(bus.address());

  auto queue = mc::async::channel<Request>(SIZE_MAX);
  auto handle = CoreHandle::linked(queue.first);
  auto v = ipc::View::start();
  mc::device::DeviceInfo studio;
  studio.id = "s1";
  studio.name = "Studio";
  studio.monitors.push_back({});
  v.engine.peers["s1"] = studio;
  v.engine.placed.push_back({studio, {}});
  v.status.connected["s1"] = {};
  v.config.welcome_done = true;
  handle->publish_from_core(v);

  std::string bus_name;
  auto maker = [&](native::Handlers h) -> mc::Result<std::unique_ptr<native::TrayHost>> {
    auto opened = marrowvane_platform::linux_::StatusNotifierTray::open(std::move(h));
    if (!opened) return tl::unexpected(opened.error());
    bus_name = (*opened)->bus_name();
    return std::unique_ptr<native::TrayHost>(std::move(*opened));
  };
  Frame frame(handle, std::make_shared<ui::App>(), nullptr, maker, std::chrono::steady_clock::now());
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

}  // namespace
}  // namespace marrowvane::frame
