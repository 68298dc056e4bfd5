#include "net/net.h"

#include <set>

#include "net/connect.h"
#include "net/endpoint.h"
#include "transport/memory.h"
#include "support.h"

namespace marrowvane_net::testing {
namespace {

using marrowvane_transport::PeerAddr;

struct Dial {
  std::string id;
  PeerAddr target;
};

class DialRoundTest : public NetTest {
 protected:
  std::vector<Dial> round() {
    std::vector<Dial> dials;
    dial_round(config, net, [&](Dialing, std::string id, PeerAddr target) {
      dials.push_back({id, std::move(target)});
      // Dial tasks end at once here, so the next round may dial again.
    });
    return dials;
  }
  discovery::Discovered sighting(const std::string& id, std::string_view addr) {
    discovery::Discovered d;
    d.id = id;
    d.addr = SocketAddr::parse(addr).value();
    return d;
  }
};

TEST_F(DialRoundTest, OnlyTheLowerIdDialsUnlessAsked) {
  std::string hi = above(), lo = below(), asked = below(), blocked = above();
  pair(hi, {"H", "https://relay.example/", false, false, 1});
  pair(lo);
  pair(blocked);
  config.blocked->write()->insert(blocked);
  net->trust().request_pairing(asked);
  net->trust().request_pairing(blocked);
  auto dials = round();
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[0].id, asked);
  EXPECT_EQ(dials[1].id, hi);
  EXPECT_EQ(dials[1].target.relay, std::optional<std::string>("https://relay.example/"));
  EXPECT_TRUE(dials[1].target.extra.empty());
}

// A computer learns its peer's relay only from a session. Until then a paired computer is looked
// for at this computer's own relay, once that is connected; a relay the peer is known to use is
// kept, and the log says which one a dial tries.
TEST_F(DialRoundTest, APeerWithNoKnownRelayIsTriedThroughTheHomeRelay) {
  const std::string home = "http://20.0.0.1:8089/", theirs = "https://elsewhere.example/";
  std::string unknown = above(), known = above(), garbled = above();
  pair(unknown);
  pair(known, {"K", theirs, false, false, 1});
  pair(garbled, {"G", "not a relay", false, false, 1});
  auto relay_of = [](const std::vector<Dial>& dials, const std::string& id) {
    for (const auto& d : dials)
      if (d.id == id) return d.target.relay;
    ADD_FAILURE() << "not dialled";
    return std::optional<std::string>();
  };
  auto dials = round();
  EXPECT_EQ(relay_of(dials, unknown), std::nullopt) << "no home relay connected yet";
  EXPECT_EQ(relay_of(dials, known), theirs);

  net->set_relay(home);
  log::Capture logs;
  dials = round();
  ASSERT_EQ(dials.size(), 3u);
  EXPECT_EQ(relay_of(dials, unknown), home);
  EXPECT_EQ(relay_of(dials, garbled), home);
  EXPECT_EQ(relay_of(dials, known), theirs) << "a relay known for the peer stays its relay";
  EXPECT_TRUE(logs.contains("dialling " + std::string(identity::short_(unknown)) +
                            ": 0 direct address(es), this computer's relay " + home));
  EXPECT_TRUE(logs.contains("dialling " + std::string(identity::short_(known)) +
                            ": 0 direct address(es), its relay " + theirs));

  // One heard on the local network is dialled there and through the relay alike.
  ASSERT_TRUE(net->dials().note_sighting(*config.paired, sighting(unknown, "192.168.1.9:24800")));
  dials = round();
  for (const auto& d : dials)
    if (d.id == unknown) {
      EXPECT_EQ(d.target.direct.size(), 1u);
      EXPECT_EQ(d.target.relay, home);
    }
}

TEST_F(DialRoundTest, TrustLostAndBackoff) {
  std::string hi = above();
  pair(hi);
  net->trust().note_trust_lost(*config.paired, hi, "not paired");
  EXPECT_TRUE(round().empty());
  net->trust().request_pairing(hi);  // a pending request dials even so
  EXPECT_EQ(round().size(), 1u);
  net->trust().cancel_pending(hi);
  net->dials().retry(hi);
  EXPECT_EQ(round().size(), 1u);

  std::vector<int> waits;
  for (int i = 0; i < 9; ++i) {
    net->dials().note_dial_failed(hi);
    waits.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(net->dials().backoff(hi)->delay).count()));
  }
  EXPECT_EQ(waits, (std::vector<int>{3, 6, 12, 24, 48, 96, 192, 300, 300}));
  EXPECT_TRUE(round().empty());
  clock.advance(299s);
  EXPECT_TRUE(round().empty());
  clock.advance(1s);
  EXPECT_EQ(round().size(), 1u);
}

