#include "app/window/page.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>

#include "app/core_handle.h"
#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "app/ui/views/app.h"
#include "core/clock.h"
#include "core/log.h"
#include "platform/linux/autostart.h"
#include "platform/linux/facts.h"
#include "platform/linux/spawn.h"

namespace marrowvane {

void install_page_look() { ui::install_look(); }

void wire_settings(ui::settings::PageState& state, CoreHandle& handle) {
  namespace lx = marrowvane_platform::linux_;
  state.link = &handle;
  state.open = [&state](const std::string& what) {
    // Only our own absolute paths and web addresses: nothing that xdg-open could read as an
    // option or a command.
    const bool web = what.starts_with("https://") || what.starts_with("http://");
    if (!web && !what.starts_with("/")) return;
    std::error_code ec;
    const auto opened = !web && std::filesystem::is_regular_file(what, ec) ? lx::reveal(what)
                                                                            : lx::start_detached({"xdg-open", what});
    // Without a file manager the user still learns where to look.
    if (!opened) {
      marrowvane_core::log::warn("marrowvane::ui::settings", "could not open {}: {:#}", what, opened.error());
      state.open_error = {what, fmt::format("Could not open {} ({}). It can be opened by hand.", what,
                                            opened.error().message())};
    } else {
      state.open_error.reset();
    }
  };
  state.set_autostart = [](bool on) -> std::optional<std::string> {
    auto done = lx::autostart::set(on);
    if (done) return std::nullopt;
    marrowvane_core::log::warn("marrowvane::ui::settings", "could not change the login list: {:#}", done.error());
    return done.error().message();
  };
}

PageDrawer make_page_drawer(std::shared_ptr<CoreHandle> handle) {
  auto app = std::make_shared<ui::App>();
  // The first page may be named by the environment, for screenshots and tests.
  const char* tab = std::getenv("MARROWVANE_TAB");
  app->page = ui::page_from_tab(tab ? std::optional<std::string_view>(tab) : std::nullopt);
  wire_settings(app->settings, *handle);
  return [handle = std::move(handle), app] {
    auto view = handle->view();
    app->now_ms = marrowvane_core::clock::current().wall_ms();
    ui::begin_main_window();
    ui::main_view(*app, *view);
    ui::end_main_window();
    ui::send_slots(*app, [&](ipc::Request r) { handle->send(std::move(r)); });
  };
}

}  // namespace marrowvane
