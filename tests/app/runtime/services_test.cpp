// The peer services on one core: rings, wake-ups, single peer messages, the Control key and
// secure-input notices, this computer's facts handed to the engine, and its paths.
#include <chrono>

#include "app/runtime/input/engine_actions.h"
#include "app/runtime/loop.h"
#include "app/runtime/paths.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/pushes.h"
#include "app/runtime/requests.h"
#include "app/runtime/screens/screens.h"
#include "app/runtime/screens/watching.h"
#include "app/runtime/step.h"
#include "core/identity.h"
#include "core/log.h"
#include "platform/overlay.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime {
namespace {

using namespace testing;
using Kind = Message::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;

class ServicesTest : public CoreFixture {
 protected:
  // A peer's message as the network-event handler gets it.
  void from(const std::string& id, Message m) { handle_net_event(*s, marrowvane_net::NetEvent::Message{id, std::move(m)}); }
  size_t beeps() { return platform->calls_of("alert").size(); }
  void pair(const std::string& id) { s->paired->write()->emplace(id, mc::config::Paired{id}); }
};

// Ring state sits in three places: the ringing flag, the ring_number generation and the status
// feed's rung_by. ring_tick takes the generation it was started with and returns whether the ring
// should keep beeping.
TEST_F(ServicesTest, ARingBeepsUntilItTimesOutAndOnlyItsRingerStopsIt) {
  Peer a = connect("A", "Ay");
  Peer b = connect("B", "Bee");
  from("A", Message::Ring{true});
  // The generation is read once, while A's ring is running. A later ring that reuses the running
  // timer must leave it unchanged, and a tick with any other generation must end.
  const uint64_t gen = s->ring_number.load();
  EXPECT_TRUE(s->ringing.load());
  EXPECT_EQ(s->feed.status.lock()->rung_by, "Ay");
  EXPECT_EQ(beeps(), 1u) << "the first beep at once";
  // B rings too, 10 s later: the same timer, the deadline moves, the name follows.
  clock.advance(seconds(10));
  from("B", Message::Ring{true});
  EXPECT_EQ(s->ring_number.load(), gen) << "no second timer";
  EXPECT_EQ(s->feed.status.lock()->rung_by, "Bee");
  // A rang first but B rang last, so A's stop is refused. The ring stays on and rung_by still
  // names B.
  from("A", Message::Ring{false});
  EXPECT_TRUE(s->ringing.load()) << "only the computer that rang may stop it";
  // Ticks every 1.2 s beep until the deadline, 30 s after B's ring.
  clock.advance(seconds(29));
  EXPECT_TRUE(ring_tick(*s, gen));
  clock.advance(seconds(1));
  EXPECT_FALSE(ring_tick(*s, gen));
  EXPECT_FALSE(s->ringing.load());
  EXPECT_EQ(s->feed.status.lock()->rung_by, std::nullopt);
  EXPECT_FALSE(ring_tick(*s, gen - 1)) << "an older timer ends";

  // A fresh ring by B makes B the ringer again, so B's own stop straight after it is accepted and
  // the ring ends at once.
  from("B", Message::Ring{true});
  from("B", Message::Ring{false});
  EXPECT_FALSE(s->ringing.load());
  EXPECT_EQ(s->feed.status.lock()->rung_by, std::nullopt);
}

// The window's line about who rings may be covered by the flash and goes when the ring ends, so
// the desktop is told as well, once per ringer, and the notice outlives the ring.
TEST_F(ServicesTest, ARingIsToldOnTheDesktopByWhoRangAndTheNoticeOutlivesIt) {
  Peer a = connect("A", "Ay");
  Peer b = connect("B", "Bee");
  // Gathers the body of every toast recorded so far, in order, while checking that each one
  // carries the same key. A second ringer therefore shows up as a new body under the one key
  // rather than as a second kind of notice.
  auto bodies = [&] {
    std::vector<std::string> out;
    for (const auto& t : platform->toasts()) {
      EXPECT_EQ(t.key, "ring") << "one notice, replaced by the next ringer";
      out.push_back(t.body);
    }
    return out;
  };
  from("A", Message::Ring{true});
  EXPECT_EQ(bodies(), std::vector<std::string>{"Ay is looking for this computer"});
  from("B", Message::Ring{true});
  EXPECT_EQ(bodies(), (std::vector<std::string>{"Ay is looking for this computer", "Bee is looking for this computer"}));
  // B's stop ends the ring, but the two toast bodies recorded for A and B are still there
  // afterwards.
  from("B", Message::Ring{false});
  EXPECT_EQ(s->feed.status.lock()->rung_by, std::nullopt);
  EXPECT_EQ(bodies().size(), 2u) << "the notices stay after the ring";
}

// send_wake asks each connected peer with a Wake message and also sends packets to the addresses
// wake_to returns for each Wake entry the engine knows. It records the ask's wall-clock time per
// target, and that time throttles repeat asks for five seconds.
TEST_F(ServicesTest, WakingAsksEveryOtherConnectedComputerOncePerFiveSeconds) {
  Peer a = connect("A", "Ay");
  Peer b = connect("B", "Bee");
  // Loopback in place of broadcasts; the engine knows how to wake Z.
  std::vector<std::string> sent_to;
  // Every Wake entry is mapped to one loopback address, so the packets never leave this machine.
  s->wake_to = [&](const mc::wake::Wake&) {
    return std::vector<mc::net::SocketAddr>{mc::net::SocketAddr::parse("127.0.0.1:9").value()};
  };
  {
    // Z is known to the engine but not connected. Its single Wake entry carries a MAC, so Z is a
    // computer that can be woken.
    auto z = computer("Z", "Zed");
    z.wake.push_back(mc::wake::Wake{mc::wake::Mac::from_str("00:11:22:33:44:55").value(), std::nullopt, true});
    auto engine = s->pointer.engine.lock();
    (*engine)->known.insert_or_assign("Z", z);
  }
  mc::log::Capture capture;
  // B is already connected, so waking it sends nothing to any peer and leaves the waking map
  // empty.
  send_wake(*s, "B");
  EXPECT_TRUE(a.received().empty()) << "a connected computer is not woken";
  EXPECT_TRUE(s->feed.status.lock()->waking.empty());

  send_wake(*s, "Z");
  EXPECT_TRUE(capture.contains("sent Zed a wake-up ("));
  EXPECT_EQ(a.kinds(), std::vector<std::string>{"Wake"});
  EXPECT_EQ(b.kinds(), std::vector<std::string>{"Wake"});
  // The waking map holds the wall-clock millisecond of the ask for each target. The five-second
  // throttle is measured from that value.
  EXPECT_EQ(s->feed.status.lock()->waking.at("Z"), clock.wall_ms());
  // Three seconds after the recorded ask is inside the five-second window, so this second ask for
  // Z sends nothing to A.
  clock.advance(seconds(3));
  send_wake(*s, "Z");
  EXPECT_TRUE(a.received().empty()) << "3 s later: nothing";
  clock.advance(seconds(2));
  send_wake(*s, "Y");  // no wake data: no packets, the peers still asked
  // Earlier reads emptied A's list, so the two Wakes expected next are Y's ask and Z's second ask.
  // Z's ask now comes exactly five seconds after its first, so it is allowed again.
  send_wake(*s, "Z");
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"Wake", "Wake"}));
}

