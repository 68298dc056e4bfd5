// Any View that reads goes through the window's own frame: the tray menu model applied to a
// tray, the set-up state and its steps, headless frames of every page of the main window (the
// notices and computers, the set-up steps, settings, watch, map and history), the layout editor
// with a drag on it, and the watch page's picture placement, input and the model its controls
// draw from. Whatever the View holds, none of them
// may crash, divide by zero or overflow (the sanitizers watch), and the tray's ids lead back to
// their actions.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/ipc/view.h"
#include "app/tray/model.h"
#include "app/tray/tray_menu.h"
#include "app/ui/editor/layout_editor.h"
#include "app/ui/headless.h"
#include "app/ui/scripted_input.h"
#include "app/ui/views/app.h"
#include "app/ui/views/computers.h"
#include "app/ui/views/pages.h"
#include "app/ui/views/setup.h"
#include "app/ui/views/watch.h"
#include "app/ui/watch/input.h"
#include "app/ui/watch/place.h"
#include "app/ui/watch/window.h"

namespace ipc = marrowvane::ipc;
namespace tray = marrowvane::tray;
namespace ui = marrowvane::ui;

namespace {

// A tray that keeps only the last menu it was given.
class Host : public marrowvane_platform::tray::TrayHost {
 public:
  bool shown() const override { return true; }
  void set_menu(marrowvane_platform::tray::Menu m) override { menu = std::move(m); }
  void update_menu(marrowvane_platform::tray::Menu m) override { menu = std::move(m); }
  void set_tooltip(const std::string&) override {}
  marrowvane_core::Status set_icon(const marrowvane_platform::tray::Icon&) override { return {}; }
  marrowvane_platform::tray::Menu menu;
};

void check_ids(const marrowvane_platform::tray::Menu& menu, const tray::TrayMenu& model) {
  for (const auto& item : menu) {
    if (!item.id.empty() && !model.action_for(item.id)) std::abort();
    check_ids(item.children, model);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ui::Headless headless(900, 700);
  auto view = ipc::View::deserialize(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!view) return 0;
  auto shared = std::make_shared<const ipc::View>(std::move(*view));
  const ipc::View& v = *shared;
  const uint64_t now = 1'700'000'000'000;

  Host host;
  tray::TrayMenu menu(&host);
  menu.update(shared, {}, now);
  check_ids(host.menu, menu);
  tray::tooltip(v, now);

  // The set-up steps as they would open and move by themselves, in every test variant.
  for (const char* welcome : {static_cast<const char*>(nullptr), "1", "permissions"}) {
    const auto w = welcome ? std::optional<std::string_view>(welcome) : std::nullopt;
    const auto setup = ui::setup_state(v, w);
    auto wizard = ui::welcome_step(setup, w);
    ui::advance(wizard, setup);
    (void)ui::starts_setup(v, w);
  }
  // Every page of the main window, the set-up steps over the layout page among them; what the
  // pages ask for is carried out as the window would, into a sink.
  {
    ui::App app;
    app.now_ms = now;
    // The window's own pages: on the layout page the notices and computers of its side panel (its
    // editor is drawn below), and the watch page for a screen watched in the window.
    const ui::WindowPages pages{[&] {
                                  ui::status_notices(app, v);
                                  ui::computers::computers_list(app, v);
                                },
                                [&] { ui::watch::watch_page(app.watch, v, app.now_ms, [](ipc::Request) {}); }};
    for (const auto page : {ui::Page::Layout, ui::Page::Settings, ui::Page::Watch, ui::Page::Map,
                            ui::Page::Connections}) {
      app.page = page;
      headless.frame([&] { ui::main_view(app, v, pages); });
      ui::send_slots(app, [](ipc::Request) {});
    }
    app.page = ui::Page::Layout;
    app.wizard = ui::welcome_step(ui::setup_state(v, "1"), "1");
    headless.frame([&] { ui::main_view(app, v, pages); });
    ui::send_slots(app, [](ipc::Request) {});
  }

  marrowvane::editor::EditorState state;
  marrowvane::editor::PageActions actions;
  marrowvane::editor::EditorLink link{[](ipc::Request) {}, nullptr, nullptr};
  auto draw = [&] { marrowvane::editor::layout_editor(actions, state, link, v); };
  headless.frame(draw);
  if (const auto* hit = headless.trace().find(v.engine.placed.empty() ? "" : v.engine.placed.back().info.name,
                                              "computer")) {
    const ui::Item computer = *hit;
    ui::scripted::pointer_at(computer.rect.cx(), computer.rect.cy());
    headless.frame(draw);
    ui::scripted::primary(true);
    headless.frame(draw);
    ui::scripted::pointer_at(computer.rect.cx() + 37, computer.rect.cy() - 11);
    ui::scripted::wheel(3);
    headless.frame(draw);
    ui::scripted::primary(false);
    headless.frame(draw);
  }

  if (v.status.watching) {
    const auto& w = *v.status.watching;
    const uint32_t width = w.plan ? w.plan->width : 0, height = w.plan ? w.plan->height : 0;
    auto place = ui::watch::place_picture({0, 0, 900, 650}, width, height, 2, true, false);
    ui::watch::FrameInput in;
    in.focused = true;
    in.area_hovered = true;
    if (w.pointer) in.pointer = {{float(w.pointer->x), float(w.pointer->y)}};
    ui::watch::PictureContext ctx;
    ctx.picture = place ? place->picture : ui::Rect{};
    ctx.takes_input = true;
    ctx.watch_dragging = v.watch_dragging;
    if (ui::watch::picture_input(in, ctx).empty()) std::abort();
    // The controls' model, in the main window and in a window of its own.
    for (const bool own : {false, true}) {
      ui::watch::Surroundings s;
      s.own_window = own;
      const auto model = ui::watch::watch_model(v, w.peer, s, place.has_value());
      if (model.name.empty() || !model.choices) std::abort();
      for (const auto& screen : model.choices->screens)
        if (w.extended && screen.number == w.monitor) std::abort();
    }
  }
  return 0;
}
