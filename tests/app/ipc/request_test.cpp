// Window requests: every alternative's JSON form, and what a window of another build or a
// hostile client may send instead.
#include "app/ipc/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "app/ipc/helpers.h"
#include "core/json/json.h"

namespace marrowvane::ipc {
namespace {

namespace json = marrowvane_core::json;
using testing::error_of;
using R = Request;

// Each case is written and read back. The variant index of each is collected, so the count at the
// end shows that no alternative lacks a case.
TEST(RequestRecord, EveryAlternativeHasItsForm) {
  struct Case {
    Request request;
    const char* text;
  };
  // Alternatives with no data are written as a bare string. Those with one value are written as an
  // object of one key holding that value, and those with fields as an object of one key holding
  // their fields in order. An empty optional is written as null. Integers keep their full range,
  // as with the largest u64 and u32 here, and a double of 1.0 keeps its point. A Mirror show is an
  // object of one key, and a view monitor is an array of four.
  const Case cases[] = {
      {R::RequestPairing{"p"}, R"({"RequestPairing":"p"})"},
      {R::AnswerRequest{"p", AnswerKind::NotNow}, R"({"AnswerRequest":{"id":"p","answer":"NotNow"}})"},
      {R::Unblock{"p"}, R"({"Unblock":"p"})"},
      {R::UndoForgetting{"p"}, R"({"UndoForgetting":"p"})"},
      {R::CancelPending{"p"}, R"({"CancelPending":"p"})"},
      {R::Unpair{"p", Reach::Everywhere}, R"({"Unpair":{"id":"p","reach":"Everywhere"}})"},
      {R::NeverNudge{"p"}, R"({"NeverNudge":"p"})"},
      {R::ConfirmNudge{"p"}, R"({"ConfirmNudge":"p"})"},
      {R::DismissNudge{}, R"("DismissNudge")"},
      {R::DismissActionError{}, R"("DismissActionError")"},
      {R::UseCable{"R58M"}, R"({"UseCable":"R58M"})"},
      {R::DismissCableFailure{}, R"("DismissCableFailure")"},
      {R::ForgetCablePhones{}, R"("ForgetCablePhones")"},
      {R::RingPeer{"p", true}, R"({"RingPeer":{"id":"p","on":true}})"},
      {R::SendCtrlAltDel{"p"}, R"({"SendCtrlAltDel":"p"})"},
      {R::Wake{"p"}, R"({"Wake":"p"})"},
      {R::AskToUpdate{"p"}, R"({"AskToUpdate":"p"})"},
      {R::InstallUpdate{"0.1.14"}, R"({"InstallUpdate":{"version":"0.1.14"}})"},
      {R::WindowInFront{}, R"("WindowInFront")"},
      {R::AskInput{"p"}, R"({"AskInput":"p"})"},
      {R::BlackOut{true}, R"({"BlackOut":true})"},
      {R::SendFiles{"p", {"/home/a b/1.txt", "/tmp/ü"}},
       R"({"SendFiles":{"to":"p","paths":["/home/a b/1.txt","/tmp/ü"]}})"},
      {R::ReplyToNote{"p", "k", "On my way"}, R"({"ReplyToNote":{"from":"p","key":"k","text":"On my way"}})"},
      {R::DismissNote{"p", "k"}, R"({"DismissNote":{"from":"p","key":"k"}})"},
      {R::ClearClipboardHistory{}, R"("ClearClipboardHistory")"},
      {R::DismissUnsaved{}, R"("DismissUnsaved")"},
      {R::CopyFromHistory{18446744073709551615u}, R"({"CopyFromHistory":18446744073709551615})"},
      {R::SendClipboard{"p"}, R"({"SendClipboard":"p"})"},
      {R::SendClipboardToAll{}, R"("SendClipboardToAll")"},
      {R::PauseClipboard{30}, R"({"PauseClipboard":30})"},
      {R::PauseClipboard{}, R"({"PauseClipboard":null})"},
      {R::ClearConnectionHistory{}, R"("ClearConnectionHistory")"},
      {R::Report{"It froze", std::string("p"), std::nullopt, true},
       R"({"Report":{"words":"It froze","about":"p","reply_to":null,"reveal":true}})"},
      {R::SendReport{"w", std::nullopt, std::string("a@example.net")},
       R"({"SendReport":{"words":"w","about":null,"reply_to":"a@example.net"}})"},
      {R::StopReport{}, R"("StopReport")"},
      {R::SendCrashes{true}, R"({"SendCrashes":{"always":true}})"},
      {R::DiscardCrashes{}, R"("DiscardCrashes")"},
      {R::SignIn{}, R"("SignIn")"},
      {R::SignOut{}, R"("SignOut")"},
      {R::SyncAccountNow{}, R"("SyncAccountNow")"},
      {R::Watch{"p", 2}, R"({"Watch":{"peer":"p","monitor":2}})"},
      {R::Extend{"p"}, R"({"Extend":"p"})"},
      {R::InviteExtend{"p"}, R"({"InviteExtend":"p"})"},
      {R::StopWatching{}, R"("StopWatching")"},
      {R::Keyframe{7}, R"({"Keyframe":{"stream":7}})"},
      {R::DecoderFailed{7, "bad frame"}, R"({"DecoderFailed":{"stream":7,"why":"bad frame"}})"},
      {R::StopSharing{"p", 1}, R"({"StopSharing":{"peer":"p","monitor":1}})"},
      {R::SetViewSize{4294967295u, 1080}, R"({"SetViewSize":{"width":4294967295,"height":1080}})"},
      {R::LivePointer{false}, R"({"LivePointer":false})"},
      {R::WatchPointer{0.25, 1.0, true}, R"({"WatchPointer":{"fx":0.25,"fy":1.0,"fullscreen":true}})"},
      {R::WatchButton{marrowvane_core::keys::MouseButton::Back, true},
       R"({"WatchButton":{"button":"Back","down":true}})"},
      {R::WatchWheel{-1.5f, 0.1f}, R"({"WatchWheel":{"dx":-1.5,"dy":0.1}})"},
      {R::WatchKey{marrowvane_core::keys::KeyCode::NumpadEnter, false},
       R"({"WatchKey":{"code":"NumpadEnter","down":false}})"},
      {R::WatchText{"héllo \"x\""}, R"({"WatchText":"héllo \"x\""})"},
      {R::StopDriving{}, R"("StopDriving")"},
      {R::SetDriver{std::string("p")}, R"({"SetDriver":"p"})"},
      {R::SetDriver{}, R"({"SetDriver":null})"},
      {R::ShowAs{"p", Show::in_place_of(1)}, R"({"ShowAs":{"peer":"p","show":{"Mirror":1}}})"},
      {R::ShowAs{"p", Show::extend()}, R"({"ShowAs":{"peer":"p","show":"Extend"}})"},
      {R::SetViewMonitor{ViewMonitor{-100, 20, 1920, 1080}}, R"({"SetViewMonitor":[-100,20,1920,1080]})"},
      {R::SetViewMonitor{}, R"({"SetViewMonitor":null})"},
      {R::SetViewBare{true}, R"({"SetViewBare":true})"},
      {R::GoToPeer{"p"}, R"({"GoToPeer":"p"})"},
      {R::ReturnHome{}, R"("ReturnHome")"},
      {R::MoveDevice{"p", {-1920, 0}}, R"({"MoveDevice":{"id":"p","to":{"x":-1920,"y":0}}})"},
      {R::StartRecording{}, R"("StartRecording")"},
      {R::CancelRecording{}, R"("CancelRecording")"},
      {R::AutoArrange{}, R"("AutoArrange")"},
      {R::ClearRecorded{}, R"("ClearRecorded")"},
      {R::RequestPermissions{}, R"("RequestPermissions")"},
      {R::RequestScreenCapture{}, R"("RequestScreenCapture")"},
      {R::InstallDisplayDriver{}, R"("InstallDisplayDriver")"},
      {R::SetLockScreen{true}, R"({"SetLockScreen":true})"},
      {R::RouteInternet{std::string("p")}, R"({"RouteInternet":"p"})"},
      {R::RouteInternet{}, R"({"RouteInternet":null})"},
      {R::TestLink{"p"}, R"({"TestLink":"p"})"},
  };
  // Indexes rather than names, so two cases for one alternative count once.
  std::set<size_t> covered;
  for (const auto& c : cases) {
    auto text = Request::serialize(c.request);
    ASSERT_TRUE(text);
    // The written text must match byte for byte, not merely read back equal.
    EXPECT_EQ(*text, c.text);
    auto back = Request::deserialize(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.request) << c.text;
    covered.insert(c.request.value.index());
  }