TEST_F(DialRoundTest, ADialInFlightIsNotStartedTwice) {
  std::string hi = above();
  pair(hi);
  std::vector<Dialing> held;
  dial_round(config, net, [&](Dialing g, std::string, PeerAddr) { held.push_back(std::move(g)); });
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(round().empty());
  held.clear();
  EXPECT_EQ(round().size(), 1u);
}

// A computer that starts again binds a new port. A dial in flight to where it was heard before
// gives way to a dial at its new address, and when it fails it adds no wait to the new one; a
// sighting at the address already dialled, or a dial the computer already answered, keeps the
// one dial, and that dial's failure waits as before.
TEST_F(DialRoundTest, ADialInFlightGivesWayOnlyToANewAddress) {
  struct Case {
    const char* name;
    const char* heard_again;
    bool answered;
    bool dialled_again;
  };
  const Case cases[] = {
      {"heard at the address in flight", "192.168.1.9:24800", false, false},
      {"heard at a new port", "192.168.1.9:51000", false, true},
      {"heard at a new port after the computer answered", "192.168.1.9:51000", true, false},
  };
  // A dial that ends at once with the computer not answering: nothing on this network has its key.
  auto network = marrowvane_transport::MemoryNetwork::create();
  marrowvane_transport::PublicKey own{};
  std::ranges::copy(config.secret_key.public_key(), own.begin());
  auto endpoint = network->endpoint(own, alpns());
  auto shared_config = std::make_shared<const NetConfig>(config);
  auto fail_dial = [&](Dialing guard, std::string id, PeerAddr target) {
    marrowvane_transport::testing::run(
        dial_peer(std::move(guard), std::move(id), endpoint, shared_config, net, std::move(target)));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hi = above();
    pair(hi);
    struct Held {
      Dialing guard;
      std::string id;
      PeerAddr target;
    };
    std::vector<Held> held;
    auto hold_round = [&] {
      const size_t before = held.size();
      dial_round(config, net, [&](Dialing g, std::string id, PeerAddr target) {
        held.push_back({std::move(g), std::move(id), std::move(target)});
      });
      return held.size() - before;
    };
    ASSERT_TRUE(net->dials().note_sighting(*config.paired, sighting(hi, "192.168.1.9:24800")));
    ASSERT_EQ(hold_round(), 1u);
    if (c.answered) held[0].guard.answered();
    clock.advance(2s);
    ASSERT_TRUE(net->dials().note_sighting(*config.paired, sighting(hi, c.heard_again)));
    EXPECT_EQ(hold_round(), c.dialled_again ? 1u : 0u);
    EXPECT_EQ(held[0].guard.gave_way().is_raised(), c.dialled_again);
    if (c.dialled_again) {
      std::vector<std::string> tried;
      for (const auto& a : held[1].target.direct) tried.push_back(a.to_string());
      EXPECT_EQ(tried, (std::vector<std::string>{"192.168.1.9:51000", "192.168.1.9:24800"})) << "newest first";
    }

    fail_dial(std::move(held[0].guard), held[0].id, held[0].target);
    auto waits = net->dials().backoff(hi);
    EXPECT_EQ(waits.has_value(), !c.dialled_again);
    if (waits) EXPECT_EQ(waits->delay, 3s);
    // The dial that gave way leaves the one in its place the only dial.
    EXPECT_EQ(hold_round(), 0u);
    held.clear();
    net->dials().clear_backoff(hi);
    EXPECT_EQ(hold_round(), 1u) << "no dial is left in flight";
    held.clear();
    (*config.paired->write()).erase(hi);
  }
}

