// Screens made here for other computers, this computer as another computer's screen, and
// blackouts, on one core with the in-memory platform, peers played by the test and a manual
// clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "app/link/window_services.h"
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/requests.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/screens/screens.h"
#include "app/runtime/loop.h"
#include "app/runtime/pushes.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/screens/watching.h"
#include "core/async/pool.h"
#include "core/log.h"
#include "platform/main_queue.h"
#include "platform/overlay.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {

using namespace std::chrono_literals;
using Kind = Message::Kind;
using ::testing::ElementsAre;

// Fixture that runs runtime work on a local io_context which only the test drives, with a manual
// clock. Each test starts with screen sharing on and capture, decode and extend all ready, so a
// case only changes the one condition it checks.
class ScreenRoles : public CoreFixture {
 protected:
  ScreenRoles() {
    *s->runtime_handle.lock() = context.get_executor();
    s->config.lock()->share_screen = true;
    auto status = s->feed.status.lock();
    status->screen_capture = ipc::Capture::ready();
    status->screen_decode = ipc::Readiness::ready();
    status->screen_extend = ipc::Readiness::ready();
  }
  ~ScreenRoles() override {
    // Waits still pending end with the runtime here; the made screens go before the platform.
    context.stop();
    s->roles->made_screens.lock()->clear();
    // Waits up to 5 s for blocking jobs, such as the session lock in the blackout tests, so none
    // of them is still running once the fixture is torn down.
    mc::async::wait_for_blocking_jobs(std::chrono::seconds(5));
  }
  void settle() {
    // Twenty rounds let handlers that queue further handlers run up to twenty levels deep.
    // restart() is needed each round because poll() leaves the io_context stopped once it runs out
    // of work.
    for (int i = 0; i < 20; ++i) {
      context.restart();
      context.poll();
    }
  }
  void advance(std::chrono::milliseconds d) {
    // The clock moves before the context is polled, so timers that fall due at the new time fire
    // in the same settle().
    clock.advance(d);
    settle();
  }
  // A connected computer with a direct path, whose device record says what it can do.
  Peer join(const std::string& id, const std::string& name, const std::function<void(mc::device::DeviceInfo&)>& edit = {},
            std::optional<bool> direct = true) {
    // A peer session played by the test. It connects, is greeted, and then has its link marked;
    // join() returns the same Peer.
    Peer p = session(id);
    auto info = computer(id, name);
    // The optional edit changes the device record before the engine sees it, for example to set
    // takes_screen or extending.
    if (edit) edit(info);
    engine_step(*s, [&](Engine& e, Effects& out) { out = e.on_peer_connected(info); });
    // Drains whatever the connection sent, so later checks see only messages caused by the test
    // itself.
    p.received();
    // The link gets a 5 ms round trip and the given direct flag. A nullopt flag means the route is
    // not known yet, which the refusal cases below answer with "Still working out how this
    // computer is reached."
    s->feed.status.lock()->connected[id] = mc::rows::Link{.rtt_ms = 5, .direct = direct};
    return p;
  }
  template <Kind K>
  static std::vector<Message::Alternative<K>> of(Peer& p) {
    // Keeps only the messages of kind K. received() empties the peer's queue, as the bare
    // b.received() calls below rely on, so messages of every other kind are dropped here too.
    std::vector<Message::Alternative<K>> out;
    for (auto& m : p.received())
      if (auto* x = m.template get_if<K>()) out.push_back(*x);
    return out;
  }
  static mc::protocol::body::ExtendRequest asked(uint32_t w, uint32_t h, std::optional<uint16_t> zoom = {}) {
    // An extend request of w by h with 0 and nullopt in the middle fields and an optional zoom,
    // such as 125.
    return {w, h, 0, std::nullopt, zoom};
  }
  std::optional<uint32_t> extended(const std::string& id) {
    auto status = s->feed.status.lock();
    auto it = status->extended.find(id);
    // Absent from the extended map gives nullopt. Otherwise the mapped value is returned as it
    // stands.
    return it == status->extended.end() ? std::nullopt : it->second;
  }
  asio::io_context context;
};

// ---- screens made here for other computers ----

TEST_F(ScreenRoles, ExtendRequestsAreRefusedWithTheirTexts) {
  // B connects over a direct link, so every refusal below comes from the one condition its case
  // changes.
  Peer b = join("B", "Bee");
  // Each case is a setter that breaks one precondition, the request to send, and the exact refusal
  // text B must receive.
  const struct {
    std::function<void()> set;
    mc::protocol::body::ExtendRequest request;
    std::string text;
  } cases[] = {
      {[&] { s->config.lock()->share_screen = false; }, asked(1920, 1080),
       "That computer does not share its screen. Turn on screen sharing in its settings."},
      {[&] { s->feed.status.lock()->screen_capture = ipc::Capture::unsupported("no"); }, asked(1920, 1080),
       "This computer cannot send a picture of its screen."},
      {[&] { s->driver_install_running = true; }, asked(1920, 1080),
       "This computer is installing its display driver. Ask again in a moment."},
      {[&] { platform->script([](auto& f) { f.virtual_screens = "No room for another screen."; }); }, asked(1920, 1080),
       "No room for another screen."},
      {[&] { s->feed.status.lock()->connected["B"].direct = std::nullopt; }, asked(1920, 1080),
       "Still working out how this computer is reached."},
      {[&] { s->feed.status.lock()->connected.erase("B"); }, asked(1920, 1080),
       "Still working out how this computer is reached."},
      {[&] { s->feed.status.lock()->connected["B"].direct = false; }, asked(1920, 1080),
       "A new screen needs a direct connection. This computer is reached through the meeting point."},
      {[] {}, asked(799, 1080), "That screen cannot be made at the size asked for."},
  };
  // Every case must produce exactly one ExtendRefused with its text. All five conditions are then
  // restored, so each case sees only its own change.
  for (const auto& c : cases) {
    c.set();
    extend::on_extend_request(*s, "B", c.request);
    auto refused = of<Kind::ExtendRefused>(b);
    ASSERT_EQ(refused.size(), 1u) << c.text;
    EXPECT_EQ(refused[0].reason, c.text);
    // Put back what the case changed.
    s->config.lock()->share_screen = true;
    s->feed.status.lock()->screen_capture = ipc::Capture::ready();
    s->driver_install_running = false;
    platform->script([](auto& f) { f.virtual_screens.reset(); });
    // The link is written back in full because the cases either clear its direct flag or erase the
    // entry altogether.
    s->feed.status.lock()->connected["B"] = mc::rows::Link{.rtt_ms = 5, .direct = true};
  }
  // No case gets as far as the platform: nothing was made and nothing was recorded as made.
  EXPECT_TRUE(platform->calls_of("make_virtual_screen").empty());
  EXPECT_TRUE(s->roles->made_screens.lock()->empty());
}

