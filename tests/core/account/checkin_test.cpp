// The account's documents: shared settings and layout decisions, device records, and the
// check-in against the fake document store.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/account/checkin.h"
#include "core/identity.h"
#include "core/log.h"
#include "support/async_run.h"
#include "support/fake_cloud.h"

namespace {

namespace acc = marrowvane_core::account;
namespace fsx = marrowvane_core::account::firestore;
namespace json = marrowvane_core::json;
using acc::Prefs;
using marrowvane_core::layout::Layout;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::FakeRequest;
using marrowvane_test::run;

using PK = acc::Reconciled<Prefs>::Kind;
using LK = acc::Reconciled<Layout>::Kind;

// The fields object of a document write.
std::string fields_of(const fsx::Fields& f) {
  // Fields::body wraps the map as {"fields":{...}}; dropping the first 10 characters ({"fields":)
  // and the closing brace leaves the inner object that the fake store's put_document takes.
  auto body = f.body();
  return body.substr(10, body.size() - 11);
}

// A genuine device key, since device reads reject document names whose last part is not one (see
// "not-a-key" below).
std::string new_id() { return marrowvane_core::identity::Identity::generate().id(); }

// Shapes a document the way the store returns one: a name whose last path part is the id, plus a
// fields object.
fsx::Doc doc_of(const fsx::Fields& f, std::string name = "x/prefs") {
  json::Value d = json::Value::object();
  d.set("name", json::Value(name));
  json::Value fields = json::Value::object();
  for (const auto& [k, v] : f.map()) fields.set(k, v);
  d.set("fields", std::move(fields));
  return fsx::Doc(std::move(d));
}

TEST(SharedPrefs, TheLaterStampWinsAndEqualStampsLetTheAccountWin) {
  Prefs here;
  here.updated_at = 0;
  // With no stored document, a local stamp of 0 means never changed here, so nothing is pushed; a
  // positive stamp such as 5 pushes.
  EXPECT_EQ(acc::reconcile_prefs(nullptr, here).kind, PK::Keep);
  here.updated_at = 5;
  EXPECT_EQ(acc::reconcile_prefs(nullptr, here).kind, PK::Push);

  Prefs there;
  // A stored stamp above kPrefsStampBound is treated as no document and so pushes; a stamp exactly
  // at the bound is adopted.
  there.updated_at = acc::kPrefsStampBound + 1;
  auto beyond = doc_of(acc::prefs_fields(there));
  EXPECT_EQ(acc::reconcile_prefs(&beyond, here).kind, PK::Push);  // as if absent
  there.updated_at = acc::kPrefsStampBound;
  auto at_bound = doc_of(acc::prefs_fields(there));
  auto adopted = acc::reconcile_prefs(&at_bound, here);
  ASSERT_EQ(adopted.kind, PK::Adopt);
  EXPECT_EQ(adopted.value->updated_at, acc::kPrefsStampBound);

  there.updated_at = 4;
  auto older = doc_of(acc::prefs_fields(there));
  // The stored stamp 4 is older than the local 5, so the local settings are pushed.
  EXPECT_EQ(acc::reconcile_prefs(&older, here).kind, PK::Push);
  there.updated_at = 5;
  auto same = doc_of(acc::prefs_fields(there));
  // Equal stamps with equal content keep; with max_clipboard_mb changed to 100 the account copy is
  // adopted, so the account wins ties.
  EXPECT_EQ(acc::reconcile_prefs(&same, here).kind, PK::Keep);
  there.max_clipboard_mb = 100;
  auto differs = doc_of(acc::prefs_fields(there));
  auto taken = acc::reconcile_prefs(&differs, here);
  ASSERT_EQ(taken.kind, PK::Adopt);
  EXPECT_EQ(taken.value->max_clipboard_mb, 100u);
  EXPECT_EQ(taken.value->updated_at, 5u);
  // A stamp of 0 here never pushes.
  here.updated_at = 0;
  there.updated_at = 0;
  auto zero = doc_of(acc::prefs_fields(there));
  // The stored copy still has max_clipboard_mb 100, so with both stamps at 0 the differing account
  // copy is adopted, not pushed.
  EXPECT_EQ(acc::reconcile_prefs(&zero, here).kind, PK::Adopt);
}

TEST(SharedPrefs, ReadingAppliesRangesAndDefaults) {
  fsx::Fields f;
  // Each out-of-range value comes back as checked below: pointer_speed 5.0 as 1.0,
  // max_clipboard_mb 0 as 64, dead_corner_px 4 as 24, dim_inactive 1.0 as 0.0, switch_delay_ms
  // 2000 as 0 and dead_corners 31 as 15. share_clipboard stored as a string keeps true.
  f.double_("pointer_speed", 5.0).integer("max_clipboard_mb", 0).double_("dead_corner_px", 4).double_("dim_inactive", 1.0);
  f.integer("switch_delay_ms", 2000).integer("dead_corners", 31).string("share_clipboard", "false");
  f.integer("scroll_scale_x", 2).boolean("nudge", false);
  auto p = acc::read_prefs(doc_of(f));
  EXPECT_EQ(p.pointer_speed, 1.0);
  EXPECT_EQ(p.max_clipboard_mb, 64u);
  EXPECT_EQ(p.dead_corner_px, 24.0);
  EXPECT_EQ(p.dim_inactive, 0.0);
  EXPECT_EQ(p.switch_delay_ms, 0u);
  EXPECT_EQ(p.dead_corners, 15);
  EXPECT_TRUE(p.share_clipboard);
  // An integer is accepted for a decimal field and read as 2.0.
  EXPECT_EQ(p.scroll_scale_x, 2.0);
  EXPECT_FALSE(p.nudge);
  // Default settings write 21 fields, so adding or removing a setting changes this count.
  EXPECT_EQ(acc::prefs_fields(Prefs{}).map().size(), 21u);
}

TEST(SharedPrefs, AValueTheDocumentCannotHoldIsNotAdoptedBackAsItsDefault) {
  // This computer's own echo: the document was written from these very settings.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), 7.5}) {
    Prefs here;
    here.updated_at = 9;
    here.pointer_speed = bad;
    auto echo = doc_of(acc::prefs_fields(here));
    EXPECT_EQ(acc::reconcile_prefs(&echo, here).kind, PK::Keep) << bad;
  }
}

