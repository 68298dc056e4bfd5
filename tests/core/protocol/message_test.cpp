/*
 * Checks the JSON encoding of the whole Message variant set: each variant's name and position, and
 * a sample of each that must encode exactly and decode back equal. Unit variants are written as
 * bare strings, newtype variants as a one-key object holding the value, and struct variants as a
 * one-key object holding a field object. Decoding also takes a positional array for struct bodies.
 * Further tests pin exact error texts, the nesting limit, non-finite floats, and how absorb folds
 * one queued message into the next.
 */
#include "core/protocol/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace marrowvane_core::protocol {
namespace {

using Kind = Message::Kind;

// The variant names in declaration order, written out here so that a change of order or
// spelling in the code shows.
const std::vector<std::string_view> kAllNames = {
    "Hello", "Auth", "Ready", "Rejected", "Roster", "Unpaired", "Forgotten", "DeviceInfo", "Layout", "Enter",
    "Leave", "PointerAt", "MouseMove", "MouseRelMove", "MouseButton", "MouseWheel", "Key", "TypeText", "ShowApps",
    "SecureInput", "Desk", "TerminalInFront", "Clipboard", "ClipboardOffer", "ClipboardRequest", "ClipboardDone",
    "ClipboardCancel", "FileOffer", "FileRequest", "FileDone", "FileCancel", "FileResume", "MirrorRequest",
    "MirrorStarted", "MirrorPointer", "MirrorStop", "MirrorKeyframe", "MirrorTiming", "InputRequest",
    "InputRefused", "ExtendRequest", "ExtendReady", "ExtendRefused", "ExtendInvite", "Ring", "Wake", "Laser",
    "PrivacyRequest", "PrivacyState", "WindowsRequest", "Windows", "RaiseWindow", "Notification",
    "NotificationIcon", "NotificationGone", "NotificationReply", "NotificationDismiss", "CheckForUpdate", "Ping",
    "Pong", "Paths"};

// Builds a device with one primary 2560x1440 monitor at scale 2, shared by the Hello and
// DeviceInfo samples.
device::DeviceInfo sample_device() {
  device::DeviceInfo d;
  d.id = "a1b2c3";
  d.name = "Studio";
  d.os = device::Os::Linux;
  d.app_version = "0.1.0";
  device::Monitor m;
  m.name = "DP-1";
  m.rect = {0, 0, 2560, 1440};
  m.primary = true;
  m.scale = 2.0f;
  d.monitors.push_back(m);
  d.platform = "Linux 6.1";
  d.shape = 3;
  return d;
}

// Pairs a message with its expected JSON for EveryVariantEncodesExactlyAndRoundTrips.
struct Sample {
  Message message;
  // The exact JSON, or empty where only the round trip and the envelope are checked.
  std::string json;
};

// Returns one sample per variant in declaration order, because the test looks up kAllNames by each
// sample's position.
std::vector<Sample> samples() {
  layout::Layout lay;
  lay.updated_at = 1700000000000;
  lay.positions["a1b2c3"] = {-1920, 0};
  Paths paths;
  paths.links.push_back({"peer", true, 12});
  paths.driving = "peer";
  body::Windows windows;
  // Of the window's two booleans only the true one is written, as front; the false member is left
  // out of the expected text.
  windows.windows.push_back({7, "Editor", "notes.txt", false, true, std::string("ic")});
  windows.icons.push_back({"ic", {0x89, 'P', 'N', 'G'}});
  // Several samples pin when absent values are written. Ready writes a null relay, a roster entry
  // with since 0 leaves since out, and SecureInput writes a null app. Enter, MouseMove,
  // MirrorTiming, ExtendRequest, FileCancel and Notification each drop a nullopt or zero member.
  // Pong shows that the largest uint64_t is written as an exact integer.
  return {
      {Message::Hello{4, sample_device(), std::nullopt, std::nullopt, true}, ""},
      {Message::Auth{true}, R"({"Auth":{"request":true}})"},
      {Message::Ready{{{"p1", "Laptop", std::nullopt, 5}}},
       R"({"Ready":{"roster":[{"id":"p1","name":"Laptop","relay":null,"since":5}]}})"},
      {Message::Rejected{"not paired"}, R"({"Rejected":{"reason":"not paired"}})"},
      {Message::roster({{"p2", "Desk", std::string("https://relay.example.com"), 0}}),
       R"({"Roster":[{"id":"p2","name":"Desk","relay":"https://relay.example.com"}]})"},
      {Message::unpaired("p3"), R"({"Unpaired":"p3"})"},
      {Message::forgotten({{"p4", 99}}), R"({"Forgotten":[{"id":"p4","at":99}]})"},
      {Message(sample_device()), ""},
      {Message(lay), R"({"Layout":{"updated_at":1700000000000,"positions":{"a1b2c3":{"x":-1920,"y":0}}}})"},
      {Message::Enter{0.0, 412.5, LockKeys{false, std::nullopt}, 3},
       R"({"Enter":{"x":0.0,"y":412.5,"locks":{"caps":false},"shape":3}})"},
      {Message::Leave{}, R"("Leave")"},
      {Message::PointerAt{"p5"}, R"({"PointerAt":{"device":"p5"}})"},
      {Message::MouseMove{640.0, 400.25, 17, 0}, R"({"MouseMove":{"x":640.0,"y":400.25,"seq":17}})"},
      {Message::MouseRelMove{-1.5, 2.0, 18}, R"({"MouseRelMove":{"dx":-1.5,"dy":2.0,"seq":18}})"},
      {Message::MouseButton{keys::MouseButton::Left, true}, R"({"MouseButton":{"button":"Left","down":true}})"},
      {Message::MouseWheel{0.5f, -3.0f}, R"({"MouseWheel":{"dx":0.5,"dy":-3.0}})"},
      {Message::Key{keys::KeyCode::KeyA, true, std::string("a")}, R"({"Key":{"code":"KeyA","down":true,"text":"a"}})"},
      {Message::TypeText{"h\u00e9llo \"you\"\n"}, R"({"TypeText":{"text":"héllo \"you\"\n"}})"},
      {Message::ShowApps{}, R"("ShowApps")"},
      {Message::SecureInput{std::nullopt}, R"({"SecureInput":{"app":null}})"},
      {Message::Desk{DeskShowing::lock_screen}, R"({"Desk":{"showing":"lock_screen"}})"},
      {Message::terminal_in_front(true), R"({"TerminalInFront":true})"},
      {Message::clipboard("copied\ttext"), R"({"Clipboard":"copied\ttext"})"},
      {Message::ClipboardOffer{3, {ClipItem(ClipItem::Image{ImageFormat::Png, 10, 20, 300, "ab"})}},
       R"({"ClipboardOffer":{"seq":3,"items":[{"Image":{"format":"Png","width":10,"height":20,"len":300,"hash":"ab"}}]}})"},
      {Message::ClipboardRequest{3, 0}, R"({"ClipboardRequest":{"seq":3,"item":0}})"},
      {Message::ClipboardDone{3, 0}, R"({"ClipboardDone":{"seq":3,"item":0}})"},
      {Message::ClipboardCancel{3, 1, "that clipboard has been replaced", true},
       R"({"ClipboardCancel":{"seq":3,"item":1,"reason":"that clipboard has been replaced","from_sender":true}})"},
      {Message::FileOffer{4, {ClipItem(ClipItem::File{"a.txt", 5, "cd", "Photos/2024"})}},
       R"({"FileOffer":{"seq":4,"items":[{"File":{"name":"a.txt","len":5,"hash":"cd","folder":"Photos/2024"}}]}})"},
      {Message::FileRequest{4, 0}, R"({"FileRequest":{"seq":4,"item":0}})"},
      {Message::FileDone{4, 0}, R"({"FileDone":{"seq":4,"item":0}})"},
      {Message::FileCancel{4, 0, "no room", std::nullopt}, R"({"FileCancel":{"seq":4,"item":0,"reason":"no room"}})"},
      {Message::FileResume{4, 0, 9, "cd"}, R"({"FileResume":{"seq":4,"item":0,"from":9,"hash":"cd"}})"},
      {Message::MirrorRequest{1, 1920, 1080, 30, {"hevc", "h264"}, 200},
       R"({"MirrorRequest":{"monitor":1,"max_width":1920,"max_height":1080,"max_fps":30,"codecs":["hevc","h264"],"detail":200}})"},
      {Message::MirrorStarted{1, 1920, 1080, 30, "h264", true},
       R"({"MirrorStarted":{"monitor":1,"width":1920,"height":1080,"fps":30,"codec":"h264","relayed":true}})"},
      {Message::MirrorPointer{1, Point{10.0, 20.5}, 6},
       R"({"MirrorPointer":{"monitor":1,"at":{"x":10.0,"y":20.5},"seq":6}})"},
      {Message::MirrorStop{1, "Switched to another screen.", false},
       R"({"MirrorStop":{"monitor":1,"reason":"Switched to another screen.","from_source":false}})"},
      {Message::MirrorKeyframe{1}, R"({"MirrorKeyframe":{"monitor":1}})"},
      {Message::MirrorTiming{1, 4, std::nullopt, 8000, 60},
       R"({"MirrorTiming":{"monitor":1,"capture_ms":4,"bitrate_kbps":8000,"fps":60}})"},
      {Message::InputRequest{}, R"("InputRequest")"},
      {Message::InputRefused{"busy"}, R"({"InputRefused":{"reason":"busy"}})"},
      {Message::ExtendRequest{2732, 2048, 264, 200, std::nullopt},
       R"({"ExtendRequest":{"width":2732,"height":2048,"dpi":264,"scale":200}})"},
      {Message::ExtendReady{2}, R"({"ExtendReady":{"monitor":2}})"},
      {Message::ExtendRefused{"no"}, R"({"ExtendRefused":{"reason":"no"}})"},
      {Message::ExtendInvite{}, R"("ExtendInvite")"},
      {Message::Ring{true}, R"({"Ring":{"on":true}})"},
      {Message::Wake{"p6"}, R"({"Wake":{"target":"p6"}})"},
      {Message::Laser{3.0, 4.0, true}, R"({"Laser":{"x":3.0,"y":4.0,"on":true}})"},
      {Message::PrivacyRequest{true}, R"({"PrivacyRequest":{"on":true}})"},
      {Message::PrivacyState{false, std::string("locked")}, R"({"PrivacyState":{"on":false,"reason":"locked"}})"},
      {Message::WindowsRequest{}, R"("WindowsRequest")"},
      {Message(windows),
       R"({"Windows":{"windows":[{"id":7,"app":"Editor","title":"notes.txt","front":true,"icon":"ic"}],"icons":[{"name":"ic","png":"iVBORw=="}]}})"},
      {Message::RaiseWindow{7}, R"({"RaiseWindow":{"id":7}})"},
      {Message::Notification{"k", "Chat", "Ann", "hi", 0, false, std::nullopt},
       R"({"Notification":{"key":"k","app":"Chat","title":"Ann","body":"hi","when_ms":0,"can_reply":false}})"},
      {Message::NotificationIcon{"k", {1, 2, 3}}, R"({"NotificationIcon":{"key":"k","png":"AQID"}})"},
      {Message::NotificationGone{"k"}, R"({"NotificationGone":{"key":"k"}})"},
      {Message::NotificationReply{"k", "ok"}, R"({"NotificationReply":{"key":"k","text":"ok"}})"},
      {Message::NotificationDismiss{"k"}, R"({"NotificationDismiss":{"key":"k"}})"},
      {Message::CheckForUpdate{}, R"("CheckForUpdate")"},
      {Message::ping(12), R"({"Ping":12})"},
      {Message::pong(std::numeric_limits<uint64_t>::max()), R"({"Pong":18446744073709551615})"},
      {Message(paths), R"({"Paths":{"links":[{"id":"peer","direct":true,"rtt_ms":12}],"driving":"peer"}})"},
  };
}

