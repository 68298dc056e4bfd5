// The core's status as windows receive it: the whole record, its start values, and the
// records nested in it.
#include "app/ipc/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "app/ipc/sample.h"
#include "app/ipc/helpers.h"
#include "core/json/json.h"

namespace marrowvane::ipc {
namespace {

namespace json = marrowvane_core::json;

using testing::error_of;
using testing::expect_form;

// The exact text Status::serialize writes for the start status, with keys in field order.
// StartValues compares it byte for byte, so adding, renaming or reordering a Status field means
// editing this string. Keys such as desk_note, plugged_phones and confirming are absent because
// the writer leaves them out while they are empty or none.
const char kDefault[] =
    R"({"endpoint":null,"net_error":null,"relay":null,"discovered":{},"connected":{},"auth_failures":{},)"
    R"("pair_requests":{},"account_versions":{},"capture_running":false,"permissions_ok":false,"capture_error":null,)"
    R"("relay_setting":"","clipboard":null,"clip_history":[],"sends_in_flight":0,"removing":[],"action_error":null,)"
    R"("screen_capture":{"Unsupported":"Not checked yet."},"mirroring":[],"mirroring_relayed":[],"curtain":[],)"
    R"("screen_decode":{"Unsupported":"Not checked yet."},"screen_extend":{"Unsupported":"Not checked yet."},)"
    R"("lock_screen":"unsupported","extended":{},"extend_invites":{},"cables_running":false,"watching":null,)"
    R"("driver":null,"watch_error":null,"mirror_asked":null,"driver_asked":null,"driver_asks":0,"input_asks":{},)"
    R"("bluetooth":null,"secure_input_here":null,"secure_input_peers":{},"desk_peers":{},"last_front_app":null,)"
    R"("rung_by":null,"notes":[],"ringing":{},"waking":{},"asked_to_update":{},"update_asks":0,)"
    R"("update_asked_by":null,"update":"Current","quitting_for_update":false,"routing":null,"routing_for":{},)"
    R"("forwards":{},"visits":{},"paths":{},"link_tests":{},)"
    R"("connection_history":{"version":1,"runs":[],"sessions":[]},"report":null,"report_seq":0,)"
    R"("crashes_waiting":0,"crashes_sent":null,"crashes_sending":false})";

// The fourteen keys a status must have, with values of their start form.
const char kRequiredOnly[] =
    R"({"discovered":{},"connected":{},"auth_failures":{},"pair_requests":{},"capture_running":false,)"
    R"("permissions_ok":false,"relay_setting":"","removing":[],"screen_capture":{"Unsupported":"Not checked yet."},)"
    R"("mirroring":[],"screen_decode":{"Unsupported":"Not checked yet."},"secure_input_peers":{},"notes":[],)"
    R"("ringing":{}})";

TEST(StatusRecord, StartValues) {
  Status start = Status::default_();
  // Writing the start status must give kDefault exactly, including key order and every nested
  // start value, such as the three Unsupported readiness records.
  EXPECT_EQ(Status::serialize(start), kDefault);
  // Reading kDefault back must give a record equal to the start status, so the text holds every
  // field's start value with nothing lost in either direction.
  EXPECT_EQ(*Status::deserialize(kDefault), start);
  // A status that gives only the required keys reads as the start status; so does one whose
  // optional keys are null.
  EXPECT_EQ(*Status::deserialize(kRequiredOnly), start);
  // The start history is version 1 with no runs, matching the nested connection_history object
  // written in kDefault.
  EXPECT_EQ(start.connection_history->version, 1u);
  EXPECT_TRUE(start.connection_history->runs.empty());
  // Each start status has a history of its own.
  EXPECT_NE(Status::default_().connection_history.ptr(), start.connection_history.ptr());
  // The two histories are separate objects yet the records still compare equal, so Status equality
  // compares the history's contents, not which object holds it.
  EXPECT_EQ(Status::default_(), start);
}

// Drops each of the fourteen keys of kRequiredOnly in turn and expects the reader to name exactly
// the dropped key. If a key became optional in Status, its case here would fail because the read
// would succeed.
TEST(StatusRecord, EachRequiredKeyIsNeeded) {
  auto all = json::parse(kRequiredOnly);
  ASSERT_TRUE(all);
  for (const auto& m : all->members()) {
    json::Value without = json::Value::object();
    // The copy keeps every other member with its start value, so the only fault in the text is the
    // missing key. For example, dropping "notes" must give missing field `notes`.
    for (const auto& other : all->members())
      if (other.key != m.key) without.set(other.key, other.value);
    EXPECT_EQ(error_of<Status>(json::to_text(without)), "missing field `" + m.key + "`");
  }
}

TEST(StatusRecord, BusyStatusRoundTripsByteForByte) {
  Status busy = sample::busy_status();
  // The sample must be at full size, with 50 notes and 100 clip entries, so that the round trip
  // covers long lists. A sample that shrinks stops the test here rather than passing on less data.
  ASSERT_EQ(busy.notes.size(), 50u);
  ASSERT_EQ(busy.clip_history.size(), 100u);
  std::string text = Status::serialize(busy);
  auto back = Status::deserialize(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, busy);
  // Writing the record that was read back gives the very same text, so no field is lost, reordered
  // or reformatted on a full write, read and write cycle.
  EXPECT_EQ(Status::serialize(*back), text);
  // The array form holds the same values in field order.
  auto value = json::parse(text);
  // Builds the positional form of the same status by pushing the object's values in the order they
  // were written.
  json::Value array = json::Value::array();
  for (const auto& m : value->members()) array.push(m.value);
  // The busy status writes every key, so the member count equals Status::kFields and the array has
  // one entry per field.
  EXPECT_EQ(value->members().size(), Status::kFields);
  EXPECT_EQ(*Status::deserialize(json::to_text(array)), busy);
}

TEST(StatusRecord, ArrayForm) {
  // The start status as an array: every key in field order (the busy status writes them all),
  // those the writer leaves out of the start status given as their empty values.
  auto all_keys = json::parse(Status::serialize(sample::busy_status({2, 1, 1})));
  // kDefault supplies the start value for each key it holds. Keys it lacks are filled in below,
  // because the writer omits them from the start status.
  auto start = json::parse(kDefault);
  std::vector<json::Value> values;
  for (const auto& m : all_keys->members()) {
    const json::Value* found = start->find(m.key);
    // A key missing from kDefault gets the empty value of its type: an array for plugged_phones,
    // an object for confirming, and null for the others.
    values.push_back(found                       ? *found
                     : m.key == "plugged_phones" ? json::Value::array()
                     : m.key == "confirming"     ? json::Value::object()
                                                 : json::Value(nullptr));
  }
  // Renders the first n positional values as a JSON array, so the tests below can probe how short
  // or long an array the reader accepts.
  auto first = [&](size_t n) {
    json::Value a = json::Value::array();
    for (size_t i = 0; i < n; ++i) a.push(values[i]);
    return json::to_text(a);
  };
  // 68 is the full field count, as the reader's own length error below also states.
  EXPECT_EQ(*Status::deserialize(first(68)), Status::default_());
  // The fields after `ringing` (the 49th, the last required one) may be left off the end.
  EXPECT_EQ(*Status::deserialize(first(49)), Status::default_());
  // Cutting the array off before ringing leaves a required field without a value, so the array is
  // refused with a length error that names the full count of 68.
  EXPECT_EQ(error_of<Status>(first(48)), "invalid length 48, expected struct Status with 68 elements");
  std::string too_long = first(68);
  // Inserting before the closing bracket gives 69 values. The extra value is reported as trailing
  // characters, not as a length error.
  too_long.insert(too_long.size() - 1, ",false");
  EXPECT_EQ(error_of<Status>(too_long), "trailing characters");
}

// A status with one key of the required-only one replaced.
std::string with(std::string_view key, std::string_view value) {
  // Parses kRequiredOnly afresh on each call, so the cases never share edits. set replaces a key
  // that is present and adds one that is not, as with relay, which kRequiredOnly lacks.
  auto v = json::parse(kRequiredOnly);
  auto replacement = json::parse(value);
  // A value text that fails to parse is reported together with the text itself.
  EXPECT_TRUE(replacement) << value;
  v->set(key, *replacement);
  return json::to_text(*v);
}

TEST(StatusRecord, FieldForms) {
  struct Case {
    const char* key;
    const char* value;
    std::function<bool(const Status&)> check;
  };
  // relay as a pair of null and false reads as a present but empty pair, while null leaves relay
  // unset. removing and mirroring_relayed drop duplicates and sort, so "a" comes first. Repeated
  // keys inside map fields keep the later value, so "p" ends up as 2. forwards keys are port
  // numbers given as strings, up to 65535. desk_peers names are lowercase.
  const Case cases[] = {
      {"relay", "[null,false]",
       [](const Status& s) { return s.relay == std::pair<std::optional<std::string>, bool>{}; }},
      {"relay", "null", [](const Status& s) { return !s.relay; }},
      {"removing", R"(["b","a","b"])",
       [](const Status& s) {
         // The repeated "b" collapses, leaving just two members.
         return s.removing == std::set<std::string>{"a", "b"};
       }},
      {"account_versions", R"({"p":"1","p":"2"})", [](const Status& s) { return s.account_versions.at("p") == "2"; }},
      {"ringing", R"({"p":1,"p":2})", [](const Status& s) { return s.ringing.at("p") == 2; }},
      {"mirroring_relayed", R"([["b",1],["a",2],["b",1]])",
       [](const Status& s) { return s.mirroring_relayed.size() == 2 && s.mirroring_relayed.begin()->first == "a"; }},
      {"extended", R"({"p":null,"q":3})",
       [](const Status& s) { return !s.extended.at("p") && s.extended.at("q") == 3u; }},
      {"forwards", R"({"65535":"Off","0":{"Waiting":null}})",
       [](const Status& s) { return s.forwards.size() == 2 && s.forwards.at(0).kind == ForwardState::Kind::Waiting; }},
      {"visits", R"({"22":{"p":1},"22":{"q":2}})", [](const Status& s) { return s.visits.at(22).count("q") == 1; }},
      {"desk_note", "null", [](const Status& s) { return !s.desk_note; }},
      {"unsaved", "null", [](const Status& s) { return !s.unsaved; }},
      {"desk_peers", R"({"p":"lock_screen"})",
       [](const Status& s) { return s.desk_peers.at("p") == Showing::lock_screen; }},
      {"bluetooth", R"({"Off":null})", [](const Status& s) { return s.bluetooth->kind == BluetoothState::Kind::Off; }},
  };
  // Each case reads kRequiredOnly with one key replaced, then runs its check. ASSERT stops at the
  // first case that fails to read and names its key and the reader's message.
  for (const auto& c : cases) {
    auto s = Status::deserialize(with(c.key, c.value));
    ASSERT_TRUE(s) << c.key << ": " << s.error().message();
    EXPECT_TRUE(c.check(*s)) << c.key << " " << c.value;
  }

  // Maps are written in key order, ports by number.
  Status s;
  // A default forward state writes as "Off". Port 8080 is set before 22 to show that insertion
  // order does not decide where each one is written.
  s.forwards[8080] = {};
  s.forwards[22] = {};
  s.removing = {"b", "a"};
  std::string text = Status::serialize(s);
  // The set is written sorted even though "b" was inserted first.
  EXPECT_NE(text.find(R"("removing":["a","b"])"), std::string::npos);
  // Ports are ordered as numbers, so 22 comes before 8080. Compared as text, "8080" would come
  // first.
  EXPECT_NE(text.find(R"("forwards":{"22":"Off","8080":"Off"})"), std::string::npos);
  // Keys left out when empty or none appear once filled, in their places.
  s.desk_note = "Desk typed here";
  // Once filled, desk_note is written between desk_peers and last_front_app, and plugged_phones
  // between extend_invites and cables_running. Each phone is written as an object with serial and
  // name.
  s.plugged_phones = {{"S1", "Pixel"}};
  text = Status::serialize(s);
  EXPECT_NE(text.find(R"("desk_peers":{},"desk_note":"Desk typed here","last_front_app":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("extend_invites":{},"plugged_phones":[{"serial":"S1","name":"Pixel"}],"cables_running")"),
            std::string::npos);
}

TEST(StatusRecord, RefusedFieldValues) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // A bare name such as "Unsupported" or "Failed" is refused where that variant carries a value.
  // 65536 is one past the u16 range, both as an endpoint element and as a forwards key. "-1" and
  // "http" fail as strings, and desk_peers names must match case exactly.
  const Case cases[] = {
      {"discovered", "null", "invalid type: null, expected a map"},
      {"curtain", "null", "invalid type: null, expected a sequence"},
      {"screen_extend", "null", "invalid type: null, expected enum Readiness"},
      {"screen_decode", R"("Unsupported")", "invalid type: unit variant, expected newtype variant"},
      {"endpoint", R"(["p",65536])", "invalid value: integer `65536`, expected u16"},
      {"forwards", R"({"65536":"Off"})", "invalid value: integer `65536`, expected u16"},
      {"forwards", R"({"-1":"Off"})", "invalid type: string \"-1\", expected u16"},
      {"forwards", R"({"http":"Off"})", "invalid type: string \"http\", expected u16"},
      {"forwards", R"({"80":"Failed"})", "invalid type: unit variant, expected newtype variant"},
      {"update", R"("Working")", "invalid type: unit variant, expected newtype variant"},
      {"update", R"({"Ready":{"available":{"version":"1","notes":"","artifact":{"url":"u","sha256":"s","size":1}}}})",
       "missing field `file`"},
      {"bluetooth", R"("Unavailable")", "invalid type: unit variant, expected newtype variant"},
      {"desk_peers", R"({"p":"Lock_Screen"})",
       "unknown variant `Lock_Screen`, expected one of `desktop`, `lock_screen`, `prompt`"},
      {"report", R"("Saved")", "invalid type: unit variant, expected newtype variant"},
      {"report", R"({"Sending":[1]})",
       "invalid length 1, expected struct variant ReportOutcome::Sending with 2 elements"},
      {"routing", R"(["p"])", "invalid length 1, expected struct Routing with 5 elements"},
      {"routing", R"({"via":"p","system_proxy":"Failed"})", "invalid type: unit variant, expected newtype variant"},
      {"mirroring", R"([["p",1,{"width":1,"height":1,"fps":256}]])", "invalid value: integer `256`, expected u8"},
      {"mirroring", R"([["p",1]])", "invalid length 2, expected a tuple of size 3"},
      {"watching", R"(["p",1,null])", "invalid length 3, expected struct Watching with 11 elements"},
      {"notes", R"([{"from":"p"}])", "missing field `phone`"},
      {"clip_history", R"([{"id":1,"id":1}])", "duplicate field `id`"},
      {"action_error", R"("forget")", "invalid type: unit variant, expected newtype variant"},
      {"update_asks", "-1", "invalid value: integer `-1`, expected u64"},
  };
  // Each message must match the reader's text exactly, so rewording an error in the reader breaks
  // the matching case here.
  for (const auto& c : cases) EXPECT_EQ(error_of<Status>(with(c.key, c.value)), c.error) << c.key << " " << c.value;
  // A repeated top-level key is refused, unlike the repeated keys inside map fields such as
  // account_versions, which keep the later value.
  EXPECT_EQ(error_of<Status>(R"({"discovered":{},"discovered":{}})"), "duplicate field `discovered`");
}

TEST(StatusRecord, DisplayPathsAreWrittenLossily) {
  Status s;
  // Each of these paths holds a byte that is not valid UTF-8.
  s.unsaved = Unsaved{fs::path("/tmp/caf\xe9"), "line", 1};
  s.report = ReportOutcome{ReportOutcome::Kind::Saved, fs::path("/r\xff.zip"), {}, 0, 0};
  // The update's file is written inside its Ready variant, so the kind is set as well; otherwise
  // the file would not appear in the text.
  s.update.kind = State::Kind::Ready;
  s.update.file = fs::path("/u\xc3");
  std::string text = Status::serialize(s);
  // The invalid byte is written as the three-byte UTF-8 replacement sequence, so the text stays
  // valid JSON. Paths do not round trip exactly, but the status still reads.
  EXPECT_NE(text.find("\"/tmp/caf\xef\xbf\xbd\""), std::string::npos);
  EXPECT_NE(text.find("{\"Saved\":\"/r\xef\xbf\xbd.zip\"}"), std::string::npos);
  EXPECT_NE(text.find("\"file\":\"/u\xef\xbf\xbd\""), std::string::npos);
  // What was written reads: the window is never left without a view.
  EXPECT_TRUE(Status::deserialize(text));
}

TEST(StatusRecord, PointerThatIsNotFiniteIsWrittenAsNone) {
  Watching w;
  w.peer = "p";
  // A NaN x makes the point not finite. It is written as null, and reading that null gives no
  // pointer, rather than a value no reader accepts.
  w.pointer = marrowvane_core::protocol::Point{std::nan(""), 1};
  std::string text = json::to_text(w);
  EXPECT_NE(text.find(R"("pointer":null)"), std::string::npos);
  EXPECT_FALSE(json::from_text<Watching>(text)->pointer);
}

TEST(StatusRecord, FrontAppNeverNamesThisProgram) {
  Status s;
  // note_front_app returns true when it records a change. Repeating the same id returns false.
  EXPECT_TRUE(note_front_app(s, "org.gnome.Terminal"));
  EXPECT_FALSE(note_front_app(s, "org.gnome.Terminal"));
  // This program's own id is ignored: it returns false and leaves the earlier value in place.
  EXPECT_FALSE(note_front_app(s, "app.marrowvane.desktop"));
  EXPECT_EQ(s.last_front_app, "org.gnome.Terminal");
}

// ---- Nested records ----

TEST(NestedRecords, Forms) {
  // Variants without data are written as a bare name, while those with data use a one-key object.
  // An empty skip reason still takes the object form.
  expect_form(TransferState{}, R"("offered")");
  expect_form(TransferState{TransferState::Kind::done, {}}, R"("done")");
  expect_form(TransferState::failed("gone"), R"({"failed":"gone"})");
  expect_form(TransferState::skipped(""), R"({"skipped":""})");
  expect_form(ClipEntry{7, 9, ClipDirection::in, "p", "Desk", "Text", "5 characters", TransferState{}, true},
              R"({"id":7,"when_ms":9,"direction":"in","peer":"p","peer_name":"Desk","what":"Text",)"
              R"("detail":"5 characters","state":"offered","can_copy":true})");
  expect_form(Unsaved{"/d", "l", 3}, R"({"dir":"/d","line":"l","since_ms":3})");
  expect_form(ActionError{ActionError::Kind::distrusted, "t"}, R"({"distrusted":"t"})");
  expect_form(Capture::ready(), R"("Ready")");
  expect_form(Capture::permission_missing("Screen Recording", "Open Settings"),
              R"({"PermissionMissing":{"name":"Screen Recording","help":"Open Settings"}})");
  expect_form(Readiness::unsupported("no"), R"({"Unsupported":"no"})");
  expect_form(DriverOffer{std::nullopt, "1.2.3.4", false}, R"({"installed":null,"beside":"1.2.3.4","restart":false})");
  expect_form(CableFailure{"Pixel", "why"}, R"({"name":"Pixel","why":"why"})");
  expect_form(MirrorPlan{1920, 1080, 30, 65535}, R"({"width":1920,"height":1080,"fps":30,"detail":65535})");
  expect_form(SourceTiming{std::nullopt, 3, 8000, 60},
              R"({"capture_ms":null,"send_ms":3,"bitrate_kbps":8000,"fps":60})");
  // The largest u64 is written as exact integer digits, not in floating form.
  expect_form(Incoming{18446744073709551615u, 1, 2, "hevc"},
              R"({"stream":18446744073709551615,"width":1,"height":2,"codec":"hevc"})");
  expect_form(InputAsk{5, std::nullopt}, R"({"asked_ms":5,"refused":null})");
  expect_form(BluetoothState{BluetoothState::Kind::Unavailable, "off"}, R"({"Unavailable":"off"})");
  Note note{"p", "Pixel", "k", "Messages", "Hi", "Body", 9, true, std::nullopt};
  // The ninth field, icon, is none and is left out of the object entirely, unlike State's blocked
  // and by_hand below, which are written as null.
  expect_form(note, R"({"from":"p","phone":"Pixel","key":"k","app":"Messages","title":"Hi","body":"Body",)"
                    R"("when_ms":9,"can_reply":true})");
  State found;
  found.kind = State::Kind::Found;
  found.available = {"0.1.14", "n", {"u", "s", 1}};
  expect_form(found, R"({"Found":{"available":{"version":"0.1.14","notes":"n","artifact":{"url":"u","sha256":"s",)"
                     R"("size":1}},"blocked":null,"by_hand":null}})");
  expect_form(State{State::Kind::Working, {}, {}, {}, {}, "Downloading 0.1.14…"},
              R"({"Working":"Downloading 0.1.14…"})");
  expect_form(SystemProxy{SystemProxy::Kind::Failed, ""}, R"({"Failed":""})");
  // A routing with empty stats still writes all four counters as 0, and writes system_proxy as
  // "Off".
  expect_form(Routing{"p", 1080, std::nullopt, {}, {}},
              R"({"via":"p","port":1080,"stats":{"open":0,"opened":0,"sent":0,"received":0},"system_proxy":"Off"})");
  expect_form(ForwardState{ForwardState::Kind::Listening, {1, 2, 3, 4, std::nullopt}, {}},
              R"({"Listening":{"open":1,"opened":2,"sent":3,"received":4}})");
  // Sending writes only its two counters, Stopped writes a bare name, and Saved writes just the
  // path.
  expect_form(ReportOutcome{ReportOutcome::Kind::Sending, {}, {}, 1, 2}, R"({"Sending":{"sent":1,"total":2}})");
  expect_form(ReportOutcome{ReportOutcome::Kind::Stopped, {}, {}, 0, 0}, R"("Stopped")");
  expect_form(ReportOutcome{ReportOutcome::Kind::Saved, "/r.zip", {}, 0, 0}, R"({"Saved":"/r.zip"})");
}

TEST(NestedRecords, LenientReads) {
  // Defaults of missing keys and of a short array.
  EXPECT_EQ(*json::from_text<MirrorPlan>(R"({"width":1920,"height":1080,"fps":30})"),
            (MirrorPlan{1920, 1080, 30, 100}));
  // A missing detail defaults to 100, whether it is absent from the object or the three-element
  // array is left short.
  EXPECT_EQ(*json::from_text<MirrorPlan>("[1920,1080,30]"), (MirrorPlan{1920, 1080, 30, 100}));
  // This eight-element array leaves can_copy at false. The offered state given as a one-key object
  // with null reads the same as the bare name.
  EXPECT_EQ(*json::from_text<ClipEntry>(R"([1,2,"out","p","n","w","d",{"offered":null}])"),
            (ClipEntry{1, 2, ClipDirection::out, "p", "n", "w", "d", TransferState{}, false}));
  // Only four of Watching's eleven elements are given. dropped is the fourth, and each optional
  // field after it stays unset.
  auto w = *json::from_text<Watching>(R"(["p",1,null,5])");
  EXPECT_EQ(w.dropped, 5u);
  EXPECT_FALSE(w.pointer || w.source || w.decode || w.blackout_note || w.extended || w.relayed || w.blackout);
  auto routing = *json::from_text<Routing>(R"({"via":"p","port":1})");
  EXPECT_EQ(routing.system_proxy.kind, SystemProxy::Kind::Off);
  // The two-element array reads equal to the object form, so the short array also leaves
  // system_proxy at Off.
  EXPECT_EQ(*json::from_text<Routing>(R"(["p",1])"), routing);
  EXPECT_EQ(json::from_text<ReportOutcome>(R"({"Sending":[1,2]})")->total, 2u);
  // available and its artifact are both given in array form. blocked and by_hand may be left out.
  auto found = *json::from_text<State>(R"({"Found":{"available":["1","n",["u","s",1]]}})");
  EXPECT_FALSE(found.blocked || found.by_hand);
  EXPECT_EQ(json::from_text<Capture>(R"({"PermissionMissing":["n","h"]})")->help, "h");
  EXPECT_EQ(json::from_text<Note>(R"(["p","P","k","a","t","b",1,false,null])")->icon, std::nullopt);
}

TEST(NestedRecords, Refusals) {
  struct Case {
    std::function<std::string()> read;
    const char* error;
  };
  // MirrorPlan needs at least three elements, Note all nine and InputAsk both. A State object with
  // two variant keys is refused. Variant names match case exactly, so "current" fails. A unit
  // variant rejects any value but null.
  const Case cases[] = {
      {[] { return error_of<MirrorPlan>("[1920,1080]"); },
       "invalid length 2, expected struct MirrorPlan with 4 elements"},
      {[] { return error_of<MirrorPlan>(R"({"width":1,"height":1,"fps":256})"); },
       "invalid value: integer `256`, expected u8"},
      {[] { return error_of<Watching>(R"({"peer":"p","monitor":1})"); }, "missing field `dropped`"},
      {[] { return error_of<SourceTiming>("[null,null,1]"); },
       "invalid length 3, expected struct SourceTiming with 4 elements"},
      {[] { return error_of<Note>(R"(["p","P","k","a","t","b",1,false])"); },
       "invalid length 8, expected struct Note with 9 elements"},
      {[] { return error_of<InputAsk>("[1]"); }, "invalid length 1, expected struct InputAsk with 2 elements"},
      {[] { return error_of<State>(R"({"Found":{"available":["1","n",["u","s",1]]},"Ready":null})"); },
       "invalid length 2, expected a map of one key naming a variant of enum State"},
      {[] { return error_of<State>(R"("current")"); },
       "unknown variant `current`, expected one of `Current`, `Found`, `Ready`, `Working`, `Failed`"},
      {[] { return error_of<TransferState>(R"({"done":0})"); }, "invalid type: integer `0`, expected unit"},
      {[] { return error_of<TransferState>(R"("failed")"); }, "invalid type: unit variant, expected newtype variant"},
      {[] { return error_of<Capture>(R"("PermissionMissing")"); },
       "invalid type: unit variant, expected struct variant"},
      {[] { return error_of<Capture>(R"({"PermissionMissing":{"name":"n"}})"); }, "missing field `help`"},
      {[] { return error_of<DriverOffer>(R"({"installed":null})"); }, "missing field `beside`"},
      {[] { return error_of<CableFailure>(R"({"name":"n","why":"a","why":"b"})"); }, "duplicate field `why`"},
      {[] { return error_of<SystemProxy>(R"("Failed")"); }, "invalid type: unit variant, expected newtype variant"},
      {[] { return error_of<ForwardState>(R"("Closed")"); },
       "unknown variant `Closed`, expected one of `Off`, `Waiting`, `Listening`, `Failed`"},
      {[] { return error_of<ReportOutcome>(R"({"Sending":{"sent":1}})"); }, "missing field `total`"},
      {[] { return error_of<ReportOutcome>(R"({"Sending":{"sent":1,"sent":1,"total":2}})"); },
       "duplicate field `sent`"},
      {[] { return error_of<ClipDirection>(R"("both")"); }, "unknown variant `both`, expected `out` or `in`"},
  };
  // Each read runs only inside its lambda, so one failing read is reported against its own
  // expected message and the loop goes on.
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.error);
}