TEST_F(ScreenRoles, AMadeScreenIsAnsweredOnceListedThenAgainAtOnceAndReshaped) {
  Peer b = join("B", "Bee");
  // A pending invitation for B. Answering the request must remove it.
  s->feed.status.lock()->extend_invites["B"] = 1;
  mc::log::Capture logs;
  extend::on_extend_request(*s, "B", asked(1920, 1080));
  EXPECT_THAT(platform->calls_of("make_virtual_screen"),
              ElementsAre("make_virtual_screen Bee · Marrowvane 1920x1080 at 1x room 3072"));
  EXPECT_FALSE(s->feed.status.lock()->extend_invites.contains("B")) << "the invitation is answered";
  // Asked again before it is listed: the wait answers once, for both.
  extend::on_extend_request(*s, "B", asked(1920, 1080));
  EXPECT_EQ(platform->calls_of("make_virtual_screen").size(), 1u);
  // Settling lets the listing arrive, which is what finally answers B.
  settle();
  auto ready = of<Kind::ExtendReady>(b);
  ASSERT_EQ(ready.size(), 1u);
  // Index 1 is zero-based, after this computer's own display at 0. The log line calls it screen 2,
  // counting from one.
  EXPECT_EQ(ready[0].monitor, 1u) << "the made screen is listed after this computer's own display";
  EXPECT_EQ(extended("B"), 1u);
  EXPECT_EQ(s->local_info->read()->monitors.size(), 2u);
  EXPECT_EQ(count_of(logs, "the screen made for Bee is screen 2"), 1u);

  // The same shape again: answered at once with the same screen.
  extend::on_extend_request(*s, "B", asked(1920, 1080));
  ready = of<Kind::ExtendReady>(b);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].monitor, 1u);

  // Another shape within the room: reshaped, answered once the new shape is listed.
  extend::on_extend_request(*s, "B", asked(1920, 1080, 125));
  EXPECT_EQ(extended("B"), std::nullopt) << "waiting again";
  EXPECT_EQ(count_of(logs, "reshaping the screen made for Bee to 1536x864 at 2x"), 1u);
  settle();
  ready = of<Kind::ExtendReady>(b);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(extended("B"), 1u);

  // A shape larger than the room: the resize fails and the screen is made anew.
  extend::on_extend_request(*s, "B", asked(3840, 2160));
  EXPECT_EQ(count_of(logs, "the screen made for Bee is made again: "), 1u);
  EXPECT_EQ(platform->calls_of("make_virtual_screen").size(), 2u);
  settle();
  EXPECT_EQ(of<Kind::ExtendReady>(b).size(), 1u);
  EXPECT_EQ(s->local_info->read()->monitors.size(), 2u) << "the old screen went before the new one came";
}

TEST_F(ScreenRoles, AScreenThatNeverAppearsIsGivenUpAndTheNextOneIsNamedAfresh) {
  Peer b = join("B", "Bee");
  // The system never lists what is made.
  extend::on_extend_request(*s, "B", asked(1920, 1080));
  // The platform keeps listing only its own display, so the made screen is never seen.
  platform->script([](auto& f) { f.monitors.resize(1); });
  settle();
  // At 119 s nothing has been refused yet. The give-up falls at exactly 120 s, one second later.
  advance(119s);
  EXPECT_TRUE(of<Kind::ExtendRefused>(b).empty());
  EXPECT_EQ(extended("B"), std::nullopt);
  advance(1s);
  auto refused = of<Kind::ExtendRefused>(b);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].reason, "The new screen never appeared in the shape asked for. Try again.");
  EXPECT_FALSE(s->feed.status.lock()->extended.contains("B"));
  // The unseen count for B becomes 1, and it feeds the names used next time.
  EXPECT_EQ(s->roles->unseen_screens.lock()->at("B"), 1u);
  const std::pair<std::string, std::string> names{"Bee · Marrowvane 2", "B 2"};
  // After one unseen screen, both names get a " 2" suffix.
  EXPECT_EQ(driven::made_screen_names(*s, "B"), names);
  // The next one appears: the count goes, off a Mac.
  extend::on_extend_request(*s, "B", asked(1920, 1080));
  // The next make uses the suffixed name. Once that screen is listed, B's unseen count is removed.
  EXPECT_EQ(platform->calls_of("make_virtual_screen").back(),
            "make_virtual_screen Bee · Marrowvane 2 1920x1080 at 1x room 3072");
  settle();
  EXPECT_EQ(of<Kind::ExtendReady>(b).size(), 1u);
  EXPECT_FALSE(s->roles->unseen_screens.lock()->contains("B"));
}