TEST_F(DialRoundTest, RelayedSessionsMoveToTheLocalNetworkAfterEightSeconds) {
  std::string hi = above();
  pair(hi);
  auto relayed = MemoryLink::make();
  relayed.set_extra("https://relay.example/");
  FakeSession s;
  s.register_with(*net, hi, relayed.connection, true);
  clock.advance(5s);
  ASSERT_TRUE(net->dials().note_sighting(*config.paired, sighting(hi, "192.168.1.9:24800")));
  clock.advance(2s);
  EXPECT_TRUE(round().empty());  // 7 s old
  clock.advance(1s);
  auto dials = round();
  ASSERT_EQ(dials.size(), 1u);
  ASSERT_EQ(dials[0].target.direct.size(), 1u);
  EXPECT_EQ(dials[0].target.direct[0].to_string(), "192.168.1.9:24800");
  EXPECT_TRUE(dials[0].target.extra.empty());
  net->dials().note_sighting(*config.paired, sighting(hi, "192.168.1.9:24800"));
  EXPECT_TRUE(round().empty());  // within 60 s of the last upgrade

  // With the ids the other way round only a direct redial asked for it.
  std::string lo = below();
  pair(lo);
  FakeSession t;
  t.register_with(*net, lo, relayed.connection, false);
  clock.advance(9s);
  net->dials().note_sighting(*config.paired, sighting(lo, "192.168.1.10:24800"));
  EXPECT_TRUE(round().empty());
}

// A newer session in the place of one the peer still had is a new connection to the user when
// the same side dialled both (the peer started again or lost the older one), not when the two
// dials crossed or a direct redial took over from a relayed path.
TEST_F(DialRoundTest, ASessionDialledAgainTheSameWayIsANewConnection) {
  std::string hi = above();  // this computer's id sorts lower: it is the one that dials
  pair(hi);
  auto relayed = MemoryLink::make();
  relayed.set_extra("https://relay.example/");
  auto direct = MemoryLink::make();
  direct.set_direct("192.168.1.9:24800");
  struct TakeoverCase {
    const char* name;
    bool older_dialled, newer_dialled, direct_redial;
    bool registered, dialled_again;
  };
  const TakeoverCase cases[] = {
      {"the peer's dial crossed ours", false, true, false, true, false},
      {"we dialled again", true, true, false, true, true},
      {"the peer dialled again", false, false, false, true, true},
      {"the peer's dial came after ours", true, false, false, false, false},
      {"a direct redial over the relayed path", true, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession older, newer;
    auto first = older.register_with(*net, hi, relayed.connection, c.older_dialled);
    auto second = newer.register_with(*net, hi, direct.connection, c.newer_dialled, c.direct_redial);
    EXPECT_EQ(second.registered, c.registered);
    EXPECT_EQ(second.replaced, c.registered);
    EXPECT_EQ(second.dialled_again, c.dialled_again);
    EXPECT_EQ(older.stopped(), c.registered);
    net->peers().unregister(hi, first.session);
    if (second.registered) net->peers().unregister(hi, second.session);
  }
}

class FakeCables : public CableLinks {
 public:
  std::optional<std::string> addr_of(const PublicKey&) const override { return address; }
  std::optional<std::string> address;
};

TEST_F(DialRoundTest, ACableUpCutsTheSessionOncePerCableAddress) {
  auto cables = std::make_shared<FakeCables>();
  config.cables = cables;
  std::string hi = above();
  pair(hi);
  auto l = MemoryLink::make();
  l.set_direct("203.0.113.5:1");
  FakeSession s;
  s.register_with(*net, hi, l.connection, true);
  cables->address = "cable:1";
  log::Capture logs;
  EXPECT_TRUE(round().empty());
  EXPECT_TRUE(s.stopped());
  EXPECT_TRUE(logs.contains("a cable is up to " + std::string(identity::short_(hi)) + "; dialling it again over the cable"));
  s.reset_stop();
  round();
  EXPECT_FALSE(s.stopped());  // same cable address: not again
  cables->address = "cable:2";
  clock.advance(30s);
  round();
  EXPECT_FALSE(s.stopped());  // within 60 s
  clock.advance(30s);
  round();
  EXPECT_TRUE(s.stopped());
  // Once unconnected it is dialled with the cable address first.
  net->peers().unregister(hi, 1);
  auto dials = round();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].target.extra.front(), "cable:2");
}