  // The settings travel whole, base first.
  auto config = marrowvane_core::config::Config::default_();
  config.device_name = "Studio";
  // edited differs from config in one setting, so base and config cannot be mixed up on reading
  // without the equality failing.
  auto edited = config;
  edited.share_clipboard = false;
  Request set{R::SetConfig{config, edited}};
  auto text = Request::serialize(set);
  ASSERT_TRUE(text);
  // rfind from position 0 is a prefix test: base must be the first key.
  EXPECT_EQ(text->rfind(R"({"SetConfig":{"base":{"device_id":")", 0), 0u);
  EXPECT_NE(text->find(R"(,"config":{"device_id":")"), std::string::npos);
  EXPECT_EQ(*Request::deserialize(*text), set);
  covered.insert(set.value.index());
  // Also as an array of the two, with the keys of each settings object in any order.
  json::Writer w;
  marrowvane_core::config::Config::serialize(w, edited);
  auto array_form = Request::deserialize(R"({"SetConfig":[{"device_name":"Studio","device_id":")" +
                                         config.device_id + R"("},)" + w.str() + "]}");
  ASSERT_TRUE(array_form) << array_form.error().message();
  // std::get throws if the array form read as any other alternative, which fails the test.
  const auto& both = std::get<R::SetConfig>(array_form->value);
  EXPECT_EQ(both.base->device_name, "Studio");
  EXPECT_EQ(*both.config, edited);

  // The table and SetConfig together must reach every alternative. The total is pinned, so adding
  // an alternative fails here until it gets a case and the count is raised.
  EXPECT_EQ(covered.size(), Request::kAlternatives);
  EXPECT_EQ(Request::kAlternatives, 72u);
}

