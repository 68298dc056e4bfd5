/*
 * Checks the JSON readers and writers of DeviceInfo, Monitor, Shown, wake::Wake, wake::Mac and
 * layout::Layout, along with the cleaning of names and platform text applied while reading.
 * Readers take an object or a positional array and ignore unknown keys. They refuse duplicate or
 * missing required fields with messages naming the field, and they clamp out-of-range screen
 * values instead of failing. The cases also fix which keys are always written, the output key
 * order and what for_strangers keeps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/device.h"
#include "core/json/json.h"
#include "core/layout.h"
#include "core/wake.h"

namespace marrowvane_core {
namespace {

using device::DeviceInfo;
using device::Monitor;
using device::Os;
using ::testing::HasSubstr;

// A successful read yields "(read)", which matches none of the expected error texts, so a read
// that should have failed shows in the assertion output.
std::string error_of(const Result<DeviceInfo>& r) { return r ? std::string("(read)") : r.error().message(); }

// With all else at its default, only id, name, os, monitors, app_version, mirroring and platform
// are written. An absent platform is written as null rather than left out.
TEST(DeviceRecord, DefaultsWriteOnlyTheAlwaysWrittenKeys) {
  DeviceInfo d;
  d.id = "abc";
  d.name = "Desk";
  d.os = Os::Linux;
  std::string out;
  DeviceInfo::serialize(out, d);
  EXPECT_EQ(out,
            R"({"id":"abc","name":"Desk","os":"Linux","monitors":[],"app_version":"","mirroring":false,"platform":null})");
}

TEST(DeviceRecord, MinimalObjectReadsWithDefaults) {
  // Only id, name, os and monitors are required. An os name that is not known, such as "BeOS",
  // reads as Unknown.
  auto d = DeviceInfo::deserialize(R"({"id":"x","name":"n","os":"BeOS","monitors":[]})");
  ASSERT_TRUE(d) << d.error().message();
  DeviceInfo expected;
  expected.id = "x";
  expected.name = "n";
  expected.os = Os::Unknown;
  EXPECT_EQ(*d, expected);
}

TEST(DeviceRecord, FullRecordRoundTripsInDeclarationOrder) {
  DeviceInfo d;
  d.id = "peer";
  d.name = "Work laptop";
  d.os = Os::MacOs;
  Monitor m;
  m.name = "Built-in";
  m.rect = {-1920, 0, 1920, 1080};
  m.primary = true;
  m.size_mm = std::array<uint16_t, 2>{344, 215};
  m.scale = 2.0f;
  m.shows = device::Shown{"other", 1};
  d.monitors = {m};
  d.app_version = "4.1.0";
  d.updates_when_asked = d.mirroring = d.mirrors_relayed = d.extending = d.takes_screen = true;
  d.wants_clipboard = d.accepts_input = d.rich_clipboard = d.long_text = d.compact_lanes = true;
  d.shared_screens = {m};
  d.shape = 7;
  d.keyboard_languages = {"en", "de"};
  d.platform = "Linux 6.1";
  d.battery = 80;
  d.charging = d.laser = d.privacy = d.notifications = d.notification_icons = d.windows = true;
  d.shares_internet = d.clipboard_off = d.copies_folders = d.takes_files = d.resumes_files = true;
  d.wake = {wake::Wake{*wake::Mac::from_str("00:1a:2b:3c:4d:5e"), wake::Ipv4{192, 168, 1, 255}, true}};
  std::string text;
  DeviceInfo::serialize(text, d);
  EXPECT_EQ(text,
            R"({"id":"peer","name":"Work laptop","os":"MacOs","monitors":[{"name":"Built-in","rect":{"x":-1920,"y":0,"w":1920,"h":1080},)"
            R"("primary":true,"size_mm":[344,215],"scale":2.0,"shows":{"device":"other","screen":1}}],"app_version":"4.1.0",)"
            R"("updates_when_asked":true,"mirroring":true,"mirrors_relayed":true,"extending":true,"takes_screen":true,)"
            R"("wants_clipboard":true,"shared_screens":[{"name":"Built-in","rect":{"x":-1920,"y":0,"w":1920,"h":1080},)"
            R"("primary":true,"size_mm":[344,215],"scale":2.0,"shows":{"device":"other","screen":1}}],"accepts_input":true,)"
            R"("shape":7,"keyboard_languages":["en","de"],"rich_clipboard":true,"long_text":true,"compact_lanes":true,)"
            R"("platform":"Linux 6.1","battery":80,"charging":true,"laser":true,"privacy":true,"notifications":true,)"
            R"("notification_icons":true,"windows":true,"shares_internet":true,"clipboard_off":true,"copies_folders":true,)"
            R"("takes_files":true,"resumes_files":true,"wake":[{"mac":"00:1a:2b:3c:4d:5e","broadcast":"192.168.1.255","wired":true}]})");
  auto back = DeviceInfo::deserialize(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, d);
}

// The array form needs the first four fields and may carry more in order, up to the 32 the error
// names. The loop appends nulls for indices 4 through 32, giving 33 elements, one too many.
TEST(DeviceRecord, ArrayFormNeedsTheFirstFourFields) {
  auto d = DeviceInfo::deserialize(R"(["x","n","Linux",[],"1.0"])");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->os, Os::Linux);
  EXPECT_EQ(d->app_version, "1.0");
  EXPECT_THAT(error_of(DeviceInfo::deserialize(R"(["x","n","Linux"])")),
              HasSubstr("invalid length 3, expected struct DeviceInfo with 32 elements"));
  std::string too_many = R"(["x","n","Linux",[])";
  for (int i = 4; i < 33; ++i) too_many += ",null";
  too_many += "]";
  EXPECT_FALSE(DeviceInfo::deserialize(too_many));
}

// battery is read as a byte, so 256 is out of range. A negative shape is also refused.
TEST(DeviceRecord, RefusalsNameTheField) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":"x","name":"n","os":"Linux"})", "missing field `monitors`"},
      {R"({"os":"Linux","monitors":[]})", "missing field `id`"},
      {R"({"id":"x","name":"n","os":"Linux","monitors":[],"id":"y"})", "duplicate field `id`"},
      {R"({"id":"x","name":"n","os":"Linux","monitors":[],"battery":256})", "invalid value: integer `256`"},
      {R"({"id":"x","name":"n","os":"Linux","monitors":[],"platform":5})", "invalid type: integer `5`"},
      {R"({"id":"x","name":"n","os":"Linux","monitors":[],"wake":5})",
       "invalid type: integer `5`, expected a list of ways to wake a computer"},
      {R"({"id":"x","name":"n","os":"Linux","monitors":[],"shape":-1})", "invalid value"},
      {R"(7)", "expected struct DeviceInfo"},
  };
  for (const auto& c : cases) EXPECT_THAT(error_of(DeviceInfo::deserialize(c.text)), HasSubstr(c.error)) << c.text;
}

// Every input here must read. On failure the lambda returns a default DeviceInfo so the check
// after it still runs.
TEST(DeviceRecord, FieldValuesReadAsTheRulesSay) {
  const std::string base = R"({"id":"x","name":"n","monitors":[],)";
  auto read = [&](const std::string& rest) {
    auto d = DeviceInfo::deserialize(base + rest + "}");
    EXPECT_TRUE(d) << rest << ": " << (d ? "" : d.error().message());
    return d.value_or(DeviceInfo{});
  };
  // os also takes a one-key object with a null value. Names are case-sensitive, so "linux" becomes
  // Unknown.
  EXPECT_EQ(read(R"("os":{"Linux":null})").os, Os::Linux);
  EXPECT_EQ(read(R"("os":"Windows")").os, Os::Windows);
  EXPECT_EQ(read(R"("os":"linux")").os, Os::Unknown);
  EXPECT_EQ(read(R"("os":"Unknown")").os, Os::Unknown);
  EXPECT_EQ(read(R"("os":"Linux","battery":255)").battery, std::optional<uint8_t>(255));
  EXPECT_EQ(read(R"("os":"Linux","battery":null)").battery, std::nullopt);
  // shape takes the full unsigned 64-bit range. The nested future_flag is skipped.
  EXPECT_EQ(read(R"("os":"Linux","shape":18446744073709551615)").shape, UINT64_MAX);
  EXPECT_EQ(read(R"("os":"Linux","future_flag":{"a":[1,2]})").id, "x");
}

// The expected outputs fit dropping brackets and non-ASCII characters, cutting to 16 characters
// and then trimming spaces. For example, "  Android 14 (beta)" loses its brackets to become 17
// characters, is cut to "  Android 14 bet", then trimmed. Text left empty, and null, give nullopt.
TEST(DeviceRecord, PlatformTextIsFiltered) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"("Ubuntu 24.04 LTS x86_64")", "Ubuntu 24.04 LTS"},
      {R"j("  Android 14 (beta)")j", "Android 14 bet"},
      {R"("")", std::nullopt},
      {R"j("()[]{}")j", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("mac\u00f6s 14")", "macs 14"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v);
    // Starting from "untouched" proves the reader overwrites the output, also when the result is
    // nullopt.
    std::optional<std::string> out = "untouched";
    ASSERT_TRUE(device::deserialize_platform(*v, out)) << c.json;
    EXPECT_EQ(out, c.expected) << c.json;
  }
}

// The zero-width space is removed, the double tab and the bell fold into single spaces, and the
// ends are trimmed. Monitor names get the same cleaning, so the direction override goes and the
// newline becomes a space.
TEST(DeviceRecord, NamesAreCleanedOnReading) {
  auto d = DeviceInfo::deserialize(
      R"({"id":"x","name":"  Bob\u200b's\t\tMac\u0007 ","os":"MacOs","monitors":[{"name":"\u202eLG\nTV","rect":[0,0,10,10],"primary":true}]})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->name, "Bob's Mac");
  EXPECT_EQ(d->monitors.at(0).name, "LG TV");
}

TEST(ClipName, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Format and direction characters are removed, while other controls become spaces. Runs of
  // whitespace, including ideographic and no-break spaces, fold into one space, and the ends are
  // trimmed. At most 64 characters are kept, counted as characters, not bytes: the two-byte é plus
  // 63 x make 64.
  const std::string sixty_four(64, 'a');
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"a\u00adb\u061cc\u180ed\ufeffe\u200bf\u200cg\u200eh\u200fi", "abcdefghi"},
      {"a\u202ab\u202ec\u2060d\u206fe\ufff9f\ufffbg\U000E0001h\U000E007Fi", "abcdefghi"},
      // The zero-width joiner stays.
      {"\U0001F468\u200d\U0001F4BB", "\U0001F468\u200d\U0001F4BB"},
      {"a\x01" "b\x7f" "c\u0085d\u009fe", "a b c d e"},
      {"a \u3000\u00a0 b\n\nc", "a b c"},
      {sixty_four + "bbb", sixty_four},
      // A cut right after a joining space drops that space.
      {std::string(63, 'a') + " b", std::string(63, 'a')},
      {"\u00e9" + std::string(70, 'x'), "\u00e9" + std::string(63, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(device::clip_name(c.in), c.out) << c.in;
}

// Zero, a negative scale, and 1e39 (beyond float range) read as 1.0. Other values are clamped to
// between 0.25 and 8. A missing scale also reads as 1.0, but an explicit null fails.
TEST(MonitorRecord, ScaleIsLimitedOnReading) {
  struct Case {
    const char* scale;
    float expected;
  };
  const Case cases[] = {{"0", 1.0f},    {"0.1", 0.25f}, {"12", 8.0f},  {"-2", 1.0f},
                        {"1.5", 1.5f},  {"2", 2.0f},    {"1e39", 1.0f}, {"8.0", 8.0f}};
  for (const auto& c : cases) {
    auto m = Monitor::deserialize(std::string(R"([{"name":"a","rect":[0,0,1,1],"primary":false,"scale":)") + c.scale +
                                  "}]");
    ASSERT_TRUE(m) << c.scale << ": " << m.error().message();
    EXPECT_EQ(m->at(0).scale, c.expected) << c.scale;
  }
  auto missing = Monitor::deserialize(R"([{"name":"a","rect":[0,0,1,1],"primary":false}])");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->at(0).scale, 1.0f);
  EXPECT_FALSE(Monitor::deserialize(R"([{"name":"a","rect":[0,0,1,1],"primary":false,"scale":null}])"));
}

TEST(MonitorRecord, OptionalPartsAndRefusals) {
  Monitor m;
  m.name = "A";
  m.rect = {1, 2, 3, 4};
  // A fresh Monitor writes primary and scale but leaves size_mm and shows out. Both of those read
  // as nullopt when given as null.
  EXPECT_EQ(json::to_text(m), R"({"name":"A","rect":{"x":1,"y":2,"w":3,"h":4},"primary":false,"scale":1.0})");

  auto nulls = Monitor::deserialize(R"([{"name":"a","rect":{"x":0,"y":0,"w":1,"h":1},"primary":true,"size_mm":null,"shows":null}])");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(nulls->at(0).size_mm, std::nullopt);
  EXPECT_EQ(nulls->at(0).shows, std::nullopt);

  // Refused here: size_mm with three entries or past 16 bits, a three-element rect, a missing
  // primary, shows without screen, and a bare object where a list is expected.
  const char* bad[] = {
      R"([{"name":"a","rect":[0,0,1,1],"primary":true,"size_mm":[1,2,3]}])",
      R"([{"name":"a","rect":[0,0,1,1],"primary":true,"size_mm":[1,65536]}])",
      R"([{"name":"a","rect":[0,0,1],"primary":true}])",
      R"([{"name":"a","rect":[0,0,1,1]}])",
      R"([{"name":"a","rect":[0,0,1,1],"primary":true,"shows":{"device":"d"}}])",
      R"({"name":"a"})",
  };
  for (const char* text : bad) EXPECT_FALSE(Monitor::deserialize(text)) << text;
  EXPECT_THAT(Monitor::deserialize(R"([{"name":"a","primary":true}])").error().message(),
              HasSubstr("missing field `rect`"));
}

// x and y are clamped to ±1048576, and w and h to between 0 and 65536, so -4 becomes 0 and 100000
// becomes 65536.
TEST(MonitorRecord, RectangleIsLimitedOnReading) {
  auto m = Monitor::deserialize(R"([{"name":"a","rect":[-5000000,5000000,-4,100000],"primary":true}])");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->at(0).rect, (geometry::RawRect{-1048576, 1048576, 0, 65536}));
}

// Besides the object form, Shown reads null as absent and reads the two-element array form.
TEST(ShownRecord, ReadsBothFormsAndNull) {
  auto none = device::Shown::deserialize("null");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  auto arr = device::Shown::deserialize(R"(["d",3])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (device::Shown{"d", 3}));
  EXPECT_THAT(device::Shown::deserialize(R"({"device":"d","screen":1,"screen":2})").error().message(),
              HasSubstr("duplicate field `screen`"));
  EXPECT_THAT(device::Shown::deserialize(R"({"screen":1})").error().message(), HasSubstr("missing field `device`"));
}

// Only id, name, os, platform and app_version survive. Monitors, battery, shape, flags, languages
// and wake entries return to their defaults.
TEST(DeviceRecord, ForStrangersKeepsOnlyTheIntroduction) {
  DeviceInfo d;
  d.id = "id";
  d.name = "n";
  d.os = Os::Windows;
  d.platform = "Windows 11";
  d.app_version = "2";
  d.monitors.resize(2);
  d.battery = 5;
  d.shape = 3;
  d.takes_files = true;
  d.keyboard_languages = {"en"};
  d.wake.resize(1);
  DeviceInfo expected;
  expected.id = "id";
  expected.name = "n";
  expected.os = Os::Windows;
  expected.platform = "Windows 11";
  expected.app_version = "2";
  EXPECT_EQ(DeviceInfo::for_strangers(d), expected);
}

// Past the first eight entries, an invalid address and a bare number are skipped unread, so they
// cause no error. An entry with only mac has wired false and no broadcast.
TEST(WakeRecord, ListKeepsTheFirstEightAndSkipsTheRestUnread) {
  std::string list = "[";
  for (int i = 0; i < 8; ++i) list += fmt::format(R"({{"mac":"00:00:00:00:00:0{}"}},)", i);
  list += R"({"mac":"nonsense"},17])";
  auto d = DeviceInfo::deserialize(R"({"id":"x","name":"n","os":"Linux","monitors":[],"wake":)" + list + "}");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->wake.size(), 8u);
  EXPECT_EQ(d->wake[7].mac.bytes[5], 7);
  EXPECT_FALSE(d->wake[0].wired);
  EXPECT_EQ(d->wake[0].broadcast, std::nullopt);

  // Within the first eight entries, a five-group address fails the whole device, and the message
  // quotes the address.
  auto bad = DeviceInfo::deserialize(
      R"({"id":"x","name":"n","os":"Linux","monitors":[],"wake":[{"mac":"00:00:00:00:00:01"},{"mac":"00:00:00:00:00:02"},{"mac":"00:11:22:33:44"}]})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("00:11:22:33:44 is not a hardware address"));
}

// broadcast must be a string in dotted-quad form with parts up to 255 and no leading zero, or
// null. A duplicate key, a missing mac or an empty array fails.
TEST(WakeRecord, BroadcastAndWiredForms) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"mac":"00-1A-2B-3C-4D-5E","broadcast":null})", true},
      {R"(["00:1a:2b:3c:4d:5e","10.0.0.255",true])", true},
      {R"(["00:1a:2b:3c:4d:5e"])", true},
      {R"({"mac":"00:1a:2b:3c:4d:5e","broadcast":"10.0.0"})", false},
      {R"({"mac":"00:1a:2b:3c:4d:5e","broadcast":"10.0.0.256"})", false},
      {R"({"mac":"00:1a:2b:3c:4d:5e","broadcast":"010.0.0.1"})", false},
      {R"({"mac":"00:1a:2b:3c:4d:5e","broadcast":167772415})", false},
      {R"({"mac":"00:1a:2b:3c:4d:5e","wired":true,"wired":false})", false},
      {R"({"broadcast":"10.0.0.255"})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::from_text<wake::Wake>(c.json).has_value(), c.ok) << c.json;
  auto w = json::from_text<wake::Wake>(R"({"mac":"00-1A-2B-3C-4D-5E","x":1})");
  ASSERT_TRUE(w);
  // The address is written in lowercase with colons, and an absent broadcast and a false wired are
  // left out.
  EXPECT_EQ(json::to_text(*w), R"({"mac":"00:1a:2b:3c:4d:5e"})");
}

// An address needs exactly six two-digit hex groups in either case, separated by colons or
// hyphens, which may be mixed. The failure message is the input followed by "is not a hardware
// address".
TEST(MacAddress, FromStr) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"00:1a:2b:3c:4d:5e", true}, {"00-1A-2b:3C-4d:5E", true}, {"00:1a:2b:3c:4d", false},
      {"00:1a:2b:3c:4d:5e:6f", false}, {"00:1a:2b:3c:4d:5", false}, {"000:1a:2b:3c:4d:5e", false},
      {":00:1a:2b:3c:4d:5e", false}, {"00:1a:2b:3c:4d:5e:", false}, {"0g:1a:2b:3c:4d:5e", false},
      {"001a2b3c4d5e", false}, {"00.1a.2b.3c.4d.5e", false}, {"", false}, {"+0:1a:2b:3c:4d:5e", false},
  };
  for (const auto& c : cases) {
    auto m = wake::Mac::from_str(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) EXPECT_EQ(m.error().message(), fmt::format("{} is not a hardware address", c.text));
  }
  EXPECT_EQ(wake::Mac::from_str("00-1A-2B-3C-4D-5E")->to_string(), "00:1a:2b:3c:4d:5e");
}

// Writing puts updated_at first and orders ids by byte value, so "B" precedes "a". An offset reads
// as {x, y} in either key order or as [x, y].
TEST(LayoutRecord, WritesIdsInByteOrderAndReadsBothForms) {
  auto l = layout::Layout::deserialize(R"({"positions":{"b":[1,2],"B":{"y":-4,"x":3},"a":{"x":0,"y":0}},"updated_at":9})");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(json::to_text(*l), R"({"updated_at":9,"positions":{"B":{"x":3,"y":-4},"a":{"x":0,"y":0},"b":{"x":1,"y":2}}})");
  auto empty = layout::Layout::deserialize(R"({"updated_at":5,"positions":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (layout::Layout{5, {}}));
  auto arr = layout::Layout::deserialize(R"([5,{}])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (layout::Layout{5, {}}));
}

// A repeated id inside positions is not refused: the later value wins. Offsets are clamped to
// ±1048576.
TEST(LayoutRecord, RepeatedIdKeepsTheLaterOffsetAndOffsetsAreLimited) {
  auto l = layout::Layout::deserialize(R"({"updated_at":1,"positions":{"a":[1,1],"b":[5000000,-2000000],"a":[2,2]}})");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->positions.at("a"), (layout::RawOffset{2, 2}));
  EXPECT_EQ(l->positions.at("b"), (layout::RawOffset{1048576, -1048576}));
}

TEST(LayoutRecord, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // updated_at must be non-negative. For the three-number offset, only the failure itself is
  // checked, not its message.
  const Case cases[] = {
      {R"({"positions":{}})", "missing field `updated_at`"},
      {R"({"updated_at":1})", "missing field `positions`"},
      {R"({"updated_at":1,"positions":{"a":{"x":1}}})", "missing field `y`"},
      {R"({"updated_at":1,"positions":[]})", "invalid type"},
      {R"({"updated_at":1,"positions":{"a":[1,2,3]}})", ""},
      {R"({"updated_at":-1,"positions":{}})", "invalid value"},
      {R"([1])", "invalid length 1, expected struct Layout with 2 elements"},
      {R"("layout")", "expected struct Layout"},
      {R"({"updated_at":1,"updated_at":2,"positions":{}})", "duplicate field `updated_at`"},
  };
  for (const auto& c : cases) {
    auto l = layout::Layout::deserialize(c.text);
    ASSERT_FALSE(l) << c.text;
    EXPECT_THAT(l.error().message(), HasSubstr(c.error)) << c.text;
  }
  // deserialize_positions also keeps the later value for a repeated id.
  auto positions = layout::Layout::deserialize_positions(R"({"z":[1,2],"z":[3,4]})");
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->at("z"), (layout::RawOffset{3, 4}));
}

}  // namespace
}  // namespace marrowvane_core