// A paired peer's Wake request makes this computer send the wake-up itself, and the log names A as
// the one it was sent for. The request is consumed here: it is neither relayed to B nor echoed
// back to A.
TEST_F(ServicesTest, APeersWakeRequestIsNeverPassedOnAsAMessage) {
  Peer a = connect("A", "Ay");
  Peer b = connect("B", "Bee");
  pair("A");
  pair("Z");
  s->wake_to = [](const mc::wake::Wake&) {
    return std::vector<mc::net::SocketAddr>{mc::net::SocketAddr::parse("127.0.0.1:9").value()};
  };
  {
    auto z = computer("Z", "Zed");
    z.wake.push_back(mc::wake::Wake{mc::wake::Mac::from_str("00:11:22:33:44:55").value(), std::nullopt, true});
    (*s->pointer.engine.lock())->known.insert_or_assign("Z", z);
  }
  mc::log::Capture capture;
  from("A", Message::Wake{"Z"});
  EXPECT_TRUE(capture.contains("sent Zed a wake-up for Ay"));
  EXPECT_TRUE(b.received().empty());
  EXPECT_TRUE(a.received().empty());
}

// Update asks pass two gates. The sender must be in the paired map, and asks that are accepted
// must be at least 300 s apart. update_asks counts only the accepted ones, and update_asked_by
// names the last accepted sender.
TEST_F(ServicesTest, UpdateAsksComeOnlyFromPairedComputersAndAtMostEveryFiveMinutes) {
  Peer a = connect("A", "Ay");
  Peer c = connect("C", "Cee");
  pair("A");
  mc::log::Capture capture;
  from("C", Message::CheckForUpdate{});
  EXPECT_TRUE(capture.contains("Cee asked this computer to look for an update without being trusted; ignored"));
  EXPECT_EQ(s->feed.status.lock()->update_asks, 0u);
  from("A", Message::CheckForUpdate{});
  EXPECT_EQ(s->feed.status.lock()->update_asks, 1u);
  EXPECT_EQ(s->feed.status.lock()->update_asked_by, "Ay");
  // 299 s after the accepted ask is one second short of five minutes, so the ask is refused and
  // logged. One more second reaches exactly 300 s and the ask is taken, so the bound is inclusive.
  clock.advance(seconds(299));
  from("A", Message::CheckForUpdate{});
  EXPECT_TRUE(capture.contains("it looked a moment ago"));
  EXPECT_EQ(s->feed.status.lock()->update_asks, 1u);
  clock.advance(seconds(1));
  from("A", Message::CheckForUpdate{});
  EXPECT_EQ(s->feed.status.lock()->update_asks, 2u);
}