// names() is ordered by variant index, so index 0 is SetConfig and 47 is SetViewSize.
// variant_index inverts it exactly, and its matching is case-sensitive.
TEST(RequestRecord, NamesComeFromOneTable) {
  EXPECT_EQ(Request::names().front(), "SetConfig");
  EXPECT_EQ(Request::names()[47], "SetViewSize");
  EXPECT_EQ(Request::names().back(), "TestLink");
  for (size_t i = 0; i < Request::kAlternatives; ++i) EXPECT_EQ(*Request::variant_index(Request::names()[i]), i);
  // name() of a default-built alternative comes from the same table.
  EXPECT_EQ(Request(R::Watch{}).name(), "Watch");
  EXPECT_FALSE(Request::variant_index("watch"));
}

// Reading accepts more than writing produces: a unit alternative given null, whitespace around
// tokens, fields as an array in declaration order, and unknown fields with any nesting. It also
// accepts an enum value as an object holding null, missing optional fields, and integers and
// exponents for doubles. Unknown key or button names read as Unknown.
TEST(RequestRecord, LenientReads) {
  struct Case {
    const char* text;
    Request request;
  };
  const Case cases[] = {
      {R"({"DismissNudge":null})", R::DismissNudge{}},
      {" \n{ \"Unblock\" : \"p\" }\t", R::Unblock{"p"}},
      {R"({"Unpair":["p","Here"]})", R::Unpair{"p", Reach::Here}},
      {R"({"Unpair":{"reach":{"Everywhere":null},"x":[{"a":[]}],"id":"p"}})", R::Unpair{"p", Reach::Everywhere}},
      {R"({"Report":{"words":"w","reveal":false}})", R::Report{"w", std::nullopt, std::nullopt, false}},
      {R"({"Report":["w",null,null,true]})", R::Report{"w", std::nullopt, std::nullopt, true}},
      {R"({"Watch":["p",2]})", R::Watch{"p", 2}},
      {R"({"SetViewSize":{"width":4294967295,"height":0}})", R::SetViewSize{4294967295u, 0}},
      {R"({"Keyframe":{"stream":18446744073709551615}})", R::Keyframe{18446744073709551615u}},
      {R"({"WatchPointer":{"fx":1,"fy":-0.5e1,"fullscreen":false}})", R::WatchPointer{1.0, -5.0, false}},
      {R"({"WatchKey":{"code":"Hyper","down":true}})", R::WatchKey{marrowvane_core::keys::KeyCode::Unknown, true}},
      {R"({"WatchButton":{"button":"Sixth","down":true}})",
       R::WatchButton{marrowvane_core::keys::MouseButton::Unknown, true}},
      {R"({"SendFiles":{"to":"p","paths":[]}})", R::SendFiles{"p", {}}},
      {R"({"ShowAs":{"peer":"p","show":{"Extend":null}}})", R::ShowAs{"p", Show::extend()}},
      {R"({"AnswerRequest":{"id":"p","answer":"Block"}})", R::AnswerRequest{"p", AnswerKind::Block}},
  };
  for (const auto& c : cases) {
    auto r = Request::deserialize(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.request) << c.text;
  }
}