Layout layout_at(uint64_t t, int x = 0) {
  Layout l;
  l.updated_at = t;
  l.positions["a"] = {x, 0};
  return l;
}

// Sets the document's updated_at field and the stamp inside the layout JSON apart, so the two
// rules can be tested on their own.
fsx::Doc layout_doc(uint64_t field, std::string_view text) {
  fsx::Fields f;
  f.integer("updated_at", static_cast<int64_t>(field)).string("json", text);
  return doc_of(f, "x/layout");
}

std::string layout_json(uint64_t t) {
  json::Writer w;
  Layout::serialize(w, layout_at(t, 7));
  return w.take();
}

TEST(SharedLayout, TheStampInsideDecidesAdoptingAndTheFieldDecidesWriting) {
  marrowvane_test::ManualTime time;
  uint64_t now = time.clock.wall_ms();
  EXPECT_EQ(acc::reconcile_layout(nullptr, layout_at(0)).kind, LK::Keep);
  // The same rule as for settings: a local stamp of 0 keeps, 1 pushes.
  EXPECT_EQ(acc::reconcile_layout(nullptr, layout_at(1)).kind, LK::Push);
  // A document two days ahead counts as none; so does a layout here beyond the day.
  auto ahead = layout_doc(now + 2 * 86'400'000, layout_json(now + 2 * 86'400'000));
  // The document two days ahead is ignored, so the current local layout is pushed.
  EXPECT_EQ(acc::reconcile_layout(&ahead, layout_at(now)).kind, LK::Push);
  // 86,400,001 ms is one millisecond past a day ahead of now, so the local layout is kept rather
  // than pushed.
  EXPECT_EQ(acc::reconcile_layout(nullptr, layout_at(now + 86'400'001)).kind, LK::Keep);

  // The field says 1000 and the JSON says 2000. Local 1500 is older than the JSON stamp, so the
  // layout is adopted. Local 2500 is newer than both, so it is pushed. Local 500 adopts.
  auto split = layout_doc(1000, layout_json(2000));
  auto adopted = acc::reconcile_layout(&split, layout_at(1500));
  ASSERT_EQ(adopted.kind, LK::Adopt);
  EXPECT_EQ(*adopted.value, layout_at(2000, 7));
  EXPECT_EQ(acc::reconcile_layout(&split, layout_at(2500)).kind, LK::Push);
  EXPECT_EQ(acc::reconcile_layout(&split, layout_at(500)).kind, LK::Adopt);

  // Whitespace around the JSON text is tolerated.
  auto padded = layout_doc(1000, "  " + layout_json(2000) + "\n");
  EXPECT_EQ(acc::reconcile_layout(&padded, layout_at(1500)).kind, LK::Adopt);
  // Text after the object, non-JSON and a duplicate key each make the stored layout unreadable.
  // Then only the field stamp 1000 counts: local 900 keeps, local 1100 pushes, and a warning is
  // logged each time.
  for (const std::string& bad : {layout_json(2000) + "x", std::string("not json"),
                                 std::string(R"({"updated_at":2000,"updated_at":2000,"positions":{}})")}) {
    marrowvane_core::log::Capture log;
    auto unreadable = layout_doc(1000, bad);
    EXPECT_EQ(acc::reconcile_layout(&unreadable, layout_at(900)).kind, LK::Keep) << bad;
    EXPECT_EQ(acc::reconcile_layout(&unreadable, layout_at(1100)).kind, LK::Push) << bad;
    EXPECT_TRUE(log.contains("the layout stored on the account is unreadable (")) << bad;
  }
}