TEST_F(ScreenRoles, AListedScreenFollowsItsPlaceAndWaitsForAPairedComputerOnly) {
  Peer b = join("B", "Bee");
  Peer c = join("C", "Cee");
  extend::on_extend_request(*s, "B", asked(1920, 1080));
  extend::on_extend_request(*s, "C", asked(1280, 800));
  settle();
  EXPECT_EQ(extended("B"), 1u);
  // Screens are indexed in the order they were made: B's first at 1, C's at 2.
  EXPECT_EQ(extended("C"), 2u);
  // The system puts B's screen last.
  platform->script([](auto& f) { std::swap(f.monitors[1], f.monitors[2]); });
  // After the platform swaps the two listings, the refresh moves each peer's entry to the new
  // index. The peer is not sent another ExtendReady.
  refresh_local_monitors(*s);
  EXPECT_EQ(extended("B"), 2u);
  EXPECT_EQ(extended("C"), 1u);
  EXPECT_TRUE(of<Kind::ExtendReady>(b).size() == 1u) << "the peer is not told again";
  // B is paired and goes: its screen waits 30 s; C is not and its screen goes at once.
  extend::on_peer_gone(*s, "B", true);
  extend::on_peer_gone(*s, "C", false);
  EXPECT_TRUE(s->roles->made_screens.lock()->contains("B"));
  EXPECT_FALSE(s->roles->made_screens.lock()->contains("C"));
  advance(30s);
  // At exactly 30 s nothing is dropped. One millisecond later one screen is, so the wait must run
  // strictly longer than 30 s.
  EXPECT_EQ(extend::drop_unwatched_made_screens(*s), 0u);
  advance(1ms);
  EXPECT_EQ(extend::drop_unwatched_made_screens(*s), 1u);
  // Once B's screen is dropped, the platform lists only this computer's own display.
  EXPECT_EQ(platform->monitors().size(), 1u);
}

TEST_F(ScreenRoles, AnInvitationNeedsADeviceThatTakesScreensOverADirectPath) {
  Peer old = join("O", "Old");
  Peer phone = join("P", "Phone", [](auto& d) { d.takes_screen = true; });
  Peer far = join("F", "Far", [](auto& d) { d.takes_screen = true; }, false);
  // Reads the text of the last action error, or nullopt when there is none.
  auto error = [&] {
    auto status = s->feed.status.lock();
    return status->action_error ? std::optional(status->action_error->text) : std::nullopt;
  };
  // "X" never joined, so the invitation fails before any device check.
  extend::invite_extend(*s, "X");
  EXPECT_EQ(error(), "That device is not connected.");
  // A default device record, without takes_screen, cannot be invited.
  extend::invite_extend(*s, "O");
  EXPECT_EQ(error(), "That device cannot show a screen made here, or runs a Marrowvane too old to be asked.");
  // F takes screens but its link is not direct.
  extend::invite_extend(*s, "F");
  EXPECT_EQ(error(), "A new screen needs a direct connection. This computer is reached through the meeting point.");
  s->feed.status.lock()->screen_capture = ipc::Capture::permission_missing("Screen Recording", "Allow it first.");
  // A capture permission that is missing passes its own text through as the error.
  extend::invite_extend(*s, "P");
  EXPECT_EQ(error(), "Allow it first.");
  s->feed.status.lock()->screen_capture = ipc::Capture::ready();
  EXPECT_TRUE(of<Kind::ExtendInvite>(phone).empty());
  clock.set_wall_ms(1234);
  extend::invite_extend(*s, "P");
  EXPECT_EQ(error(), std::nullopt) << "a successful invitation clears the refusal";
  EXPECT_EQ(of<Kind::ExtendInvite>(phone).size(), 1u);
  EXPECT_EQ(s->feed.status.lock()->extend_invites.at("P"), 1234u);
  // With sharing off, even a device that qualifies is refused.
  s->config.lock()->share_screen = false;
  extend::invite_extend(*s, "P");
  EXPECT_EQ(error(), "Turn on screen sharing in Settings first.");
}

// ---- this computer as another computer's screen ----

class Driven : public ScreenRoles {
 protected:
  // Same setup as ScreenRoles, plus a window here, an h264 decoder, and a driver B that can both
  // extend and mirror.
  Driven() {
    s->with_window = true;
    platform->script([](auto& f) { f.decode_codecs = {"h264"}; });
    b = join("B", "Bee", [](auto& d) {
      d.extending = true;
      d.mirroring = true;
    });
  }
  // The driver as the status feed shows it, or nullopt for nobody.
  std::optional<std::string> driver() { return s->feed.status.lock()->driver; }
  Peer b;
};

TEST_F(Driven, BeingAScreenAsksForANewScreenAndTheSameDriverAgainEndsIt) {
  mc::log::Capture logs;
  driven::set_driver(*s, "B");
  auto asks = of<Kind::ExtendRequest>(b);
  ASSERT_EQ(asks.size(), 1u);
  // With no local monitors set, the ask is 1920x1080, 0, 100, with no zoom.
  EXPECT_EQ(asks[0], (Message::ExtendRequest{1920, 1080, 0, 100, std::nullopt}));
  EXPECT_EQ(driver(), "B") << "the driver is the asked computer while the answer is awaited";
  EXPECT_EQ(s->config.lock()->screen_for, "B");
  EXPECT_EQ(s->feed.status.lock()->driver_asks, 1u);

  // A refusal from another computer is dropped; B's is shown.
  driven::on_extend_refused(*s, "C", "no");
  EXPECT_EQ(s->feed.status.lock()->watch_error, std::nullopt);
  driven::on_extend_ready(*s, "C", 0);
  EXPECT_TRUE(of<Kind::MirrorRequest>(b).empty());

  // B's answer leads straight to a mirror request for the screen index it gave.
  driven::on_extend_ready(*s, "B", 1);
  auto watched = of<Kind::MirrorRequest>(b);
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].monitor, 1u);
  EXPECT_EQ(count_of(logs, "Bee made a new screen: screen 2"), 1u);
  EXPECT_EQ(driver(), "B");
  EXPECT_TRUE(s->feed.status.lock()->watching->extended);
  // The display is held on only once the stream started.
  EXPECT_TRUE(platform->calls_of("keep_display_on").empty());
  watch_seam::started(*s, "B", 1);
  EXPECT_THAT(platform->calls_of("keep_display_on"), ElementsAre("keep_display_on on"));

  // Naming the same driver again turns the role off. Both log lines appear, the display is
  // released, and B is told the watch stopped.
  driven::set_driver(*s, "B");
  EXPECT_EQ(count_of(logs, "no longer a screen for Bee"), 1u);
  EXPECT_EQ(count_of(logs, "being nobody's screen"), 1u);
  EXPECT_EQ(driver(), std::nullopt);
  EXPECT_EQ(s->config.lock()->screen_for, std::nullopt);
  EXPECT_THAT(platform->calls_of("keep_display_on"), ElementsAre("keep_display_on on", "keep_display_on off"));
  auto stops = of<Kind::MirrorStop>(b);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].reason, "Stopped watching.");
  // Nobody's screen already: only a refresh, no line.
  driven::set_driver(*s, std::nullopt);
  EXPECT_EQ(count_of(logs, "being nobody's screen"), 1u);
}