TEST(MessageSet, EveryVariantHasItsNameAndPlace) {
  // name_of and kind_of must agree with kAllNames at every index, so a reordered or renamed
  // variant shows here.
  ASSERT_EQ(kAllNames.size(), Message::kVariantCount);
  for (size_t i = 0; i < kAllNames.size(); ++i) {
    EXPECT_EQ(Message::name_of(static_cast<Kind>(i)), kAllNames[i]);
    auto k = Message::kind_of(kAllNames[i]);
    ASSERT_TRUE(k) << kAllNames[i];
    EXPECT_EQ(static_cast<size_t>(*k), i);
  }
}

TEST(MessageSet, EveryVariantEncodesExactlyAndRoundTrips) {
  auto all = samples();
  ASSERT_EQ(all.size(), Message::kVariantCount);
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& s = all[i];
    // index() is the variant's position, so a sample out of place stops the loop here instead of
    // being compared with the wrong name.
    ASSERT_EQ(s.message.index(), i) << "samples follow the declaration order";
    auto text = s.message.encode();
    if (!s.json.empty()) {
      EXPECT_EQ(text, s.json) << kAllNames[i];
    } else {
      // rfind with position 0 can only match at the start, so this checks that the text begins
      // with {"Name":{ when there is no exact JSON.
      EXPECT_EQ(text.rfind("{\"" + std::string(kAllNames[i]) + "\":{", 0), 0u) << text;
    }
    auto back = Message::decode(text);
    ASSERT_TRUE(back) << kAllNames[i] << ": " << back.error().message();
    EXPECT_EQ(*back, s.message) << kAllNames[i];
    EXPECT_EQ(back->name(), kAllNames[i]);
  }
}

