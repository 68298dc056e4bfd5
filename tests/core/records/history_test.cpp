/*
 * Tests history records as text: Log::serialize and Log::deserialize for a whole log, and
 * json::to_text for runs, sessions, paths and uses. The cases cover which members are left out
 * when unset, the array forms and lenient readings accepted, and the error messages for refused
 * input. The HistoryUses tests then drive Log::in_use and Log::screen to show how timed uses
 * gather whole seconds and where screen and counted uses land.
 */
#include "core/history.h"

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace marrowvane_core::history {
namespace {

// Returns a session that is still open, with no end and no ending, as the base record for the
// cases below.
Session open_session() {
  Session s;
  s.peer = "p";
  s.name = "Desk";
  s.os = "Linux";
  s.app = "1.0.0";
  s.started = 10;
  return s;
}

// Returns the read error's message, or the marker (read) when the text reads, so each refusal case
// can search it for an expected phrase.
std::string error_of(std::string_view text) {
  auto r = Log::deserialize(text);
  return r ? std::string("(read)") : r.error().message();
}

// An empty log writes with version 1 and empty lists, and two calls to empty_snapshot compare
// equal.
TEST(History, EmptyLog) {
  EXPECT_EQ(Log::serialize(Log{}), R"({"version":1,"runs":[],"sessions":[]})");
  EXPECT_EQ(*empty_snapshot(), Log{});
  EXPECT_EQ(empty_snapshot(), empty_snapshot());
}

// Unset optional members are left out. A current run has no ended or how, an open session writes
// an empty path object and no uses, and a files use with nothing counted writes only its kind.
TEST(History, WrittenForms) {
  history::Run current{5, "1.2.0", std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_text(current), R"({"started":5,"app":"1.2.0"})");
  EXPECT_EQ(json::to_text(history::Run{5, "1.2.0", 9, RunEnd::update}), R"({"started":5,"app":"1.2.0","ended":9,"how":"update"})");

  EXPECT_EQ(json::to_text(open_session()),
            R"({"peer":"p","name":"Desk","os":"Linux","app":"1.0.0","started":10,"path":{}})");
  EXPECT_EQ(json::to_text(Use{Kind::files}), R"({"kind":"files"})");

  PathRecord moved{PathKind::direct, PathKind::relay, true, std::string("relay.example"), 1,
                   std::array<uint32_t, 2>{8, 12}};
  EXPECT_EQ(json::to_text(moved),
            R"({"first":"direct","last":"relay","lan":true,"relay":"relay.example","changes":1,"rtt_ms":[8,12]})");
  // A changes count of zero is left out too.
  moved.changes = 0;
  EXPECT_EQ(json::to_text(moved).find("changes"), std::string::npos);

  // Use members write in this order: kind, secs, codec, size, out, in, failed, bytes_out,
  // bytes_in.
  Use screen{Kind::watch_in, 30, std::string("h264"), std::array<uint32_t, 2>{1920, 1080}, 1, 2, 3, 4, 5};
  EXPECT_EQ(json::to_text(screen), R"({"kind":"watch_in","secs":30,"codec":"h264","size":[1920,1080],"out":1,)"
                                   R"("in":2,"failed":3,"bytes_out":4,"bytes_in":5})");
}

// A log with a crashed run, a current run, an open session and a fully filled closed session must
// read back equal.
TEST(History, RoundTrip) {
  Log log;
  log.runs = {{1, "1.0.0", 2, RunEnd::crashed}, {3, "1.1.0", std::nullopt, std::nullopt}};
  Session closed = open_session();
  closed.ended = 99;
  closed.path = {PathKind::relay, PathKind::direct, false, std::nullopt, 2, std::array<uint32_t, 2>{1, 2}};
  closed.used = {Use{Kind::pointer_out, 4}, Use{Kind::forward, 0, std::nullopt, std::nullopt, 0, 0, 0, 100, 200}};
  closed.ended_as = Ending::Mismatch;
  closed.reason = "versions differ";
  log.sessions = {open_session(), closed};
  auto back = Log::deserialize(Log::serialize(log));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, log);
  // The array form of every record reads as well.
  auto arrays = Log::deserialize(R"([1,[[1,"a"]],[["p","n","o","a",1,null,[],[["clipboard",2]],"Lost"]]])");
  ASSERT_TRUE(arrays) << arrays.error().message();
  EXPECT_EQ(arrays->sessions.at(0).ended_as, Ending::Lost);
  EXPECT_EQ(arrays->sessions.at(0).used.at(0).secs, 2u);
}

// Unknown members are skipped, and null reads as absent for ended, ended_as and reason. A missing
// path reads as the empty record, and a run's how may be a one-member object with null.
TEST(History, LenientWhereAllowed) {
  auto r = Log::deserialize(
      R"({"version":1,"extra":[1],"sessions":[{"peer":"p","name":"n","os":"o","app":"a","started":1,)"
      R"("ended":null,"ended_as":null,"reason":null,"more":{}}],"runs":[{"started":1,"app":"a","how":{"quit":null}}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sessions[0].path, PathRecord{});
  EXPECT_FALSE(r->sessions[0].ended_as);
  EXPECT_EQ(r->runs[0].how, RunEnd::quit);
  // Both lists may be absent and read as empty. The version, 7 here, is kept as given and written
  // back.
  auto no_lists = Log::deserialize(R"({"version":7})");
  ASSERT_TRUE(no_lists);
  EXPECT_EQ(no_lists->version, 7u);
  EXPECT_EQ(Log::serialize(*no_lists), R"({"version":7,"runs":[],"sessions":[]})");

  // Unknown members hold any well-formed JSON, numbers beyond every width included; null reads
  // as absent where a member is optional, and an enum may be a one-member object with null.
  auto odd = Log::deserialize(
      "\n {\"big\":1E+400,\"neg\":-99999999999999999999,\"version\":4294967295,\"sessions\":[{\"peer\":\"p\","
      "\"name\":\"a\\u00e9\\ud83d\\ude00\",\"os\":\"o\",\"app\":\"a\",\"started\":18446744073709551615,"
      "\"path\":{\"lan\":null,\"relay\":null,\"rtt_ms\":null,\"x\":[1e400,{\"y\":null}]},"
      "\"used\":[{\"kind\":\"watch_out\",\"codec\":null,\"size\":null,\"z\":true}],"
      "\"ended_as\":{\"Lost\":null}}]}\t");
  ASSERT_TRUE(odd) << odd.error().message();
  // 4294967295, the largest u32, reads, and the surrogate-pair escape in the name joins into one
  // character. A path whose known members are all null reads as the empty record.
  EXPECT_EQ(odd->version, UINT32_MAX);
  const Session& s = odd->sessions.at(0);
  EXPECT_EQ(s.name, "a\u00e9\U0001F600");
  EXPECT_EQ(s.started, UINT64_MAX);
  EXPECT_EQ(s.path, PathRecord{});
  EXPECT_EQ(s.used, std::vector<Use>{Use{Kind::watch_out}});
  EXPECT_EQ(s.ended_as, Ending::Lost);
  // Uses read in the order given, repeated kinds and all.
  auto repeated = Log::deserialize(R"({"version":1,"sessions":[["p","n","o","a",1,null,{},)"
                                   R"([["watch_out",12],{"kind":"pointer_out"},{"kind":"watch_out"}]]]})");
  ASSERT_TRUE(repeated) << repeated.error().message();
  const auto& used = repeated->sessions.at(0).used;
  ASSERT_EQ(used.size(), 3u);
  EXPECT_EQ(used[0], (Use{Kind::watch_out, 12}));
  EXPECT_EQ(used[1].kind, Kind::pointer_out);
  EXPECT_EQ(used[2].kind, Kind::watch_out);
}

// Only what JSON requires is escaped: newline, control byte, quote, backslash, backspace, form
// feed, carriage return and tab. The slash, é and the 0x7f byte are written as they are.
TEST(History, NamesAreEscapedOnlyWhereJsonNeedsIt) {
  Session s = open_session();
  s.name = "a\nb\x01" "c/\u00e9\"\\\b\f\r\t\x7f";
  EXPECT_NE(json::to_text(s).find("\"name\":\"a\\nb\\u0001c/\u00e9\\\"\\\\\\b\\f\\r\\t\x7f\""), std::string::npos)
      << json::to_text(s);
}

// Each refused text must give an error containing the listed phrase. The phrases name the field,
// the expected type or the variants, often with the line and column where reading stopped. A
// fourth top-level array element counts as trailing characters.
TEST(History, Refusals) {
  const std::string session = R"("peer":"p","name":"n","os":"o","app":"a","started":1)";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"runs":[]})", "missing field `version`"},
      {R"({"version":1,"runs":null})", "invalid type: null"},
      {R"({"version":1,"version":1})", "duplicate field `version`"},
      {R"({"version":4294967296})", "expected u32"},
      {R"({"version":1,"runs":[{"started":1,"app":"a","how":"Update"}]})", "unknown variant `Update`"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"ended_as":"Closed"}]})", "unknown variant `Closed`"},
      {R"({"version":1,"sessions":[{"peer":"p","name":"n","app":"a","started":1}]})", "missing field `os`"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"path":null}]})", "invalid type: null"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"used":[{"kind":"files","size":[1]}]}]})", "invalid length 1"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"path":{"rtt_ms":[1,2,3]}}]})", "invalid length 3"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"used":[{"kind":"files","secs":null}]}]})", "invalid type: null"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"used":[{"secs":1}]}]})", "missing field `kind`"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"path":{"changes":-1}}]})", "invalid value"},
      {R"([1,[],[],4])", "trailing characters"},
      {R"({"version":1,"runs":[{"started":1}]})", "missing field `app`"},
      {R"({"version":1,"runs":[[1]]})", "invalid length 1, expected struct Run with 4 elements at line 1 column 24"},
      {R"({"version":1,"runs":[{"started":18446744073709551616,"app":"a"}]})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 52"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"version":1E+400})", "number out of range at line 1 column 17"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"used":[{"kind":"Clipboard"}]}]})",
       "unknown variant `Clipboard`, expected one of `pointer_out`, `pointer_in`, `watch_out`, `watch_in`, "
       "`extend_out`, `extend_in`, `clipboard`, `files`, `internet_out`, `internet_in`, `forward` at line 1 column"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"path":{"first":"up"}}]})",
       "unknown variant `up`, expected `direct` or `relay`"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"path":{"rtt_ms":7}}]})", "invalid type: integer `7`, expected a tuple of size 2"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"path":{"changes":null}}]})", "invalid type: null"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"used":null}]})", "invalid type: null, expected a sequence"},
      {R"({"version":1,"sessions":[{)" + session + R"(,"used":[{"kind":"files","out":null}]}]})", "invalid type: null"},
      {R"({"version":1,"sessions":{}})", "invalid type: map, expected a sequence"},
      {R"({"version":1,"runs":["x"]})", "invalid type: string \"x\", expected struct Run"},
      {R"({"version":1,"sessions":[{"peer":"p","os":"o","app":"a"}]})", "missing field `name`"},
      {R"({"version":1,"runs":[{"started":1,"app":"a\x"}]})", "at line 1 column"},
      {"{\"version\":1,\"runs\":[{\"started\":1,\"app\":\"a\x01\"}]}", "at line 1 column"},
      {R"({"version":1} x)", "trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_NE(error_of(c.text).find(c.error), std::string::npos) << c.text << " -> " << error_of(c.text);
}

