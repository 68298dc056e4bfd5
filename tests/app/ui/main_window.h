// The main window's views drawn headless from a scripted core, with helpers to find what was
// drawn and click it; each frame's filled slots go to the core as Requests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "app/scripted_core.h"
#include "app/ui/headless_pages.h"
#include "app/ui/headless.h"
#include "app/ui/views/app.h"

namespace marrowvane_test {

struct MainWindow {
  explicit MainWindow(float width = 900, float height = 700) : h(width, height) {}
  ScriptedCore core;
  marrowvane::ui::App app;
  marrowvane::ui::Headless h;
  std::function<void()> draw = [this] {
    const auto& view = core.view();
    marrowvane::ui::main_view(app, view, headless_pages(app, view));
  };
  std::function<void()> draw_and_send = [this] {
    draw();
    marrowvane::ui::send_slots(app, core.sink());
  };
  void frame() { h.frame(draw_and_send); }
  const marrowvane::ui::Trace& t() const { return h.trace(); }
  // The n-th item (from 0) with this text, and this kind when given.
  const marrowvane::ui::Item* nth(std::string_view text, size_t n = 0, std::string_view kind = {}) const {
    for (const auto& i : t().items()) {
      if (i.text == text && (kind.empty() || i.kind == kind) && n-- == 0) return &i;
    }
    return nullptr;
  }
  const marrowvane::ui::Item& item(std::string_view text, std::string_view kind = {}) const {
    const marrowvane::ui::Item* i = nth(text, 0, kind);
    EXPECT_TRUE(i) << "no item " << text;
    static const marrowvane::ui::Item none;
    return i ? *i : none;
  }
  // Clicks the centre of the n-th item with this text; fails the test when it is not drawn.
  void click_nth(std::string_view text, size_t n, std::string_view kind = {}) {
    const marrowvane::ui::Item* found = nth(text, n, kind);
    ASSERT_TRUE(found) << "no item " << text;
    marrowvane::ui::Item copy = *found;
    h.click(copy, draw_and_send);
  }
  void click(std::string_view text, std::string_view kind = {}) { click_nth(text, 0, kind); }
};

}  // namespace marrowvane_test
