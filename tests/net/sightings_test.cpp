/*
 * Checks how the dial book turns discovery sightings into state: which addresses it keeps and for
 * how long, when a sighting clears a dial back-off, how many strangers and new addresses it
 * accepts, and how version mismatches are noted and bounded. Each test drives net->dials()
 * directly and moves the fixture's clock by hand, so every age limit is checked at a chosen
 * instant. Sightings are judged against config.paired, which pair() fills, so the same call can
 * give a different result for a paired computer than for a stranger.
 */
#include "net/net.h"

#include "support.h"

namespace marrowvane_net::testing {
namespace {

class SightingsTest : public NetTest {
 protected:
  // Builds a sighting with protocol 4 and app "1.0" by default. The tests treat these as matching:
  // a paired computer seen with protocol 3 is listed as mismatched, and seen again with 4 it is
  // cleared.
  discovery::Discovered at(const std::string& id, std::string_view addr, uint16_t protocol = 4,
                           std::string app = "1.0") {
    discovery::Discovered d;
    d.id = id;
    d.addr = SocketAddr::parse(addr).value();
    d.protocol = protocol;
    d.app_version = std::move(app);
    return d;
  }
  SocketAddr addr(std::string_view a) { return SocketAddr::parse(a).value(); }
};

// An address lives just under 10 s from its last sighting. Refreshed at 1.5 s, it is still heard
// at 11.4 s and gone at 11.5 s. Only a sighting at an address not yet known clears back-off; the
// same address again does not.
TEST_F(SightingsTest, AddressesAgeAndBackoffClearsOnNews) {
  std::string p = fresh_id();
  pair(p);
  net->dials().note_dial_failed(p);
  ASSERT_TRUE(net->dials().note_sighting(*config.paired, at(p, "192.168.1.2:24800")));
  EXPECT_FALSE(net->dials().backoff(p));
  net->dials().note_dial_failed(p);
  clock.advance(1500ms);
  ASSERT_TRUE(net->dials().note_sighting(*config.paired, at(p, "192.168.1.2:24800")));
  EXPECT_TRUE(net->dials().backoff(p));  // a refresh is no news
  clock.advance(9900ms);
  EXPECT_TRUE(net->dials().heard_there(p, addr("192.168.1.2:24800")));
  EXPECT_FALSE(net->dials().heard_there(p, addr("192.168.1.2:24801")));
  clock.advance(100ms);
  EXPECT_FALSE(net->dials().heard_there(p, addr("192.168.1.2:24800")));
  EXPECT_TRUE(net->dials().recent_addresses(p, clock.now()).empty());
}

TEST_F(SightingsTest, NewAddressesAreCountedAndTrimmed) {
  std::string s = fresh_id();
  ASSERT_TRUE(net->dials().note_sighting(*config.paired, at(s, "10.0.0.1:1")));
  for (int i = 2; i <= 6; ++i) EXPECT_TRUE(net->dials().note_sighting(*config.paired, at(s, fmt::format("10.0.0.{}:1", i))));
  // All within 4.5 s: the newest addresses were not kept past four.
  EXPECT_EQ(net->dials().recent_addresses(s, clock.now()).size(), 4u);
  EXPECT_FALSE(net->dials().note_sighting(*config.paired, at(s, "10.0.0.7:1")));  // sixth new address in 10 s
  clock.advance(5s);
  EXPECT_FALSE(net->dials().note_sighting(*config.paired, at(s, "10.0.0.8:1")));
  net->dials().note_sighting(*config.paired, at(s, "10.0.0.1:1"));  // refresh one
  clock.advance(5s);
  // The counter is stale now; the oldest address (10 s) aged out, the refreshed one stays.
  EXPECT_TRUE(net->dials().note_sighting(*config.paired, at(s, "10.0.0.9:1")));
  auto recent = net->dials().recent_addresses(s, clock.now());
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].to_string(), "10.0.0.9:1");
}

// The cap holds only for unpaired computers. The 33rd stranger is refused while a paired computer
// still gets in, and after 10 s the first 32 have aged out, so the late one is accepted.
TEST_F(SightingsTest, AtMost32Strangers) {
  std::vector<std::string> strangers;
  for (int i = 0; i < 32; ++i) {
    strangers.push_back(fresh_id());
    ASSERT_TRUE(net->dials().note_sighting(*config.paired, at(strangers.back(), "10.1.0.1:1")));
  }
  std::string late = fresh_id(), friend_ = fresh_id();
  EXPECT_FALSE(net->dials().note_sighting(*config.paired, at(late, "10.1.0.2:1")));
  pair(friend_);
  EXPECT_TRUE(net->dials().note_sighting(*config.paired, at(friend_, "10.1.0.3:1")));
  clock.advance(10s);
  EXPECT_TRUE(net->dials().note_sighting(*config.paired, at(late, "10.1.0.2:1")));
}

