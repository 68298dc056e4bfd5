// The window's own pages as headless tests draw them, for ui::main_view to choose from: in place
// of the layout editor, the notices and the computers that the window's side panel shows beside
// it; in place of a screen watched in the main window, the views' watch page.
#pragma once

#include "app/ui/views/app.h"
#include "app/ui/views/computers.h"
#include "app/ui/views/pages.h"
#include "app/ui/views/watch.h"

namespace marrowvane_test {

inline marrowvane::ui::WindowPages headless_pages(marrowvane::ui::App& app, const marrowvane::ipc::View& view) {
  namespace ui = marrowvane::ui;
  return ui::WindowPages{[&app, &view] {
                           ui::status_notices(app, view);
                           ui::computers::computers_list(app, view);
                         },
                         [&app, &view] {
                           ui::watch::watch_page(app.watch, view, app.now_ms,
                                                 [&app](marrowvane::ipc::Request r) { app.outbox.push_back(std::move(r)); });
                         }};
}

}  // namespace marrowvane_test
