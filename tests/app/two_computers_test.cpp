// Two real copies of the program, each in a private network namespace of its own:
// - on two private X servers, paired in their settings with Bravo's screen right of Alpha's: the
//   user's mouse pushed against Alpha's right edge drives Bravo, clicks and keys typed on Alpha
//   reach a window on Bravo and none reach Alpha, and pushing back across Bravo's left edge brings
//   the pointer home, where the next key lands;
// - strangers at first, paired by their windows' requests over each core's socket, then unpaired
//   everywhere from one side.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "app/core_handle.h"
#include "app/link/client.h"
#include "app/two_computers.h"
#include "app/ui/widgets.h"
#include "app/window/png_read.h"
#include "core/identity.h"
#include "core/rows.h"
#include "platform/memory/memory_platform.h"
#include "tests/platform/xvfb.h"

namespace {

using namespace std::chrono_literals;
using marrowvane_test::eventually;
using marrowvane_test::Computer;
using marrowvane_test::Harness;
using marrowvane_test::Program;
using marrowvane_test::push_until;
using marrowvane_test::TwoComputers;

constexpr int kWidth = 1280, kHeight = 800;

struct Pressed {
  KeySym sym;
  unsigned state;
};

// The key presses a window has had so far.
std::vector<Pressed> presses(Harness& h, std::chrono::milliseconds settle = 20ms) {
  std::vector<Pressed> out;
  for (auto e : h.events(settle))
    if (e.type == KeyPress) out.push_back({XLookupKeysym(&e.xkey, 0), e.xkey.state});
  return out;
}

bool pressed(Harness& h, KeySym sym, unsigned need_state = 0) {
  for (const auto& p : presses(h))
    if (p.sym == sym && (p.state & need_state) == need_state) return true;
  return false;
}

// Waits until the pointer stops moving: what is on its way has arrived.
bool settled(Harness& h) {
  auto last = h.pointer();
  return eventually(
      [&] {
        std::this_thread::sleep_for(1s);
        auto now = h.pointer();
        return std::exchange(last, now) == now;
      },
      10s);
}

void tap(Harness& h, const char* key) {
  h.user_key(h.keycode(key), true);
  h.user_key(h.keycode(key), false);
}

TEST(TwoComputersOnXvfb, PointerCrossesToTheComputerOnTheRightDrivesItAndComesHome) {
  auto screens = marrowvane_test::two_screens({kWidth, kHeight}, {kWidth, kHeight});
  if (!screens.why.empty()) GTEST_SKIP() << screens.why;
  TwoComputers desk("mx", "10.79.0");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  Harness user(screens.a->display()), watcher(screens.b->display());
  user.open_window();
  watcher.open_window();
  desk.write_settings(true, kWidth);
  desk.start(desk.a, {"--headless"}, screens.a->display());
  desk.start(desk.b, {"--headless"}, screens.b->display());
  ASSERT_TRUE(eventually(
      [&] {
        return desk.outputs().find("connected to Bravo") != std::string::npos &&
               desk.outputs().find("connected to Alpha") != std::string::npos;
      },
      30s))
      << desk.outputs();

  // Pushed against the right edge, the pointer goes over to Bravo, at its left edge. (Capture
  // reads the pointer when it takes an event, so Alpha may count the way to the edge as a push
  // already: the first push is only made when it did not.)
  watcher.place_pointer(900, 600);
  const auto placed = watcher.pointer();
  user.place_pointer(kWidth - 80, 400);
  user.user_move(1, 0);
  user.user_move(78, 0);
  ASSERT_TRUE(push_until(user, 30, [&] { return watcher.pointer() != placed; }))
      << "Bravo's pointer stayed where it was\n"
      << desk.outputs();
  // Pointer moves go as datagrams, which may overtake the message that lets Alpha in; each
  // carries the whole position, so one more move puts Bravo's pointer where Alpha has it.
  user.user_move(0, 10);
  ASSERT_TRUE(eventually([&] { return watcher.pointer().second == 410; }, 10s)) << desk.outputs();
  ASSERT_TRUE(settled(watcher));
  const auto start = watcher.pointer();
  const int x0 = start.first, y0 = start.second;
  EXPECT_LT(x0, 200);
  user.user_move(100, 50);
  EXPECT_TRUE(eventually([&] { return watcher.pointer() == std::pair(x0 + 100, y0 + 50); }, 10s))
      << "Bravo's pointer went from " << x0 << "," << y0 << " to " << watcher.pointer().first << ","
      << watcher.pointer().second;

  // A click and keys typed on Alpha land in Bravo's window, not in Alpha's.
  user.user_button(1, true);
  user.user_button(1, false);
  tap(user, "a");
  user.user_key(user.keycode("Control_L"), true);
  tap(user, "c");
  user.user_key(user.keycode("Control_L"), false);
  EXPECT_TRUE(eventually([&] { return watcher.count(ButtonPress) >= 1; }, 10s));
  EXPECT_TRUE(eventually([&] { return pressed(watcher, XK_a) && pressed(watcher, XK_c, ControlMask); }, 10s));
  EXPECT_EQ(user.count(ButtonPress), 0u);
  EXPECT_TRUE(presses(user).empty());

  // Pushed back across Bravo's left edge, the pointer is home at Alpha's right edge; while it
  // is grabbed there it never leaves the middle of Alpha's screen.
  ASSERT_TRUE(settled(watcher));
  user.user_move(-watcher.pointer().first, 0);
  const auto home = [&] { return user.pointer().first > kWidth - 100; };
  EXPECT_TRUE(eventually([&] { return watcher.pointer().first == 0 || home(); }, 10s));
  ASSERT_TRUE(push_until(user, -20, home))
      << "Alpha's pointer is at " << user.pointer().first << ", Bravo's at " << watcher.pointer().first << "\n"
      << desk.outputs();
  // The next key is Alpha's own.
  watcher.clear_events();
  EXPECT_TRUE(eventually(
      [&] {
        tap(user, "b");
        return pressed(user, XK_b);
      },
      10s));
  EXPECT_FALSE(pressed(watcher, XK_b));
}

TEST(TwoComputers, StrangersPairThroughTheirWindowsAndUnpairEverywhere) {
  using marrowvane::ipc::Request;
  TwoComputers desk("mp", "10.79.1");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(false);
  desk.start(desk.a, {"--serve"});
  desk.start(desk.b, {"--serve"});
  auto alpha = TwoComputers::window_on(desk.a), bravo = TwoComputers::window_on(desk.b);
  ASSERT_TRUE(alpha && bravo) << desk.outputs();
  const auto& a = desk.a;
  const auto& b = desk.b;
  auto paired_in_file = [](const Computer& c, const Computer& other) {
    return TwoComputers::saved(c).paired.count(other.id) == 1;
  };

  // Alpha sees Bravo on the network and asks; Bravo's question shows in its window.
  ASSERT_TRUE(eventually([&] { return alpha->view()->status.discovered.count(b.id) == 1; }, 20s)) << desk.outputs();
  EXPECT_TRUE(alpha->view()->status.connected.empty());
  alpha->send(Request::RequestPairing{b.id});
  ASSERT_TRUE(eventually([&] { return bravo->view()->status.pair_requests.count(a.id) == 1; }, 20s))
      << desk.outputs();
  EXPECT_FALSE(paired_in_file(b, a));

  // Bravo allows; then Alpha, which asked first, is asked in turn (its user compares the words
  // both windows show) and allows: both save the other as paired, connect and list each other.
  bravo->send(Request::AnswerRequest{a.id, marrowvane::ipc::AnswerKind::Allow});
  ASSERT_TRUE(eventually([&] { return alpha->view()->status.pair_requests.count(b.id) == 1; }, 20s))
      << desk.outputs();
  EXPECT_FALSE(paired_in_file(a, b));
  // Meanwhile Bravo shows that it waits for Alpha's person, not a Pair button.
  auto row_of = [](const auto& view, const std::string& id) -> std::optional<marrowvane_core::rows::Row> {
    for (const auto& r : view->rows)
      if (r.id == id) return r;
    return std::nullopt;
  };
  // The row names Alpha by the name it asked under, before Bravo has heard its announcement.
  std::optional<marrowvane_core::rows::Row> waiting;
  EXPECT_TRUE(eventually(
      [&] {
        waiting = row_of(bravo->view(), a.id);
        return waiting && waiting->pending == marrowvane_core::rows::Pending::Confirming &&
               marrowvane::ui::widgets::row_details(*waiting, waiting->name).front() == "Waiting for Alpha to confirm the words";
      },
      10s))
      << (waiting ? marrowvane::ui::widgets::row_details(*waiting, waiting->name).front() : "no row") << desk.outputs();
  // A served core tells its log how to answer.
  EXPECT_NE(desk.outputs().find("answer it in a window: marrowvane --connect"), std::string::npos) << desk.outputs();
  alpha->send(Request::AnswerRequest{b.id, marrowvane::ipc::AnswerKind::Allow});
  EXPECT_TRUE(eventually([&] { return paired_in_file(a, b) && paired_in_file(b, a); }, 20s)) << desk.outputs();
  EXPECT_TRUE(eventually(
      [&] {
        return alpha->view()->status.connected.count(b.id) == 1 && bravo->view()->status.connected.count(a.id) == 1;
      },
      20s))
      << desk.outputs();
  EXPECT_TRUE(eventually([&] {
    return alpha->view()->status.pair_requests.empty() && bravo->view()->status.pair_requests.empty() &&
           bravo->view()->status.confirming.empty();
  }));
  EXPECT_EQ(TwoComputers::saved(a).paired[b.id].name, "Bravo");
  EXPECT_EQ(TwoComputers::saved(b).paired[a.id].name, "Alpha");

  // Unpaired everywhere from Alpha: neither keeps the other, and both sessions end.
  alpha->send(Request::Unpair{b.id, marrowvane::ipc::Reach::Everywhere});
  EXPECT_TRUE(eventually([&] { return !paired_in_file(a, b) && !paired_in_file(b, a); }, 20s)) << desk.outputs();
  EXPECT_EQ(TwoComputers::saved(a).forgotten.count(b.id), 1u);
  EXPECT_TRUE(eventually(
      [&] { return alpha->view()->status.connected.empty() && bravo->view()->status.connected.empty(); }, 20s))
      << desk.outputs();
}

// A copy without a window cannot answer a pairing question: its log says what can, and a plain
// second start says in its message window what is waiting. Its picture is kept for review.
TEST(TwoComputers, AHeadlessCopySaysWhereItsQuestionCanBeAnswered) {
  using marrowvane::ipc::Request;
  TwoComputers desk("mq", "10.79.14");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  marrowvane_test::Xvfb screen(800, 600);
  desk.write_settings(false);
  auto& alpha = desk.start(desk.a, {"--headless"});
  desk.start(desk.b, {"--serve"});
  auto bravo = TwoComputers::window_on(desk.b);
  ASSERT_TRUE(bravo) << desk.outputs();
  ASSERT_TRUE(eventually([&] { return bravo->view()->status.discovered.count(desk.a.id) == 1; }, 20s))
      << desk.outputs();
  bravo->send(Request::RequestPairing{desk.a.id});
  ASSERT_TRUE(eventually([&] { return alpha.out().find("asks to be let in") != std::string::npos; }, 20s))
      << desk.outputs();
  EXPECT_NE(alpha.out().find("this copy runs without a window and cannot answer it: quit it and start marrowvane "
                             "with its window"),
            std::string::npos)
      << alpha.out();
  EXPECT_EQ(alpha.out().find("marrowvane --connect against"), std::string::npos);
  const std::string words = marrowvane_core::identity::pairing_words(desk.a.id, desk.b.id);
  // The copy logs the question before it writes the note.
  const std::string asking = "Bravo (" + std::string(marrowvane_core::identity::short_(desk.b.id)) + ") asks to be let in";
  std::string noted;
  EXPECT_TRUE(eventually([&] {
    noted = marrowvane_test::slurp(desk.a.config / "questions.waiting");
    return noted.find(asking) != std::string::npos;
  }, 20s))
      << noted;
  EXPECT_NE(noted.find(words), std::string::npos) << noted;

  const auto raw = desk.dir() / "message.raw";
  Program second(desk.a.config, desk.dir() / "second.out", {},
                 {{"DISPLAY", screen.display()},
                  {"MARROWVANE_SCREENSHOT", raw.string()},
                  {"MARROWVANE_SCREENSHOT_AFTER", "1"}},
                 marrowvane_test::Place{.unset = {"MARROWVANE_RELAY_ONLY"}, .netns = desk.a.netns});
  ASSERT_TRUE(eventually([&] { return second.out().find("screenshot written to") != std::string::npos; }, 60s))
      << second.out();
  const auto shot = marrowvane_test::RawShot::read(raw);
  EXPECT_GT(shot.height, 140u) << "the message grew the window by its question lines";
  EXPECT_TRUE(shot.save_png(marrowvane_test::screenshot_dir() / "headless-question-message.png"));
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(), 0) << second.out();
}

}  // namespace