TEST(DeviceDocuments, ReadWriteAndTheirRules) {
  auto id = new_id();
  acc::DeviceRecord r{id, "Desk", "0.1.13", std::nullopt, std::nullopt, 5, std::nullopt, false, marrowvane_core::device::Os::Linux};
  auto f = acc::device_fields(r);
  // An absent battery is written as -1 and an absent platform or relay as an empty string; field
  // names come out in sorted order.
  EXPECT_EQ(f.body(),
            R"({"fields":{"app_version":{"stringValue":"0.1.13"},"battery":{"integerValue":"-1"},"charging":{"booleanValue":false},)"
            R"("name":{"stringValue":"Desk"},"os":{"stringValue":"Linux"},"platform":{"stringValue":""},)"
            R"("relay":{"stringValue":""},"seen_at":{"integerValue":"5"}}})");
  auto back = acc::read_device(doc_of(f, "p/users/u/devices/" + id));
  ASSERT_TRUE(back);
  // An empty platform reads back as an empty string, but an empty relay and a battery of -1 read
  // back as absent.
  EXPECT_EQ(back->platform, "");
  EXPECT_EQ(back->relay, std::nullopt);
  EXPECT_EQ(back->battery, std::nullopt);
  EXPECT_EQ(back->os, marrowvane_core::device::Os::Linux);

  fsx::Fields odd;
  // Battery 101 is out of range and reads as absent, an unrecognised os string reads as Unknown,
  // and a missing charging field reads as false; 100 is accepted.
  odd.integer("battery", 101).string("os", "macos");
  auto odd_back = acc::read_device(doc_of(odd, "x/" + id));
  EXPECT_EQ(odd_back->battery, std::nullopt);
  EXPECT_EQ(odd_back->os, marrowvane_core::device::Os::Unknown);
  EXPECT_FALSE(odd_back->charging);
  odd.integer("battery", 100);
  EXPECT_EQ(acc::read_device(doc_of(odd, "x/" + id))->battery, 100);
  marrowvane_core::log::Capture log;
  // The last part of the document name must be a device key, otherwise the entry is skipped with a
  // log line.
  EXPECT_FALSE(acc::read_device(doc_of(odd, "x/not-a-key")));
  EXPECT_TRUE(log.contains("ignoring an account entry that is not a device key: not-a-key"));

  // Stored seen_at is 5. A battery change alone does not call for a check-in; 120,000 ms later
  // still does not, 120,001 does. A stored time ahead of now does not, a changed relay does, and
  // no stored document always does.
  auto stored = std::optional(doc_of(f, "x/" + id));
  auto now = r;
  now.battery = 50;
  now.seen_at = 5 + 120'000;
  EXPECT_FALSE(acc::needs_check_in(stored, now));
  now.seen_at = 5 + 120'001;
  EXPECT_TRUE(acc::needs_check_in(stored, now));
  now.seen_at = 1;  // the stored time lies ahead
  EXPECT_FALSE(acc::needs_check_in(stored, now));
  now.relay = "https://relay.example";
  EXPECT_TRUE(acc::needs_check_in(stored, now));
  EXPECT_TRUE(acc::needs_check_in(std::nullopt, r));

  fsx::Fields note;
  note.string("revoked_at", "2024-01-01T00:00:00Z");
  // revoked_at stored as a string is not a note; it must be a timestampValue, and the document
  // name must end in a device key, as the keyless case shows.
  EXPECT_FALSE(acc::is_revoked_note(doc_of(note, "x/" + id)));
  json::Value ts = json::Value::object();
  ts.set("timestampValue", json::Value("2024-01-01T00:00:00Z"));
  auto good = *json::parse(R"({"name":"x/)" + id + R"(","fields":{"revoked_at":{"timestampValue":"2024-01-01T00:00:00Z"}}})");
  EXPECT_TRUE(acc::is_revoked_note(fsx::Doc(good)));
  auto keyless = *json::parse(R"({"name":"x/abc","fields":{"revoked_at":{"timestampValue":"2024-01-01T00:00:00Z"}}})");
  EXPECT_FALSE(acc::is_revoked_note(fsx::Doc(keyless)));
}