TEST(MessageSet, FileNamesAndFoldersArriveByteForByte) {
  // The receiving side judges names; the protocol must carry them exactly as sent.
  std::vector<std::string> names = {"../../etc/passwd", "a/b\\c", std::string("nul\0byte", 8), "\u202etxt.exe",
                                    " spaced ", "\x01\x1f", "\xf0\x9f\x93\x84 report.pdf", ""};
  // The names include a path climbing upward, both slash kinds, an embedded zero byte (kept by
  // giving the length 8), control bytes and an empty name. Each folder is the name joined to
  // itself by a slash.
  std::vector<ClipItem> items;
  for (const auto& n : names) items.emplace_back(ClipItem::File{n, 1, "00", n + "/" + n});
  Message m = Message::FileOffer{9, items};
  auto back = Message::decode(m.encode());
  ASSERT_TRUE(back) << back.error().message();
  auto* offer = back->get_if<Kind::FileOffer>();
  ASSERT_NE(offer, nullptr);
  ASSERT_EQ(offer->items.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const auto* file = std::get_if<ClipItem::File>(&offer->items[i].kind);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->name, names[i]);
    EXPECT_EQ(file->folder, names[i] + "/" + names[i]);
  }
}

TEST(MessageSet, UnitVariantsReadFromStringOrNullObject) {
  // Both the bare string and the one-key object holding null select a unit variant, and blanks or
  // a newline around the JSON are allowed.
  for (const char* text : {R"("Leave")", R"({"Leave":null})", R"(  { "Leave" : null }  )", "\"Leave\"\n"}) {
    auto m = Message::decode(text);
    ASSERT_TRUE(m) << text << ": " << m.error().message();
    EXPECT_EQ(m->kind(), Kind::Leave);
  }
}

