/*
 * Exercises the picker widgets and the hotkey submenus through the Headless harness, with no
 * window. Each test fills plain data, draws a frame, looks up items in the recorded trace by text
 * and kind, clicks one and checks the optional that the widget writes. Submenu keeps a popup open
 * so the submenu functions can be drawn inside it, and it reads back the menu items that are still
 * showing.
 */
#include "app/ui/views/pickers.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>

#include "app/ui/headless.h"

namespace marrowvane::ui::pickers {
namespace {

TEST(Pickers, InternetPickerEntriesAndChoice) {
  Headless h;
  std::vector<Candidate> list = {{"a", "Attic ##x", true}, {"b", "Basement", false}};
  std::optional<std::string> choice;
  auto draw = [&] { internet_picker("This computer's own connection", list, choice); };
  h.frame(draw);
  ASSERT_TRUE(h.trace().find("This computer's own connection", "selected"));
  // The name is expected exactly as given, so "##" in a computer's name is shown as text and not
  // taken as an ImGui ID suffix.
  ASSERT_TRUE(h.trace().find("Attic ##x", "selectable"));
  // Not connected: still choosable, only the label says so.
  Item basement = *h.trace().find("Basement · not connected", "selectable");
  // Taking the item by value keeps it usable after the next frame rebuilds the trace.
  h.click(basement, draw);
  EXPECT_EQ(choice, "b");
  h.frame(draw);
  EXPECT_TRUE(h.trace().find("Basement · not connected", "selected"));
  // The lookup leaves out the kind, so it matches whichever item carries that text.
  h.click(*h.trace().find("Basement · not connected"), draw);
  EXPECT_EQ(choice, "b");  // choosing it again changes nothing
  h.click(*h.trace().find("This computer's own connection"), draw);
  // The first entry stands for no candidate, so choosing it resets the optional instead of storing
  // an id.
  EXPECT_FALSE(choice);

  // No candidates: only the first entry.
  list.clear();
  h.frame(draw);
  // An empty list still draws the fixed entry, giving one item in all.
  EXPECT_EQ(h.trace().items().size(), 1u);
}

TEST(Pickers, ForwardPickerAndRemove) {
  Headless h;
  std::vector<Candidate> list = {{"a", "Attic", true}};
  std::optional<std::string> choice;
  std::optional<size_t> removal;
  auto draw = [&] {
    forward_picker(list, choice);
    remove_button(0, removal);
    remove_button(1, removal);
  };
  h.frame(draw);
  // Unlike the internet picker, the forward picker has no entry for the local connection.
  EXPECT_FALSE(h.trace().find("This computer's own connection"));
  h.click(*h.trace().find("Attic"), draw);
  EXPECT_EQ(choice, "a");
  // Both buttons share the visible word, so they are told apart by draw order: index 1 is the
  // second remove_button call.
  std::vector<const Item*> removes = h.trace().containing("Remove");
  ASSERT_EQ(removes.size(), 2u);
  Item second = *removes[1];
  h.click(second, draw);
  EXPECT_EQ(removal, 1u);
}

}  // namespace
}  // namespace marrowvane::ui::pickers

namespace marrowvane::ui::settings {
namespace {

namespace hk = marrowvane_core::hotkeys;

// A submenu drawn in an open popup, as the hotkey actions menu shows it.
struct Submenu {
  Headless h;
  bool open = true;
  std::function<void()> body;
  // Open is cleared after the first frame, so OpenPopup runs only once. Later frames show the
  // popup only while ImGui still has it open, which lets a click on a menu item close it.
  std::function<void()> draw = [this] {
    if (open) ImGui::OpenPopup("hotkey targets");
    open = false;
    if (ImGui::BeginPopup("hotkey targets")) {
      body();
      ImGui::EndPopup();
    }
  };
  // Each call draws one more frame, so an empty result after a click means the popup has closed.
  std::vector<std::string> entries() {
    h.frame(draw);
    std::vector<std::string> out;
    for (const auto& i : h.trace().items()) {
      if (i.kind == "menu item") out.push_back(i.text);
    }
    return out;
  }
};

TEST(HotkeySubmenus, EntriesChoicesAndClosing) {
  const std::vector<HotkeyTarget> two = {{"id-a", "Alpha"}, {"id-b", "beta ##%s"}};
  // Each case gives the submenu kind, the computers, the expected entry texts in order, the entry
  // to click and the action it should leave in the slot.
  struct Case {
    bool screen_for;
    std::vector<HotkeyTarget> computers;
    bool separator;
    std::vector<std::string> entries;
    std::string click;
    hk::Action chosen;
  } cases[] = {
      {false, two, false, {"Alpha", "beta ##%s"}, "beta ##%s", hk::Action::go_to("id-b")},
      {true, two, true, {"Alpha", "beta ##%s", "The next computer along", "Nobody"}, "Alpha",
       hk::Action::be_driven_by("id-a")},
      {true, {}, false, {"The next computer along", "Nobody"}, "Nobody", hk::Action::be_driven_by(std::nullopt)},
      {true, {}, false, {"The next computer along", "Nobody"}, "The next computer along",
       hk::Action::simple(hk::Action::Kind::NextDriver)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.click);
    Submenu m;
    // A new choice replaces an old one.
    std::optional<hk::Action> slot = hk::Action::home();
    m.body = [&] {
      if (c.screen_for) {
        be_screen_for_submenu(c.computers, slot, c.separator);
      } else {
        go_to_submenu(c.computers, slot);
      }
    };
    m.h.frame(m.draw);
    EXPECT_EQ(m.entries(), c.entries);
    EXPECT_EQ(slot, hk::Action::home());  // drawing alone chooses nothing
    m.h.click(*m.h.trace().find(c.click, "menu item"), m.draw);
    EXPECT_EQ(slot, c.chosen);
    EXPECT_TRUE(m.entries().empty()) << "the menu closed";
  }
  // Choosing nobody differs from choosing a computer.
  EXPECT_NE(hk::Action::be_driven_by(std::nullopt), hk::Action::be_driven_by("id-a"));
}

TEST(HotkeySubmenus, EmptyGoToAndTheSeparator) {
  Submenu m;
  std::optional<hk::Action> slot;
  m.body = [&] { go_to_submenu({}, slot); };
  m.h.frame(m.draw);
  EXPECT_TRUE(m.entries().empty());
  // The separator only adds room between the computers and the fixed entries.
  auto gap = [](bool separator) {
    Submenu s;
    std::optional<hk::Action> out;
    s.body = [&] { be_screen_for_submenu({{"id-a", "Alpha"}}, out, separator); };
    s.h.frame(s.draw);
    // The rects are measured on the second frame, once the popup has already been open for a
    // frame.
    s.h.frame(s.draw);
    // The gap runs from the bottom edge of Alpha to the top edge of the first fixed entry.
    return s.h.trace().find("The next computer along")->rect.y0 - s.h.trace().find("Alpha")->rect.y1;
  };
  EXPECT_GT(gap(true), gap(false));
}

}  // namespace
}  // namespace marrowvane::ui::settings