TEST_F(SightingsTest, VersionsOfPairedComputersAreNoted) {
  std::string p = fresh_id(), s = fresh_id();
  pair(p);
  // A stranger on an older protocol is not listed; only versions of paired computers are noted.
  net->dials().note_sighting(*config.paired, at(s, "10.2.0.1:1", 3));
  EXPECT_TRUE(net->dials().mismatched().empty());
  net->dials().note_sighting(*config.paired, at(p, "10.2.0.2:1", 3, "0.9"));
  auto m = net->dials().mismatched();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(p).protocol, 3);
  EXPECT_EQ(m.at(p).app_version, "0.9");
  net->dials().note_dial_failed(p);
  clock.advance(1s);
  net->dials().note_sighting(*config.paired, at(p, "10.2.0.2:1", 4));
  EXPECT_TRUE(net->dials().mismatched().empty());
  EXPECT_FALSE(net->dials().backoff(p));  // cleared: the mismatch went away
  // A connected computer's back-off is left alone.
  FakeSession session;
  session.register_with(*net, p, nullptr, false);
  net->dials().note_dial_failed(p);
  net->dials().note_sighting(*config.paired, at(p, "10.2.0.3:1", 4));
  EXPECT_TRUE(net->dials().backoff(p));
}

// A connected computer heard at a new address (started again on a new port after a crash) has its
// session prove its link; heard again where it was, or a stranger, nothing is asked.
TEST_F(SightingsTest, AConnectedComputerHeardAtANewAddressProvesItsLink) {
  std::string p = fresh_id(), stranger = fresh_id();
  pair(p);
  FakeSession session, other;
  session.register_with(*net, p, nullptr, false);
  other.register_with(*net, stranger, nullptr, false);
  net->dials().note_sighting(*config.paired, at(p, "10.3.0.1:4000"));
  net->dials().note_sighting(*config.paired, at(stranger, "10.3.0.2:4000"));
  clock.advance(1s);
  net->dials().note_sighting(*config.paired, at(p, "10.3.0.1:4000"));
  net->dials().note_sighting(*config.paired, at(stranger, "10.3.0.2:4001"));
  EXPECT_EQ(session.probes(), 0u);
  EXPECT_EQ(other.probes(), 0u);
  // Only a new port for the paired, connected computer asks its session for one probe; the session
  // is not stopped.
  net->dials().note_sighting(*config.paired, at(p, "10.3.0.1:4001"));
  EXPECT_EQ(session.probes(), 1u);
  EXPECT_FALSE(session.stopped());
}

// A MismatchChanged event comes only when the recorded value changes, and a clear reports true
// just once.
TEST_F(NetTest, MismatchesNotedOncePerChangeAndBounded) {
  std::string id = fresh_id();
  net->dials().note_mismatch(*config.paired, id, Mismatch{3, "1.0"});
  net->dials().note_mismatch(*config.paired, id, Mismatch{3, "1.0"});
  EXPECT_EQ(take<NetEvent::MismatchChanged>().size(), 1u);
  net->dials().note_mismatch(*config.paired, id, Mismatch{3, "1.1"});
  EXPECT_EQ(take<NetEvent::MismatchChanged>().size(), 1u);
  EXPECT_TRUE(net->dials().clear_mismatch(id));
  EXPECT_FALSE(net->dials().clear_mismatch(id));
  EXPECT_EQ(take<NetEvent::MismatchChanged>().size(), 1u);
  // The computer's own id is never recorded and raises no event.
  net->dials().note_mismatch(*config.paired, net->id(), Mismatch{3, {}});
  EXPECT_TRUE(no_events());

  // The strangers fill a cap of 32, and the paired friend makes 33. One more stranger evicts the
  // oldest, first, which was noted 1 ms before the rest. The friend stays, and the map stays
  // ordered by id.
  std::string first = fresh_id();
  net->dials().note_mismatch(*config.paired, first, Mismatch{3, {}});
  for (int i = 0; i < 31; ++i) {
    clock.advance(1ms);
    net->dials().note_mismatch(*config.paired, fresh_id(), Mismatch{3, {}});
  }
  std::string friend_ = fresh_id();
  pair(friend_);
  net->dials().note_mismatch(*config.paired, friend_, Mismatch{2, {}});
  EXPECT_EQ(net->dials().mismatched().size(), 33u);
  net->dials().note_mismatch(*config.paired, fresh_id(), Mismatch{3, {}});
  auto m = net->dials().mismatched();
  EXPECT_EQ(m.size(), 33u);
  EXPECT_FALSE(m.contains(first));
  EXPECT_TRUE(m.contains(friend_));
  EXPECT_TRUE(std::is_sorted(m.begin(), m.end(), [](auto& a, auto& b) { return a.first < b.first; }));
}

}  // namespace
}  // namespace marrowvane_net::testing