TEST(MessageSet, LeftOutFieldsReadAsTheirAbsentValues) {
  // Left-out Enter fields read as nullopt locks and shape 0, and re-encoding leaves them out
  // again.
  auto enter = Message::decode(R"({"Enter":{"x":5.0,"y":7.0}})");
  ASSERT_TRUE(enter);
  EXPECT_EQ(*enter, Message(Message::Enter{5.0, 7.0, std::nullopt, 0}));
  EXPECT_EQ(enter->encode(), R"({"Enter":{"x":5.0,"y":7.0}})");

  // An empty locks object is a present LockKeys with no known states, distinct from nullopt, and
  // is written back as {}. The integers 1 and 2 come back written as 1.0 and 2.0.
  auto empty_locks = Message::decode(R"({"Enter":{"x":1,"y":2,"locks":{}}})");
  ASSERT_TRUE(empty_locks);
  EXPECT_EQ(empty_locks->get_if<Kind::Enter>()->locks, LockKeys{});
  EXPECT_EQ(empty_locks->encode(), R"({"Enter":{"x":1.0,"y":2.0,"locks":{}}})");

  // A null locks reads like a left-out one and is then omitted.
  auto null_locks = Message::decode(R"({"Enter":{"x":1,"y":2,"locks":null}})");
  ASSERT_TRUE(null_locks);
  EXPECT_EQ(null_locks->get_if<Kind::Enter>()->locks, std::nullopt);
  EXPECT_EQ(null_locks->encode(), R"({"Enter":{"x":1.0,"y":2.0}})");

  // In positional form the third element is LockKeys in its own positional form, and the left-out
  // shape takes its default.
  auto locks_array = Message::decode(R"({"Enter":[1,2,[true]]})");
  ASSERT_TRUE(locks_array);
  EXPECT_EQ(locks_array->get_if<Kind::Enter>()->locks, (LockKeys{true, std::nullopt}));

  auto move = Message::decode(R"({"MouseMove":{"x":1.0,"y":2.0}})");
  ASSERT_TRUE(move);
  EXPECT_EQ(*move, Message(Message::MouseMove{1.0, 2.0, 0, 0}));

  // A null text counts as absent and is omitted when encoding.
  auto key = Message::decode(R"({"Key":{"code":"KeyA","down":false,"text":null}})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->get_if<Kind::Key>()->text, std::nullopt);
  EXPECT_EQ(key->encode(), R"({"Key":{"code":"KeyA","down":false}})");

  // F24 is outside the key list, so the message still decodes, with an Unknown code.
  auto f24 = Message::decode(R"({"Key":{"code":"F24","down":true}})");
  ASSERT_TRUE(f24);
  EXPECT_EQ(f24->get_if<Kind::Key>()->code, keys::KeyCode::Unknown);

  for (const char* text : {R"({"MouseButton":{"button":"Side","down":true}})",
                           R"({"MouseButton":{"button":"left","down":true}})"}) {
    auto b = Message::decode(text);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(b->get_if<Kind::MouseButton>()->button, keys::MouseButton::Unknown);
  }

  // SecureInput takes an empty object, a one-element array holding null, or an explicit null app;
  // all give nullopt.
  for (const char* text : {R"({"SecureInput":{}})", R"({"SecureInput":[null]})", R"({"SecureInput":{"app":null}})"}) {
    auto s = Message::decode(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->get_if<Kind::SecureInput>()->app, std::nullopt);
  }

  // Unknown fields are skipped wherever they sit and however deep they nest.
  auto extra = Message::decode(R"({"Laser":{"z":{"deep":[1,2,{"x":null}]},"x":3.0,"y":4.0,"on":false,"w":"?"}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, Message(Message::Laser{3.0, 4.0, false}));

  // A positional array may stop early when the remaining fields have defaults; here seq and the
  // last member become 0.
  auto positional = Message::decode(R"({"MouseMove":[1,2]})");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, Message(Message::MouseMove{1.0, 2.0, 0, 0}));

  auto terminal = Message::decode(R"({"TerminalInFront":false})");
  ASSERT_TRUE(terminal);
  EXPECT_EQ(*terminal, Message::terminal_in_front(false));

  // One element holding an empty windows list is enough, and the other two Windows fields take
  // defaults. An empty array fails instead, as ReadingFailuresNameWhatWasExpected shows.
  auto one_window = Message::decode(R"({"Windows":[[]]})");
  ASSERT_TRUE(one_window) << one_window.error().message();
  EXPECT_EQ(*one_window, Message(Message::Windows{}));
}

TEST(MessageSet, FloatsKeepTheirValueAndNonFiniteOnesDoNotTravel) {
  // The encoded text carries enough digits that 1e-7 and 123456789.125 decode to the same doubles.
  Message tiny = Message::MouseRelMove{1e-7, 123456789.125, 1};
  auto back = Message::decode(tiny.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tiny);

  // Float fields survive the text too: 0.1f and 1e30f come back as the same floats.
  Message wheel = Message::MouseWheel{0.1f, 1e30f};
  back = Message::decode(wheel.encode());
  ASSERT_TRUE(back) << wheel.encode();
  EXPECT_EQ(*back, wheel);

  // NaN is written as null, and null is no f64, so the message cannot be read back; column 22 is
  // the last character of that null.
  Message nan = Message::MouseMove{std::nan(""), 1.0, 2, 0};
  EXPECT_EQ(nan.encode(), R"({"MouseMove":{"x":null,"y":1.0,"seq":2}})");
  auto failed = Message::decode(nan.encode());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid type: null, expected f64 at line 1 column 22");

  Message inf = Message::Laser{1.0, std::numeric_limits<double>::infinity(), true};
  // Infinity likewise produces text that fails to decode.
  EXPECT_FALSE(Message::decode(inf.encode()));
}

TEST(MessageSet, ReadingFailuresNameWhatWasExpected) {
  std::string all_names;
  // Builds "`Hello`, `Auth`, ..." in the exact form the unknown-variant error prints.
  for (size_t i = 0; i < kAllNames.size(); ++i) all_names += (i ? ", `" : "`") + std::string(kAllNames[i]) + "`";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"("leave")", "unknown variant `leave`, expected one of " + all_names + " at line 1 column 7"},
      {R"({"Bogus":1})", "unknown variant `Bogus`, expected one of " + all_names + " at line 1 column 8"},
      {R"("Hello")", "invalid type: unit variant, expected struct variant at line 1 column 7"},
      {R"("Ping")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"({"Leave":{}})", "invalid type: map, expected unit at line 1 column 11"},
      {R"({"Leave":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({"Ping":7}x)", "trailing characters at line 1 column 11"},
      {"{\"Ping\":7}\n\n {", "trailing characters at line 3 column 2"},
      {R"({"Ping":7,"Pong":8})",
       "invalid length 2, expected a map of one key naming a variant of enum Message at line 1 column 19"},
      {"{}", "invalid length 0, expected a map of one key naming a variant of enum Message at line 1 column 2"},
      {"[]", "invalid type: sequence, expected enum Message at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected enum Message at line 1 column 1"},
      {R"({"MouseMove":{"x":1,"y":2,"x":3}})", "duplicate field `x` at line 1 column 29"},
      {R"({"Laser":{"x":3.0,"y":4.0}})", "missing field `on` at line 1 column 26"},
      {R"({"Laser":{"on":true}})", "missing field `x` at line 1 column 20"},
      {R"({"Laser":[3.0,4.0]})", "invalid length 2, expected struct variant Message::Laser with 3 elements at line 1 column 18"},
      {R"({"Laser":[3.0,4.0,true,1]})", "trailing characters at line 1 column 24"},
      {R"({"Laser":"on"})", "invalid type: string \"on\", expected struct variant Message::Laser at line 1 column 13"},
      {R"({"SecureInput":[]})", "invalid length 0, expected struct variant Message::SecureInput with 1 element at line 1 column 17"},
      {R"({"Desk":{"showing":"locked"}})",
       "unknown variant `locked`, expected one of `desktop`, `lock_screen`, `prompt` at line 1 column 27"},
      {R"({"TerminalInFront":1})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"MouseMove":{"x":1,"y":2,"seq":1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
      {R"({"MouseMove":{"x":1,"y":2,"seq":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"MouseMove":{"x":1,"y":2,"seq":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 52"},
      {R"({"ExtendReady":{"monitor":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {R"({"Windows":[]})", "invalid length 0, expected struct variant Message::Windows with 3 elements at line 1 column 13"},
      {R"({"Windows":{"windows":[5]}})", "invalid type: integer `5`, expected struct WindowEntry at line 1 column 24"},
      {R"({"Windows":{"windows":"none"}})", "invalid type: string \"none\", expected a sequence at line 1 column 28"},
      {R"({"Leave":null)", "EOF while parsing an object at line 1 column 13"},
      {R"({"Key":{"code":"KeyA","down":true,"text":5}})", "invalid type: integer `5`, expected a string at line 1 column 42"},
  };
  for (const auto& c : cases) {
    auto m = Message::decode(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.message) << c.text;
  }
}

TEST(MessageSet, NestingIsLimited) {
  auto nested = [](int depth) {
    // Wraps depth nested arrays in a field that Laser decoding otherwise skips.
    std::string s = R"({"Laser":{"x":1,"y":2,"on":true,"z":)";
    s += std::string(depth, '[') + std::string(depth, ']') + "}}";
    return s;
  };
  // The two enclosing objects plus 126 arrays make 128 levels, which decode; 127 arrays make 129
  // levels and are refused.
  EXPECT_TRUE(Message::decode(nested(126)));
  EXPECT_FALSE(Message::decode(nested(127)));
}

TEST(MessageSet, NameMatcherListsEveryName) {
  // A failed kind_of lists the names in declaration order, starting with Hello and Auth and ending
  // with Pong and Paths.
  auto k = Message::kind_of("Nope");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message().rfind("unknown variant `Nope`, expected one of `Hello`, `Auth`, ", 0), 0u);
  EXPECT_NE(k.error().message().find("`Pong`, `Paths`"), std::string::npos);
}

TEST(MessageFolding, RelativeMovesAddUpAndAnythingElseIsReplaced) {
  // Two relative moves fold by adding their deltas, 3-1 = 2 and 4+2 = 6, and keep the first
  // message's seq, 10.
  auto folded = Message::absorb(Message::MouseRelMove{3, 4, 10}, Message::MouseRelMove{-1, 2, 11});
  EXPECT_EQ(folded, Message(Message::MouseRelMove{2, 6, 10}));

  Message acc = Message::MouseRelMove{0.5, 0, 1};
  // Nine moves of (0.5, -1) on top of (0.5, 0) give 0.5 + 9*0.5 = 5.0 and 0 + 9*(-1) = -9.0, with
  // seq still 1.
  for (int i = 0; i < 9; ++i) acc = Message::absorb(acc, Message::MouseRelMove{0.5, -1, static_cast<uint64_t>(i + 2)});
  EXPECT_EQ(acc, Message(Message::MouseRelMove{5.0, -9.0, 1}));

  Message abs = Message::MouseMove{100, 200, 5, 2};
  Message rel = Message::MouseRelMove{1, 1, 6};
  // Absolute and relative moves do not combine, whichever comes first: the later message replaces
  // the earlier.
  EXPECT_EQ(Message::absorb(rel, abs), abs);
  EXPECT_EQ(Message::absorb(abs, rel), rel);

  Message with_at = Message::MirrorPointer{0, Point{1, 2}, 3};
  Message without_at = Message::MirrorPointer{0, std::nullopt, 4};
  // MirrorPointer is replaced whole, so a later message without at discards the earlier point. A
  // ping followed by a pong likewise leaves only the pong.
  EXPECT_EQ(Message::absorb(with_at, without_at), without_at);
  EXPECT_EQ(Message::absorb(without_at, with_at), with_at);
  EXPECT_EQ(Message::absorb(Message::ping(1), Message::pong(2)), Message::pong(2));
}

}  // namespace
}  // namespace marrowvane_core::protocol