// However the watch of B's new screen ends, what it set is put back: no driver, the display may
// sleep again, and being B's screen again asks B anew instead of turning the role off.
// The sender's timing report, once a second while the new screen arrives, applies the keep-awake
// rule again as every start and end of the watch does; a report about another stream does not.
TEST_F(Driven, TimingReportsKeepTheDisplayAwake) {
  // The setting starts off, so starting the watch does not hold the display on.
  s->keep_awake = false;
  driven::set_driver(*s, "B");
  driven::on_extend_ready(*s, "B", 1);
  watch_seam::started(*s, "B", 1);
  ASSERT_TRUE(s->feed.status.lock()->watching);
  EXPECT_TRUE(platform->calls_of("keep_display_on").empty());
  // The setting's copy changed before its own update came round.
  s->keep_awake = true;
  // The first field, 0, names a stream other than the watched screen 1, so the report is ignored.
  screens::on_watch_update(*s, "B", Message(Message::MirrorTiming{0, 5, 3, 2000, 30}));
  EXPECT_TRUE(platform->calls_of("keep_display_on").empty()) << "another screen's report";
  // This report names screen 1. It applies the keep-awake rule again, holds the display on, and
  // stores the remaining four fields as the source timing.
  screens::on_watch_update(*s, "B", Message(Message::MirrorTiming{1, 5, 3, 2000, 30}));
  EXPECT_THAT(platform->calls_of("keep_display_on"), ElementsAre("keep_display_on on"));
  EXPECT_EQ(s->feed.status.lock()->watching->source, (ipc::SourceTiming{5, 3, 2000, 30}));
  EXPECT_EQ(driver(), "B");
  s->keep_awake = false;
  // With the setting off again, the next report for screen 1 releases the display.
  screens::on_watch_update(*s, "B", Message(Message::MirrorTiming{1, 6, 3, 2000, 30}));
  EXPECT_THAT(platform->calls_of("keep_display_on"), ElementsAre("keep_display_on on", "keep_display_on off"));
}

TEST_F(Driven, EveryEndOfTheWatchPutsTheRoleBack) {
  // A decoder that shows nothing: the watch here ends only as each case ends it.
  platform->script([](auto& f) {
    // The decoder returns an empty picture list every time. Nothing fails on decoding, so only
    // each case's own end stops the watch.
    f.decoders = [](uint32_t, uint32_t, const std::string&) -> mc::Result<std::unique_ptr<marrowvane_platform::ScreenDecoder>> {
      struct Quiet : marrowvane_platform::ScreenDecoder {
        mc::Result<std::vector<std::shared_ptr<const marrowvane_platform::picture::Picture>>> decode(std::span<const uint8_t>,
                                                                                                    bool) override {
          return std::vector<std::shared_ptr<const marrowvane_platform::picture::Picture>>{};
        }
      };
      return std::unique_ptr<marrowvane_platform::ScreenDecoder>(std::make_unique<Quiet>());
    };
  });
  struct End {
    const char* what;
    std::string codec;
    std::function<void()> end;
  };
  // The five ways the watch can end. The av1 case has no action because its codec alone ends the
  // watch, and the scripted decoder codecs are only h264.
  const std::vector<End> ends{
      {"B stops sending", "h264", [&] { screens::on_mirror_stop(*s, "B", {1, "Stopped at the computer.", true}); }},
      {"B's session ends", "h264", [&] { screens::on_peer_gone(*s, "B"); }},
      {"the picture cannot be shown", "h264", [&] { watching::give_up_stream(*s, "a broken slice"); }},
      {"the last window closes", "h264",
       [&] {
         // One served window and then a release means the last window is the one closing.
         s->feed.served_windows = 1;
         ipc::release_window(*s);
       }},
      {"B's codec is not understood", "av1", [] {}},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.what);
    mc::log::Capture logs;
    // The baseline, so that only this case's keep_display_on calls are checked.
    const auto held_on = platform->calls_of("keep_display_on").size();
    driven::set_driver(*s, "B");
    driven::on_extend_ready(*s, "B", 1);
    // The stream starts on screen 1 at 1280x800 and 30, with this case's codec.
    Message started(Message::MirrorStarted{1, 1280, 800, 30, e.codec, false});
    on_service_message(*s, "B", started);
    e.end();
    EXPECT_EQ(driver(), std::nullopt);
    EXPECT_FALSE(s->feed.status.lock()->watching);
    const auto calls = platform->calls_of("keep_display_on");
    // The display is checked only when this case held it on. When it did, the last call must
    // release it.
    if (calls.size() > held_on) EXPECT_EQ(calls.back(), "keep_display_on off");

    // Clears earlier ExtendRequests so the count that follows reflects only the new ask.
    of<Kind::ExtendRequest>(b);
    // After the watch ended, naming B again must ask B anew, not turn the role off. No "no longer
    // a screen" line may appear.
    driven::set_driver(*s, "B");
    EXPECT_EQ(count_of(logs, "no longer a screen for Bee"), 0u);
    EXPECT_EQ(of<Kind::ExtendRequest>(b).size(), 1u);
    EXPECT_EQ(driver(), "B");
    // The role is reset and the queue drained, so the next case starts as this one did.
    driven::set_driver(*s, std::nullopt);
    b.received();
  }
  // Once the stream had started, the display was held on, and let go, each time.
  EXPECT_EQ(platform->calls_of("keep_display_on").size(), 8u);
}

