/*
 * Tests the trust side of the net layer against the NetTest fixture. Each test makes ids with
 * fresh_id, pairs some through the fixture, calls methods on net->trust() or net->dials(), and
 * then checks the paired map in config, the events taken with take<>, the waker channel's queue or
 * the captured log.
 */
#include "net/net.h"

#include "support.h"

namespace marrowvane_net::testing {
namespace {

// A record as the account lists it: no relay, third flag true, fourth false, number 0.
config::Paired device(std::string name) { return config::Paired{std::move(name), std::nullopt, true, false, 0}; }

class AccountTest : public NetTest {};

TEST_F(AccountTest, DevicesComeAndGoWithTheAccount) {
  // mine was never paired, hand was paired with its third flag false, intro with its fourth flag
  // true, and blocked sits in the blocked set.
  std::string mine = fresh_id(), hand = fresh_id(), intro = fresh_id(), blocked = fresh_id();
  pair(hand, {"Hand", std::nullopt, false, false, 5});
  pair(intro, {"Intro", std::nullopt, false, true, 6});
  config.blocked->write()->insert(blocked);
  // With SIZE_MAX capacity no wake is lost, so queued() counts every wake the dial book sends.
  auto [waker, wakes] = async::channel<std::monostate>(SIZE_MAX);
  net->dials().set_waker(waker);
  // The list also holds a blocked id, this computer's own id and "junk", which must not turn into
  // paired records.
  net->trust().sync_account_devices(config, {{mine, device("Mine")}, {hand, device("Hand renamed")}, {intro, device("Intro")},
                                     {blocked, device("B")}, {net->id(), device("me")}, {"junk", device("j")}});
  EXPECT_EQ(net->trust().on_account(), (std::set<std::string>{mine, hand, intro, net->id()}));
  auto map = *config.paired->read();
  EXPECT_EQ(map.at(mine), device("Mine"));
  // Only the name follows the account; hand's flags and number stay as paired.
  EXPECT_EQ(map.at(hand), (config::Paired{"Hand renamed", std::nullopt, false, false, 5}));
  // The first sync keeps intro's fourth flag and number but sets its third flag.
  EXPECT_EQ(map.at(intro), (config::Paired{"Intro", std::nullopt, true, true, 6}));
  EXPECT_FALSE(map.contains(blocked));
  EXPECT_FALSE(map.contains(net->id()));
  const auto first = take<NetEvent::Paired>();
  // One event each for mine, hand and intro; none for the blocked, own or junk entries.
  EXPECT_EQ(first.size(), 3u);
  // Only the computer not paired before is a new pairing; the others' records changed.
  for (const auto& e : first) EXPECT_EQ(e.new_pairing, e.id == mine) << e.record.name;
  EXPECT_EQ(waker.queued(), 1u);

  // The next sync takes the introduced computer's record from the account whole; after that
  // the same list changes nothing.
  std::vector<std::pair<std::string, config::Paired>> same{
      {mine, device("Mine")}, {hand, device("Hand renamed")}, {intro, device("Intro")}};
  net->trust().sync_account_devices(config, same);
  EXPECT_EQ(take<NetEvent::Paired>().size(), 1u);
  net->trust().sync_account_devices(config, same);
  EXPECT_TRUE(take<NetEvent::Paired>().empty());
  // Of the two later syncs, only the one that changed a record adds a wake.
  EXPECT_EQ(waker.queued(), 2u);

  // Signing out: the account's computers leave; the one paired by hand stays.
  log::Capture logs;
  FakeSession s;
  // A live session for mine, so signing out has to stop it.
  s.register_with(*net, mine, nullptr, false);
  net->trust().sync_account_devices(config, {});
  EXPECT_TRUE(net->trust().on_account().empty());
  EXPECT_FALSE(paired(mine));
  EXPECT_FALSE(paired(intro));
  EXPECT_TRUE(paired(hand));
  EXPECT_TRUE(s.stopped());
  EXPECT_TRUE(net->trust().is_revoked(mine));
  // One for mine and one for intro; hand stays paired.
  EXPECT_EQ(take<NetEvent::Unpaired>().size(), 2u);
  EXPECT_TRUE(logs.contains(std::string(identity::short_(mine)) + " left the account; dropping it"));

  // Coming back on the account lifts the revocation.
  net->trust().sync_account_devices(config, {{mine, device("Mine")}});
  EXPECT_FALSE(net->trust().is_revoked(mine));
  EXPECT_TRUE(paired(mine));
}

TEST_F(AccountTest, RevokedDevices) {
  std::string hand = fresh_id(), via = fresh_id();
  pair(hand);
  pair(via, device("Via"));
  // hand, paired by hand, stays paired but is marked revoked; via, whose record came as an account
  // device, is unpaired instead; the own id and "junk" are left alone.
  net->trust().account_revoked(*config.paired, {hand, via, net->id(), "junk"});
  EXPECT_TRUE(paired(hand));
  EXPECT_TRUE(net->trust().is_revoked(hand));
  EXPECT_FALSE(paired(via));
  EXPECT_FALSE(net->trust().is_revoked(net->id()));
  EXPECT_EQ(take<NetEvent::Unpaired>().size(), 1u);
}

TEST_F(AccountTest, ALaterCheckInOfAnUnconnectedDeviceDialsItNow) {
  std::string id = fresh_id();
  auto [waker, wakes] = async::channel<std::monostate>(SIZE_MAX);
  net->dials().set_waker(waker);
  net->dials().note_dial_failed(id);
  // After a failed dial, the first check-in time is only recorded, and the backoff stays.
  net->trust().note_check_in(id, 100);
  EXPECT_TRUE(net->dials().backoff(id));
  net->trust().note_check_in(id, 100);
  // The same time again, or an earlier one, neither clears the backoff nor wakes.
  net->trust().note_check_in(id, 50);
  EXPECT_TRUE(net->dials().backoff(id));
  EXPECT_EQ(waker.queued(), 0u);
  // Only a later check-in clears the backoff and wakes the dialler once.
  net->trust().note_check_in(id, 200);
  EXPECT_FALSE(net->dials().backoff(id));
  EXPECT_EQ(waker.queued(), 1u);
  net->trust().note_check_in(net->id(), 1);  // ignored
}

}  // namespace
}  // namespace marrowvane_net::testing
