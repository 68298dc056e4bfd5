/*
 * Drives the watch menu grid, its cards and choice_edit through a Headless screen. Each test reads
 * the frame's trace of items and the Results or requests that a click leaves behind. Menu holds
 * the inputs, the last Results and the draw function, and each frame or click starts from empty
 * Results, so only that interaction's choice shows. The last test runs the whole watch_page with a
 * request callback to check that menu clicks become SetConfig, Watch and Extend requests.
 */
#include "app/ui/views/watch.h"

#include <gtest/gtest.h>

#include "app/ui/headless.h"
#include "app/ui/look.h"

namespace marrowvane::ui::watch {
namespace {

struct Menu {
  Headless h{700, 500};
  Pieces in;
  Results out;
  std::function<void()> draw = [this] { choices_grid(in, out); };
  void frame() {
    out = Results{};
    h.frame(draw);
  }
  const Item* find(std::string_view text) { return h.trace().find(text, "button"); }
  void click(std::string_view text) {
    // ASSERT_TRUE in this void helper returns only from click; the test carries on with whatever
    // out holds.
    const Item* item = find(text);
    ASSERT_TRUE(item) << text;
    Item copy = *item;
    out = Results{};
    h.click(copy, draw);
  }
};

TEST(WatchChoices, RowsFollowTheScreensAndTheMode) {
  Menu phone;
  phone.in.name = "Pixel";
  // no_screens removes the screen and mode rows and Desk size, leaving only the picture choices.
  phone.in.no_screens = true;
  phone.frame();
  EXPECT_FALSE(phone.find("Mirror"));
  EXPECT_FALSE(phone.h.trace().find("Desk size"));
  EXPECT_TRUE(phone.find("Smooth") && phone.find("Sharp"));

  Menu one;
  one.in.name = "Beta";
  one.in.screens = {{0, 1920, 1080}};
  one.in.shown = 0;
  one.frame();
  EXPECT_TRUE(one.find("Mirror"));
  EXPECT_FALSE(one.h.trace().find("Screen")) << "one screen needs no choice";

  Menu two;
  two.in.name = "Beta";
  // Screen buttons are labelled one more than their id, so UINT32_MAX shows as 4294967296 without
  // wrapping at 32 bits. Its hover calls that id a New screen.
  two.in.screens = {{0, 1920, 1080}, {UINT32_MAX, 800, 600}};
  two.in.shown = 0;
  two.frame();
  ASSERT_TRUE(two.find("1"));
  EXPECT_EQ(two.find("1")->hover, "Screen 1 · 1920×1080");
  EXPECT_EQ(two.find("1")->colour, palette().accent) << "the shown screen is selected";
  const Item* made = two.find("4294967296");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->hover, "New screen · 800×600");
  two.click("4294967296");
  EXPECT_EQ(two.out.choice, (Choice{Choice::Tag::Mirror, UINT32_MAX}));
  two.click("Mirror");
  EXPECT_FALSE(two.out.choice) << "already mirroring";
  two.click("Extend");
  EXPECT_EQ(two.out.choice, (Choice{Choice::Tag::Extend, 0}));
}

TEST(WatchChoices, ExtendingShowsDeskSizeAndMirrorGoesBackToTheShownScreen) {
  Menu m;
  m.in.name = "Beta";
  m.in.screens = {{0, 1920, 1080}, {1, 1280, 1024}};
  // Showing screen id 1 while extending means Extend is selected and neither screen is. Mirror
  // then picks the shown id, 1.
  m.in.shown = 1;
  m.in.extending = true;
  m.frame();
  EXPECT_EQ(m.find("Extend")->colour, palette().accent);
  EXPECT_NE(m.find("1")->colour, palette().accent);
  EXPECT_NE(m.find("2")->colour, palette().accent);
  EXPECT_TRUE(m.h.trace().find("Mirror gives the new screen back; what is on it moves to Beta's other screens."));
  EXPECT_TRUE(m.find("Larger text"));
  m.click("More space");
  EXPECT_EQ(m.out.desk_scale, 2);
  m.click("Mirror");
  EXPECT_EQ(m.out.choice, (Choice{Choice::Tag::Mirror, 1}));
  // A pending choice of Mirror stands in for extending.
  m.in.pending_mode = false;
  m.frame();
  EXPECT_FALSE(m.h.trace().find("Desk size"));
}

TEST(WatchChoices, RefusalsDisableAndExplain) {
  Menu m;
  m.in.name = "Beta";
  m.in.screens = {{0, 1920, 1080}, {1, 1280, 1024}};
  // With both refusals set, Mirror and the screen buttons are disabled and each refusal becomes a
  // hover. Clicking a disabled screen leaves no choice.
  m.in.mirror_refusal = "it is locked";
  m.in.extend_refusal = "no room";
  m.frame();
  for (const char* b : {"Mirror", "1", "2"}) {
    EXPECT_FALSE(m.find(b)->enabled) << b;
  }
  EXPECT_EQ(m.find("Mirror")->hover, "it is locked");
  EXPECT_EQ(m.find("Extend")->hover, "no room");
  m.click("2");
  EXPECT_FALSE(m.out.choice);
}

TEST(WatchCards, PhoneInputAskAgesOutAfter75Seconds) {
  // Times are in milliseconds. An ask counts as pending for 75'000 ms after it, inclusive, and
  // also when it is dated ahead of now. At 75'001 ms it has aged out and the ask button returns.
  uint64_t now = 1'000'000;
  struct Case {
    std::optional<ipc::InputAsk> ask;
    const char* text;
    const char* button;
  } cases[] = {
      {ipc::InputAsk{now - 75'000, std::nullopt},
       "Asked Pixel to let this computer tap and type on it. Its owner turns that on in Marrowvane on the phone.", nullptr},
      {ipc::InputAsk{now + 5'000, std::nullopt},
       "Asked Pixel to let this computer tap and type on it. Its owner turns that on in Marrowvane on the phone.", nullptr},
      {ipc::InputAsk{now - 75'001, std::nullopt},
       "To tap and type here, turn on Let computers use this phone in Marrowvane on the phone.", "Ask on the phone"},
      {std::nullopt, "To tap and type here, turn on Let computers use this phone in Marrowvane on the phone.",
       "Ask on the phone"},
      {ipc::InputAsk{now, std::string("not allowed")}, "Not allowed", "Ask again"},
      {ipc::InputAsk{now, std::string("")}, "", "Ask again"},
  };
  for (const auto& c : cases) {
    Headless h(600, 300);
    ipc::View v = ipc::View::start();
    if (c.ask) v.status.input_asks["phone-1"] = *c.ask;
    Results out;
    auto draw = [&] { phone_input_card(v, "phone-1", "Pixel", now, out); };
    h.frame(draw);
    EXPECT_TRUE(h.trace().find(c.text)) << c.text;
    if (!c.button) {
      EXPECT_FALSE(h.trace().find("Ask on the phone"));
      continue;
    }
    const Item* button = h.trace().find(c.button);
    ASSERT_TRUE(button) << c.button;
    // Refused asks take the warning colour, even with an empty refusal, while the offer text stays
    // muted.
    EXPECT_EQ(h.trace().find(c.text)->colour, c.ask && c.ask->refused ? palette().warning : palette().text_muted);
    Item copy = *button;
    h.click(copy, draw);
    EXPECT_TRUE(out.ask);
  }
}

TEST(WatchCards, ErrorRetriesAndWaitingCardsName) {
  Headless h(600, 300);
  Results out;
  auto draw = [&] { card(Card::Error, "Beta", false, std::string("the stream broke"), out); };
  h.frame(draw);
  // The card starts the message with a capital letter, so "the stream broke" is shown as "The
  // stream broke".
  ASSERT_TRUE(h.trace().find("The stream broke"));
  EXPECT_EQ(h.trace().find("The stream broke")->colour, palette().warning);
  Item again = *h.trace().find("Try again");
  h.click(again, draw);
  EXPECT_TRUE(out.retry);
  // With the third argument true, the asking card adds the note about the phone's owner.
  h.frame([&] { card(Card::Asking, "Pixel", true, std::nullopt, out); });
  EXPECT_TRUE(h.trace().find("Asking Pixel for its screen"));
  EXPECT_TRUE(h.trace().find("Its owner has to allow this on the phone."));
  h.frame([&] { card(Card::NewScreen, "Beta", false, std::nullopt, out); });
  EXPECT_TRUE(h.trace().find("Asking Beta for a new screen"));
  h.frame([&] { card(Card::Idle, "", false, std::nullopt, out); });
  EXPECT_TRUE(h.trace().find("Not watching anything."));
}

TEST(WatchChoices, DeskAndPictureChoicesExplainThemselvesAndBecomeSettingsEdits) {
  Menu m;
  m.in.name = "Beta";
  m.in.screens = {{0, 1920, 1080}};
  m.in.extending = true;
  m.in.desk_scale = 1;
  m.in.quality = 1;
  m.frame();
  EXPECT_EQ(m.find("Sharpest")->hover, "The desk is this display's own pixels, drawn one to one.");
  EXPECT_EQ(m.find("More space")->hover, "A bigger desk, scaled down to fit this display: more room on it.");
  EXPECT_EQ(m.find("Smooth")->hover, "Up to 60 frames a second, for dragging windows, scrolling and video.");
  EXPECT_EQ(m.find("Sharp")->hover, "Up to 30 frames a second, each with twice the detail, for reading.");
  // The desk choices stand one under another, the picture choices side by side.
  EXPECT_GT(m.find("More space")->rect.y0, m.find("Larger text")->rect.y1 - 1);
  EXPECT_NEAR(m.find("Smooth")->rect.cy(), m.find("Sharp")->rect.cy(), 1.5f);
  // desk_scale 1 is the Larger text already shown, so clicking it gives no edit. Smooth differs
  // from quality 1 and comes out as 0.
  m.click("Larger text");
  EXPECT_FALSE(m.out.desk_scale) << "the value shown already";
  m.click("Smooth");
  EXPECT_EQ(m.out.quality, 0);

  namespace cfg = marrowvane_core::config;
  cfg::Config base;
  struct Case {
    std::optional<uint8_t> desk, quality;
    std::optional<cfg::ScreenDesk> want_desk;
    std::optional<cfg::ScreenMotion> want_motion;
  } cases[] = {{2, std::nullopt, cfg::ScreenDesk::MoreSpace, std::nullopt},
               {std::nullopt, 1, std::nullopt, cfg::ScreenMotion::Sharp},
               {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
               {3, 2, std::nullopt, std::nullopt}};
  // Desk 2 maps to MoreSpace and quality 1 to Sharp. Choosing nothing, or the out-of-range 3 and
  // 2, gives no edit. Each edit carries base as its base, with only the chosen fields changed.
  for (const auto& c : cases) {
    Results chosen;
    chosen.desk_scale = c.desk;
    chosen.quality = c.quality;
    auto edit = choice_edit(chosen, base);
    ASSERT_EQ(edit.has_value(), c.want_desk || c.want_motion);
    if (!edit) continue;
    auto* set = std::get_if<ipc::Request::SetConfig>(&edit->value);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set->base, base);
    cfg::Config want = base;
    if (c.want_desk) want.screen_desk = *c.want_desk;
    if (c.want_motion) want.screen_motion = *c.want_motion;
    EXPECT_EQ(*set->config, want);
  }
}

TEST(WatchPage, MenuChoicesSendTheirRequests) {
  Headless h(900, 600);
  ipc::View v = ipc::View::start();
  marrowvane_core::device::DeviceInfo beta;
  beta.id = "b";
  beta.name = "Beta";
  beta.mirroring = true;
  beta.extending = true;
  marrowvane_core::device::Monitor m1, m2;
  m1.rect = {0, 0, 1920, 1080};
  m2.rect = {1920, 0, 1280, 1024};
  beta.monitors = {m1, m2};
  v.engine.peers["b"] = beta;
  ipc::Watching w;
  w.peer = "b";
  w.monitor = 0;
  v.status.watching = w;
  Page page;
  std::vector<ipc::Request> sent;
  // Every request that watch_page hands the callback is kept in sent, in order.
  auto draw = [&] { watch_page(page, v, 0, [&](ipc::Request r) { sent.push_back(std::move(r)); }); };
  auto open_and_click = [&](std::string_view text) {
    h.frame(draw);
    // The menu stays open after a choice; open it when it is not.
    if (!h.trace().find("Picture")) {
      Item menu = *h.trace().find("Mirror     ", "button");
      h.click(menu, draw);
      h.frame(draw);
    }
    const Item* choice = h.trace().find(text, "button");
    ASSERT_TRUE(choice) << text;
    Item copy = *choice;
    h.click(copy, draw);
  };
  open_and_click("Sharp");
  ASSERT_EQ(sent.size(), 1u);
  auto* set = std::get_if<ipc::Request::SetConfig>(&sent[0].value);
  ASSERT_TRUE(set);
  EXPECT_EQ((*set->config).screen_motion, marrowvane_core::config::ScreenMotion::Sharp);
  // Screen 2 is the monitor at index 1, so the click asks to watch b on monitor 1.
  open_and_click("2");
  EXPECT_EQ(sent.back(), ipc::Request(ipc::Request::Watch{.peer = "b", .monitor = 1}));
  open_and_click("Extend");
  EXPECT_EQ(sent.back(), ipc::Request(ipc::Request::Extend{"b"}));
  // Three choices give three requests, so opening the menu sent nothing.
  EXPECT_EQ(sent.size(), 3u);
}

}  // namespace
}  // namespace marrowvane::ui::watch
