/*
 * Tests the clipboard pause row drawn headless against a fixed clock, collecting every request it
 * sends. A deadline still ahead shows the paused sentence and a Resume now button that sends a
 * pause with no length. A deadline already past, or sharing turned off, shows the two pause
 * buttons with one shared hover text, and the hour button sends 60.
 */
#include "app/ui/clipboard_pause.h"

#include <gtest/gtest.h>

#include "app/ui/headless.h"
#include "app/ui/texts.h"

namespace marrowvane::ui {
namespace {

// A fixed millisecond clock, so the deadlines below are exact offsets from it.
constexpr uint64_t kNow = 1'700'000'000'000;

TEST(ClipboardPause, PausedRowAndButtons) {
  Headless h;
  std::vector<ipc::Request> sent;
  auto v = ipc::View::start();
  // One minute ahead: still paused, and the sentence names that time through clock_time_of.
  v.status.clipboard_paused_until = kNow + 60'000;
  auto draw = [&] { clipboard_pause(v, kNow, [&](ipc::Request r) { sent.push_back(std::move(r)); }); };
  h.frame(draw);
  const std::string text = "Clipboard sharing is paused until " + clock_time_of(kNow + 60'000) +
                           ", so nothing is sent or taken.";
  ASSERT_TRUE(h.trace().find(text));
  const Item* resume = h.trace().find("Resume now", "button");
  ASSERT_TRUE(resume);
  h.click(*resume, draw);
  EXPECT_EQ(sent, (std::vector<ipc::Request>{ipc::Request::PauseClipboard{std::nullopt}}));

  // A deadline one millisecond past, or clipboard sharing off: the two pause buttons.
  for (int i = 0; i < 2; ++i) {
    // A copy, so each case changes one field against the paused view without carrying over the
    // last case's change.
    auto w = v;
    if (i == 0) w.status.clipboard_paused_until = kNow - 1;
    else w.config.share_clipboard = false;
    sent.clear();
    auto draw2 = [&] { clipboard_pause(w, kNow, [&](ipc::Request r) { sent.push_back(std::move(r)); }); };
    h.frame(draw2);
    EXPECT_FALSE(h.trace().find("Resume now"));
    const Item* hour = h.trace().find("Pause for an hour", "button");
    ASSERT_TRUE(hour);
    ASSERT_TRUE(h.trace().find("Pause for 15 minutes", "button"));
    const std::string why = "For a password, or a presentation: nothing is sent from here or taken here until then, "
                            "and sharing comes back by itself. A restart ends the pause.";
    EXPECT_EQ(hour->hover, why);
    EXPECT_EQ(h.trace().find("Pause for 15 minutes", "button")->hover, why);
    h.click(*hour, draw2);
    // The hour button's request carries 60, where Resume now sent no value at all.
    EXPECT_EQ(sent, (std::vector<ipc::Request>{ipc::Request::PauseClipboard{60}}));
  }
}

}  // namespace
}  // namespace marrowvane::ui