// Each expected message is compared only as a prefix of the position-free message, since some go
// on to list every name. The last check keeps the position: column 15 of {"Unpair":["p"]} is its
// closing bracket, where the array was found short.
TEST(RequestRecord, RefusedWithTheirTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Duplicate outer keys count as a map of two, not as a repeat. A field array one element too
  // long is reported as trailing characters rather than as a length. Field names are
  // case-sensitive, and 200 nested brackets pass the recursion limit. Integers are checked against
  // the width of their field, so 4294967296, one past the largest u32, is refused.
  const Case cases[] = {
      {R"("Dance")", "unknown variant `Dance`, expected one of `SetConfig`, `RequestPairing`, "},
      {R"({"Dance":1})", "unknown variant `Dance`, expected one of `SetConfig`, `RequestPairing`, "},
      {R"({"DismissNudge":0})", "invalid type: integer `0`, expected unit"},
      {R"("Unblock")", "invalid type: unit variant, expected newtype variant"},
      {R"("Watch")", "invalid type: unit variant, expected struct variant"},
      {R"({"DismissNudge":null,"SignIn":null})",
       "invalid length 2, expected a map of one key naming a variant of enum Request"},
      {R"({"Unblock":"p","Unblock":"p"})",
       "invalid length 2, expected a map of one key naming a variant of enum Request"},
      {"{}", "invalid length 0, expected a map of one key naming a variant of enum Request"},
      {"5", "invalid type: integer `5`, expected enum Request"},
      {"[\"SignIn\"]", "invalid type: sequence, expected enum Request"},
      {"null", "invalid type: null, expected enum Request"},
      {R"({"Unpair":["p"]})", "invalid length 1, expected struct variant Request::Unpair with 2 elements"},
      {R"({"Unpair":["p","Here",1]})", "trailing characters"},
      {R"({"Unpair":"p"})", "invalid type: string \"p\", expected struct variant Request::Unpair"},
      {R"({"Unpair":{"ID":"p","reach":"Here"}})", "missing field `id`"},
      {R"({"Unpair":{"id":"p","id":"p","reach":"Here"}})", "duplicate field `id`"},
      {R"({"Unpair":{"id":"p","reach":"There"}})", "unknown variant `There`, expected `Here` or `Everywhere`"},
      {R"({"InstallUpdate":[]})", "invalid length 0, expected struct variant Request::InstallUpdate with 1 element"},
      {R"({"Report":{"words":"w"}})", "missing field `reveal`"},
      {R"({"Report":["w"]})", "invalid length 1, expected struct variant Request::Report with 4 elements"},
      {R"({"SendReport":["w",null]})", "invalid length 2, expected struct variant Request::SendReport with 3 elements"},
      {R"({"SendCrashes":{}})", "missing field `always`"},
      {R"({"Watch":["p"]})", "invalid length 1, expected struct variant Request::Watch with 2 elements"},
      {R"({"SetViewSize":{"width":4294967296,"height":1}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"SetViewSize":{"width":-1,"height":1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"SetViewSize":{"width":10.0,"height":1}})", "invalid type: floating point `10.0`, expected u32"},
      {R"({"WatchPointer":{"fx":1,"fy":1,"fullscreen":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"WatchPointer":{"fx":null,"fy":1,"fullscreen":true}})", "invalid type: null, expected f64"},
      {R"({"ShowAs":{"peer":"p","show":"Mirror"}})", "invalid type: unit variant, expected newtype variant"},
      {R"({"SetViewMonitor":[1,2,3]})", "invalid length 3, expected a tuple of size 4"},
      {R"({"SetViewMonitor":[1,2,3,4,5]})", "trailing characters"},
      {R"({"SetViewMonitor":[1,2,-3,4]})", "invalid value: integer `-3`, expected u32"},
      {R"({"SetViewMonitor":{"x":1}})", "invalid type: map, expected a tuple of size 4"},
      {R"({"PauseClipboard":-5})", "invalid value: integer `-5`, expected u32"},
      {R"({"SendFiles":{"to":"p","paths":[1]}})", "invalid type: integer `1`, expected path string"},
      {R"({"MoveDevice":{"id":"p","to":{"x":1}}})", "missing field `y`"},
      {R"({"SetConfig":{"base":{}}})", "missing field `config`"},
      {R"({"BlackOut":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
      {R"({"WatchText":"\ud800"})", "lone leading surrogate in hex escape"},
      {"{\"WatchText\":\"\xff\"}", "invalid unicode code point"},
      {R"({"SignIn":null} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = error_of<Request>(c.text);
    EXPECT_EQ(got.substr(0, std::string_view(c.error).size()), c.error) << c.text << " -> " << got;
  }
  // Positions name where the reading stopped.
  EXPECT_EQ(Request::deserialize(R"({"Unpair":["p"]})").error().message(),
            "invalid length 1, expected struct variant Request::Unpair with 2 elements at line 1 column 15");
}

// The only write failure is a path whose bytes are not valid UTF-8; the other path in the list is
// fine, yet the whole request fails.
TEST(RequestRecord, WritingFailsOnlyForPathsThatAreNotText) {
  auto r = Request::serialize(R::SendFiles{"p", {"/tmp/ok", std::filesystem::path("/tmp/caf\xe9")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  // A pointer position that is not a number is written as null, which the core then refuses.
  auto pointer = Request::serialize(R::WatchPointer{std::numeric_limits<double>::infinity(), 0.5, false});
  ASSERT_TRUE(pointer);
  EXPECT_EQ(*pointer, R"({"WatchPointer":{"fx":null,"fy":0.5,"fullscreen":false}})");
  // Reading refuses it as a null where a double is expected, as in the refused table above.
  EXPECT_FALSE(Request::deserialize(*pointer));
}

}  // namespace
}  // namespace marrowvane::ipc
