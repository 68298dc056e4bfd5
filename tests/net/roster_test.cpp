/*
 * These tests check how a trust roster is built, trimmed and adopted. fit_roster brings a roster
 * within TrustBook::kRosterBudget, measured as each entry's roster_entry_size plus one. It drops
 * relays longest first and then cuts entries from the end. adopt_roster takes a paired voucher's
 * list: depending on the voucher's record it either pairs the entries directly or puts them as
 * questions, with caps, blocked and forgotten ids, and renewals. label_lookalike marks names that
 * look like this computer's name or a paired one.
 */
#include "net/net.h"

#include "support.h"

namespace marrowvane_net::testing {
namespace {

// Counts one byte per entry on top of roster_entry_size: the same measure the tests hold against
// kRosterBudget.
size_t total(const std::vector<RosterEntry>& r) {
  size_t n = 0;
  for (auto& e : r) n += roster_entry_size(e) + 1;
  return n;
}

// Entries of one shape whose sizes add up to exactly `target` bytes.
std::vector<RosterEntry> roster_of_size(size_t target, size_t relay_len) {
  // Ids are the index as 64 hex digits, so they sort in index order; every entry has the same
  // relay length.
  auto make = [&](size_t i, size_t name_len) {
    return RosterEntry{fmt::format("{:064x}", i), std::string(name_len, 'n'),
                       relay_len ? std::optional<std::string>(std::string(relay_len, 'r')) : std::nullopt, 0};
  };
  size_t unit = roster_entry_size(make(0, 1)) + 1;
  std::vector<RosterEntry> r;
  size_t sum = 0;
  // Adds one-character-name entries while at least two units remain. This leaves between one and
  // two units for the last entry, whose name then takes up exactly what is left over its
  // empty-name size `base`. The ASSERT in the first test checks that the sum comes out exact.
  for (size_t i = 0; target - sum >= 2 * unit; ++i, sum += unit) r.push_back(make(i, 1));
  size_t base = roster_entry_size(make(r.size(), 0)) + 1;
  r.push_back(make(r.size(), target - sum - base));
  return r;
}

// A roster of exactly the budget is left as it is. Making entry 5's relay one byte longer and the
// last name one byte longer puts it 2 bytes over. Dropping entry 5's relay, the longest, is
// enough, so entry 4's relay, the count of entries and the logs are untouched.
TEST(FitRoster, KeepsTheBudgetExactlyAndDropsLongestRelaysFirst) {
  log::Capture logs;
  auto exact = roster_of_size(TrustBook::kRosterBudget, 40);
  ASSERT_EQ(total(exact), TrustBook::kRosterBudget);
  auto copy = exact;
  fit_roster(copy);
  EXPECT_EQ(copy, exact);

  // One byte over: the longest relay goes, nothing is logged, the rest stays.
  auto over = exact;
  over[5].relay = std::string(41, 'r');
  over.back().name += "y";
  ASSERT_EQ(total(over), TrustBook::kRosterBudget + 2);
  fit_roster(over);
  EXPECT_FALSE(over[5].relay);
  EXPECT_TRUE(over[4].relay);
  EXPECT_EQ(over.size(), exact.size());
  EXPECT_FALSE(logs.contains("too large"));
}

// At twice the budget with 60-byte relays, every relay goes and entries are cut from the end. The
// last id kept is that of index size − 1, so what remains is a prefix of the smallest ids, and the
// log gives how many are kept.
TEST(FitRoster, WarnsWhenEveryRelayWentAndCutsTheGreatestIds) {
  log::Capture logs;
  auto r = roster_of_size(TrustBook::kRosterBudget * 2, 60);
  size_t n = r.size();
  fit_roster(r);
  EXPECT_LE(total(r), TrustBook::kRosterBudget);
  EXPECT_LT(r.size(), n);
  for (auto& e : r) EXPECT_FALSE(e.relay);
  EXPECT_EQ(r.back().id, fmt::format("{:064x}", r.size() - 1));
  EXPECT_TRUE(logs.contains(fmt::format("the trust group is too large for one handshake; {} of it goes in each", r.size())));

  // Dropping all relays just fits: still logged, with every entry kept.
  log::Capture again;
  // Without relays this is 80 bytes under budget; ten 200-byte relays push it over, and dropping
  // them all fits again.
  auto all_relays = roster_of_size(TrustBook::kRosterBudget - 80, 0);
  for (size_t i = 0; i < 10; ++i) all_relays[i].relay = std::string(200, 'q');
  ASSERT_GT(total(all_relays), TrustBook::kRosterBudget);
  size_t count = all_relays.size();
  fit_roster(all_relays);
  EXPECT_EQ(all_relays.size(), count);
  EXPECT_TRUE(again.contains(fmt::format("{} of it goes in each", count)));
}

// entries(n) makes n fresh ids named "computer i" with no relay and 1000 as the last field.
class RosterTest : public NetTest {
 protected:
  std::string voucher = fresh_id();
  std::vector<RosterEntry> entries(size_t n) {
    std::vector<RosterEntry> r;
    for (size_t i = 0; i < n; ++i) r.push_back({fresh_id(), fmt::format("computer {}", i), std::nullopt, 1000});
    return r;
  }
};

// With nothing paired, the roster is empty and nothing is logged. One paired record becomes one
// entry carrying its id, name, relay and last field (5 here).
TEST_F(RosterTest, EmptyPairedMapGivesAnEmptyRoster) {
  log::Capture logs;
  EXPECT_TRUE(net->trust().roster(*config.paired).empty());
  EXPECT_TRUE(logs.records().empty());
  pair(voucher, {"B", "https://r.example/", false, false, 5});
  auto r = net->trust().roster(*config.paired);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (RosterEntry{voucher, "B", "https://r.example/", 5}));
}

// There are 73 entries: the voucher itself, this computer, an invalid id, and 70 fresh ones. r[5]
// is the third fresh one and is blocked. Adoption pairs 64, skips the blocked one with a log, and
// logs the cap once. It raises 64 Paired events. Each record is marked introduced, not via
// account, with `since` taken from the entry (1000).
TEST_F(RosterTest, AnOwnComputersWordLetsInAtMost64) {
  pair(voucher, {"B", std::nullopt, true, false, 1});
  auto r = entries(70);
  r.insert(r.begin(), {"not an id", "x", std::nullopt, 0});
  r.insert(r.begin(), {net->id(), "me", std::nullopt, 0});
  r.insert(r.begin(), {voucher, "itself", std::nullopt, 0});
  std::string blocked = r[5].id;
  config.blocked->write()->insert(blocked);
  log::Capture logs;
  auto in = net->trust().adopt_roster(config, voucher, r);
  EXPECT_EQ(in.size(), 64u);
  EXPECT_FALSE(paired(blocked));
  EXPECT_TRUE(logs.contains("which is blocked here"));
  size_t cap_lines = 0;
  for (auto& rec : logs.records()) cap_lines += rec.message.find("leaving the rest") != std::string::npos;
  EXPECT_EQ(cap_lines, 1u);
  EXPECT_EQ(take<NetEvent::Paired>().size(), 64u);
  auto rec = config.paired->read()->at(in[0].id);
  EXPECT_TRUE(rec.introduced);
  EXPECT_FALSE(rec.via_account);
  EXPECT_EQ(rec.since, 1000u);
}

// The person asked must know which computer vouches, when another one here goes by a name like it.
TEST_F(RosterTest, AVoucherIsNamedWithItsKeyBesideALookalike) {
  struct Case {
    const char* what;
    std::string own_name, other_name;
    bool keyed;
  };
  // A key is added to the name when another paired computer's name equals "vm" up to case, or when
  // this computer is itself named "vm".
  const std::vector<Case> cases = {
      {"a name of its own", "Desk", "Attic", false},
      {"another paired computer of that name", "Desk", "vm", true},
      {"another paired computer whose name looks the same", "Desk", "VM", true},
      {"this computer of that name", "vm", "Attic", true},
  };
  for (const auto& c : cases) {
    const std::string from = fresh_id();
    config.paired->write()->clear();
    config.device->write()->name = c.own_name;
    pair(from, {"vm", std::nullopt, false, false, 1});
    pair(fresh_id(), {c.other_name, std::nullopt, false, false, 1});
    clear_events();
    net->trust().adopt_roster(config, from, entries(1));
    auto asked = take<NetEvent::QuestionAsked>();
    ASSERT_EQ(asked.size(), 1u) << c.what;
    EXPECT_EQ(asked[0].vouched_by, c.keyed ? "vm · key " + std::string(identity::short_(from)) : "vm") << c.what;
  }
}

// The voucher's record has the third field unset, so its 17 entries become questions, capped at
// 16. Its blank name "  " falls back to the short key, and the platform is empty. Vouching again
// for asked[3] raises one more question. After 70 s the next adoption purges the old
// introductions, leaving only the new one.
TEST_F(RosterTest, AnyOtherWordBecomesQuestionsCappedPerVoucher) {
  pair(voucher, {"  ", std::nullopt, false, false, 1});
  auto in = net->trust().adopt_roster(config, voucher, entries(17));
  EXPECT_TRUE(in.empty());
  auto asked = take<NetEvent::QuestionAsked>();
  ASSERT_EQ(asked.size(), 16u);
  EXPECT_EQ(asked[0].vouched_by, std::string(identity::short_(voucher)));
  EXPECT_EQ(asked[0].platform, "");
  EXPECT_EQ(net->trust().introductions().size(), 16u);
  // Vouching again for one already introduced renews it.
  net->trust().adopt_roster(config, voucher, {RosterEntry{asked[3].id, "again", std::nullopt, 0}});
  EXPECT_EQ(take<NetEvent::QuestionAsked>().size(), 1u);
  // After 70 s the old ones are purged when the next is put in.
  clock.advance(70s);
  net->trust().adopt_roster(config, voucher, entries(1));
  EXPECT_EQ(net->trust().introductions().size(), 1u);
}

// An unpaired voucher's roster is ignored with a log. With the voucher and 255 others paired, the
// group is full, so nothing is paired or introduced, and "leaving the rest" is logged.
TEST_F(RosterTest, RosterFromAStrangerAndAFullGroupTakeNothing) {
  log::Capture logs;
  EXPECT_TRUE(net->trust().adopt_roster(config, voucher, entries(3)).empty());
  EXPECT_TRUE(logs.contains("which is no longer trusted here; ignored"));
  pair(voucher, {"B", std::nullopt, true, false, 1});
  for (auto& e : entries(255)) pair(e.id);
  EXPECT_TRUE(net->trust().adopt_roster(config, voucher, entries(2)).empty());
  EXPECT_TRUE(net->trust().introductions().empty());
  EXPECT_TRUE(logs.contains("leaving the rest"));
}

// c was forgotten at now − 1000. An entry listed since now − 5000 predates the forgetting and is
// left out. Once the forgetting is undone, the same entry only becomes a question. An entry whose
// since is `now`, newer than the forgetting, is paired, and the forgetting record is cleared.
TEST_F(RosterTest, ForgettingsAndUndoneForgettingsDecideOverVouching) {
  pair(voucher, {"B", std::nullopt, true, false, 1});
  std::string c = fresh_id();
  uint64_t now = clock.wall_ms();
  ASSERT_TRUE(net->trust().note_forgotten(c, now - 1000, ForgetScope::Heard, "C", voucher));
  // Listed since before the forgetting: left out.
  EXPECT_TRUE(net->trust().adopt_roster(config, voucher, {RosterEntry{c, "C", std::nullopt, now - 5000}}).empty());
  EXPECT_TRUE(net->trust().introductions().empty());
  // After undoing the forgetting here, an own computer's word only asks.
  ASSERT_TRUE(net->trust().undo_forgetting(*config.paired, c));
  EXPECT_TRUE(net->trust().adopt_roster(config, voucher, {RosterEntry{c, "C", std::nullopt, now - 5000}}).empty());
  EXPECT_EQ(net->trust().introductions(), std::vector<std::string>{c});
  // Re-paired after the forgetting (a newer since): let in.
  auto in = net->trust().adopt_roster(config, voucher, {RosterEntry{c, "C", std::nullopt, now}});
  EXPECT_EQ(in.size(), 1u);
  EXPECT_TRUE(net->trust().forgotten().empty());
}

TEST_F(RosterTest, LookAlikeLabels) {
  config.device->write()->name = "Studio Mac";
  pair(voucher, {"Office", std::nullopt, false, false, 1});
  EXPECT_EQ(label_lookalike(config, "  Studio M\u0430c "), "Studio M\u0430c (not this computer)");
  EXPECT_EQ(label_lookalike(config, "0ffice"), "0ffice (not the 0ffice already paired)");
  EXPECT_EQ(label_lookalike(config, " Kitchen "), " Kitchen ");
  // A renamed computer is compared by its new name, not the one asked about before.
  net->trust().rename_paired(*config.paired, voucher, "Kitchen");
  EXPECT_EQ(label_lookalike(config, "0ffice"), "0ffice");
  EXPECT_EQ(label_lookalike(config, "KITCHEN"), "KITCHEN (not the KITCHEN already paired)");
}

}  // namespace
}  // namespace marrowvane_net::testing
