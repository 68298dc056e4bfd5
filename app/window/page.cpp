#include "app/window/page.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/core_handle.h"
#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "app/ui/views/app.h"
#include "core/clock.h"

namespace marrowvane {

void install_page_look() { ui::install_look(); }

PageDrawer make_page_drawer(std::shared_ptr<CoreHandle> handle) {
  auto app = std::make_shared<ui::App>();
  // The first page may be named by the environment, for screenshots and tests.
  const char* tab = std::getenv("MARROWVANE_TAB");
  app->page = ui::page_from_tab(tab ? std::optional<std::string_view>(tab) : std::nullopt);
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
