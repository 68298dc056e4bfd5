/*
 * Tests how the engine handles peers connecting, leaving and describing themselves, changes to its
 * own screens, and layouts that other computers send. Each test builds a Desk from desk.h, feeds
 * it connects, moves, keys and messages, and checks either the ordered effects through words() or
 * the engine's state through the -> accessor. The Peers fixture places B to the right of A,
 * connects it and rests the pointer on A's right edge, so drive() crosses with a single push. The
 * order of effects is part of every expected list, so reordering what the engine emits breaks
 * these tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/log.h"
#include "desk.h"

namespace marrowvane_core::engine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using K = KeyCode;

struct Peers : ::testing::Test {
  DeviceInfo b = computer("B", {{0, 0, 1920, 1080}});
  // B sits at x 1920, directly after A's 1920-wide screen, so A's right edge leads straight onto
  // B.
  Desk a{computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}, {"B", {1920, 0}}}};
  void SetUp() override {
    a.connect(b);
    // x 1919 is A's last column. From here, drive() expects one push of 10 under the default
    // settings to cross.
    a.move(1919, 500, 0, 0);
  }
  // An ASSERT in a helper only returns from drive(). If the crossing fails, the calling test keeps
  // running and shows its own failures.
  void drive() { ASSERT_EQ(a.move(1919, 500, 10, 0).verdict, Verdict::Swallow); }
};

// A reconnect while B is driven replays the state: Enter at B's 9,500 (1919 + 10 - 1920) and the
// held Shift and right button. The held KeyA is not in the list.
TEST_F(Peers, ADrivenComputerThatReconnectsIsDrivenOn) {
  drive();
  a.key(K::ShiftLeft, true);
  a.key(K::KeyA, true);
  a.button(MouseButton::Right, true);
  // A new session comes up before the old one is reported gone.
  EXPECT_THAT(words(a.connect(b)), ElementsAre("StoreLayout", "Send(B, Layout)", "Send(B, Enter 9,500)",
                                               "Send(B, ShiftLeft down)", "Send(B, MouseButton Right down)",
                                               "Changed"));
}

TEST_F(Peers, ReconnectingWithoutScreensBringsThePointerHome) {
  drive();
  // A description with no monitors leaves B nothing to drive, so A leaves B and warps back to the
  // spot it crossed from.
  DeviceInfo blind = b;
  blind.monitors.clear();
  EXPECT_THAT(words(a.connect(blind)), ElementsAre("StoreLayout", "Send(B, Layout)", "Send(B, Leave)",
                                                   "Broadcast(PointerAt A)", "Grab(false)", "Warp(1919,500)",
                                                   "Changed", "Changed"));
}

// A computer that connects while nobody drives it is told Leave. A spans 0..1920 and B spans
// 1920..3840, so C is placed at x 3840.
TEST_F(Peers, OthersConnectingAreToldTheyAreNotDriven) {
  EXPECT_THAT(words(a.connect(computer("C", {{0, 0, 10, 10}}))),
              ElementsAre("StoreLayout", "Send(C, Layout)", "Send(C, Leave)", "Changed"));
  // C got a place to the right of everything.
  EXPECT_EQ(a->layout.positions.at("C"), (Offset{3840, 0}));
}

TEST_F(Peers, APeerCannotClaimThisComputersId) {
  DeviceInfo impostor = computer("A", {{0, 0, 10, 10}});
  // A connect that carries this computer's own id produces no effects and is not added to peers.
  // The local monitors keep their 1920 width instead of the impostor's 10.
  EXPECT_THAT(a.connect(impostor), IsEmpty());
  EXPECT_FALSE(a->peers.contains("A"));
  EXPECT_EQ(a->local.monitors[0].rect.w, 1920);
  impostor.id = "C";
  // A DeviceInfo for C that arrives from B is dropped and is not recorded in known.
  EXPECT_THAT(a->on_message("B", Message(impostor)), IsEmpty());
  EXPECT_FALSE(a->known.contains("C"));
}

TEST_F(Peers, TheDriverLeavingReleasesEverythingItHeld) {
  a->on_message("B", Message(protocol::body::Enter{5, 5, std::nullopt, 0}));
  a->on_message("B", Message(protocol::body::PointerAt{"B"}));  // ignored while driven
  // This is set by hand because the PointerAt above is ignored while driven. It lets the test see
  // that the disconnect resets pointer_at to A.
  a->pointer_at = "B";
  // The driver's departure injects ReleaseAll so nothing it held stays down here. It also clears
  // controlled_by and sets skip_delta.
  EXPECT_THAT(words(a->on_peer_disconnected("B")), ElementsAre("Inject(ReleaseAll)", "Changed"));
  EXPECT_FALSE(a->controlled_by);
  EXPECT_EQ(a->pointer_at, "A");
  EXPECT_TRUE(a->skip_delta);
}

TEST_F(Peers, InputLostLetsGoOfEverythingHeld) {
  drive();
  a.key(K::ControlLeft, true);
  a.button(MouseButton::Left, true);
  // Losing input while driving B clears the modifier and button sets and goes local. It records
  // InputLost and then Went, and sends B the release of the held Control.
  const Effects out = a->input_lost();
  EXPECT_TRUE(a->modifiers.empty());
  EXPECT_TRUE(a->buttons_down.empty());
  EXPECT_TRUE(a->mode.local());
  // This guards the index past.size() - 2 below against a history shorter than two entries.
  ASSERT_GE(a->past.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<past::InputLost>(a->past[a->past.size() - 2].second));
  EXPECT_TRUE(std::holds_alternative<past::Went>(a->past.back().second));
  EXPECT_THAT(words(out), ::testing::Contains("Send(B, ControlLeft up)"));
}

TEST(LocalMonitors, MovingTogetherKeepsThePlaceInTheLayout) {
  // A has two screens side by side, 1920 and 1440 wide. Shifting both right by 1440 is a uniform
  // move of A's own coordinate space.
  Desk a(computer("A", {{0, 0, 1920, 1080}, {1920, 0, 1440, 900}}), {{"A", {0, 0}}});
  a->home_at = Point{100, 100};
  auto moved = a->local.monitors;
  for (auto& m : moved) m.rect.x += 1440;
  // Capture collects log lines. The filter is set to info so the shift message is logged, then set
  // to warn afterwards.
  log::Capture capture;
  log::set_filter("info");
  EXPECT_THAT(words(a->update_local_monitors(moved)),
              ElementsAre("Broadcast(DeviceInfo A)", "Broadcast(Layout)", "StoreLayout", "Changed"));
  log::set_filter("warn");
  EXPECT_TRUE(capture.contains(
      "this computer's screens moved by (1440, 0) in its own coordinates; its place in the layout moves back by as "
      "much"));
  // Layout positions stay put: home_at gains the 1440 (100 → 1540), A's offset loses it (0 →
  // -1440), and shape is bumped to 1.
  EXPECT_EQ(a->home_at, (Point{1540, 100}));
  EXPECT_EQ(a->layout.positions.at("A"), (Offset{-1440, 0}));
  EXPECT_EQ(a->local.shape, 1u);
  // Applying the same monitors again is no change, so there are no effects.
  EXPECT_THAT(a->update_local_monitors(moved), IsEmpty());

  auto scaled = moved;
  scaled[0].scale = 2;
  // A scale change alone rebroadcasts the description and stores the layout, but sends no Layout
  // because positions did not move.
  EXPECT_THAT(words(a->update_local_monitors(scaled)),
              ElementsAre("Broadcast(DeviceInfo A)", "StoreLayout", "Changed"));
}

TEST(LocalMonitors, ShiftsThatDisagreeOrCannotBeRecognisedAreNoShift) {
  // Each case changes the monitors in a way that is not one common shift. The layout offset must
  // then stay at 0,0.
  struct Case {
    const char* what;
    std::vector<Rect> before, after;
    bool same_names;
  } cases[] = {
      {"moved apart", {{0, 0, 100, 100}, {100, 0, 100, 100}}, {{100, 0, 100, 100}, {100, 100, 100, 100}}, false},
      {"resized", {{0, 0, 100, 100}}, {{50, 0, 200, 100}}, false},
      {"did not move", {{0, 0, 100, 100}}, {{0, 0, 100, 100}}, false},
      {"two of one name", {{0, 0, 100, 100}, {100, 0, 100, 100}}, {{50, 0, 100, 100}, {150, 0, 100, 100}}, true},
  };
  for (const auto& c : cases) {
    Desk a(computer("A", c.before), {{"A", {0, 0}}});
    // Giving every monitor the same name keeps monitors from being matched one to one, even though
    // both moved by 50.
    if (c.same_names)
      for (auto& m : a->local.monitors) m.name = "same";
    auto after = a->local.monitors;
    for (size_t i = 0; i < after.size(); ++i) after[i].rect = c.after[i];
    after[0].scale = 3;  // always a change
    a->update_local_monitors(after);
    EXPECT_EQ(a->layout.positions.at("A"), (Offset{0, 0})) << c.what;
  }
  // A starts near a bound. Moving its screen 1000 right would take the offset to -1'049'000, but
  // it is expected to stop at -1'048'576.
  Desk edge(computer("A", {{0, 0, 100, 100}}), {{"A", {-1'048'000, 0}}});
  auto after = edge->local.monitors;
  after[0].rect.x = 1000;
  edge->update_local_monitors(after);
  EXPECT_EQ(edge->layout.positions.at("A").x, -1'048'576);
}

TEST(PlaceBeside, AConfirmedNudgeIsPlacedOnItsSide) {
  EngineSettings s = Desk::quiet();
  Desk a(computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}}, s);
  a->nearby = {{"N", "Nearby"}};
  // A ready nudge toward N on the right side. Confirming it emits Changed and asks to pair with N.
  a->nudge = Nudge{"Nearby", 1, hotkeys::Direction::Right, 1, "N", true};
  EXPECT_THAT(words(a->confirm_nudge("N")), ElementsAre("Changed", "AskToPair(N)"));
  a.connect(computer("N", {{-100, 0, 1280, 800}}));
  // N's screen starts at its own x -100, so offset 2020 puts it at 1920 in the layout, flush with
  // A's right edge. place_beside is then cleared.
  EXPECT_EQ(a->layout.positions.at("N"), (Offset{2020, 0}));
  EXPECT_FALSE(a->place_beside);

  // Already placed: the request goes and the place stays.
  a->layout.positions["M"] = Offset{-5000, 0};
  // M already has a place in the layout. Connecting M drops the pending request and keeps the
  // stored place.
  a->place_beside = std::make_pair(std::string("M"), kTop);
  a.connect(computer("M", {{0, 0, 100, 100}}));
  EXPECT_EQ(a->layout.positions.at("M"), (Offset{-5000, 0}));
  EXPECT_FALSE(a->place_beside);
}

TEST_F(Peers, MessagesFromTheDriverAreInjected) {
  // A key from B before B has entered is not injected.
  EXPECT_THAT(a->on_message("B", Message(protocol::body::Key{K::KeyA, true, std::nullopt})), IsEmpty());
  // Enter sets only the lock that is given (caps on, num untouched) and then moves the pointer.
  EXPECT_THAT(words(a->on_message("B", Message(protocol::body::Enter{5, 6, protocol::LockKeys{true, std::nullopt}, 0}))),
              ElementsAre("Inject(SetLocks caps=on num=-)", "Inject(MoveTo 5,6)", "Changed"));
  // With shape set to 3, the cases below show which moves are accepted. A last field of 0 is
  // accepted, 2 is dropped, and the 3 case is dropped for its NaN coordinate.
  a->local.shape = 3;
  struct Case {
    Message message;
    const char* injected;  // null: dropped
  } cases[] = {
      {Message(protocol::body::MouseMove{1, 2, 0, 0}), "Inject(MoveTo 1,2)"},
      {Message(protocol::body::MouseMove{1, 2, 0, 2}), nullptr},
      {Message(protocol::body::MouseMove{std::nan(""), 2, 0, 3}), nullptr},
      {Message(protocol::body::MouseRelMove{1, std::numeric_limits<double>::infinity(), 0}), nullptr},
      {Message(protocol::body::MouseButton{MouseButton::Unknown, true}), nullptr},
      {Message(protocol::body::MouseButton{MouseButton::Back, true}), "Inject(Button Back down)"},
      {Message(protocol::body::MouseWheel{std::numeric_limits<float>::infinity(), 0}), nullptr},
      {Message(protocol::body::Key{K::Unknown, true, std::nullopt}), nullptr},
      {Message(protocol::body::ShowApps{}), "Inject(ShowApps)"},
      {Message(protocol::body::RaiseWindow{42}), "Inject(RaiseWindow 42)"},
  };
  // describe(c.message) labels each failure with the message that caused it.
  for (const auto& c : cases) {
    const auto out = words(a->on_message("B", c.message));
    if (c.injected)
      EXPECT_THAT(out, ElementsAre(c.injected)) << describe(c.message);
    else
      EXPECT_THAT(out, IsEmpty()) << describe(c.message);
  }
}

TEST_F(Peers, EnterForAnOlderScreenArrangementStillTakesThePointer) {
  // The Enter below carries 3 while this computer's shape is 4. It still gives B control and is
  // recorded as Took.
  a->local.shape = 4;
  EXPECT_THAT(words(a->on_message("B", Message(protocol::body::Enter{5, 6, std::nullopt, 3}))), ElementsAre("Changed"));
  EXPECT_EQ(a->controlled_by, "B");
  EXPECT_TRUE(std::holds_alternative<past::Took>(a->past.back().second));
}

TEST_F(Peers, EnterWhileDrivingAnotherComesHomeFirst) {
  drive();
  a.connect(computer("C", {{0, 0, 10, 10}}));
  // C's Enter while A drives B makes A come home from B first, then hands control to C.
  const auto out = words(a->on_message("C", Message(protocol::body::Enter{1, 1, std::nullopt, 99})));
  EXPECT_THAT(out, ElementsAre("Send(B, Leave)", "Broadcast(PointerAt A)", "Grab(false)", "Warp(1919,500)", "Changed",
                               "Changed"));
  EXPECT_EQ(a->controlled_by, "C");
  // A second Enter from the same driver releases what it held first.
  EXPECT_THAT(words(a->on_message("C", Message(protocol::body::Enter{1, 1, std::nullopt, 0}))),
              ElementsAre("Inject(ReleaseAll)", "Inject(MoveTo 1,1)", "Changed"));
  // Leave is honoured only from the current driver: B's produces nothing, and C's releases
  // everything. pointer_at is then expected to be C.
  EXPECT_THAT(a->on_message("B", Message(protocol::body::Leave{})), IsEmpty());
  EXPECT_THAT(words(a->on_message("C", Message(protocol::body::Leave{}))), ElementsAre("Inject(ReleaseAll)", "Changed"));
  EXPECT_EQ(a->pointer_at, "C");
}

TEST_F(Peers, ClipboardFollowsThePointer) {
  a->settings.share_clipboard = true;
  drive();
  a.connect(computer("C", {{0, 0, 10, 10}}));
  // With sharing on, a clipboard from C is taken here and forwarded to B, the computer being
  // driven. One from B is only taken.
  EXPECT_THAT(words(a->on_message("C", Message::clipboard("hi"))), ElementsAre("TakeClipboard(hi)", "Send(B, Clipboard hi)"));
  EXPECT_THAT(words(a->on_message("B", Message::clipboard("yo"))), ElementsAre("TakeClipboard(yo)"));
  a->settings.share_clipboard = false;
  // With sharing turned off, incoming clipboards are dropped.
  EXPECT_THAT(a->on_message("B", Message::clipboard("no")), IsEmpty());
}

TEST_F(Peers, TerminalInFrontFollowsTheKeysTarget) {
  drive();
  // Only reports from B, the computer the keys go to, change terminal_peer. C's report is ignored
  // and B's false clears it.
  a->on_message("B", Message::terminal_in_front(true));
  EXPECT_EQ(a->terminal_peer, "B");
  a->on_message("C", Message::terminal_in_front(true));
  EXPECT_EQ(a->terminal_peer, "B");
  a->on_message("B", Message::terminal_in_front(false));
  EXPECT_FALSE(a->terminal_peer);
}

TEST_F(Peers, ANewDeviceInfoKeepsThePointerOnTheSameSpot) {
  drive();
  // 1919 + 10 + 100 - 1920 puts the pointer at B's own x 109.
  a.move(1919, 500, 100, 0);  // at B's own (109, 500)
  DeviceInfo renumbered = b;
  renumbered.shape = 1;
  renumbered.monitors[0].rect.x = 500;
  const auto out = words(a->on_message("B", Message(renumbered)));
  // B's screen now starts at its own x 500, so the pointer is resent at 609,500: the same spot on
  // that screen.
  EXPECT_THAT(out, ElementsAre("Send(B, MouseMove 609,500)", "StoreLayout", "Changed"));
  // A late record from a computer whose session ended updates what is known, not the peers.
  a->on_peer_disconnected("B");
  renumbered.name = "Renamed";
  // After the disconnect, a late description only refreshes known, so the rename lands without
  // re-adding B as a peer.
  a->on_message("B", Message(renumbered));
  EXPECT_FALSE(a->peers.contains("B"));
  EXPECT_EQ(a->known.at("B").name, "Renamed");
}

TEST_F(Peers, AMoveFollowsTheDrivenComputersNewScreens) {
  drive();
  a.move(1919, 500, 100, 0);  // at B's own (109, 500), on the screen B had
  DeviceInfo smaller = b;
  smaller.monitors[0].rect = Rect{0, 0, 800, 600};
  a->on_message("B", Message(smaller));
  // From x 109 a move of 1500 would reach 1609. B's new screen is 800 wide, so the pointer stops
  // at its last column, 799.
  EXPECT_THAT(words(a.move(1919, 500, 1500, 0).effects), ElementsAre("Send(B, MouseMove 799,500)"));
}

TEST(AdoptLayout, ByTimeStamp) {
  const uint64_t now = 1'700'000'000'000;
  struct Case {
    uint64_t mine, theirs;
    bool adopted;
  } cases[] = {
      {now - 1000, now - 1000, false},
      {now - 1000, now + layout::kDayMs, true},
      {now - 1000, now + layout::kDayMs + 1, false},
      {now + 2 * layout::kDayMs, now, true},
  };
  for (const auto& c : cases) {
    Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}});
    a->layout.updated_at = c.mine;
    Layout theirs;
    theirs.updated_at = c.theirs;
    theirs.positions = {{"A", {0, 0}}, {"B", {100, 0}}};
    const Effects out = a->on_message("B", Message(theirs));
    EXPECT_EQ(a->layout.positions.contains("B"), c.adopted) << c.theirs - now;
    // An adopted layout yields two effects, a refused one none.
    EXPECT_EQ(words(out).size(), c.adopted ? 2u : 0u);
  }
  // The same positions: the stamp is taken, nothing is told.
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}});
  Layout same = a->layout;
  same.updated_at = a->layout.updated_at + 5;
  // A newer stamp with identical positions is taken silently.
  EXPECT_THAT(a->adopt_layout(same), IsEmpty());
  EXPECT_EQ(a->layout.updated_at, same.updated_at);
}

TEST(AdoptLayout, ForgottenComputersStayForgottenUnlessConnected) {
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}, {"F", {100, 0}}, {"G", {200, 0}}});
  // F and G are forgotten. G is then connected and marked forgotten again by hand.
  a->forget_device("F");
  a->forget_device("G");
  a.connect(computer("G", {{0, 0, 100, 100}}));
  a->forgotten.insert("G");  // forgotten, but connected now
  Layout theirs;
  theirs.updated_at = a->layout.updated_at + 1;
  theirs.positions = {{"F", {100, 0}}, {"G", {300, 0}}};
  a->adopt_layout(theirs);
  // F stays out even though the incoming layout lists it. G, being connected, takes the incoming
  // 300, and A keeps its own entry although the incoming layout omits it.
  EXPECT_FALSE(a->layout.positions.contains("F"));
  EXPECT_EQ(a->layout.positions.at("G"), (Offset{300, 0}));
  EXPECT_TRUE(a->layout.positions.contains("A"));
}


// Right after pairing: neither computer knew the other's screens during the handshake, so a
// computer places the other when its full description arrives, on its right. Unless it tells the
// other, the two disagree; told, the newer layout wins on both sides, and a tie of equal stamps
// goes to the computer whose id sorts lower, whichever way the messages cross.
TEST(AdoptLayout, AfterPairingBothComputersAgreeOnOneLayoutAtOnce) {
  const DeviceInfo alpha = computer("A", {{0, 0, 1920, 1080}});
  const DeviceInfo bravo = computer("B", {{0, 0, 1280, 800}});
  using std::chrono::milliseconds;
  // Shifts B's clock by 0, +3 and -3 ms relative to A's, so each side's placement can carry the
  // later stamp or neither does.
  for (int bravo_later_ms : {0, 3, -3}) {
    SCOPED_TRACE(bravo_later_ms);
    Desk a(alpha, {{"A", {0, 0}}});
    Desk b(bravo, {{"B", {0, 0}}});
    a->known.insert_or_assign("A", alpha);
    b->known.insert_or_assign("B", bravo);
    // Both layouts start stamped in the past, so the placements made after pairing are newer than
    // either.
    a->layout.updated_at = a.clock.wall_ms() - 50;
    b->layout.updated_at = b.clock.wall_ms() - 20;
    // Hands the layouts and descriptions one desk sends the other to the other, and so on.
    std::function<void(Desk&, Desk&, Effects)> deliver = [&](Desk& from, Desk& to, Effects out) {
      // A desk is identified by its address, since the lambda only receives references.
      const std::string from_id = &from == &a ? "A" : "B", to_id = &to == &a ? "A" : "B";
      for (auto& e : out) {
        const Message* m = nullptr;
        if (const auto* send = e.get_if<Effect::Send>(); send && send->to == to_id) m = &send->message;
        if (const auto* all = e.get_if<Effect::Broadcast>()) m = &all->message;
        if (!m || (m->kind() != Message::Kind::Layout && m->kind() != Message::Kind::DeviceInfo)) continue;
        deliver(to, from, to->on_message(from_id, *m));
      }
    };
    // Each side connects with the other's stranger description, so its greeting can be delivered
    // before either full description exists.
    Effects greeted_a = a.connect(DeviceInfo::for_strangers(bravo));
    Effects greeted_b = b.connect(DeviceInfo::for_strangers(alpha));
    deliver(a, b, greeted_a);
    deliver(b, a, greeted_b);
    // Both full descriptions arrive before either side's answer does.
    a.clock.advance(milliseconds(5));
    b.clock.advance(milliseconds(5 + bravo_later_ms));
    // Each full description makes its receiver place the other computer. Both answers are
    // delivered only afterwards, as the messages would cross.
    Effects placed_by_a = a->on_message("B", Message(bravo));
    Effects placed_by_b = b->on_message("A", Message(alpha));
    deliver(a, b, placed_by_a);
    deliver(b, a, placed_by_b);

    EXPECT_EQ(a->layout.positions, b->layout.positions);
    ASSERT_EQ(a->layout.positions.size(), 2u);
    // Both sides must agree on one layout in which A and B do not share an x.
    EXPECT_NE(a->layout.positions.at("A").x, a->layout.positions.at("B").x);
    EXPECT_EQ(a->layout.updated_at, b->layout.updated_at);
  }
}

TEST(AdoptLayout, ADescriptionThatPlacesAComputerIsSentToEveryPeer) {
  Desk a(computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}, {"C", {1920, 0}}});
  a.connect(computer("C", {{0, 0, 1920, 1080}}));
  const DeviceInfo b = computer("B", {{0, 0, 1280, 800}});
  // Connecting with a stranger description sends that computer the layout.
  EXPECT_THAT(words(a.connect(DeviceInfo::for_strangers(b))), ::testing::Contains("Send(B, Layout)"));
  // Placed now: every peer is told; a description that places nothing tells nobody.
  EXPECT_THAT(words(a->on_message("B", Message(b))), ElementsAre("StoreLayout", "Broadcast(Layout)", "Changed"));
  EXPECT_THAT(words(a->on_message("B", Message(b))), ElementsAre("StoreLayout", "Changed"));
}

}  // namespace
}  // namespace marrowvane_core::engine::testing
