/*
 * Drives the main window's notices and computers list headless from a scripted core and checks
 * each notice's texts, colours, buttons and the Requests its clicks send. A test edits the core's
 * view, draws a frame, finds items in the trace by text and kind, clicks one, then reads
 * core.requests(). Some tests call view functions directly instead: notice_look, watcher_label,
 * judge_icon, png_size and forgotten_details. The look test leaves the theme at appearance 2 when
 * it is done.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/scripted_core.h"
#include "app/ui/main_window.h"
#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "app/ui/views/pages.h"
#include "core/identity.h"

namespace marrowvane::ui {
namespace {

namespace identity = marrowvane_core::identity;

// The notices and the computers list of one App, drawn from a scripted core.
struct Notices : marrowvane_test::MainWindow {
  // The button texts of the line this item stands on, left to right.
  std::vector<std::string> buttons_on_line_of(std::string_view text) const {
    // A button is on the anchor's line when its vertical span overlaps the anchor's; with no such
    // anchor nothing matches and the list is empty. Sorting the (x, text) pairs gives
    // left-to-right order.
    const Item* anchor = nth(text);
    std::vector<std::pair<float, std::string>> found;
    for (const Item& i : t().items()) {
      if (i.kind == "button" && anchor && i.rect.y0 < anchor->rect.y1 && i.rect.y1 > anchor->rect.y0) {
        found.emplace_back(i.rect.x0, i.text);
      }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [x, s] : found) out.push_back(s);
    return out;
  }
};

// For each tone and appearance the card's fill and outline are checked against exact colours;
// those for appearance 2 are far darker than those for appearance 1.
TEST(Notices, CardsTakeTheLookOfTheirTone) {
  struct Case {
    uint8_t appearance;
    // A pointer to a Palette member, so the table names the tone and palette() supplies its colour
    // for whichever appearance set_theme made current.
    Rgba Palette::*tone;
    Rgba fill, outline;
  } cases[] = {
      {2, &Palette::danger, {46, 31, 37, 255}, {117, 52, 57, 255}},
      {2, &Palette::warning, {45, 40, 34, 255}, {114, 87, 44, 255}},
      {2, &Palette::accent, {30, 36, 56, 255}, {54, 70, 131, 255}},
      {2, &Palette::info, {23, 45, 53, 255}, {28, 104, 118, 255}},
      {1, &Palette::danger, {238, 220, 224, 255}, {225, 152, 156, 255}},
      {1, &Palette::warning, {232, 228, 219, 255}, {202, 181, 137, 255}},
      {1, &Palette::accent, {221, 226, 245, 255}, {158, 174, 235, 255}},
      {1, &Palette::info, {215, 230, 236, 255}, {137, 190, 201, 255}},
  };
  for (const auto& c : cases) {
    set_theme(c.appearance);
    const auto look = notice_look(palette().*c.tone);
    EXPECT_EQ(look.fill, c.fill) << int(c.appearance);
    EXPECT_EQ(look.outline, c.outline) << int(c.appearance);
  }
  // Appearance 2 is set again after the loop, so the last case's appearance 1 is not left for
  // later draws.
  set_theme(2);
}

// On Linux the button is absent and a text containing "no setting to open" takes its place; on
// macOS one click sends exactly one RequestPermissions. The help text shows on both.
TEST(Notices, PermissionNeededOpensTheSettingsOnlyWhereThereAreSome) {
  for (const auto os : {marrowvane_core::device::Os::MacOs, marrowvane_core::device::Os::Linux}) {
    Notices n;
    n.core.edit().status.permissions_ok = false;
    n.core.edit().facts.os = os;
    n.core.edit().facts.permission_help = "Input needs the X server.";
    n.frame();
    ASSERT_TRUE(n.t().find("Permission needed", "notice"));
    EXPECT_TRUE(n.t().find("Input needs the X server."));
    const Item* button = n.t().find("Open System Settings", "button");
    if (os == marrowvane_core::device::Os::Linux) {
      EXPECT_FALSE(button);
      EXPECT_FALSE(n.t().containing("no setting to open").empty()) << "the reason stands in its place";
      continue;
    }
    ASSERT_TRUE(button);
    n.click("Open System Settings");
    ASSERT_EQ(n.core.requests().size(), 1u);
    EXPECT_EQ(n.core.requests()[0], ipc::Request(ipc::Request::RequestPermissions{}));
  }
}

// Clicking the second Dismiss first yields DismissCableFailure as the first request, so the cable
// notice's button is the second one drawn. The message's first letter is raised to a capital even
// outside ASCII: "éxpired" reads "Éxpired".
TEST(Notices, FailedActionAndCableAreDismissed) {
  Notices n;
  n.core.edit().status.action_error = ipc::ActionError{ipc::ActionError::Kind::invite, "éxpired"};
  n.core.edit().status.cable_failed = ipc::CableFailure{"Pixel", "no answer"};
  n.frame();
  EXPECT_TRUE(n.t().find("Could not ask that device to be a screen"));
  EXPECT_TRUE(n.t().find("Éxpired"));
  EXPECT_TRUE(n.t().find("Nothing was sent to it, so nothing over there is waiting to be answered."));
  EXPECT_EQ(n.t().find("Could not use the cable to Pixel", "notice")->colour, palette().danger);
  EXPECT_TRUE(n.t().find("No answer"));
  n.click_nth("Dismiss", 1);
  n.click_nth("Dismiss", 0);
  ASSERT_EQ(n.core.requests().size(), 2u);
  EXPECT_EQ(n.core.requests()[0], ipc::Request(ipc::Request::DismissCableFailure{}));
  EXPECT_EQ(n.core.requests()[1], ipc::Request(ipc::Request::DismissActionError{}));
}

// The link notice lives in app.link_problem, not in the core's view; it is drawn in the danger
// colour above the core's own network notice, and drawing it sends nothing.
TEST(Notices, ALostCoreIsSaidFirstAboveWhatItLastShowed) {
  Notices n;
  n.core.edit().status.net_error = "no network";
  n.app.link_problem = LinkNotice{"Marrowvane is not running", "What is here is how it last was."};
  n.frame();
  const Item* title = n.t().find("Marrowvane is not running", "notice");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->colour, palette().danger);
  const Item* network = n.t().find("Network problem", "notice");
  ASSERT_TRUE(network);
  EXPECT_LT(title->rect.y0, network->rect.y0);
  EXPECT_TRUE(n.t().find("What is here is how it last was."));
  EXPECT_TRUE(n.core.requests().empty());
}

// Each button gets a fresh window, so its click is the only request; Send and Always send differ
// only in the always flag.
TEST(Notices, CrashButtonsReadLeftToRightAndSendTheirChoice) {
  struct Case {
    const char* button;
    ipc::Request sent;
  } cases[] = {{"Send", ipc::Request::SendCrashes{.always = false}},
               {"Always send", ipc::Request::SendCrashes{.always = true}},
               {"Don't send", ipc::Request::DiscardCrashes{}}};
  for (const auto& c : cases) {
    Notices n;
    n.core.edit().status.crashes_waiting = 3;
    n.frame();
    EXPECT_TRUE(n.t().find("Something went wrong in 3 earlier runs. Sending what happened helps it get fixed."));
    EXPECT_EQ(n.buttons_on_line_of("Send"), (std::vector<std::string>{"Send", "Always send", "Don't send"}));
    n.click(c.button);
    ASSERT_EQ(n.core.requests().size(), 1u) << c.button;
    EXPECT_EQ(n.core.requests()[0], c.sent) << c.button;
  }
  // With crash_reports already on and one crash waiting, the text "Marrowvane stopped with an
  // error" is expected not to appear.
  Notices off;
  off.core.edit().status.crashes_waiting = 1;
  off.core.edit().config.crash_reports = true;
  off.frame();
  EXPECT_FALSE(off.t().find("Marrowvane stopped with an error"));
}

// Two watchers: peer-b is a named peer watching screen index 0, shown as Screen 1; peer-x has no
// name in the view and watches index UINT32_MAX, which reads as a new screen watched by a device.
TEST(Notices, WatchersAndTheirScreenNumbers) {
  Notices n;
  auto& s = n.core.edit().status;
  s.mirroring.push_back(ipc::MirrorEntry{"peer-b", 0, {}});
  s.mirroring.push_back(ipc::MirrorEntry{"peer-x", UINT32_MAX, {}});
  marrowvane_core::device::DeviceInfo beta;
  beta.name = "Beta";
  n.core.edit().engine.peers["peer-b"] = beta;
  n.frame();
  EXPECT_EQ(n.t().find("Your screen is being watched", "notice")->colour, palette().info);
  EXPECT_TRUE(n.t().find("Screen 1 watched by Beta"));
  EXPECT_TRUE(n.t().find("New screen watched by a device"));
  // Numbers count from one, so the largest index below UINT32_MAX, 4294967294, reads as Screen
  // 4294967295 without wrapping.
  EXPECT_EQ(watcher_label(UINT32_MAX - 1, "X"), "Screen 4294967295 watched by X");
  // The second Stop is peer-x's, the entry pushed second.
  n.click_nth("Stop", 1);
  ASSERT_EQ(n.core.requests().size(), 1u);
  // The made screen's number goes back as it came, all 32 bits set.
  EXPECT_EQ(n.core.requests()[0], ipc::Request(ipc::Request::StopSharing{.peer = "peer-x", .monitor = 4294967295u}));
}

// Each case sets one nudge: without an id only the count is shown and there are no buttons; with
// an id but not ready a progress bar is drawn; ready adds "Not now" and asks with the key. filled
// is the expected share of the bar, and -1 skips the bar check.
TEST(Notices, NudgeButtonsAndProgress) {
  struct Case {
    std::optional<std::string> id;
    bool ready;
    double progress;
    std::vector<std::string> buttons;
    float filled;  // share of the bar
  } cases[] = {
      {std::nullopt, false, 0.5, {}, -1},
      {"peer-n", false, 1.7, {"Pair now", "Not this one"}, 1},
      {"peer-n", false, -0.2, {"Pair now", "Not this one"}, 0},
      {"peer-n", false, std::numeric_limits<double>::quiet_NaN(), {"Pair now", "Not this one"}, 0},
      {"peer-n", true, 1, {"Pair now", "Not now", "Not this one"}, -1},
  };
  for (const auto& c : cases) {
    Notices n;
    marrowvane_core::engine::Nudge nudge;
    nudge.name = "Laptop";
    nudge.count = 2;
    nudge.side = marrowvane_core::hotkeys::Direction::Up;
    nudge.id = c.id;
    nudge.ready = c.ready;
    nudge.progress = c.progress;
    n.core.edit().engine.nudge = nudge;
    n.frame();
    EXPECT_TRUE(n.t().find("Laptop is on this network"));
    if (!c.id) EXPECT_TRUE(n.t().find("2 of them, so pick one from the list below."));
    if (c.id && !c.ready) EXPECT_TRUE(n.t().find("Keep pushing to offer to pair it, placed above."));
    if (c.ready) {
      EXPECT_TRUE(n.t().find(fmt::format("Pair with it and place it above? Key {} -- only if that is the computer you meant.",
                                         identity::short_("peer-n"))));
    }
    std::vector<std::string> buttons;
    const Item* card = n.t().find("Laptop is on this network", "notice");
    ASSERT_TRUE(card);
    // A button belongs to the card when its rect lies wholly within the card's top and bottom.
    for (const Item& i : n.t().items()) {
      if (i.kind == "button" && i.rect.y0 >= card->rect.y0 && i.rect.y1 <= card->rect.y1) buttons.push_back(i.text);
    }
    EXPECT_EQ(buttons, c.buttons);
    const Item* bar = n.t().find("", "progress");
    if (c.filled >= 0) {
      ASSERT_TRUE(bar);
      // The full bar is the card's width less 20; progress 1.7 is expected at that full width, and
      // -0.2 and NaN at none.
      float full = n.t().find("Laptop is on this network", "notice")->rect.width() - 20;
      EXPECT_NEAR(bar->rect.width(), c.filled * full, 1) << c.progress;
    }
  }
  // Each button sends its request.
  struct Click {
    const char* button;
    ipc::Request sent;
  } clicks[] = {{"Pair now", ipc::Request::ConfirmNudge{"peer-n"}},
                {"Not now", ipc::Request::DismissNudge{}},
                {"Not this one", ipc::Request::NeverNudge{"peer-n"}}};
  // Only a ready nudge with an id shows all three buttons, so each click case uses one.
  for (const auto& c : clicks) {
    Notices n;
    marrowvane_core::engine::Nudge nudge;
    nudge.id = "peer-n";
    nudge.ready = true;
    n.core.edit().engine.nudge = nudge;
    n.frame();
    n.click(c.button);
    ASSERT_EQ(n.core.requests().size(), 1u);
    EXPECT_EQ(n.core.requests()[0], c.sent);
  }
}

// Four introductions are listed oldest first, and the two with equal times come out aa-early
// before bb-early. Ages against now: 90,000 ms reads "1 minute ago", 89,900 ms "89 seconds ago"
// and 4,900 ms "just now".
TEST(Notices, IntroductionsInArrivalOrderAnswerTheirOwnRow) {
  Notices n;
  uint64_t now = 1'800'000'000'000;
  n.app.now_ms = now;
  auto& asks = n.core.edit().status.pair_requests;
  asks["zz-late"] = {marrowvane_core::net::Asker{"Late", "", std::string("Den")}, now - 4'900};
  // A blank name is replaced by the short key, so this row reads key · key.
  asks["bb-early"] = {marrowvane_core::net::Asker{"  ", "", std::string("Den")}, now - 89'900};
  asks["aa-early"] = {marrowvane_core::net::Asker{"Early", "", std::nullopt}, now - 89'900};
  asks["cc-old"] = {marrowvane_core::net::Asker{"Old", "", std::string("Den")}, now - 90'000};
  // aa-early is built with no introducer and given "Attic" afterwards; its row reads "Introduced
  // by Attic".
  asks["aa-early"].first.introduced_by = std::string("Attic");
  n.frame();
  EXPECT_TRUE(n.t().find("4 introduced, waiting for you"));
  std::string blank_short(identity::short_("bb-early"));
  std::vector<std::string> order;
  for (const Item& i : n.t().items()) {
    // Rows are picked out by the " · key " in their text, in drawn order.
    if (i.text.find(" · key ") != std::string::npos) order.push_back(i.text);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "Old · key " + std::string(identity::short_("cc-old")),
                       "Early · key " + std::string(identity::short_("aa-early")),
                       blank_short + " · key " + blank_short,
                       "Late · key " + std::string(identity::short_("zz-late")),
                   }));
  EXPECT_TRUE(n.t().find("Introduced by Den, 1 minute ago"));
  EXPECT_TRUE(n.t().find("Introduced by Attic, 89 seconds ago"));
  EXPECT_TRUE(n.t().find("Introduced by Den, just now"));
  EXPECT_EQ(n.buttons_on_line_of("Old · key " + std::string(identity::short_("cc-old"))),
            (std::vector<std::string>{"Allow", "Not now", "Block"}));
  // In arrival order bb-early is third, so the third Block answers it.
  n.click_nth("Block", 2);
  ASSERT_EQ(n.core.requests().size(), 1u);
  EXPECT_EQ(n.core.requests()[0],
            ipc::Request(ipc::Request::AnswerRequest{.id = "bb-early", .answer = ipc::AnswerKind::Block}));
}

// "Not now" hides the plugged-phone notice without sending a request; once the phone has been
// unplugged and plugged in again the notice is back, and "Use the cable" sends UseCable with its
// serial.
TEST(Notices, PhoneSetAsideComesBackOnceReplugged) {
  Notices n;
  n.core.edit().status.plugged_phones = {{"SER1", "Pixel"}};
  n.frame();
  ASSERT_TRUE(n.t().find("Pixel is plugged in"));
  n.click("Not now");
  EXPECT_TRUE(n.core.requests().empty());
  // Drawn again with the phone still plugged, the set-aside notice stays hidden.
  n.frame();
  EXPECT_FALSE(n.t().find("Pixel is plugged in"));
  // A frame without the phone comes between setting it aside and plugging it in again.
  n.core.edit().status.plugged_phones.clear();
  n.frame();
  n.core.edit().status.plugged_phones = {{"SER1", "Pixel"}};
  n.frame();
  ASSERT_TRUE(n.t().find("Pixel is plugged in"));
  n.click("Use the cable");
  ASSERT_EQ(n.core.requests().size(), 1u);
  EXPECT_EQ(n.core.requests()[0], ipc::Request(ipc::Request::UseCable{"SER1"}));
}

// A blank title leaves just the app's name, "Messages"; a title holding %s is shown as written;
// the alarm's false flag leaves it with no Reply; its time of 1,000 ms equals now, so Tab's line
// reads "just now".
TEST(Notes, HeadingsButtonsAndReplies) {
  Notices n;
  ipc::Note first{"phone-1", "Pixel", "k1", "Messages", "  ", "See you", 0, true, std::nullopt};
  ipc::Note second{"phone-1", "Pixel", "k2", "Mail", "Invoice %s", "", 0, true, std::nullopt};
  ipc::Note third{"phone-2", "Tab", "k3", "Clock", "Alarm", "", 1'000, false, std::nullopt};
  // The newest note is the list's last and is shown first.
  n.core.edit().status.notes = {third, second, first};
  n.app.now_ms = 1'000;
  n.frame();
  ASSERT_TRUE(n.t().find("Messages") && n.t().find("Clock · Alarm"));
  EXPECT_LT(n.t().find("Messages")->rect.y0, n.t().find("Clock · Alarm")->rect.y0);
  EXPECT_TRUE(n.t().find("FROM YOUR PHONE", "section"));
  EXPECT_TRUE(n.t().find("Messages"));
  EXPECT_TRUE(n.t().find("Mail · Invoice %s"));
  EXPECT_TRUE(n.t().find("Pixel"));
  EXPECT_TRUE(n.t().find("Tab · just now"));
  EXPECT_EQ(n.buttons_on_line_of("Dismiss"), (std::vector<std::string>{"Reply", "Dismiss"}));
  size_t replies = 0;
  for (const Item& i : n.t().items()) replies += i.text == "Reply" && i.kind == "button";
  EXPECT_EQ(replies, 2u) << "the alarm cannot be answered";

  // Opening a reply on one note and then on another moves the reply to the second and drops the
  // text typed so far; a blank reply sends nothing, while a non-blank one is sent untrimmed and
  // closes the reply.
  n.click_nth("Reply", 0);
  n.app.reply.text = "on my way";
  n.frame();
  EXPECT_TRUE(n.t().find("Cancel"));
  n.click_nth("Reply", 0);  // the second note's: the first now shows "Cancel"
  EXPECT_EQ(n.app.reply.note, std::make_pair(std::string("phone-1"), std::string("k2")));
  EXPECT_EQ(n.app.reply.text, "") << "the text typed for the first note is gone";
  n.app.reply.text = "   ";
  n.frame();
  n.click("Send");
  EXPECT_TRUE(n.core.requests().empty()) << "a blank reply sends nothing";
  n.app.reply.text = " paid ";
  n.frame();
  n.click("Send");
  n.frame();
  ASSERT_EQ(n.core.requests().size(), 1u);
  EXPECT_EQ(n.core.requests()[0],
            ipc::Request(ipc::Request::ReplyToNote{.from = "phone-1", .key = "k2", .text = " paid "}));
  EXPECT_FALSE(n.app.reply.note);
  n.frame();
  // Shown newest first, the third Dismiss belongs to phone-2's alarm.
  n.click_nth("Dismiss", 2);
  EXPECT_EQ(n.core.requests().back(), ipc::Request(ipc::Request::DismissNote{.from = "phone-2", .key = "k3"}));
}

// png writes a header whose width and height each follow as four bytes, most significant first.
// 256 on both sides is decoded; 257 on either side or 0xFFFFFFFF is too big; a width of 0, a
// header one byte short or no bytes at all is not a PNG.
TEST(Notes, IconSizeIsReadFromTheHeaderFirst) {
  auto png = [](uint32_t w, uint32_t h) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {w, h}) {
      for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    }
    return b;
  };
  std::vector<uint8_t> truncated = png(5, 5);
  truncated.pop_back();
  struct Case {
    std::vector<uint8_t> bytes;
    IconVerdict verdict;
  } cases[] = {{png(256, 256), IconVerdict::Decode},  {png(257, 10), IconVerdict::TooBig},
               {png(10, 257), IconVerdict::TooBig},   {png(0xFFFFFFFF, 1), IconVerdict::TooBig},
               {png(0, 5), IconVerdict::NotPng},      {truncated, IconVerdict::NotPng},
               {{}, IconVerdict::NotPng}};
  for (const auto& c : cases) EXPECT_EQ(judge_icon(c.bytes), c.verdict);
  // png_size returns (width, height) from the same header: (300, 20).
  EXPECT_EQ(png_size(png(300, 20)), std::make_pair(300u, 20u));
}

// The first text is the name and short key, or "Key" and the short key when the name is empty or
// blank; the second says where the forgetting reached and whom it was heard from, then how long
// ago: rows forgotten at 0 against now = 600,000 ms read "10 minutes ago".
TEST(Forgotten, DetailsNameHowAndWhen) {
  ipc::View v = ipc::View::start();
  marrowvane_core::device::DeviceInfo den;
  den.name = "Den";
  v.engine.peers["peer-den"] = den;
  marrowvane_core::device::DeviceInfo blank;
  blank.name = " ";
  v.engine.known["peer-blank"] = blank;
  marrowvane_core::config::Paired attic;
  attic.name = "Attic";
  v.config.paired["peer-blank"] = attic;  // the first table holding it decides, blank or not
  uint64_t now = 10 * 60'000;
  using Row = marrowvane_core::config::ForgottenRow;
  struct Case {
    Row row;
    const char* first;
    std::string second;
  } cases[] = {
      {Row{"peer-f", "Old PC", std::string("peer-den"), 0, true}, "Old PC · key {}", "Forgotten on this computer only, 10 minutes ago"},
      {Row{"peer-f", "Old PC", std::nullopt, 0, false}, "Old PC · key {}", "Forgotten everywhere from this computer, 10 minutes ago"},
      {Row{"peer-f", "", std::string(""), 0, false}, "Key {}", "Forgotten everywhere, 10 minutes ago"},
      {Row{"peer-f", " ", std::string("peer-den"), 0, false}, "Key {}", "Forgotten everywhere, heard from Den, 10 minutes ago"},
      {Row{"peer-f", "Old PC", std::string("peer-zzz"), 0, false}, "Old PC · key {}",
       fmt::format("Forgotten everywhere, heard from key {}, 10 minutes ago", identity::short_("peer-zzz"))},
      {Row{"peer-blank", "X", std::string("peer-blank"), 0, false}, "X · key {}",
       fmt::format("Forgotten everywhere, heard from key {} itself, 10 minutes ago", identity::short_("peer-blank"))},
  };
  for (const auto& c : cases) {
    // The heard-from id is named through the view: peer-den as Den, peer-zzz, known nowhere, by
    // its key, and a row heard from its own id as "key … itself".
    auto [first, second] = forgotten_details(c.row, v, now);
    EXPECT_EQ(first, fmt::format(fmt::runtime(c.first), identity::short_(c.row.id)));
    EXPECT_EQ(second, c.second);
  }
}

}  // namespace
}  // namespace marrowvane::ui