TEST(NestedRecords, NameMatchers) {
  EXPECT_EQ(*State::variant_index("Failed"), State::Kind::Failed);
  // A prefix of a valid name is not accepted. The error lists every variant in declaration order.
  EXPECT_EQ(State::variant_index("Faile").error().message(),
            "unknown variant `Faile`, expected one of `Current`, `Found`, `Ready`, `Working`, `Failed`");
  EXPECT_EQ(*SystemProxy::variant_index("Unsupported"), SystemProxy::Kind::Unsupported);
  EXPECT_EQ(*ForwardState::variant_index("Listening"), ForwardState::Kind::Listening);
  EXPECT_EQ(*ReportOutcome::variant_index("NotSent"), ReportOutcome::Kind::NotSent);
  // Matching is case-sensitive, so "notsent" finds no kind.
  EXPECT_FALSE(ReportOutcome::variant_index("notsent"));
}

TEST(NestedRecords, TransferStateReadable) {
  // The readable form capitalises the variant name.
  EXPECT_EQ(TransferState{}.readable(), "Offered");
  EXPECT_EQ((TransferState{TransferState::Kind::done, {}}.readable()), "Done");
  // Quotes and newlines in the reason are escaped inside the quoted text.
  EXPECT_EQ(TransferState::failed("said \"no\"\n").readable(), R"(Failed("said \"no\"\n"))");
  // The explicit length keeps the NUL byte in the string, and readable writes it as \0.
  EXPECT_EQ(TransferState::skipped(std::string("a\0b", 3)).readable(), R"(Skipped("a\0b"))");
  // With true, the output spans lines, indenting the value by four spaces and ending it with a
  // trailing comma.
  EXPECT_EQ(TransferState::failed("x").readable(true), "Failed(\n    \"x\",\n)");
}

}  // namespace
}  // namespace marrowvane::ipc