TEST(DeviceDocuments, VouchedNamesAndVersions) {
  using Os = marrowvane_core::device::Os;
  // Input order is kept in the result. "b" has a blank name and takes its platform, "Pixel"; "a"
  // has neither and takes its OS name, "macOS", and having a relay it is marked via_account; "c"
  // keeps "Desk". Only "a" has a non-blank version, kept untrimmed.
  std::vector<acc::DeviceRecord> devices = {
      {"b", " ", "", std::string("Pixel"), std::nullopt, 0, std::nullopt, false, Os::Unknown},
      {"a", "", " 1.0 ", std::nullopt, std::string("r"), 0, std::nullopt, false, Os::MacOs},
      {"c", "Desk", "\t", std::nullopt, std::nullopt, 0, std::nullopt, false, Os::Linux}};
  auto v = acc::checkin::vouched(devices);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].second.name, "Pixel");
  EXPECT_EQ(v[1].second.name, "macOS");
  EXPECT_EQ(v[1].second.relay, "r");
  EXPECT_TRUE(v[1].second.via_account);
  EXPECT_EQ(v[2].second.name, "Desk");
  EXPECT_EQ(acc::checkin::versions(devices), (std::map<std::string, std::string>{{"a", " 1.0 "}}));
}

class CheckInStore : public ::testing::Test {
 protected:
  // The store talks to the fake cloud under project "proj" with an id token the fake issued for
  // u1; this computer's record is stamped with the manual clock's time.
  CheckInStore() : store_(cloud_.client(), cloud_.base() + "/v1", "proj") {
    token_ = cloud_.issue_id_token("u1");
    own_ = {new_id(), "Here", "0.1.13", std::nullopt, std::nullopt, time_.clock.wall_ms(), std::nullopt, false,
            marrowvane_core::device::Os::Linux};
  }
  // Runs the asynchronous check-in to completion; cache_ carries the revocation cache from one
  // call to the next.
  marrowvane_core::Result<acc::CheckIn> check_in(Prefs prefs = {}, Layout layout = {}) {
    return run(acc::check_in(store_, token_, "u1", own_, prefs, layout, cache_));
  }
  void put_device(const std::string& id, const std::string& name) {
    auto r = own_;
    r.id = id;
    r.name = name;
    // put_document takes the inner fields object, hence fields_of.
    cloud_.put_document("users/u1/devices/" + id, fields_of(acc::device_fields(r)));
  }
  void put_note(const std::string& id) {
    cloud_.put_document("users/u1/revoked/" + id, R"({"revoked_at":{"timestampValue":"2024-01-01T00:00:00Z"}})");
  }
  marrowvane_test::ManualTime time_;
  FakeCloud cloud_;
  fsx::Firestore store_;
  std::string token_;
  acc::DeviceRecord own_;
  std::optional<acc::Revocations> cache_;
};

TEST_F(CheckInStore, AFirstCheckInWritesThisComputerAndPushesNewerState) {
  // Of the three stored entries, "junk" is no device key and is skipped, and "gone" has a
  // revocation note, so only "other" is listed and "gone" is reported as revoked.
  auto other = new_id(), gone = new_id();
  put_device(other, "There");
  put_device(gone, "Gone");
  put_device("junk", "Junk");
  put_note(gone);
  Prefs prefs;
  prefs.updated_at = 7;
  auto r = check_in(prefs, layout_at(8));
  ASSERT_TRUE(r) << r.error().chain();
  auto& done = std::get<acc::CheckIn::Done>(r->value);
  ASSERT_EQ(done.devices.size(), 1u);
  EXPECT_EQ(done.devices[0].id, other);
  EXPECT_EQ(done.revoked, std::vector<std::string>{gone});
  // Both local stamps are newer than the empty account, so they are pushed and nothing is handed
  // back to adopt.
  EXPECT_FALSE(done.layout);
  EXPECT_FALSE(done.prefs);
  EXPECT_TRUE(cloud_.document("users/u1/devices/" + own_.id));
  EXPECT_EQ((*cloud_.document("users/u1/state/prefs")).find("updated_at")->find("integerValue")->text(), "7");
  EXPECT_TRUE(cloud_.document("users/u1/state/layout"));

  // Nothing out of date: a second pass lists and writes nothing, and skips the taken-off list.
  cloud_.clear_requests();
  ASSERT_TRUE(check_in(prefs, layout_at(8)));
  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 3u);  // the devices take two pages of the fake
  for (const auto& q : requests) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.path.find("/revoked"), std::string::npos);
  }
}