TEST_F(Driven, TheWindowsRequestsReachTheirRoles) {
  using R = ipc::Request;
  apply_request(s, R{R::ShowAs{"B", ipc::Show::extend()}});
  EXPECT_EQ(of<Kind::ExtendRequest>(b).size(), 1u);
  // ShowAs left B recorded as asked. Clearing that lets the Extend request send a fresh ask
  // instead of joining the pending one.
  s->roles->extend_asked.lock()->reset();
  apply_request(s, R{R::Extend{"B"}});
  EXPECT_EQ(of<Kind::ExtendRequest>(b).size(), 1u);
  // B's record lacks takes_screen, so the invitation fails with an error of the invite kind.
  apply_request(s, R{R::InviteExtend{"B"}});
  EXPECT_EQ(s->feed.status.lock()->action_error,
            (ipc::ActionError{ipc::ActionError::Kind::invite,
                              "That device cannot show a screen made here, or runs a Marrowvane too old to be asked."}));
  apply_request(s, R{R::SetViewMonitor{ipc::ViewMonitor{1, 2, 3, 4}}});
  apply_request(s, R{R::SetViewBare{true}});
  // Both window requests end up in the same watch_view record.
  const auto view = *s->roles->watch_view.lock();
  EXPECT_EQ(view.view_monitor, (ipc::ViewMonitor{1, 2, 3, 4}));
  EXPECT_TRUE(view.bare);
}

TEST_F(Driven, StoppingTheWatchForgetsWhatWasAskedOfTheDriver) {
  // Asked for a new screen, answer pending.
  apply_request(s, ipc::Request{ipc::Request::ShowAs{"B", ipc::Show::extend()}});
  ASSERT_EQ(*s->roles->extend_asked.lock(), "B");
  ASSERT_EQ(s->config.lock()->screen_for, "B");
  // And on the way back to one of the driver's own screens.
  *s->roles->own_screen_return.lock() = driven::OwnScreenReturn{"B", std::nullopt, s->now(), 0};
  s->feed.status.lock()->mirror_asked = "B";

  // Stopping clears the role, the pending ask, the return, and the mirror ask together.
  apply_request(s, ipc::Request{ipc::Request::StopWatching{}});
  EXPECT_EQ(s->config.lock()->screen_for, std::nullopt);
  EXPECT_EQ(*s->roles->extend_asked.lock(), std::nullopt);
  EXPECT_FALSE(s->roles->own_screen_return.lock()->has_value());
  EXPECT_EQ(s->feed.status.lock()->mirror_asked, std::nullopt);
  EXPECT_EQ(driver(), std::nullopt);
  // A late answer is not taken as asked for.
  driven::on_extend_ready(*s, "B", 1);
  EXPECT_TRUE(of<Kind::MirrorRequest>(b).empty());
  EXPECT_FALSE(s->feed.status.lock()->watching);
}

TEST_F(Driven, TheNextDriverWalksThroughTheComputersThatCanMakeAScreenThenToNobody) {
  Peer a = join("A", "Zed", [](auto& d) { d.extending = true; });
  Peer far = join("F", "Far", [](auto& d) { d.extending = true; }, false);
  Peer none = join("N", "Able", {});
  std::vector<std::optional<std::string>> seen;
  // Each call moves to the next computer that can make a screen. The third call, after B and A,
  // ends at nobody.
  for (int i = 0; i < 3; ++i) {
    driven::next_driver(*s);
    seen.push_back(driver());
  }
  // Bee before Zed by name; Far is reached through the meeting point, Able cannot make one.
  EXPECT_THAT(seen, ElementsAre(std::optional<std::string>("B"), std::optional<std::string>("A"), std::nullopt));
}

TEST_F(Driven, AnInvitationIsFollowedOnlyWhereAPictureCanBeShown) {
  mc::log::Capture logs;
  // Without a decoder the ask is logged and not followed. The same holds below without a window.
  s->feed.status.lock()->screen_decode = ipc::Readiness::unsupported("no decoder");
  driven::on_asked_to_be_screen(*s, "B");
  EXPECT_EQ(count_of(logs, "Bee asked for this computer as a screen, which cannot show one"), 1u);
  s->feed.status.lock()->screen_decode = ipc::Readiness::ready();
  s->with_window = false;
  driven::on_asked_to_be_screen(*s, "B");
  EXPECT_EQ(count_of(logs, "which has no window to show one"), 1u);
  EXPECT_TRUE(of<Kind::ExtendRequest>(b).empty());
  s->with_window = true;
  driven::on_asked_to_be_screen(*s, "B");
  // Decode ready and a window present, so one ExtendRequest goes to B, and B becomes the driver.
  EXPECT_EQ(of<Kind::ExtendRequest>(b).size(), 1u);
  // From the driver itself: nothing, the role is not toggled off.
  driven::on_asked_to_be_screen(*s, "B");
  EXPECT_EQ(driver(), "B");
  EXPECT_TRUE(of<Kind::ExtendRequest>(b).empty());
}

