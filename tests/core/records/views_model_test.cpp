// The pure models the window draws from: version order, history lines, list rows, map.
#include <gtest/gtest.h>
#include <time.h>

#include "core/config/records.h"
#include "core/discovery.h"
#include "core/history.h"
#include "core/identity.h"
#include "core/map.h"
#include "core/net.h"
#include "core/protocol/paths.h"
#include "core/rows.h"
#include "core/update.h"
#include "support/env_var.h"

namespace marrowvane_core {
namespace {

// Expected order: a pre-release ranks below its release, numeric identifiers compare as numbers
// (beta.2 below beta.11), numeric below alphanumeric, and a longer identifier list above its
// prefix; a build suffix ranks above the plain release and build numbers compare as numbers. A
// malformed candidate or current version, or a major part too large to hold, gives false.
TEST(IsNewer, SemanticVersionOrder) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  } cases[] = {
      {"0.1.13", "0.1.14", true},         {"0.1.14", "0.1.13", false},
      {"0.1.13", "0.1.13", false},        {"0.1.13", "v0.1.14", false},
      {"0.1.14-beta.1", "0.1.14", true},  {"0.1.14", "0.1.14-beta.1", false},
      {"0.1.9", "0.1.10", true},          {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true}, {"1.0.0-beta.2", "1.0.0-beta.11", true},
      {"1.0.0", "1.0.0+build.1", true},   {"1.0.0+build.2", "1.0.0+build.10", true},
      {"1.0.0", " 1.0.1", false},         {"1.0", "1.0.1", false},
      {"1.0.0", "01.0.1", false},         {"1.0.0", "1.0.1-", false},
      {"1.0.0", "1.0.1-01", false},       {"", "1.0.0", false},
      {"1.0.0", "99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::is_newer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
}

// ---- history lines ----

class HistoryLines : public ::testing::Test {
 protected:
  // tz_ is built before SetUp runs, so the tzset call there loads UTC and every wall-clock label
  // below reads in UTC.
  marrowvane_test::EnvVar tz_{"TZ", std::string("UTC")};
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  // 2026-03-10 12:00:00 UTC, a Tuesday.
  static constexpr uint64_t kNow = 1773144000000;
  // One minute; every time here is in milliseconds since the epoch.
  static constexpr uint64_t kMin = 60'000;

  // Builds a session for peer named "Desk " plus the peer; ended_as is set on its own, so a
  // session can have an ending without an end time.
  static history::Session session(uint64_t started, std::optional<uint64_t> ended, std::optional<history::Ending> e,
                                  std::string peer = "p1") {
    history::Session s;
    s.peer = peer;
    s.name = "Desk " + peer;
    s.started = started;
    s.ended = ended;
    s.ended_as = e;
    return s;
  }
};

TEST_F(HistoryLines, ThreeShortDropsFoldAndCleanCloseStays) {
  using history::Ending;
  history::Log log;
  // The first session starts at 11:00 and closes cleanly ten minutes later.
  uint64_t t = kNow - 60 * kMin;
  log.sessions.push_back(session(t, t + 10 * kMin, Ending::WeClosed));
  uint64_t a = t + 20 * kMin;
  log.sessions.push_back(session(a, a + kMin / 2, Ending::Lost));
  // The three p1 drops start at a, a + 1.5 min and a + 4.5 min, each shorter than the gap rule
  // allows, so they fold into one line.
  uint64_t b = a + kMin / 2 + kMin;
  log.sessions.push_back(session(b, b + 2 * kMin, Ending::TimedOut));
  // p2's drop sits between p1's drops yet does not break p1's run, so folding groups sessions by
  // peer rather than by strict adjacency.
  log.sessions.push_back(session(b + 3 * kMin, b + 4 * kMin, Ending::Lost, "p2"));  // another peer between
  uint64_t c = b + 2 * kMin + kMin;
  log.sessions.push_back(session(c, c + kMin, Ending::Lost));
  auto lines = history::lines(log, std::string("p1"), kNow);
  ASSERT_EQ(lines.size(), 2u);
  // Lines come newest first: the folded run, then the clean close.
  EXPECT_EQ(lines[0].end, "Dropped 3 times in 5 minutes");
  EXPECT_EQ(lines[0].times, 3u);
  EXPECT_TRUE(lines[0].trouble);
  EXPECT_EQ(lines[0].when, history::time_label(c, kNow));  // the newest drop's start
  EXPECT_EQ(lines[1].end, "Closed here");
  EXPECT_EQ(lines[1].when, "Today 11:00, 10 min");
  EXPECT_FALSE(lines[1].trouble);
  EXPECT_TRUE(history::lines(log, std::string("nobody"), kNow).empty());
  // With no peer filter every peer is listed: p1's folded run, p2's single drop and the clean
  // close.
  EXPECT_EQ(history::lines(log, std::nullopt, kNow).size(), 3u);
}

TEST_F(HistoryLines, RunsThatDoNotFold) {
  using history::Ending;
  // Builds n lost sessions, each lasting length ms with gap ms between the end of one and the
  // start of the next, all for peer p1.
  auto drops = [&](uint64_t length, uint64_t gap, int n) {
    history::Log log;
    uint64_t t = kNow - 100 * kMin;
    for (int i = 0; i < n; ++i) {
      log.sessions.push_back(session(t, t + length, Ending::Lost));
      t += length + gap;
    }
    return history::lines(log, std::nullopt, kNow);
  };
  // Two drops never fold; a gap of 300000 ms (five minutes) keeps three drops apart while 299999
  // ms folds them, and drops that last five minutes do not fold.
  EXPECT_EQ(drops(kMin, kMin, 2).size(), 2u);
  EXPECT_EQ(drops(kMin, 300'000, 3).size(), 3u);
  EXPECT_EQ(drops(kMin, 299'999, 3).size(), 1u);
  EXPECT_EQ(drops(300'000, kMin, 3).size(), 3u);
  // A span under a minute still reads one minute, without "s".
  EXPECT_EQ(drops(1000, 1000, 3)[0].end, "Dropped 3 times in 1 minute");
  EXPECT_EQ(drops(59'000, 1000, 3)[0].end, "Dropped 3 times in 2 minutes");
}

TEST_F(HistoryLines, OpenCrashedAndRefusedSessions) {
  history::Log log;
  // This session has no end time but a Crashed ending, so it reads as stopped, not as still
  // connected.
  log.sessions.push_back(session(kNow - 5 * kMin, std::nullopt, history::Ending::Crashed));
  log.sessions.push_back(session(kNow - 4 * kMin, kNow - 4 * kMin, history::Ending::Refused));
  log.sessions.push_back(session(kNow - 3 * kMin, std::nullopt, std::nullopt));
  auto l = history::lines(log, std::nullopt, kNow);
  ASSERT_EQ(l.size(), 3u);
  // Only a session with neither an end nor an ending reads as connected.
  EXPECT_EQ(l[0].end, "Connected");
  EXPECT_EQ(l[0].when, "Today 11:57, still connected");
  EXPECT_FALSE(l[0].trouble);
  // A refused session shows its start with no duration and is marked as trouble.
  EXPECT_EQ(l[1].when, "Today 11:56");
  EXPECT_TRUE(l[1].trouble);
  EXPECT_EQ(l[2].when, "Today 11:55");
  EXPECT_EQ(l[2].end, "Marrowvane stopped here without closing");
  // A session with no recorded uses reads "Nothing but the connection".
  EXPECT_EQ(l[2].used, "Nothing but the connection");
}

TEST_F(HistoryLines, ComputersOfOneNameAreToldApartByTheirKeys) {
  history::Log log;
  for (const char* peer : {"p1", "p2", "p3"}) {
    log.sessions.push_back(session(kNow - 5 * kMin, kNow - 4 * kMin, history::Ending::WeClosed, peer));
    // p1 and p2 share the name "vm"; p3 alone is "desk".
    log.sessions.back().name = peer == std::string("p3") ? "desk" : "vm";
  }
  auto l = history::lines(log, std::nullopt, kNow);
  ASSERT_EQ(l.size(), 3u);
  std::map<std::string, std::string> names;
  for (const auto& line : l) names[line.peer] = line.name;
  // A name shared by more than one peer gets " · key " and that peer's short id; a unique name
  // stays bare.
  EXPECT_EQ(names["p1"], "vm \u00b7 key " + std::string(identity::short_("p1")));
  EXPECT_EQ(names["p2"], "vm \u00b7 key " + std::string(identity::short_("p2")));
  EXPECT_EQ(names["p3"], "desk");
}

TEST_F(HistoryLines, Labels) {
  using history::Kind;
  struct D {
    uint64_t ms;
    const char* text;
  } durations[] = {{59'999, "under a minute"}, {60'000, "1 min"},    {3'600'000, "1 h"},
                   {5'400'000, "1 h 30 min"},  {86'400'000, "a day"}, {172'799'999, "a day"},
                   {172'800'000, "2 days"}};
  for (const auto& d : durations) EXPECT_EQ(history::duration_label(d.ms), d.text) << d.ms;

  uint64_t day = 86'400'000;
  // 00:30 on the day of kNow, so 40 minutes earlier falls on the previous day.
  uint64_t half_past_midnight = kNow - 11 * 3'600'000 - 30 * kMin;
  EXPECT_EQ(history::time_label(half_past_midnight - 40 * kMin, half_past_midnight), "Yesterday 23:50");
  // Three days back shows the weekday, seven days back the day and month, a year back adds the
  // year, and a future time shows its date rather than a relative word.
  EXPECT_EQ(history::time_label(kNow - 3 * day, kNow), "Sat 12:00");
  EXPECT_EQ(history::time_label(kNow - 7 * day, kNow), "3 Mar 12:00");
  EXPECT_EQ(history::time_label(kNow - 365 * day, kNow), "10 Mar 2025 12:00");
  EXPECT_EQ(history::time_label(kNow + day, kNow), "11 Mar 12:00");

  // Builds a Use of kind k with its sent and failed counts.
  auto use = [](Kind k, uint64_t out = 0, uint64_t failed = 0) {
    history::Use u;
    u.kind = k;
    u.out = out;
    u.failed = failed;
    return u;
  };
  // A files use with zero counts adds nothing, so the label falls back as if there were no uses.
  EXPECT_EQ(history::used_label({use(Kind::files)}), "Nothing but the connection");
  EXPECT_EQ(history::used_label({use(Kind::pointer_out)}), "Your pointer on it");
  // Uses are joined with commas in the order given; file counts appear once nonzero.
  EXPECT_EQ(history::used_label({use(Kind::pointer_out), use(Kind::watch_out), use(Kind::files, 3, 1)}),
            "Your pointer on it, watched its screen, files: 3 sent, 1 did not arrive");
  EXPECT_EQ(history::used_label({use(Kind::forward, 1)}), "A connection to a port here");
  // A forward count of one reads as "A connection"; larger counts give the number and plural.
  EXPECT_EQ(history::used_label({use(Kind::forward, 5)}), "5 connections to ports here");

  using history::PathKind;
  history::PathRecord p;
  p.first = PathKind::direct;
  // With only first set the label is empty.
  EXPECT_EQ(history::path_label(p), "");
  p.last = PathKind::relay;
  p.lan = true;
  // When first and last differ the label reads "first, then last", and lan adds "same network" to
  // a direct first part.
  EXPECT_EQ(history::path_label(p), "Direct, same network, then through a relay");
  p.first = PathKind::relay;
  p.relay = "relay.example";
  // The relay name appears only when the path stayed on the relay; the next case drops it once the
  // path changes.
  EXPECT_EQ(history::path_label(p), "Through a relay (relay.example)");
  p.last = PathKind::direct;
  EXPECT_EQ(history::path_label(p), "Through a relay, then direct");
  p.first.reset();
  p.lan = false;
  // With first absent the label describes last alone, and lan false reads "over the internet".
  EXPECT_EQ(history::path_label(p), "Direct, over the internet");

  // Started at 10:00 and ended an hour later for an update; without an end the label reads
  // "running now".
  history::Run run{kNow - 2 * 3'600'000, "0.1.13", kNow - 3'600'000, history::RunEnd::update};
  EXPECT_EQ(history::run_label(run, kNow), "Marrowvane 0.1.13, Today 10:00, 1 h: closed for an update");
  run.ended.reset();
  run.how.reset();
  EXPECT_EQ(history::run_label(run, kNow), "Marrowvane 0.1.13, Today 10:00: running now");
}

// ---- rows ----

struct RowWorld {
  // Sources holds pointers to these members, so each build reads the world as it stands at that
  // call, and tests change fields between builds.
  std::string own = "own-computer-id";
  std::map<std::string, config::Paired> paired;
  std::map<std::string, device::DeviceInfo> known, peers;
  discovery::Discovered::Sightings discovered;
  std::set<std::string> requested, dropped, on_account;
  net::Asker::Requests asking;
  std::map<std::string, uint64_t> last_seen;
  std::map<std::string, rows::Refusal> refusals;
  std::map<std::string, rows::Link> connected;
  std::map<std::string, std::pair<net::Asker, uint64_t>> confirming;
  std::map<std::string, net::Mismatch> mismatched;
  std::map<std::string, std::string> account_versions;
  std::optional<std::string> legacy;

  static device::DeviceInfo info(std::string name, std::string version = "0.1.13") {
    device::DeviceInfo d;
    d.name = std::move(name);
    d.os = device::Os::Linux;
    d.app_version = std::move(version);
    return d;
  }
  void pair(const std::string& id, std::string name, bool account = false) {
    config::Paired p;
    p.name = std::move(name);
    p.via_account = account;
    paired[id] = p;
  }
  // A sighting gets the number 0 and no address.
  void sight(const std::string& id, std::string name, uint16_t protocol = 4, std::string app = "") {
    discovery::Discovered d;
    d.id = id;
    d.name = std::move(name);
    d.protocol = protocol;
    d.app_version = std::move(app);
    discovered[id] = {d, 0};
  }
  std::vector<rows::Row> build() const {
    rows::Sources s;
    s.own_id = own;
    if (legacy) s.legacy_id = *legacy;
    s.paired = &paired;
    s.known = &known;
    s.peers = &peers;
    s.discovered = &discovered;
    s.requested = &requested;
    s.pair_requests = &asking;
    s.confirming = &confirming;
    s.last_seen = &last_seen;
    s.auth_failures = &refusals;
    s.dropped = &dropped;
    s.connected = &connected;
    s.our_version = "0.1.13";
    s.mismatched = &mismatched;
    s.account_versions = &account_versions;
    s.on_account = &on_account;
    return rows::rows(s);
  }
  // Throws rather than returning null, so a missing row fails the test with the id in its message.
  static const rows::Row& by_id(const std::vector<rows::Row>& rs, const std::string& id) {
    for (const auto& r : rs) {
      if (r.id == id) return r;
    }
    throw std::runtime_error("no row " + id);
  }
};

TEST(Rows, WhoGetsARowAndNames) {
  RowWorld w;
  w.legacy = "legacy-id";
  // The own id and the legacy id are paired yet get no rows, and an id that is only known gets
  // none either.
  w.pair(w.own, "me");
  w.pair("legacy-id", "old me");
  w.known["only-known"] = RowWorld::info("Ghost");
  w.pair("offline-pc", "Paired name");
  w.known["offline-pc"] = RowWorld::info("Remembered");
  w.last_seen["offline-pc"] = 42;
  w.pair("account-pc", "Account name", true);
  w.known["account-pc"] = RowWorld::info("Old own name");
  w.peers["live-pc"] = RowWorld::info("  Live  ");
  w.pair("live-pc", "whatever", true);
  w.last_seen["live-pc"] = 7;
  w.sight("blank-name-pc-id", "   ");
  auto rs = w.build();
  ASSERT_EQ(rs.size(), 4u);
  for (const auto& r : rs) {
    EXPECT_NE(r.id, w.own);
    EXPECT_NE(r.id, "legacy-id");
    EXPECT_NE(r.id, "only-known");
  }
  const auto& off = RowWorld::by_id(rs, "offline-pc");
  // A hand-paired computer shows its remembered name over the paired one, while an account-paired
  // one keeps the paired name.
  EXPECT_EQ(off.name, "Remembered");
  EXPECT_EQ(off.last_seen, 42u);
  EXPECT_FALSE(off.online);
  ASSERT_TRUE(off.info);
  EXPECT_EQ(off.trust, rows::Trust::ByHand);
  EXPECT_EQ(RowWorld::by_id(rs, "account-pc").name, "Account name");
  const auto& live = RowWorld::by_id(rs, "live-pc");
  // A live peer's name is trimmed, and a live row carries no last_seen even when one is stored.
  EXPECT_EQ(live.name, "Live");
  EXPECT_FALSE(live.last_seen);
  EXPECT_EQ(live.trust, rows::Trust::ViaAccount);
  const auto& blank = RowWorld::by_id(rs, "blank-name-pc-id");
  // A sighting whose name is only spaces falls back to the short id and is marked unnamed.
  EXPECT_EQ(blank.name, std::string(identity::short_("blank-name-pc-id")));
  EXPECT_FALSE(blank.named);
  // Online first, then nearby, then the rest.
  EXPECT_EQ(rs[0].id, "live-pc");
  EXPECT_EQ(rs[1].id, "blank-name-pc-id");
}

// A computer let in here waits for its person to confirm the words: its row names it by the
// name it asked under, as an asking computer's does, until its own record gives another.
TEST(Rows, AComputerLetInIsNamedAsItAskedUntilItAnnounces) {
  RowWorld w;
  // The entry pairs the asker record with a number.
  w.confirming["bravo-id"] = {net::Asker{"Bravo", {}, std::nullopt}, 5};
  auto rs = w.build();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].name, "Bravo");
  EXPECT_TRUE(rs[0].named);
  EXPECT_EQ(rs[0].pending, rows::Pending::Confirming);
  EXPECT_TRUE(rs[0].words);
  // A sighting's name does not replace the asked name, but a known record's name does.
  w.sight("bravo-id", "Bravo on the network");
  EXPECT_EQ(w.build()[0].name, "Bravo");
  w.known["bravo-id"] = RowWorld::info("Bravo's laptop");
  EXPECT_EQ(w.build()[0].name, "Bravo's laptop");
  // Asked under a blank name and not seen: the short id, as for any computer without one.
  w.discovered.clear();
  w.known.clear();
  w.confirming["bravo-id"].first.name = "  ";
  EXPECT_EQ(w.build()[0].name, std::string(identity::short_("bravo-id")));
}

TEST(Rows, LookAlikeStrangersWordsAndSkew) {
  RowWorld w;
  w.pair("paired-pc", "Studio");
  // After trimming, this sighting's name equals the paired "Studio", so it is flagged as a
  // different computer.
  w.sight("stranger", "Studio ");
  w.sight("asker", "Studio");
  w.asking["asker"] = {net::Asker{"Studio", "Linux", std::nullopt}, 0};
  // introduced_by names the paired computer, which vouches for this asker, so its row gets no
  // pairing words.
  w.asking["vouched"] = {net::Asker{"Other", "", std::string("paired-pc")}, 0};
  w.requested.insert("wanted");
  w.sight("old-proto", "Old", 3, "0.0.9");
  // The mismatch stores protocol 2 and app 0.0.1, but needs_update reports 3 and 0.0.9 taken from
  // the sighting.
  w.mismatched["old-proto"] = net::Mismatch{uint16_t(2), std::string("0.0.1")};
  w.mismatched["gone"] = net::Mismatch{std::nullopt, std::nullopt};
  w.pair("gone", "Gone");
  // With nothing else known for "gone", its app version comes from the account record.
  w.account_versions["gone"] = "0.2.0";
  w.peers["older-pc"] = RowWorld::info("Older", "0.1.2");
  // This live peer has a recorded mismatch yet gets no needs_update, only older.
  w.mismatched["older-pc"] = net::Mismatch{uint16_t(3), std::nullopt};
  auto rs = w.build();
  EXPECT_EQ(RowWorld::by_id(rs, "stranger").name, "Studio (not the Studio already paired)");
  EXPECT_EQ(RowWorld::by_id(rs, "asker").name, "Studio");
  EXPECT_EQ(RowWorld::by_id(rs, "asker").words, identity::pairing_words(w.own, "asker"));
  EXPECT_EQ(RowWorld::by_id(rs, "asker").pending, rows::Pending::Asking);
  EXPECT_FALSE(RowWorld::by_id(rs, "vouched").words);
  EXPECT_EQ(RowWorld::by_id(rs, "wanted").pending, rows::Pending::Request);
  EXPECT_TRUE(RowWorld::by_id(rs, "wanted").words);
  EXPECT_FALSE(RowWorld::by_id(rs, "stranger").needs_update);  // announces protocol 4
  const auto& old = RowWorld::by_id(rs, "old-proto");
  ASSERT_TRUE(old.needs_update);
  EXPECT_EQ(old.needs_update->theirs, 3);
  EXPECT_EQ(old.needs_update->their_app, "0.0.9");
  EXPECT_EQ(old.needs_update->ours, 4);
  const auto& gone = RowWorld::by_id(rs, "gone");
  ASSERT_TRUE(gone.needs_update);
  EXPECT_FALSE(gone.needs_update->theirs);
  EXPECT_EQ(gone.needs_update->their_app, "0.2.0");
  const auto& older = RowWorld::by_id(rs, "older-pc");
  EXPECT_FALSE(older.needs_update);
  EXPECT_TRUE(older.older);
}

TEST(Rows, CaseOnlyNamesOrderById) {
  RowWorld w;
  w.pair("b-id", "desk");
  w.pair("a-id", "DESK");
  w.pair("c-id", "Attic");
  auto rs = w.build();
  ASSERT_EQ(rs.size(), 3u);
  // Sorting ignores case and breaks ties by id: Attic first, then DESK (a-id) before desk (b-id).
  EXPECT_EQ(rs[0].id, "c-id");
  EXPECT_EQ(rs[1].id, "a-id");
  EXPECT_EQ(rs[2].id, "b-id");
}

// ---- map ----

TEST(Map, EmptyReportsHoldMeAndPaired) {
  std::map<std::string, config::Paired> paired;
  paired["p1"].name = "Laptop";
  std::map<std::string, device::DeviceInfo> known;
  known["stranger"].name = "Unseen";
  // With no reports, nodes are this computer plus the paired ones; a computer that is only known
  // gets no node.
  auto m = map::build("me", {}, known, paired);
  ASSERT_EQ(m.nodes.size(), 2u);
  EXPECT_TRUE(m.nodes[0].me);
  EXPECT_TRUE(m.nodes[0].linked);
  EXPECT_FALSE(m.nodes[1].linked);
  EXPECT_FALSE(m.nodes[1].reported);
  EXPECT_TRUE(m.links.empty());
  EXPECT_TRUE(m.flows.empty());
}

TEST(Map, LinksRelaysAndFlowsMerge) {
  using protocol::PathLink;
  std::map<std::string, protocol::Paths> paths;
  auto& a = paths["aaa"];
  a.relay = "https://relay.example./x";
  // aaa reports a link to itself, which is left out of the map.
  a.links = {PathLink{"bbb", true, 30}, PathLink{"aaa", false, 1}, PathLink{"ccc", false, std::nullopt}};
  // aaa's driving and bbb's driven_by describe one pointer flow, which merges into a single flow.
  a.driving = "bbb";
  // aaa watching itself and being reached through itself produce no flow.
  a.watched_by = {"zzz-only-named-here", "aaa"};
  a.internet_via = "aaa";
  auto& b = paths["bbb"];
  b.links = {PathLink{"aaa", false, 20}};
  b.driven_by = "aaa";
  auto& c = paths["ccc"];
  c.relay = "https://relay.example./x";
  c.links = {PathLink{"ddd", false, 5}};
  std::map<std::string, device::DeviceInfo> known;
  known["bbb"].name = "Bee";
  known["bbb"].platform = "";
  known["bbb"].os = device::Os::Windows;
  auto m = map::build("aaa", paths, known, {});
  ASSERT_EQ(m.links.size(), 3u);
  EXPECT_EQ(m.links[0].a, "aaa");
  EXPECT_EQ(m.links[0].b, "bbb");
  EXPECT_EQ(m.links[0].direct, false);
  // aaa and bbb disagree about their link; the merged link carries bbb's values, relayed at 20 ms.
  EXPECT_EQ(m.links[0].rtt_ms, 20u);
  // bbb names no relay, so the relayed pair falls back to aaa's.
  EXPECT_EQ(m.links[0].relay, "https://relay.example./x");
  EXPECT_EQ(m.links[2].a, "ccc");
  EXPECT_EQ(m.links[2].relay, "https://relay.example./x");
  // Both relay URLs are the same, so they give a single relay, labelled by its host without the
  // trailing dot.
  ASSERT_EQ(m.relays.size(), 1u);
  EXPECT_EQ(m.relays[0].label, "relay.example");
  ASSERT_EQ(m.flows.size(), 2u);
  EXPECT_EQ(m.flows[0], (map::Flow{"aaa", "zzz-only-named-here", map::FlowKind::Screen}));
  EXPECT_EQ(m.flows[1], (map::Flow{"aaa", "bbb", map::FlowKind::Pointer}));
  const map::Node* named_here = nullptr;
  // A computer named only in a flow still gets a node labelled by its short id, with no platform
  // and no link.
  for (const auto& n : m.nodes) {
    if (n.id == "zzz-only-named-here") named_here = &n;
    // An empty platform falls back to the OS name.
    if (n.id == "bbb") EXPECT_EQ(n.platform, "Windows");
  }
  ASSERT_TRUE(named_here);
  EXPECT_EQ(named_here->name, std::string(identity::short_("zzz-only-named-here")));
  EXPECT_EQ(named_here->platform, "");
  EXPECT_FALSE(named_here->linked);
}

TEST(Map, RelayLabels) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"https://relay.example.com./path", "relay.example.com"},
               {"https://relay.example.com.:443/x", "relay.example.com.:443"},
               {"relay.example.com/x", "relay.example.com"},
               {"https://", ""},
               {"a://b.://c", "b"}};
  for (const auto& c : cases) EXPECT_EQ(map::relay_label(c.in), c.out) << c.in;
}

TEST(Map, CaseOnlyNamesOrderByIdAndMeFirst) {
  std::map<std::string, config::Paired> paired;
  paired["b"].name = "desk";
  paired["a"].name = "Desk";
  paired["c"].name = "Attic";
  auto m = map::build("z", {}, {}, paired);
  ASSERT_EQ(m.nodes.size(), 4u);
  // This computer comes first, then the others by name ignoring case, with ties by id.
  EXPECT_EQ(m.nodes[0].id, "z");
  EXPECT_EQ(m.nodes[1].id, "c");
  EXPECT_EQ(m.nodes[2].id, "a");
  EXPECT_EQ(m.nodes[3].id, "b");
}

}  // namespace
}  // namespace marrowvane_core