// A phone's tether is a cable too: a connected peer heard at an address over one is dialled
// again, once per address, as for the cable transport.
TEST_F(DialRoundTest, APeerHeardOverAPhonesTetherIsDialledAgainOverIt) {
  std::string hi = above(), lo = below();
  pair(hi);
  pair(lo);
  auto wifi = MemoryLink::make(), wifi_lo = MemoryLink::make();
  wifi.set_direct("192.168.1.9:24800");
  wifi_lo.set_direct("192.168.1.10:24800");
  FakeSession s, t;
  auto registered = s.register_with(*net, hi, wifi.connection, true);
  t.register_with(*net, lo, wifi_lo.connection, false);
  ASSERT_TRUE(net->dials().note_sighting(*config.paired, sighting(hi, "172.20.10.1:24800")));
  ASSERT_TRUE(net->dials().note_sighting(*config.paired, sighting(lo, "172.20.10.3:24800")));
  EXPECT_TRUE(round().empty());
  EXPECT_FALSE(s.stopped()) << "no tether yet: the address is just another direct one";

  cable::note(cable::Tethers{{cable::Tether{{interfaces::Network{IpAddr::parse("172.20.10.2").value(), 28}}, 7}}});
  log::Capture logs;
  EXPECT_TRUE(round().empty());
  EXPECT_TRUE(s.stopped());
  EXPECT_FALSE(t.stopped()) << "the higher id leaves the redial to the other side";
  EXPECT_TRUE(logs.contains("a cable is up to " + std::string(identity::short_(hi)) + "; dialling it again over the cable"));
  s.reset_stop();
  round();
  EXPECT_FALSE(s.stopped()) << "the same tether address: not again";

  net->peers().unregister(hi, registered.session);
  auto dials = round();
  ASSERT_EQ(dials.size(), 1u);
  std::vector<std::string> direct;
  for (const auto& a : dials[0].target.direct) direct.push_back(a.to_string());
  EXPECT_NE(std::find(direct.begin(), direct.end(), "172.20.10.1:24800"), direct.end());
  cable::note({});
}

TEST_F(DialRoundTest, ANetworkChangeRedialsThePairedComputersNotConnectedAtOnce) {
  std::string away = above(), here = above(), stranger = above();
  pair(away);
  pair(here);
  auto link = MemoryLink::make();
  FakeSession s;
  s.register_with(*net, here, link.connection, true);
  for (const auto& id : {away, here, stranger}) net->dials().note_dial_failed(id);
  auto [waker, wakes] = async::channel<std::monostate>(SIZE_MAX);
  net->dials().set_waker(waker);
  net->dials().came_back({away, here});
  EXPECT_FALSE(net->dials().backoff(away));
  EXPECT_TRUE(net->dials().backoff(here));      // connected: its session proves its link instead
  EXPECT_EQ(s.probes(), 1u);
  EXPECT_TRUE(net->dials().backoff(stranger));  // not paired: nothing to redial
  EXPECT_EQ(waker.queued(), 1u);
  auto dials = round();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].id, away);
}

