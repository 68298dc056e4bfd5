#include "app/ui/views/pickers.h"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(h.trace().find("Attic ##x", "selectable"));
  // Not connected: still choosable, only the label says so.
  Item basement = *h.trace().find("Basement · not connected", "selectable");
  h.click(basement, draw);
  EXPECT_EQ(choice, "b");
  h.frame(draw);
  EXPECT_TRUE(h.trace().find("Basement · not connected", "selected"));
  h.click(*h.trace().find("Basement · not connected"), draw);
  EXPECT_EQ(choice, "b");  // choosing it again changes nothing
  h.click(*h.trace().find("This computer's own connection"), draw);
  EXPECT_FALSE(choice);

  // No candidates: only the first entry.
  list.clear();
  h.frame(draw);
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
  EXPECT_FALSE(h.trace().find("This computer's own connection"));
  h.click(*h.trace().find("Attic"), draw);
  EXPECT_EQ(choice, "a");
  std::vector<const Item*> removes = h.trace().containing("Remove");
  ASSERT_EQ(removes.size(), 2u);
  Item second = *removes[1];
  h.click(second, draw);
  EXPECT_EQ(removal, 1u);
}

}  // namespace
}  // namespace marrowvane::ui::pickers