TEST_F(ServicesTest, RefusalsPrivacyAndTheLaserAreTakenOnlyFromTheRightComputer) {
  Peer a = connect("A", "Ay");
  Peer b = connect("B", "Bee");
  // A refusal from A while this computer has no open ask to A is dropped, and no entry is created
  // for it.
  from("A", Message::InputRefused{"busy"});
  EXPECT_TRUE(s->feed.status.lock()->input_asks.empty()) << "not asked: nothing recorded";
  // Once an ask to A is open, the same refusal text is written onto that ask's refused field.
  s->feed.status.lock()->input_asks["A"] = ipc::InputAsk{1, std::nullopt};
  from("A", Message::InputRefused{"busy"});
  EXPECT_EQ(s->feed.status.lock()->input_asks.at("A").refused, "busy");

  // A is watched.
  {
    // The watch target is set under the watching mutex, and publish then copies it into the status
    // feed. The status feed is where the blackout flag is read back.
    std::lock_guard lock(s->watching->mu);
    s->watching->watch.emplace();
    s->watching->watch->peer = "A";
  }
  watching::publish(*s);
  mc::log::Capture capture;
  from("B", Message::PrivacyState{true, std::nullopt});
  EXPECT_TRUE(capture.records().empty()) << "not the watched computer: not even a log line";
  EXPECT_FALSE(s->feed.status.lock()->watching->blackout);
  from("A", Message::PrivacyState{true, std::nullopt});
  EXPECT_TRUE(capture.contains("Ay's screens are blacked out"));
  EXPECT_TRUE(s->feed.status.lock()->watching->blackout);

  // The laser belongs to the first computer that turns it on; points that are not numbers
  // never reach the screen.
  from("A", Message::Laser{NAN, 3, true});
  // A point whose x is NaN is rejected before ownership is decided, so it neither claims the laser
  // nor moves the overlay dot.
  EXPECT_EQ(s->pointer.screen_sharing.lock()->laser_owner, std::nullopt);
  from("A", Message::Laser{10, 20, true});
  from("B", Message::Laser{30, 40, true});
  // A's valid point claimed the laser, so B's point is ignored while A owns it. Once A turns its
  // laser off, B's next point takes ownership and the overlay shows the dot at B's coordinates, 30
  // by 40.
  EXPECT_EQ(s->pointer.screen_sharing.lock()->laser_owner, "A");
  from("A", Message::Laser{0, 0, false});
  from("B", Message::Laser{30, 40, true});
  EXPECT_EQ(s->pointer.screen_sharing.lock()->laser_owner, "B");
  EXPECT_EQ(marrowvane_platform::overlay::laser(), (marrowvane_platform::Point{30, 40}));

  // The dot goes with its computer: when it leaves this one, or its session ends.
  hide_laser_of(*s, "A");
  // Hiding A's dot while B owns the laser changes nothing.
  EXPECT_EQ(s->pointer.screen_sharing.lock()->laser_owner, "B") << "only the owner's dot goes";
  from("B", Message::Leave{});
  EXPECT_EQ(s->pointer.screen_sharing.lock()->laser_owner, std::nullopt);
  EXPECT_EQ(marrowvane_platform::overlay::laser(), std::nullopt);
  // A claims the laser again. Then the screens module's peer-gone path clears it, both the
  // recorded owner and the overlay point.
  from("A", Message::Laser{1, 2, true});
  screens::on_peer_gone(*s, "A");
  EXPECT_EQ(s->pointer.screen_sharing.lock()->laser_owner, std::nullopt);
  EXPECT_EQ(marrowvane_platform::overlay::laser(), std::nullopt);
}