TEST_F(Driven, ShowAsExtendAsksOnceAndMirrorCountsTheDriversScreensWithoutTheNewOne) {
  // The second show_as finds the first ask unanswered and sends nothing.
  driven::show_as(*s, "B", ipc::Show::extend());
  driven::show_as(*s, "B", ipc::Show::extend());
  EXPECT_EQ(of<Kind::ExtendRequest>(b).size(), 1u) << "no second request while the first is unanswered";

  // B made screen 1 for this computer; B's list holds it as its second display.
  auto with_made = computer("B", "Bee");
  with_made.extending = with_made.mirroring = true;
  // B's device list now holds the made screen as its second display, at x 1920.
  with_made.monitors.push_back(mc::device::Monitor{.name = "Made", .rect = {1920, 0, 1280, 800}});
  engine_step(*s, [&](Engine& e, Effects& out) { out = e.on_peer_connected(with_made); });
  const struct {
    uint32_t asked, recorded;
  } cases[] = {{1, 0}, {2, 1}, {0, 0}};
  for (const auto& c : cases) {
    *s->roles->extend_asked.lock() = "B";
    driven::on_extend_ready(*s, "B", 1);
    watch_seam::started(*s, "B", 1);
    b.received();
    driven::show_as(*s, "B", ipc::Show::in_place_of(c.asked));
    const auto back = *s->roles->own_screen_return.lock();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->screen, c.recorded) << c.asked;
    // The return remembers the made screen's record, "Made", so a later ask can tell when B stops
    // listing it.
    ASSERT_TRUE(back->monitor);
    EXPECT_EQ(back->monitor->name, "Made");
    EXPECT_EQ(s->feed.status.lock()->mirror_asked, "B");
    auto stops = of<Kind::MirrorStop>(b);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].reason, "Switched to another screen.");
    EXPECT_EQ(driver(), std::nullopt);
  }
  // B still lists the made screen: the ask waits up to 5 s.
  driven::ask_driver_for_screen(*s);
  EXPECT_TRUE(of<Kind::MirrorRequest>(b).empty());
  // At 4999 ms the ask still waits. Per the comment above, it waits up to 5 s while B lists the
  // made screen.
  advance(4999ms);
  driven::ask_driver_for_screen(*s);
  EXPECT_TRUE(of<Kind::MirrorRequest>(b).empty());
  // Its new list without the made screen: asked at once.
  auto without = computer("B", "Bee");
  without.extending = without.mirroring = true;
  // B reconnects with a list that no longer holds the made screen. The ask goes out at once for
  // monitor 0, and mirror_asked is cleared.
  engine_step(*s, [&](Engine& e, Effects& out) { out = e.on_peer_connected(without); });
  driven::ask_driver_for_screen(*s);
  auto asked = of<Kind::MirrorRequest>(b);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].monitor, 0u);
  EXPECT_EQ(s->feed.status.lock()->mirror_asked, std::nullopt);
}

TEST_F(Driven, TheNewScreenIsShapedLikeTheDisplayThatShowsIt) {
  using M = mc::device::Monitor;
  // Sets this computer's displays and builds the new-screen request from them.
  auto request_with = [&](std::vector<M> displays) {
    s->local_info->write()->monitors = std::move(displays);
    return driven::new_screen_request(*s);
  };
  const driven::NewScreenRequest fallback{1920, 1080, 0, std::nullopt, std::nullopt};
  // With no displays, the request falls back to 1920x1080.
  EXPECT_EQ(request_with({}), fallback);
  // A 1512x982 display at scale 2 gives a request of 3024x1964 pixels, with 254 and 200 in the
  // other fields.
  EXPECT_EQ(request_with({M{.rect = {0, 0, 1512, 982}, .size_mm = std::array<uint16_t, 2>{302, 196}, .scale = 2}}),
            (driven::NewScreenRequest{3024, 1964, 254, std::nullopt, 200}));
  // Equal areas: the later display.
  EXPECT_EQ(request_with({M{.rect = {0, 0, 1600, 900}}, M{.rect = {1600, 0, 900, 1600}}}).width, 900u);
  // The desk setting alone sets the zoom: LargerText gives 125 and MoreSpace gives 80.
  s->config.lock()->screen_desk = mc::config::ScreenDesk::LargerText;
  EXPECT_EQ(request_with({}).zoom, 125);
  s->config.lock()->screen_desk = mc::config::ScreenDesk::MoreSpace;
  EXPECT_EQ(request_with({}).zoom, 80);
}

TEST(StandIn, PickDisplayMatchesTheViewsPixelsAndPlace) {
  using M = mc::device::Monitor;
  // Two 1920x1080 displays side by side, the second starting at x 1920.
  const std::vector<M> two{M{.rect = {0, 0, 1920, 1080}}, M{.rect = {1920, 0, 1920, 1080}}};
  // A view at x 2500 lies on the second display.
  EXPECT_EQ(driven::pick_display(two, {}, {2500, 500, 1920, 1080}), 1u);
  EXPECT_EQ(driven::pick_display(two, {}, {-50, -50, 1920, 1080}), 0u) << "on neither: the first";
  // The rect passed as a made screen is skipped, so the view goes to the other display.
  EXPECT_EQ(driven::pick_display(two, {two[0].rect}, {100, 100, 1920, 1080}), 1u) << "a made screen never takes it";
  const std::vector<M> retina{M{.rect = {0, 0, 1512, 982}, .scale = 2}};
  // The retina display is 3024x1964 in pixels. An error of 2 in each dimension still matches, but
  // 3 wider does not.
  EXPECT_EQ(driven::pick_display(retina, {}, {0, 0, 3024, 1964}), 0u);
  EXPECT_EQ(driven::pick_display(retina, {}, {0, 0, 3026, 1962}), 0u);
  EXPECT_EQ(driven::pick_display(retina, {}, {0, 0, 3027, 1964}), std::nullopt);
  // A point in pixels is also read as points of that display.
  const std::vector<M> pair{M{.rect = {0, 0, 1000, 600}, .scale = 2}, M{.rect = {1000, 0, 1000, 600}, .scale = 2}};
  // x 3000 in pixels is 1500 in points at scale 2, which lies on the second display, spanning 1000
  // to 2000.
  EXPECT_EQ(driven::pick_display(pair, {}, {3000, 100, 2000, 1200}), 1u);
}

