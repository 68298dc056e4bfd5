/*
 * Tests how the runtime handles network events about peer sessions: online and offline notices
 * timed by the fixture's clock, notes replayed to a replacement session, path changes, and what is
 * cleared when a computer leaves. The fixture turns on announcing so toasts appear. arrive feeds a
 * Connected event, and leave takes the session out of the peer table before feeding Disconnected.
 * bodies collects the toast texts the platform double was asked to show, which is what most checks
 * read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/runtime/housekeeping/housekeeping.h"
#include "app/runtime/loop.h"
#include "core/log.h"
#include "core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {

using namespace std::chrono_literals;
using marrowvane_net::NetEvent;
using Kind = Message::Kind;

class PeerSessionsTest : public CoreFixture {
 protected:
  // Announcing is switched on so arrivals and departures produce the toasts the tests inspect.
  PeerSessionsTest() { s->config.lock()->announce_computers = true; }
  void arrive(const std::string& id, const std::string& name, mc::rows::Link link = {}) {
    handle_net_event(*s, NetEvent::Connected{computer(id, name), std::nullopt, link});
  }
  void leave(Peer& p) {
    // The session is unregistered before the event, as it would be once closed.
    s->net->peers().unregister(p.id, p.session);
    handle_net_event(*s, NetEvent::Disconnected{p.id, "gone"});
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (auto& t : platform->toasts()) out.push_back(t.body);
    return out;
  }
};

// Timeline: an arrival in the first 45 s gets no notice. After that, an arrival shows "is online".
// A computer back within 90 s gets neither notice; one gone for 90 s gets "went offline", and "is
// online" when it returns.
TEST_F(PeerSessionsTest, OnlineNoticesAfterTheRunSettledAndOnlyForAComputerThatWasAnnouncedGone) {
  Peer b = session("B");
  arrive("B", "Bee");  // within the first 45 s: no notice
  EXPECT_TRUE(bodies().empty());
  clock.advance(45s);
  Peer c = session("C");
  arrive("C", "Sea");
  EXPECT_THAT(bodies(), ::testing::ElementsAre("Sea is online"));
  EXPECT_EQ(platform->toasts()[0].key, "marrowvane-came-C");
  // Gone and back within 90 s: neither notice.
  leave(c);
  // 60 s is short of the 90 s offline mark, so offline_notices shows nothing and the return is
  // silent too.
  clock.advance(60s);
  housekeeping::offline_notices(*s);
  c = session("C");
  arrive("C", "Sea");
  EXPECT_EQ(bodies().size(), 1u);
  // Gone past its offline notice: both.
  leave(c);
  // A full 90 s away lets offline_notices show the offline notice, so the return is announced
  // again.
  clock.advance(90s);
  housekeeping::offline_notices(*s);
  c = session("C");
  arrive("C", "Sea");
  EXPECT_THAT(bodies(), ::testing::ElementsAre("Sea is online", "Sea went offline", "Sea is online"));
}

TEST_F(PeerSessionsTest, AReplacementSessionIsToldAgainWhatTheOldOneWasTold) {
  Peer b = session("B");
  arrive("B", "Bee");
  *s->secure_input_note.lock() = Told<std::optional<std::string>>{"B", "org.example.vault"};
  // Each Told pairs the peer id with what that peer was told; all three notes are aimed at B.
  s->services.desk_note = Told<uint8_t>{"B", static_cast<uint8_t>(mc::protocol::DeskShowing::lock_screen)};
  *s->terminal_note.lock() = Told<bool>{"B", true};
  // Drains what B's first session got, so later checks look only at the replacement.
  b.received();
  // A first session hears nothing of the kind; a replacement (B still listed) hears both again.
  Peer b2 = session("B");
  arrive("B", "Bee");
  // The replacement hears SecureInput then Desk again; the terminal note is cleared rather than
  // resent.
  auto got = b2.received();
  std::vector<Kind> kinds;
  for (auto& m : got)
    if (m.kind() == Kind::SecureInput || m.kind() == Kind::Desk) kinds.push_back(m.kind());
  EXPECT_THAT(kinds, ::testing::ElementsAre(Kind::SecureInput, Kind::Desk));
  EXPECT_FALSE(s->terminal_note.lock()->has_value());
}

TEST_F(PeerSessionsTest, APathChangeUpdatesTheStatusOfAConnectedComputerOnly) {
  Peer b = session("B");
  arrive("B", "Bee", mc::rows::Link{.rtt_ms = 5, .direct = true});
  handle_net_event(*s, NetEvent::PathChanged{"B", mc::rows::Link{.rtt_ms = 40, .direct = false}});
  // B is already connected, so indexing finds its row rather than making one.
  EXPECT_EQ(s->feed.status.lock()->connected["B"].rtt_ms, 40u);
  handle_net_event(*s, NetEvent::PathChanged{"Z", mc::rows::Link{.rtt_ms = 40}});
  // A path change for an unknown computer creates no status row.
  EXPECT_FALSE(s->feed.status.lock()->connected.contains("Z"));
}

TEST_F(PeerSessionsTest, AGoneComputerLeavesNoTracesAndAnUnpairedOneIsForgotten) {
  (*s->paired->write())["B"] = mc::config::Paired{"Bee"};
  Peer b = session("B");
  Peer c = session("C");
  arrive("B", "Bee");
  arrive("C", "Sea");
  {
    auto status = s->feed.status.lock();
    // C gets rows in three status maps so the test can see that leaving clears them.
    status->desk_peers["C"] = {};
    status->routing_for["C"] = 1;
    status->input_asks["C"] = {};
  }
  mc::log::Capture logs;
  leave(b);
  leave(c);
  // The disconnect is logged with its reason and the kind TheyClosed.
  EXPECT_TRUE(logs.contains("disconnected: gone (TheyClosed)"));
  auto status = *s->feed.status.lock();
  EXPECT_TRUE(status.connected.empty());
  EXPECT_TRUE(status.desk_peers.empty() && status.routing_for.empty() && status.input_asks.empty());
  auto engine = s->pointer.engine.lock();
  // The paired computer stays known; the other is forgotten.
  EXPECT_TRUE((*engine)->known.contains("B"));
  EXPECT_FALSE((*engine)->known.contains("C"));
  EXPECT_TRUE(s->config.lock()->last_seen.contains("B"));
}

}  // namespace
}  // namespace marrowvane::runtime::testing