// control_key_policy takes the bundle id of the app in front, or none, and records the login
// window. While someone drives this computer, it sends TerminalInFront to the driver only when the
// terminal state flips.
TEST_F(ServicesTest, TheDriverHearsOfTerminalsAndTheDrivenComputerOfSecureInput) {
  Peer b = connect("B", "Bee");
  // The configured entry is in mixed case, yet it matches com.example.term below, so the match
  // ignores case.
  s->config.lock()->terminal_apps = {"com.Example.Term"};
  // Nobody drives this computer: no notice, but the login window is noted.
  control_key_policy(*s, std::string("com.apple.loginwindow"));
  EXPECT_TRUE(s->login_window_in_front.load());
  EXPECT_TRUE(b.received().empty());

  (*s->pointer.engine.lock())->controlled_by = "B";
  // With B driving, a terminal coming to the front sends true. The next terminal keeps the state
  // at true, so it sends nothing new.
  control_key_policy(*s, std::string("com.example.term"));
  control_key_policy(*s, std::string("org.gnome.Terminal"));  // another terminal: nothing new
  // This program's own window coming to the front ends the terminal state and sends false.
  // last_front_app still keeps the terminal that came before it.
  control_key_policy(*s, std::string("app.marrowvane.desktop"));
  auto got = b.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0].get_if<Kind::TerminalInFront>(), true);
  EXPECT_EQ(*got[1].get_if<Kind::TerminalInFront>(), false);
  EXPECT_EQ(s->feed.status.lock()->last_front_app, "org.gnome.Terminal") << "this program is never the app in front";

  // Secure input is looked for only while this computer drives another.
  (*s->pointer.engine.lock())->controlled_by.reset();
  // The fake platform now reports a secure-input holder. With no driver and no Remote mode, the
  // check does not even query the platform.
  platform->script([](auto& f) { f.secure_input = "com.example.Vault"; });
  check_secure_input(*s);
  EXPECT_TRUE(platform->calls_of("secure_input").empty());
  {
    // Remote mode with B as its target is what makes this computer the driver. The check then
    // queries the platform, tells B the holder's bundle id and records it in the status feed.
    auto engine = s->pointer.engine.lock();
    (*engine)->mode.kind = mc::engine::Mode::Kind::Remote;
    (*engine)->mode.target = "B";
  }
  check_secure_input(*s);
  check_secure_input(*s);
  got = b.received();
  ASSERT_EQ(got.size(), 1u) << "the same holder twice: one message";
  EXPECT_EQ(got[0].get_if<Kind::SecureInput>()->app, "com.example.Vault");
  EXPECT_EQ(s->feed.status.lock()->secure_input_here, "com.example.Vault");
}