// name() gives each enum value as the file writes it: Ending values capitalised, the others in
// lower case.
TEST(History, EnumNamesInOrder) {
  EXPECT_EQ(name(Ending::TheyClosed), "TheyClosed");
  EXPECT_EQ(name(Ending::Mismatch), "Mismatch");
  EXPECT_EQ(name(Kind::forward), "forward");
  EXPECT_EQ(name(Kind::internet_in), "internet_in");
  EXPECT_EQ(name(RunEnd::crashed), "crashed");
  EXPECT_EQ(name(PathKind::relay), "relay");
}

// in_use takes the whole set of current uses as peer and kind pairs and returns false when nothing
// changes. Uses are added only to the peer's open session, never to an ended one.
TEST(HistoryUses, TimedUsesCountWholeSecondsAcrossStopsAndRestarts) {
  Log log;
  log.sessions = {open_session(), open_session()};
  log.sessions[0].ended_as = Ending::WeClosed;  // an ended session is never touched
  const std::set<std::pair<std::string, Kind>> pointing{{"p", Kind::pointer_out}, {"q", Kind::watch_in}};
  // q has no session, so its use is dropped, and p's first session has ended, so only the second
  // gets the use.
  EXPECT_TRUE(log.in_use(1'000, pointing));
  ASSERT_EQ(log.sessions[1].used.size(), 1u) << "a use shows from the moment it starts";
  EXPECT_EQ(log.sessions[1].used[0].secs, 0u);
  EXPECT_FALSE(log.in_use(2'000, pointing)) << "the same uses change nothing";
  EXPECT_TRUE(log.in_use(3'700, {}));
  // 1000 to 3700 is 2.7 s, counted as 2 whole seconds.
  EXPECT_EQ(log.sessions[1].used[0].secs, 2u);
  // The 0.7 s left over is carried: 0.5 s more makes a third second.
  EXPECT_TRUE(log.in_use(10'000, pointing));
  EXPECT_TRUE(log.in_use(10'500, {}));
  EXPECT_EQ(log.sessions[1].used[0].secs, 3u);
  EXPECT_TRUE(log.sessions[0].used.empty());

  // Counted kinds are not timed and change nothing.
  EXPECT_FALSE(log.in_use(11'000, {{"p", Kind::clipboard}, {"p", Kind::files}, {"p", Kind::forward}}));
  EXPECT_EQ(log.sessions[1].used.size(), 1u);
}

// screen and use_of act on the peer's newest open session, and here watch_out comes before
// forward. A second report for watch_out updates the same use's size. An unknown peer changes
// nothing.
TEST(HistoryUses, ScreensAndCountedUsesGoToThePeersNewestOpenSessionInKindOrder) {
  Log log;
  log.sessions = {open_session(), open_session()};
  log.screen("p", Kind::watch_out, std::string("h264"), {1920, 1080});
  log.screen("p", Kind::watch_out, std::nullopt, {1280, 720});
  ++log.sessions[1].use_of(Kind::forward).out;
  log.screen("nobody", Kind::watch_out, std::string("h264"), {1, 1});
  EXPECT_TRUE(log.sessions[0].used.empty());
  ASSERT_EQ(log.sessions[1].used.size(), 2u);
  const Use& screen = log.sessions[1].used[0];
  EXPECT_EQ(screen.kind, Kind::watch_out);
  EXPECT_EQ(screen.codec, "h264") << "a codec not given keeps the one known";
  EXPECT_EQ(screen.size, (std::array<uint32_t, 2>{1280, 720}));
  EXPECT_EQ(log.sessions[1].used[1].kind, Kind::forward);
  EXPECT_EQ(log.sessions[1].used[1].out, 1u);
}

}  // namespace
}  // namespace marrowvane_core::history