TEST_F(Driven, TheDisplayShowingTheNewScreenBareStandsInForIt) {
  mc::log::Capture logs;
  // Local displays copied from the platform, so the view can be matched against them.
  s->local_info->write()->monitors = platform->monitors();
  *s->roles->extend_asked.lock() = "B";
  driven::on_extend_ready(*s, "B", 1);
  driven::set_view_monitor(*s, ipc::ViewMonitor{960, 540, 1920, 1080});
  driven::set_view_bare(*s, true);
  // The mark on this computer's first display, or nullopt when it stands in for nothing.
  auto shown = [&] { return s->local_info->read()->monitors.at(0).shows; };
  EXPECT_EQ(shown(), std::nullopt) << "not before the stream started";
  watch_seam::started(*s, "B", 1);
  // Once the stream starts, a bare view on display 0 marks it as showing B's screen 1. The pointer
  // engine's copy carries the same mark.
  EXPECT_EQ(shown(), (mc::device::Shown{"B", 1}));
  EXPECT_EQ(count_of(logs, "Display 1 is showing Bee's screen, and stands in for it in the layout"), 1u);
  EXPECT_EQ((*s->pointer.engine.lock())->local.monitors.at(0).shows, (mc::device::Shown{"B", 1}));
  // The same view again changes nothing; bare off takes the mark away, on puts it back.
  const auto at = s->roles->watch_view.lock()->view_monitor_changed_at;
  advance(1s);
  driven::set_view_monitor(*s, ipc::ViewMonitor{960, 540, 1920, 1080});
  EXPECT_EQ(s->roles->watch_view.lock()->view_monitor_changed_at, at);
  driven::set_view_bare(*s, false);
  EXPECT_EQ(shown(), std::nullopt);
  EXPECT_EQ(count_of(logs, "no display here is showing another computer's screen now"), 1u);
  driven::set_view_bare(*s, true);
  EXPECT_EQ(count_of(logs, "stands in for it in the layout"), 2u);
  // A fresh list from the platform keeps the mark.
  refresh_local_monitors(*s);
  EXPECT_EQ(shown(), (mc::device::Shown{"B", 1}));
}

TEST_F(Driven, AChangedDisplayAsksTheDriverAgainOnceTheViewSettled) {
  mc::log::Capture logs;
  s->local_info->write()->monitors = platform->monitors();
  driven::set_driver(*s, "B");
  b.received();
  driven::on_extend_ready(*s, "B", 1);
  watch_seam::started(*s, "B", 1);
  b.received();
  // The view has not changed, so no new ask goes to B.
  driven::ask_made_screen_again(*s);
  EXPECT_TRUE(of<Kind::ExtendRequest>(b).empty()) << "nothing changed";
  // The window moved to a larger display.
  s->local_info->write()->monitors.push_back(mc::device::Monitor{.name = "Big", .rect = {1920, 0, 2560, 1440}});
  driven::set_view_monitor(*s, ipc::ViewMonitor{3200, 700, 2560, 1440});
  // At 1400 ms the view is not settled yet. The ask goes out at 1500 ms, sized to the 2560x1440
  // display.
  advance(1400ms);
  driven::ask_made_screen_again(*s);
  EXPECT_TRUE(of<Kind::ExtendRequest>(b).empty());
  advance(100ms);
  driven::ask_made_screen_again(*s);
  auto asks = of<Kind::ExtendRequest>(b);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].width, 2560u);
  EXPECT_EQ(count_of(logs, "the screen Bee made for this one is asked for again: 2560x1440 at Some(100)% zoom None"), 1u);
  // Once B's answer arrives and the stream restarts, the same view does not cause another ask.
  driven::on_extend_ready(*s, "B", 1);
  watch_seam::started(*s, "B", 1);
  driven::ask_made_screen_again(*s);
  EXPECT_TRUE(of<Kind::ExtendRequest>(b).empty()) << "once, and not again while nothing changes";
}

// ---- blackouts ----

class Blackout : public ScreenRoles {
 protected:
  Blackout() {
    namespace overlay = marrowvane_platform::overlay;
    // Clears overlay state left by earlier tests and claims the main thread, so curtain drawing
    // runs on drain() here.
    overlay::reset_for_tests();
    marrowvane_platform::MainQueue::instance().claim_main_thread();
    overlay::set_surface(platform->surface());
    // This computer allows blackouts, so refusals depend only on who is watching.
    s->local_info->write()->privacy = true;
    platform->script([this](marrowvane_platform::MemoryPlatform::Facts& facts) {
      // Counts lock calls instead of locking, and reports each one as done.
      facts.lock_session = [this] {
        ++locks;
        return true;
      };
    });
    b = join("B", "Bee");
    c = join("C", "Cee");
  }
  ~Blackout() override {
    // Resets the overlay and runs any queued main-thread work, so nothing carries over into the
    // next test.
    marrowvane_platform::overlay::reset_for_tests();
    marrowvane_platform::MainQueue::instance().drain();
  }
  void watches(const std::string& id) {
    auto host = s->sending->host.lock();
    // Opens a stream from this computer to the given peer, at 1920x1080 and 30 with h264.
    host->request(id, {0, 1920, 1080, 30, {"h264"}, std::nullopt}, s->local_info->read()->monitors, true, true,
                  mc::video::Profile::Direct);
  }
  std::string curtain_text() {
    // The curtain is drawn on the main queue, so the queue is drained before the surface is read.
    // An empty string means nothing is painted.
    marrowvane_platform::MainQueue::instance().drain();
    auto drawn = platform->surface()->state();
    return drawn.paint && drawn.paint->first ? *drawn.paint->first : "";
  }
  // Atomic because the test reads it only after waiting for blocking jobs, where the lock call can
  // run on another thread.
  std::atomic<int> locks{0};
  Peer b, c;
};