// The Control key decision is logged when it changes, not each time the driver crosses in again.
TEST_F(ServicesTest, TheControlKeyDecisionIsLoggedOncePerChange) {
  mc::log::Capture log;
  // Counts the captured records whose message equals the given line exactly, across the whole
  // capture.
  auto count = [&](std::string_view line) {
    size_t n = 0;
    for (const auto& r : log.records()) n += r.message == line;
    return n;
  };
  Peer b = connect("B", "Bee");
  auto drive = [&](bool on) {
    auto engine = s->pointer.engine.lock();
    (*engine)->controlled_by = on ? std::optional<std::string>("B") : std::nullopt;
  };
  // Three crossings, each setting the driver to B and then back to none, with no app in front. B
  // gets one message per crossing, but the decision text never changes, so it is logged once.
  for (int crossing = 0; crossing < 3; ++crossing) {
    drive(true);
    control_key_policy(*s, std::nullopt);
    drive(false);
    control_key_policy(*s, std::nullopt);
  }
  EXPECT_EQ(b.received().size(), 3u) << "the driver is told on each crossing";
  EXPECT_EQ(count("no app in front; Ctrl follows the Cmd/Ctrl swap"), 1u);
  // With a terminal listed and in front, the decision changes. Going back to no app in front
  // changes it again, so the same line is logged a second time.
  s->config.lock()->terminal_apps = {"org.example.Term"};
  drive(true);
  control_key_policy(*s, std::string("org.example.Term"));
  control_key_policy(*s, std::nullopt);
  EXPECT_EQ(count("no app in front; Ctrl follows the Cmd/Ctrl swap"), 2u) << "a change is logged again";
}

// Another computer of this one's name is told apart by its key in the names the runtime's texts
// and notices use; a name of its own is left as it is.
TEST_F(ServicesTest, AComputerOfThisOnesNameIsToldApartInTheRuntimesTexts) {
  // T announces the same name this computer has in the fixture's config.
  Peer twin = connect("T", "Here");
  Peer b = connect("B", "Bee");
  // The twin's display name is its own name, a middle dot, the word key, and the short form of its
  // id. B's name does not collide, so it is returned unchanged.
  const std::string twin_named = "Here \u00b7 key " + std::string(mc::identity::short_("T"));
  EXPECT_EQ(peer_name(*s, "T"), twin_named);
  EXPECT_EQ(peer_name(*s, "B"), "Bee");
  // The ring notice uses the same disambiguated name as peer_name.
  from("T", Message::Ring{true});
  EXPECT_EQ(s->feed.status.lock()->rung_by, twin_named);
  from("T", Message::Ring{false});
}