TEST_F(CheckInStore, TheAccountsNewerStateIsAdopted) {
  Prefs theirs;
  theirs.updated_at = 50;
  theirs.hide_cursor = false;
  cloud_.put_document("users/u1/state/prefs", fields_of(acc::prefs_fields(theirs)));
  fsx::Fields lf;
  lf.integer("updated_at", 60).string("json", layout_json(60));
  cloud_.put_document("users/u1/state/layout", fields_of(lf));
  auto r = check_in({}, layout_at(3));
  ASSERT_TRUE(r);
  auto& done = std::get<acc::CheckIn::Done>(r->value);
  ASSERT_TRUE(done.prefs && done.layout);
  EXPECT_FALSE(done.prefs->hide_cursor);
  EXPECT_EQ(done.prefs->updated_at, 50u);
  EXPECT_EQ(done.layout->updated_at, 60u);
}

TEST_F(CheckInStore, AComputerTakenOffWritesNothing) {
  // With its own note present the result is TakenOff, and only reads are sent, so the device
  // document is not written again.
  put_note(own_.id);
  put_device(own_.id, "Here");
  cloud_.clear_requests();
  auto listed = check_in();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(std::holds_alternative<acc::CheckIn::TakenOff>(listed->value));
  for (const auto& q : cloud_.requests()) EXPECT_EQ(q.method, "GET");

  // Between listings, a computer whose document vanished asks for its own note.
  cache_.emplace();
  // The cached list is still fresh for 600 s, so it is not fetched; with its own device document
  // gone, the computer fetches only its own note, whose path ends in /revoked/ and its id, and
  // adds it to the cache.
  cache_->next_check = marrowvane_core::clock::now() + std::chrono::seconds(600);
  cloud_.remove_document("users/u1/devices/" + own_.id);
  cloud_.clear_requests();
  auto asked = check_in();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(std::holds_alternative<acc::CheckIn::TakenOff>(asked->value));
  EXPECT_TRUE(cache_->ids.count(own_.id));
  EXPECT_EQ(cloud_.requests().back().path.substr(cloud_.requests().back().path.rfind("/revoked/")), "/revoked/" + own_.id);

  // Without a note the document is written again in the same check-in.
  cloud_.remove_document("users/u1/revoked/" + own_.id);
  // The note is gone and the cached id cleared, so the device document is written again in this
  // same check-in.
  cache_->ids.clear();
  auto back = check_in();
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::holds_alternative<acc::CheckIn::Done>(back->value));
  EXPECT_TRUE(cloud_.document("users/u1/devices/" + own_.id));
}

TEST_F(CheckInStore, FailuresNameWhatCouldNotBeDone) {
  struct Case {
    std::string path_part;
    std::string method;
    std::string message;
  };
  // Each case fails one kind of request with a 500; the error chain begins with what could not be
  // done, then the store's refusal.
  for (const auto& c : std::vector<Case>{{"/devices", "GET", "could not read the computers on this account"},
                                         {"/state", "GET", "could not read the shared layout and settings"},
                                         {"/devices/", "PATCH", "could not add this computer to the account"}}) {
    cloud_.intercept = [&](const FakeRequest& r) -> std::optional<FakeReply> {
      if (r.method == c.method && r.path.find(c.path_part) != std::string::npos) return FakeReply::error(500, "down");
      return std::nullopt;
    };
    auto r = check_in();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().chain(), c.message + ": Firestore refused the request (500 Internal Server Error): down");
  }
  // A taken-off list that cannot be read fails nothing and waits 600 s.
  cache_.reset();
  // Only the revocation list fails; the check-in still succeeds and sets the next check 600 s
  // ahead, an exact time under the manual clock.
  cloud_.intercept = [&](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.path.find("/revoked") != std::string::npos) return FakeReply::error(500, "down");
    return std::nullopt;
  };
  auto r = check_in();
  ASSERT_TRUE(r);
  ASSERT_TRUE(cache_);
  EXPECT_EQ(cache_->next_check, marrowvane_core::clock::now() + std::chrono::seconds(600));
}

}  // namespace