// After a wake or a network change the other side may not know that it should dial: a computer
// whose id sorts below this one's is dialled too, once there is an address to try, and only
// until such a dial has started or the request has lapsed. One never connected since the start
// is left to dial as usual, so that two computers starting together do not both dial.
TEST_F(DialRoundTest, AfterComingBackEitherSideDialsOnce) {
  std::string lo = below(), relayed = below(), later = below(), never = below();
  pair(lo);
  pair(relayed, {"R", "https://relay.example/", false, false, 1});
  pair(later);
  pair(never);
  for (const auto& id : {lo, relayed}) {
    FakeSession gone;
    auto registered = gone.register_with(*net, id, nullptr, false);
    ASSERT_TRUE(net->peers().unregister(id, registered.session));
  }
  EXPECT_TRUE(round().empty());
  net->dials().came_back({lo, relayed, never});
  EXPECT_EQ(round().size(), 2u);
  auto dials = round();
  ASSERT_EQ(dials.size(), 1u) << "the one with an address to try was dialled: not again";
  EXPECT_EQ(dials[0].id, lo);
  EXPECT_TRUE(dials[0].target.direct.empty());

  ASSERT_TRUE(net->dials().note_sighting(*config.paired, sighting(lo, "192.168.1.9:24800")));
  dials = round();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].id, lo);
  EXPECT_EQ(dials[0].target.direct.size(), 1u);
  EXPECT_TRUE(round().empty());

  net->dials().dial_soon(later);
  clock.advance(DialBook::kDialSoonKept);
  ASSERT_TRUE(net->dials().note_sighting(*config.paired, sighting(later, "192.168.1.10:24800")));
  EXPECT_TRUE(round().empty()) << "the request lapsed";

  // The home relay's arrival opens paths: every paired computer not connected is dialled.
  net->dials().relay_connected();
  EXPECT_EQ(round().size(), 4u);
}

// A sleep longer than the idle time-out: the peers gave our sessions up, so they end at once and
// both computers are dialled, whichever side usually dials. A shorter one only asks for proof.
TEST_F(DialRoundTest, AfterASleepPastTheIdleTimeOutSessionsEndAndAreDialledAtOnce) {
  using namespace std::chrono_literals;
  const auto idle = transport_config().idle_timeout;
  std::string hi = above(), lo = below();
  pair(hi);
  pair(lo);
  for (auto [asleep, gone] : {std::pair{idle / 2, false}, std::pair{idle + 1s, true}}) {
    SCOPED_TRACE(gone ? "long sleep" : "short sleep");
    FakeSession to_hi, to_lo;
    auto reg_hi = to_hi.register_with(*net, hi, nullptr, true);
    auto reg_lo = to_lo.register_with(*net, lo, nullptr, false);
    EXPECT_TRUE(round().empty());
    net->came_back({hi, lo}, asleep);
    EXPECT_EQ(to_hi.stopped(), gone);
    EXPECT_EQ(to_lo.stopped(), gone);
    EXPECT_EQ(to_hi.probes(), gone ? 0u : 1u);
    // The sessions end as their tasks see the stop.
    net->peers().unregister(hi, reg_hi.session);
    net->peers().unregister(lo, reg_lo.session);
    std::set<std::string> dialled;
    for (const auto& d : round()) dialled.insert(d.id);
    if (gone) EXPECT_EQ(dialled, (std::set<std::string>{hi, lo}));
    else EXPECT_EQ(dialled, std::set<std::string>{hi}) << "after a short sleep the usual side dials";
    clock.advance(DialBook::kDialSoonKept);
    for (const auto& id : {hi, lo}) net->dials().clear_backoff(id);
  }

  // A session a peer made after this computer went to sleep (it woke before the wake was
  // handled) is new: it is kept and proved, while the one that lived through the sleep ends.
  // A network change reported before the wake leaves that mark for the wake.
  FakeSession old_lo, new_hi;
  auto reg_old = old_lo.register_with(*net, lo, nullptr, false);
  net->going_to_sleep();
  auto reg_new = new_hi.register_with(*net, hi, nullptr, true);
  net->came_back({hi, lo});
  EXPECT_FALSE(old_lo.stopped());
  clock.advance(idle + 1s);
  net->woke({hi, lo});
  EXPECT_TRUE(old_lo.stopped());
  EXPECT_FALSE(new_hi.stopped());
  EXPECT_EQ(new_hi.probes(), 2u);
  net->peers().unregister(lo, reg_old.session);
  std::set<std::string> dialled;
  for (const auto& d : round()) dialled.insert(d.id);
  EXPECT_EQ(dialled, std::set<std::string>{lo});
  net->peers().unregister(hi, reg_new.session);
}

TEST_F(DialRoundTest, WakeWithoutAWakerDoesNothing) {
  net->dials().wake();
  auto [waker, wakes] = async::channel<std::monostate>(SIZE_MAX);
  net->dials().set_waker(waker);
  net->dials().wake();
  net->dials().wake();
  EXPECT_EQ(waker.queued(), 2u);
}

}  // namespace
}  // namespace marrowvane_net::testing