TEST_F(ServicesTest, NearbyCandidatesLeaveOutEveryoneAlreadyKnown) {
  // Records a discovery in the status feed under its id, time-stamped with the wall clock, in the
  // way a network sighting would.
  auto sight = [&](const std::string& id, const std::string& name) {
    mc::discovery::Discovered d;
    d.id = id;
    d.name = name;
    s->feed.status.lock()->discovered[id] = {d, clock.wall_ms()};
  };
  // Each name is padded with spaces, and fresh comes back as bare fresh, so names are trimmed.
  for (auto id : {"paired", "blocked", "quiet", "asked", "fresh"}) sight(id, std::string(" ") + id + " ");
  // A name made only of spaces falls back to the short form of the id.
  sight("blank", "   ");
  sight(s->net->id(), "me");
  pair("paired");
  {
    auto config = s->config.lock();
    config->paired["paired"] = {};
    config->blocked.insert("blocked");
    config->no_nudge.insert("quiet");
  }
  // The third argument lists ids already asked. Out of seven sightings, the asked, paired, blocked
  // and no_nudge ones drop out, and so does this computer's own id, leaving blank and fresh in
  // that order.
  const auto list = nearby_candidates(*s->feed.status.lock(), *s->config.lock(), {"asked"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "blank");
  EXPECT_EQ(list[0].name, std::string(mc::identity::short_("blank")));
  EXPECT_EQ(list[1], (mc::engine::NearbyComputer{"fresh", "fresh"}));

  push_nearby(*s);
  // The step counter is read after the first push, so the second, identical push must leave it
  // unchanged.
  const uint64_t steps = s->pointer.steps.load();
  push_nearby(*s);
  EXPECT_EQ(s->pointer.steps.load(), steps) << "nothing changed: no step";
  // With nudging turned off, the next push empties the engine's nearby list.
  s->config.lock()->nudge = false;
  push_nearby(*s);
  EXPECT_TRUE((*s->pointer.engine.lock())->nearby.empty());
}

TEST_F(ServicesTest, ScreenFactsFollowTheSettingsAndTheStatus) {
  {
    auto config = s->config.lock();
    config->share_screen = true;
    config->mirror_relayed = false;
    config->allow_blackout = true;
  }
  // With capture unsupported, mirroring, extending and privacy are all false whatever the settings
  // say. This push posts exactly one AdjustAllStreams.
  s->feed.status.lock()->screen_capture = ipc::Capture::unsupported("no");
  push_local_screen_state(*s);
  auto local = *s->local_info->read();
  EXPECT_FALSE(local.mirroring || local.extending || local.mirrors_relayed || local.privacy);
  auto commands = posted();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(commands[0].get_if<RuntimeCommand::AdjustAllStreams>());

  s->feed.status.lock()->screen_capture = ipc::Capture::ready();
  s->feed.status.lock()->screen_extend = ipc::Readiness::ready();
  s->config.lock()->mirror_relayed = true;
  // Capture and extend are both ready and mirror_relayed is on, so mirroring, extending and
  // mirrors_relayed all turn on. This push posts no command.
  push_local_screen_state(*s);
  local = *s->local_info->read();
  EXPECT_TRUE(local.mirroring && local.extending && local.mirrors_relayed);
  EXPECT_FALSE(local.privacy) << "an X11 capture cannot leave a curtain out";
  EXPECT_TRUE(posted().empty());

  // Turning sharing off posts StopSharingScreens. Its reason text is worded for the other
  // computer's side.
  s->config.lock()->share_screen = false;
  push_local_screen_state(*s);
  commands = posted();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].get_if<RuntimeCommand::StopSharingScreens>()->reason,
            "Screen sharing was turned off on that computer.");

  // No screens reported: the engine and the record keep the last ones.
  platform->script([](auto& f) { f.monitors.clear(); });
  // The platform now reports no monitors, and the refresh keeps the monitor list already recorded.
  refresh_local_monitors(*s);
  EXPECT_FALSE(s->local_info->read()->monitors.empty());
}

TEST_F(ServicesTest, PathsAreSharedWhenTheyChangeInAWayThatMatters) {
  struct Case {
    uint32_t from, to;
    bool differs;
  };
  // Each case changes the value of one link to B. A rise from 40 to 47 is ignored while 40 to 48
  // counts, 3 to 7 is ignored while 3 to 8 counts, 29 to 34 counts, and 100 to 115 is ignored.
  for (const auto& c : {Case{40, 47, false}, Case{40, 48, true}, Case{29, 34, true}, Case{3, 7, false},
                        Case{3, 8, true}, Case{100, 115, false}}) {
    mc::protocol::Paths a, b;
    a.links = {{"B", true, c.from}};
    b.links = {{"B", true, c.to}};
    EXPECT_EQ(paths_differ(a, b), c.differs) << c.from << " -> " << c.to;
  }
  // Going from a value of 40 to no value at all counts as a change.
  mc::protocol::Paths lost;
  lost.links = {{"B", true, std::nullopt}};
  mc::protocol::Paths had;
  had.links = {{"B", true, 40}};
  EXPECT_TRUE(paths_differ(had, lost));

  Peer b = connect("B", "Bee");
  // B is connected with a link value of 40. That link is what this computer's own paths will
  // report.
  s->feed.status.lock()->connected["B"] = mc::rows::Link{40, true, std::nullopt, false};
  // The first pass with no new peer broadcasts this computer's paths and stores them in the status
  // feed under its own id. The second pass has nothing changed, so it sends nothing.
  note_usage_and_paths(*s, std::nullopt);
  EXPECT_EQ(b.kinds(), std::vector<std::string>{"Paths"}) << "the first pass broadcasts";
  EXPECT_TRUE(s->feed.status.lock()->paths.contains(s->net->id()));
  note_usage_and_paths(*s, std::nullopt);
  EXPECT_TRUE(b.received().empty());
  // Passing B as the newly connected peer sends the paths to B even though nothing changed.
  note_usage_and_paths(*s, std::string("B"));
  EXPECT_EQ(b.kinds(), std::vector<std::string>{"Paths"}) << "a peer that connects gets them alone";
}

