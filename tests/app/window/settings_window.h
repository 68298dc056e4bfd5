// The real program's settings page under a private X server, played with xdotool: rows are
// found by their labels in the widget map the window writes, brought into view with the wheel,
// and clicked or typed into.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/link/raw_peer.h"
#include "app/program.h"
#include "app/ui/trace.h"
#include "app/window/display.h"
#include "app/window/drawn_map.h"
#include "core/json/json.h"

namespace marrowvane_test {

// A sanitized window on a software renderer, on a machine busy with other tests.
inline constexpr std::chrono::seconds kSlow{60};
inline constexpr int kWidth = 1000, kHeight = 680;
// Where the page's rows can be clicked: below the header, above the window's bottom edge.
inline constexpr float kTop = 90, kBottom = kHeight - 40;

inline std::vector<marrowvane::ui::Item> parse_map(const std::string& text) {
  std::vector<marrowvane::ui::Item> items;
  auto doc = marrowvane_core::json::parse(text);
  if (!doc || !doc->is_array()) return items;
  for (const auto& v : doc->items()) {
    const auto* kind = v.find("kind");
    const auto* text = v.find("text");
    const auto* rect = v.find("rect");
    if (!kind || !text || !rect || rect->items().size() != 4) continue;
    marrowvane::ui::Item i;
    i.kind = std::string(kind->text());
    i.text = std::string(text->text());
    const auto r = rect->items();
    i.rect = {float(r[0].as_f64()), float(r[1].as_f64()), float(r[2].as_f64()), float(r[3].as_f64())};
    items.push_back(std::move(i));
  }
  return items;
}
inline std::vector<marrowvane::ui::Item> read_map(const std::filesystem::path& path) { return parse_map(slurp(path)); }

// A control by its label and kind; where the label repeats down the page (every "Remove"),
// also by the text that begins its row.
struct Target {
  std::string text, kind;
  std::string row;
};

inline std::optional<marrowvane::ui::Item> locate(const std::vector<marrowvane::ui::Item>& items, const Target& t) {
  for (const auto& i : items) {
    if (i.text != t.text || i.kind != t.kind) continue;
    if (t.row.empty()) return i;
    const float cy = i.rect.cy();
    for (const auto& a : items) {
      if (&a != &i && a.text.starts_with(t.row) && cy >= a.rect.y0 - 6 && cy <= a.rect.y1 + 6) return i;
    }
  }
  return std::nullopt;
}

// The real window on its own X server: xdotool at it, and the rows it drew found by label.
class SettingsWindow {
 public:
  SettingsWindow(const std::filesystem::path& dir, std::vector<std::string> args, Env env)
      : map_(dir / "widgets.json") {
    env.push_back({"DISPLAY", display_.name()});
    env.push_back({"MARROWVANE_WINDOW", std::to_string(kWidth) + "x" + std::to_string(kHeight)});
    env.push_back({"MARROWVANE_TAB", "settings"});
    env.push_back({"MARROWVANE_WIDGET_MAP", map_.string()});
    program_.emplace(dir / "config", dir / "window.out", std::move(args), env);
    id_ = display_.find_window("Marrowvane");
  }
  Program& program() { return *program_; }
  bool opened() const { return !id_.empty(); }
  const std::string& display_name() const { return display_.name(); }
  // The window's X id, as xdotool prints it.
  const std::string& window_id() const { return id_; }
  std::vector<marrowvane::ui::Item> items() const { return read_map(map_); }

  // The item once the window drew it.
  std::optional<marrowvane::ui::Item> find(const Target& t, std::chrono::milliseconds limit = kSlow) const {
    std::optional<marrowvane::ui::Item> found;
    eventually(
        [&] {
          found = locate(read_map(map_), t);
          return found.has_value();
        },
        limit);
    return found;
  }
  std::optional<marrowvane::ui::Item> find(const std::string& text, const std::string& kind) const {
    return find(Target{text, kind, {}});
  }
  // The item where the window has drawn it once it drew all it was given: a pop-up takes its
  // place a frame after it opens.
  std::optional<marrowvane::ui::Item> settled(const Target& t) const {
    if (!find(t)) return std::nullopt;
    return locate(parse_map(drawn()), t);
  }
  // Turns the wheel over the page until the item lies where it can be clicked.
  std::optional<marrowvane::ui::Item> reveal(const Target& t) {
    auto in_view = [](const marrowvane::ui::Item& i) { return i.rect.y0 >= kTop && i.rect.y1 <= kBottom; };
    for (int turn = 0; turn < 200; ++turn) {
      // Where the rows are once the window has taken the last edit, the core's View and the
      // wheel: a row read from an earlier frame is clicked where it no longer is.
      auto item = locate(parse_map(drawn()), t);
      if (!item) {
        // A row that comes with a later View.
        if (!find(t)) return std::nullopt;
        continue;
      }
      if (in_view(*item)) return item;
      const float off = item->rect.y0 < kTop ? kTop - item->rect.y0 : item->rect.y1 - kBottom;
      // A notch moves the page by a few lines; a far row takes several at once.
      const int notches = std::clamp(static_cast<int>(off / 80), 1, 20);
      x("mousemove --window " + id_ + " 700 360");
      x("click --repeat " + std::to_string(notches) + " --delay 30 " + (item->rect.y0 < kTop ? "4" : "5"));
    }
    return std::nullopt;
  }
  std::optional<marrowvane::ui::Item> reveal(const std::string& text, const std::string& kind) {
    return reveal(Target{text, kind, {}});
  }
  // The map once the window has drawn all it was given.
  std::string drawn() const { return drawn_map(map_, program_->pid(), display_.server_pid(), kSlow); }
  void click_at(float px, float py) {
    x("mousemove --window " + id_ + " " + std::to_string(int(px)) + " " + std::to_string(int(py)));
    x("click 1");
  }
  void click(const marrowvane::ui::Item& item) { click_at(item.rect.cx(), item.rect.cy()); }
  // Clicks a field and waits until the window drew it as the one keys go to: keys that come in
  // the frame of the click, on a window slowed by a busy machine, still go to the field left
  // behind.
  // A click that closes a menu still open is the menu's: the field is clicked again.
  bool click_field(const marrowvane::ui::Item& field) {
    for (int tries = 0; tries < 3; ++tries) {
      click(field);
      if (locate(parse_map(drawn()), Target{field.text, "typing", {}})) return true;
    }
    return false;
  }
  // Typed as it stands: the text goes to xdotool as one argument in single quotes. Done once the
  // window took every key, so that a click that follows finds the text in its field.
  void type(const std::string& text) {
    x("type --delay 40 '" + text + "'");
    drawn();
  }
  // Presses and releases a key (or a chord such as "ctrl+a") at once, as a quick hand does: the
  // window holds a release that comes before it drew the press.
  void press(const std::string& keys) { x("key " + keys); }
  // Presses Return in the field until the field shows it took it: keys no longer go to it. A
  // second press finds no field to go to, so a slow frame cannot make it count twice.
  bool enter(const std::string& field) {
    const auto deadline = std::chrono::steady_clock::now() + kSlow;
    while (std::chrono::steady_clock::now() < deadline) {
      press("Return");
      if (eventually([&] { return !locate(items(), Target{field, "typing", {}}); }, std::chrono::seconds(5))) return true;
    }
    return false;
  }
  void x(const std::string& args) {
    display_.xdotool(args);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }

 private:
  Display display_;
  std::filesystem::path map_;
  std::optional<Program> program_;
  std::string id_;
};

}  // namespace marrowvane_test