TEST_F(Blackout, AsksAreRefusedWithTheirTexts) {
  // Not allowed here: refused with its text. Allowed but without a watch by B: refused with the
  // other text.
  s->local_info->write()->privacy = false;
  privacy::on_privacy_request(*s, "B", true);
  EXPECT_THAT(of<Kind::PrivacyState>(b),
              ElementsAre(Message::PrivacyState{false, "Here does not allow its screens to be blacked out."}));
  s->local_info->write()->privacy = true;
  privacy::on_privacy_request(*s, "B", true);
  EXPECT_THAT(of<Kind::PrivacyState>(b),
              ElementsAre(Message::PrivacyState{
                  false, "Here's screens can only be blacked out while you are watching one of them."}));
  EXPECT_FALSE(marrowvane_platform::overlay::curtained());
}

TEST_F(Blackout, WatchersHoldTheCurtainAndItsEndLocksThisComputer) {
  mc::log::Capture logs;
  watches("B");
  watches("C");
  // B watches and asks, so the curtain goes up with B as its only holder, blocking local input and
  // marking the pointer engine as curtained.
  privacy::on_privacy_request(*s, "B", true);
  EXPECT_THAT(of<Kind::PrivacyState>(b), ElementsAre(Message::PrivacyState{true, std::nullopt}));
  EXPECT_EQ(curtain_text(), "In use from Bee");
  EXPECT_TRUE(platform->local_blocked());
  EXPECT_TRUE((*s->pointer.engine.lock())->curtained);
  EXPECT_THAT(s->feed.status.lock()->curtain, ElementsAre("Bee"));
  // C joins as a second holder. The text lists both names, and only C is answered.
  privacy::on_privacy_request(*s, "C", true);
  EXPECT_EQ(curtain_text(), "In use from Bee, Cee");
  EXPECT_TRUE(of<Kind::PrivacyState>(b).empty()) << "only the new holder is told";
  EXPECT_THAT(of<Kind::PrivacyState>(c), ElementsAre(Message::PrivacyState{true, std::nullopt}));
  // Asked again: answered with the state as it is.
  privacy::on_privacy_request(*s, "B", true);
  EXPECT_THAT(of<Kind::PrivacyState>(b), ElementsAre(Message::PrivacyState{true, std::nullopt}));
  // C withdraws; B's watching ends and its blackout stays for 5 s, then the computer locks.
  privacy::on_privacy_request(*s, "C", false);
  EXPECT_THAT(of<Kind::PrivacyState>(c), ElementsAre(Message::PrivacyState{false, std::nullopt}));
  ASSERT_TRUE(mirroring::stop_stream(*s, "B", 0));
  privacy::update_blackout(*s, std::nullopt);
  // A wall clock set back does not hold it longer.
  clock.set_wall_ms(0);
  advance(4999ms);
  privacy::update_blackout(*s, std::nullopt);
  EXPECT_TRUE((*s->pointer.engine.lock())->curtained);
  // At exactly 5 s the curtain lifts, input is unblocked, the holder list is emptied, and a lock
  // is scheduled.
  advance(1ms);
  privacy::update_blackout(*s, std::nullopt);
  EXPECT_FALSE((*s->pointer.engine.lock())->curtained);
  EXPECT_FALSE(platform->local_blocked());
  EXPECT_TRUE(s->feed.status.lock()->curtain.empty());
  EXPECT_EQ(count_of(logs, "the watching that blacked out the screens has ended: locking this computer"), 1u);
  // The lock is counted only once blocking jobs finish. B is then told the blackout is off.
  mc::async::wait_for_blocking_jobs(std::chrono::seconds(5));
  EXPECT_EQ(locks.load(), 1);
  EXPECT_THAT(of<Kind::PrivacyState>(b), ElementsAre(Message::PrivacyState{false, std::nullopt}));
}

TEST_F(Blackout, TheEscapeChordBringsTheScreensBackWithoutEndingAStreamOrLocking) {
  mc::log::Capture logs;
  watches("B");
  privacy::on_privacy_request(*s, "B", true);
  b.received();
  // The chord lifts the curtain and tells B why, while the stream to B goes on and nothing is
  // locked.
  handle_command(*s, RuntimeCommand::EscapeChord{});
  EXPECT_EQ(count_of(logs, "the escape chord was pressed here: the screens come back"), 1u);
  EXPECT_THAT(of<Kind::PrivacyState>(b),
              ElementsAre(Message::PrivacyState{false, "Somebody at Here brought its screens back."}));
  EXPECT_TRUE(s->sending->host.lock()->has_stream_to("B")) << "the stream goes on";
  EXPECT_FALSE(marrowvane_platform::overlay::curtained());
  EXPECT_EQ(count_of(logs, "this computer's screens are back"), 1u);
  // After the chord, a fresh ask from B is refused with the same text.
  privacy::on_privacy_request(*s, "B", true);
  EXPECT_THAT(of<Kind::PrivacyState>(b),
              ElementsAre(Message::PrivacyState{false, "Somebody at Here brought its screens back."}));
  EXPECT_EQ(locks.load(), 0);
}

TEST_F(Blackout, TurningBlackoutsOffInTheSettingsTellsTheHolders) {
  s->config.lock()->allow_blackout = true;
  watches("B");
  privacy::on_privacy_request(*s, "B", true);
  b.received();
  // Turning the setting off through update_config tells the holder. No lock follows.
  update_config(*s, [](mc::config::Config& c) { c.allow_blackout = false; });
  EXPECT_THAT(of<Kind::PrivacyState>(b),
              ElementsAre(Message::PrivacyState{false, "Here no longer lets its screens be blacked out."}));
  EXPECT_EQ(locks.load(), 0);
}

}  // namespace
}  // namespace marrowvane::runtime::testing