TEST_F(ServicesTest, UsesGoingOnAreCreditedToTheOpenSessions) {
  using mc::history::Kind;
  // Looks in the peer's open session and returns its first use of the given kind. It returns none
  // when the peer has no open session or no such use.
  auto use = [&](const std::string& peer, Kind kind) -> std::optional<mc::history::Use> {
    auto log = s->history.lock();
    if (auto* session = log->open_session(peer))
      for (const auto& u : session->used)
        if (u.kind == kind) return u;
    return std::nullopt;
  };
  // The published history is compared by pointer, so an unchanged pointer means nothing was
  // republished.
  auto published = [&] { return s->feed.status.lock()->connection_history.ptr(); };

  // No open session and no forward connections: the log is not published.
  const auto before = published();
  // With no sessions open and nothing else set up, the pass leaves the published history as it
  // was.
  note_usage_and_paths(*s, std::nullopt);
  EXPECT_EQ(published(), before);

  // Open sessions for B and C give the uses below somewhere to be credited.
  for (const std::string id : {"B", "C"}) {
    mc::history::Session open;
    open.peer = id;
    s->history.lock()->sessions.push_back(open);
  }
  {
    auto status = s->feed.status.lock();
    // Watching the computer that drives this one's extended screen is extending, not watching.
    status->watching = ipc::Watching{.peer = "B", .plan = ipc::MirrorPlan{.width = 1280, .height = 720},
                                     .decode = ipc::Incoming{.codec = "h264"}};
    status->driver = "B";
    // B is both the watched peer and the driver, so its watch is credited as extend_in, with the
    // watch's codec and plan size, plus watch_in. C gets extend_out sized from its mirroring
    // entry, 1920 by 1080, and a forward use from the visit count.
    status->mirroring = {{"C", 0, {.width = 1920, .height = 1080}}, {"B", 1, {.width = 800, .height = 600}}};
    status->extended["C"] = std::nullopt;
    status->visits[8080]["C"] = 3;
  }
  note_usage_and_paths(*s, std::nullopt);
  EXPECT_NE(published(), before);
  EXPECT_EQ(*published(), *s->history.lock());
  auto extend_in = use("B", Kind::extend_in);
  ASSERT_TRUE(extend_in);
  EXPECT_EQ(extend_in->codec, "h264");
  EXPECT_EQ(extend_in->size, (std::array<uint32_t, 2>{1280, 720}));
  EXPECT_FALSE(use("B", Kind::watch_out));
  EXPECT_TRUE(use("B", Kind::watch_in));
  ASSERT_TRUE(use("C", Kind::extend_out));
  EXPECT_EQ(use("C", Kind::extend_out)->size, (std::array<uint32_t, 2>{1920, 1080}));
  EXPECT_EQ(use("C", Kind::forward)->out, 3u) << "counts there at the first pass are all new";

  // 3 -> 5 adds 2; 5 -> 2 adds nothing and 2 is the new base; gone and back at 4 adds 4.
  struct Step {
    std::optional<uint64_t> count;
    uint64_t out;
  };
  // Every pass clears the visits first, so a step with no count leaves C absent from the map.
  // Step{3, 6} checks that after the drop to a base of 2, a count of 3 adds only 1.
  for (const auto& step : {Step{5, 5}, Step{2, 5}, Step{3, 6}, Step{std::nullopt, 6}, Step{4, 10}}) {
    {
      auto status = s->feed.status.lock();
      status->visits.clear();
      if (step.count) status->visits[8080]["C"] = *step.count;
    }
    note_usage_and_paths(*s, std::nullopt);
    EXPECT_EQ(use("C", Kind::forward)->out, step.out) << (step.count ? *step.count : 0);
  }
}

}  // namespace
}  // namespace marrowvane::runtime
