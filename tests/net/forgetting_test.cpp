/*
 * Tests how the trust book records forgotten computers. It covers forgetting lists merged from
 * peers, the 256-entry limit and which entries are evicted first, undoing a forgetting, unpairing
 * here or everywhere, Unpaired messages from peers, and the related retire, trust-lost, rename and
 * unblock paths. Each test drives the fixture's `net` against `config.paired` and `config.blocked`
 * and checks both the returned records and the emitted `NetEvent`s. The last test saves the
 * records to a settings file, loads them again and feeds them to a fresh `Net`.
 */
#include "net/net.h"

#include "core/config/config.h"
#include "core/config/config_env.h"
#include "support.h"

namespace marrowvane_net::testing {
namespace {

using protocol::Message;

class ForgettingTest : public NetTest {
 protected:
  // Every time in these tests is an offset from this reading, and exact checks such as `now() -
  // 1'000'000 + 45` rely on it not moving within a test.
  uint64_t now() { return clock.wall_ms(); }
};

TEST_F(ForgettingTest, ListsFromPeersKeepThe256NewestOldestFirst) {
  std::string from = fresh_id();
  std::vector<Forgotten> list;
  // Entry i is stamped `now() - 1'000'000 + i`, so a larger i is newer.
  for (size_t i = 0; i < 300; ++i) list.push_back({fresh_id(), now() - 1'000'000 + i});
  list.push_back({"junk", now()});
  list.push_back({net->id(), now()});
  auto result = net->trust().apply_forgotten(*config.paired, from, list);
  // This computer's own id takes one of the 256 places and is then left out.
  ASSERT_EQ(result.size(), 255u);
  EXPECT_EQ(result.front().at, now() - 1'000'000 + 45);
  EXPECT_TRUE(std::is_sorted(result.begin(), result.end(), [](auto& a, auto& b) { return a.at < b.at; }));
  EXPECT_EQ(net->trust().forgotten().size(), 255u);
  EXPECT_FALSE(net->trust().forgotten().contains(net->id()));
  // The same list again brings nothing new.
  clear_events();
  // A second identical list returns nothing, so a repeat changes no state and raises no event.
  EXPECT_TRUE(net->trust().apply_forgotten(*config.paired, from, list).empty());
  EXPECT_TRUE(no_events());
}

TEST_F(ForgettingTest, AFutureTimeIsLoweredAndALaterPairingStays) {
  std::string from = fresh_id(), x = fresh_id(), y = fresh_id();
  // The last field is the pairing time that gets compared with the forgetting's time.
  pair(x, {"X", std::nullopt, false, false, now() - 10});
  pair(y, {"Y", std::nullopt, false, false, now() + 10});  // paired again after the forgetting
  FakeSession s;
  s.register_with(*net, x, nullptr, false);
  // x's time lies 99,999 ms in the future and is brought down to `now()`; y was paired 10 ms after
  // the forgetting, so y keeps its pairing.
  auto r = net->trust().apply_forgotten(*config.paired, from, {{x, now() + 99'999}, {y, now()}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].at, now());
  EXPECT_FALSE(paired(x));
  EXPECT_TRUE(s.stopped());
  EXPECT_TRUE(paired(y));
  // Only x is unpaired, so exactly one event is raised, and its running session is stopped.
  EXPECT_EQ(take<NetEvent::Unpaired>().size(), 1u);
  EXPECT_EQ(net->trust().forgotten_notes().at(x).name, "X");
  EXPECT_EQ(net->trust().forgotten_notes().at(x).by, from);
}

TEST_F(ForgettingTest, HeardOnlyEntriesAreEvictedFirst) {
  // 128 computers paired here and forgotten long ago, 128 only heard of recently.
  for (size_t i = 0; i < 128; ++i) ASSERT_TRUE(net->trust().note_forgotten(fresh_id(), 1000 + i, ForgetScope::Group, "g", {}));
  for (size_t i = 0; i < 128; ++i)
    ASSERT_TRUE(net->trust().note_forgotten(fresh_id(), 500'000 + i, ForgetScope::Heard, {}, fresh_id()));
  std::string newest = fresh_id();
  // The table is full, yet a group entry still gets in. The `< 2000` count below shows the evicted
  // entry was a heard-only one (500,000), not an older group one.
  EXPECT_TRUE(net->trust().note_forgotten(newest, 900'000, ForgetScope::Group, "n", {}));
  auto map = net->trust().forgotten();
  EXPECT_EQ(map.size(), 256u);
  size_t group = std::count_if(map.begin(), map.end(), [](auto& kv) { return kv.second < 2000; });
  EXPECT_EQ(group, 128u);
  // A heard-only record older than all other heard-only ones is evicted at once.
  clear_events();
  // 400,000 is older than every remaining heard-only time (500,001 and up), so the new record is
  // itself the one dropped: it returns false and raises no event.
  EXPECT_FALSE(net->trust().note_forgotten(fresh_id(), 400'000, ForgetScope::Heard, {}, fresh_id()));
  EXPECT_TRUE(no_events());
  EXPECT_EQ(net->trust().forgotten_notes().size(), 256u);
}

TEST_F(ForgettingTest, UndoneForgettingComesBackOnlyTenMinutesNewer) {
  std::string id = fresh_id(), from = fresh_id();
  uint64_t at = now() - 3'600'000;
  ASSERT_TRUE(net->trust().note_forgotten(id, at, ForgetScope::Heard, "C", from));
  ASSERT_TRUE(net->trust().undo_forgetting(*config.paired, id));
  EXPECT_FALSE(net->trust().undo_forgetting(*config.paired, id));
  EXPECT_FALSE(net->trust().forgotten_since(id, 0));
  EXPECT_FALSE(net->trust().note_forgotten(id, at, ForgetScope::Heard, {}, from));
  // 540,000 ms and exactly 600,000 ms are both refused; only a time strictly more than ten minutes
  // past the undone one is taken again.
  EXPECT_FALSE(net->trust().note_forgotten(id, at + 540'000, ForgetScope::Heard, {}, from));
  EXPECT_FALSE(net->trust().note_forgotten(id, at + 600'000, ForgetScope::Heard, {}, from));
  EXPECT_TRUE(net->trust().note_forgotten(id, at + 600'001, ForgetScope::Heard, {}, from));
  EXPECT_FALSE(net->trust().forgotten_notes().at(id).undone);
  // The new note passed no name, and the name from the earlier record is kept.
  EXPECT_EQ(net->trust().forgotten_notes().at(id).name, "C");

  // Undoing a forgetting made here only takes it away; a paired computer has none to undo.
  std::string here = fresh_id();
  net->trust().note_forgotten(here, now(), ForgetScope::Here, "H", {});
  EXPECT_TRUE(net->trust().undo_forgetting(*config.paired, here));
  EXPECT_FALSE(net->trust().forgotten_here().contains(here));
  EXPECT_FALSE(net->trust().forgotten_notes().contains(here));
  pair(here);
  EXPECT_FALSE(net->trust().undo_forgetting(*config.paired, here));
  // This computer's own id is never recorded as forgotten.
  EXPECT_FALSE(net->trust().note_forgotten(net->id(), now(), ForgetScope::Group, {}, {}));
}

TEST_F(ForgettingTest, UnpairHereOrEverywhere) {
  std::string a = fresh_id(), b = fresh_id(), other = fresh_id();
  pair(a, {"A", std::nullopt, false, false, 1});
  pair(b, {"B", std::nullopt, false, false, 1});
  FakeSession sa, sb, so;
  sa.register_with(*net, a, nullptr, false);
  sb.register_with(*net, b, nullptr, false);
  so.register_with(*net, other, nullptr, false);
  net->trust().request_pairing(a);
  // `true` forgets everywhere. The pending pairing request is dropped too.
  net->trust().unpair(*config.paired, a, true);
  EXPECT_FALSE(paired(a));
  EXPECT_FALSE(net->trust().is_pending(a));
  EXPECT_FALSE(sa.stopped());  // it hears its own id and ends the session itself
  auto to_a = sa.sent();
  ASSERT_EQ(to_a.size(), 1u);
  EXPECT_EQ(*to_a[0].get_if<Message::Kind::Unpaired>(), a);
  // The Unpaired message also reaches a computer that was never paired.
  EXPECT_EQ(so.sent().size(), 1u);
  EXPECT_TRUE(net->trust().forgotten().contains(a));

  // `false` forgets only here: b's session is stopped rather than told, and b goes into
  // `forgotten_here`.
  net->trust().unpair(*config.paired, b, false);
  EXPECT_TRUE(sb.stopped());
  EXPECT_TRUE(net->trust().forgotten_here().contains(b));
  EXPECT_EQ(take<NetEvent::Unpaired>().size(), 2u);
}

TEST_F(ForgettingTest, UnpairedMessagesFromPeers) {
  std::string p = fresh_id(), x = fresh_id();
  pair(p, {"P", std::nullopt, false, false, 1});
  pair(x, {"X", std::nullopt, false, false, 1});
  // P drops another computer: it is forgotten here as the group's, and passed on.
  EXPECT_FALSE(net->trust().on_unpaired(*config.paired, p, x));
  EXPECT_FALSE(paired(x));
  EXPECT_EQ(net->trust().forgotten_notes().at(x).by, p);
  // P drops this computer: P is forgotten here only, and the session ends.
  EXPECT_TRUE(net->trust().on_unpaired(*config.paired, p, net->id()));
  EXPECT_FALSE(paired(p));
  EXPECT_TRUE(net->trust().forgotten_here().contains(p));
}

TEST_F(ForgettingTest, RetireTrustLostRenameUnblock) {
  std::string old_id = fresh_id();
  pair(old_id);
  FakeSession s;
  s.register_with(*net, old_id, nullptr, false);
  net->trust().retire(*config.paired, old_id);
  EXPECT_TRUE(paired(old_id));  // still connected: nothing
  // Retiring does nothing while a session is registered; once it is unregistered, the same call
  // unpairs.
  net->peers().unregister(old_id, 1);
  net->trust().retire(*config.paired, old_id);
  EXPECT_FALSE(paired(old_id));

  std::string p = fresh_id();
  // Loss of trust is recorded only for a paired computer and only with the "not paired" reason.
  net->trust().note_trust_lost(*config.paired, p, "not paired");
  EXPECT_TRUE(net->trust().no_longer_trust_us().empty());
  pair(p, {"P", std::nullopt, false, false, 1});
  net->trust().note_trust_lost(*config.paired, p, "declined");
  EXPECT_TRUE(net->trust().no_longer_trust_us().empty());
  net->trust().note_trust_lost(*config.paired, p, "not paired");
  EXPECT_EQ(net->trust().no_longer_trust_us(), std::set<std::string>{p});

  clear_events();
  // A blank name and an unchanged name both raise no event; a real change re-announces the record
  // through `Paired`.
  net->trust().rename_paired(*config.paired, p, " \t");
  net->trust().rename_paired(*config.paired, p, "P");
  EXPECT_TRUE(no_events());
  net->trust().rename_paired(*config.paired, p, "Desk");
  EXPECT_EQ(take<NetEvent::Paired>().at(0).record.name, "Desk");

  auto posed = net->trust().pose_question(config, p, "P", "Linux", Ground::Near, true);
  ASSERT_TRUE(std::holds_alternative<TrustBook::Posed>(posed));
  net->trust().answer_request(config, p, Answer::NotNow);
  // Unblocking an id that is not in the blocked set leaves the refusal in place.
  net->trust().unblock(*config.blocked, p);
  EXPECT_TRUE(net->trust().has_refused(p));
  config.blocked->write()->insert(p);
  net->trust().unblock(*config.blocked, p);
  EXPECT_FALSE(net->trust().has_refused(p));
  EXPECT_EQ(take<NetEvent::BlockedChanged>().size(), 1u);
}

TEST_F(ForgettingTest, RecordsSurviveTheSettingsFile) {
  config::test::ScopedEnv env;
  auto dir = config::test::make_scratch();
  // Points the settings at a scratch directory so `save` and `load` use it.
  env.set("MARROWVANE_CONFIG_DIR", dir.string());
  std::string p = fresh_id(), g = fresh_id(), h = fresh_id(), self_told = fresh_id();
  pair(p, {"P", "https://relay.example/", false, true, 77});
  net->trust().note_forgotten(g, now() - 5, ForgetScope::Group, "G", std::nullopt);
  net->trust().note_forgotten(h, now() - 6, ForgetScope::Here, "H", std::nullopt);
  // Heard-only, and told by the very computer it names.
  net->trust().note_forgotten(self_told, now() - 7, ForgetScope::Heard, "S", self_told);

  auto settings = config::Config::default_();
  settings.paired = *config.paired->read();
  settings.forgotten = net->trust().forgotten();
  settings.forgotten_here = net->trust().forgotten_here();
  settings.forgotten_notes = net->trust().forgotten_notes();
  ASSERT_TRUE(settings.save());

  auto loaded = config::Config::load();
  EXPECT_EQ(loaded.paired, settings.paired);
  auto again = Net::new_(config.secret_key.public_key(), std::nullopt, events_out);
  // Each of the three tables is loaded separately; a forgetting is not rebuilt from its note
  // alone.
  again->trust().load_forgotten(loaded.forgotten);
  again->trust().load_forgotten_here(loaded.forgotten_here);
  again->trust().load_forgotten_notes(loaded.forgotten_notes);
  EXPECT_EQ(again->trust().forgotten(), (std::map<std::string, uint64_t>{{g, now() - 5}}));
  // A forgetting told by the forgotten computer itself moves to this computer only.
  EXPECT_EQ(again->trust().forgotten_here(), (std::map<std::string, uint64_t>{{h, now() - 6}, {self_told, now() - 7}}));
  EXPECT_EQ(again->trust().forgotten_notes().at(g).name, "G");
  // Removes the scratch directory so later runs start empty.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marrowvane_net::testing
