/*
 * Checks the JSON for window lists, window icons, notifications and notification icons, along with
 * window-text clipping and the strict base64 that carries PNG bytes. Writers leave out flags that
 * are false and values that are unset. Readers accept keyed and positional forms, skip unknown
 * keys, and clip app names and titles as they read. The base64 cases fix exactly which texts
 * decode, so an icon with loose padding, whitespace or other alphabet characters fails the whole
 * record that holds it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "support/read_error.h"
#include "core/protocol/base64.h"
#include "core/protocol/windows.h"

namespace marrowvane_core::protocol {
namespace {

using ::testing::HasSubstr;

using marrowvane_test::error_of;

TEST(WindowsRecords, RefusalAndListForms) {
  // A refusal carries an empty list and the fixed not-watching text, and the empty icon list is
  // left out of the output.
  body::Windows refusal{{}, std::string(window_text::kNotWatching), {}};
  EXPECT_EQ(json::to_text(refusal),
            R"({"windows":[],"reason":"Only a phone watching this computer's screen can see its windows."})");

  // The id packs 42 above bit 32 and 7 below: 42 × 4294967296 + 7 = 180388626439, which must pass
  // through JSON unchanged.
  body::Windows list{{WindowEntry{(uint64_t{42} << 32) | 7, "Editor", "notes.txt", false, true, "ab12"},
                      WindowEntry{1, "Term", "", true, false, std::nullopt}},
                     std::nullopt,
                     {WindowIcon{"ab12", {0x89, 'P', 'N', 'G'}}}};
  const auto text = json::to_text(list);
  // Only true flags are written: the fourth field shows as minimized and the fifth as front, and a
  // missing icon is left out. The bytes 0x89, P, N, G encode as iVBORw==.
  EXPECT_EQ(text,
            R"({"windows":[{"id":180388626439,"app":"Editor","title":"notes.txt","front":true,"icon":"ab12"},)"
            R"({"id":1,"app":"Term","title":"","minimized":true}],"icons":[{"name":"ab12","png":"iVBORw=="}]})");
  EXPECT_EQ(json::from_text<body::Windows>(text), list);
}

TEST(WindowsRecords, ReadingRules) {
  // windows is required, but reason may be null or left out, and a one-element array already fills
  // the record. icons and windows both refuse null.
  EXPECT_THAT(error_of<body::Windows>("{}"), HasSubstr("missing field `windows`"));
  EXPECT_EQ(json::from_text<body::Windows>(R"({"windows":[],"reason":null})"), body::Windows{});
  EXPECT_EQ(json::from_text<body::Windows>(R"([[]])"), body::Windows{});
  EXPECT_THAT(error_of<body::Windows>("[]"),
              HasSubstr("invalid length 0, expected struct variant Message::Windows with 3 elements"));
  EXPECT_FALSE(json::from_text<body::Windows>(R"({"windows":[],"icons":null})"));
  EXPECT_FALSE(json::from_text<body::Windows>(R"({"windows":null})"));
  EXPECT_THAT(error_of<body::Windows>(R"({"windows":[5]})"), HasSubstr("expected struct WindowEntry"));

  // Reading a WindowEntry fills a missing title with empty text, takes null for icon and skips
  // later. Writing then keeps title even when it is empty, and a null title is refused.
  auto entry = json::from_text<WindowEntry>(R"({"id":3,"app":"A","icon":null,"later":true})");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (WindowEntry{3, "A", "", false, false, std::nullopt}));
  EXPECT_EQ(json::to_text(*entry), R"({"id":3,"app":"A","title":""})");
  EXPECT_FALSE(json::from_text<WindowEntry>(R"({"id":3,"app":"A","title":null})"));
  // Window ids must be non-negative integers.
  EXPECT_FALSE(json::from_text<body::RaiseWindow>(R"({"id":-1})"));
  EXPECT_FALSE(json::from_text<body::RaiseWindow>(R"({"id":1.5})"));
  EXPECT_THAT(error_of<WindowIcon>(R"(["n"])"), HasSubstr("invalid length 1, expected struct WindowIcon with 2 elements"));
}

// Clipping comes before trimming: 199 spaces plus abc make 202 characters, cut to 199 spaces and
// a, which trims to a. The 250-character app is cut to 200.
TEST(WindowsRecords, TitlesAndAppsAreClippedOnReading) {
  auto entry = json::from_text<WindowEntry>(
      fmt::format(R"({{"id":1,"app":"{}","title":"{}abc"}})", std::string(250, 'x'), std::string(199, ' ')));
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->app, std::string(200, 'x'));
  EXPECT_EQ(entry->title, "a");
}

TEST(ClipWindowText, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Controls inside the text, U+0085 among them, each become one space. Spaces and controls at
  // either end go, including no-break and ideographic spaces. The 200 limit counts characters: 199
  // a and two é keep one é, and 198 c, two spaces and d cut to 198 c and two spaces, which then
  // trim to 198 c.
  const Case cases[] = {
      {"", ""},
      {"  plain  ", "plain"},
      {"a\tb\nc\u0085d", "a b c d"},
      {"\t\n\u0085x\u0085\r", "x"},
      {"\u3000x\u00a0", "x"},
      {std::string(199, 'a') + "\u00e9\u00e9", std::string(199, 'a') + "\u00e9"},
      {std::string(250, 'b'), std::string(200, 'b')},
      {std::string(198, 'c') + "  d", std::string(198, 'c')},
      // Format characters are not control characters and stay.
      {"a\u200bb", "a\u200bb"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_window_text(c.in), c.out) << c.in;
}

TEST(NotificationRecords, DefaultsAndForms) {
  // Left-out when_ms and can_reply read as 0 and false and are still written at those values,
  // while the unset icon stays out of the output.
  auto n = json::from_text<body::Notification>(R"({"key":"k","app":"Chat","title":"T","body":"B"})");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (body::Notification{"k", "Chat", "T", "B", 0, false, std::nullopt}));
  EXPECT_EQ(json::to_text(*n), R"({"key":"k","app":"Chat","title":"T","body":"B","when_ms":0,"can_reply":false})");
  body::Notification full{"k", "a", "t", "b", 1700000000000, true, "icon-1"};
  EXPECT_EQ(json::from_text<body::Notification>(json::to_text(full)), full);
  EXPECT_THAT(error_of<body::Notification>(R"({"key":"k","app":"a","title":"t"})"), HasSubstr("missing field `body`"));

  // Traced through base64, bytes 0 1 2 give AAEC and 253 254 255 give /f7/.
  body::NotificationIcon icon{"icon-1", {0, 1, 2, 253, 254, 255}};
  EXPECT_EQ(json::to_text(icon), R"({"key":"icon-1","png":"AAEC/f7/"})");
  EXPECT_EQ(json::from_text<body::NotificationIcon>(json::to_text(icon)), icon);
  // Notification bodies also take the positional form and skip unknown keys.
  EXPECT_EQ(json::from_text<body::NotificationReply>(R"(["k","ok"])"), (body::NotificationReply{"k", "ok"}));
  EXPECT_EQ(json::to_text(body::NotificationGone{"k"}), R"({"key":"k"})");
  EXPECT_EQ(json::from_text<body::NotificationDismiss>(R"({"key":"k","x":1})"), (body::NotificationDismiss{"k"}));
  EXPECT_THAT(error_of<body::NotificationGone>("{}"), HasSubstr("missing field `key`"));
}

TEST(StrictBase64, Decoding) {
  struct Case {
    std::string text;
    std::optional<std::vector<uint8_t>> bytes;
    const char* error;
  };
  using B = std::vector<uint8_t>;
  // Decoding demands whole groups of four, padding only at the end and at most two pad signs, the
  // standard alphabet with no whitespace, and zero leftover bits. In AB==, B sets bits that the
  // single decoded byte cannot hold, so it fails at offset 1.
  const Case cases[] = {
      {"", B{}, ""},
      {"AA==", B{0}, ""},
      {"AAA=", B{0, 0}, ""},
      {"AAAA", B{0, 0, 0}, ""},
      {"+/+/", B{0xfb, 0xff, 0xbf}, ""},
      {"AB==", std::nullopt, "non-zero trailing bits at offset 1"},
      {"AAB=", std::nullopt, "non-zero trailing bits at offset 2"},
      {"AA", std::nullopt, "invalid length"},
      {"AAAAA", std::nullopt, "invalid length"},
      {"AA==\n", std::nullopt, "invalid character"},
      {"AA AA", std::nullopt, "invalid character 0x20 at offset 2"},
      {"AA-_", std::nullopt, "invalid character `-` at offset 2"},
      {"A===", std::nullopt, "invalid padding"},
      {"====", std::nullopt, "invalid padding"},
      {"AA=A", std::nullopt, "padding"},
      {"AA==AA==", std::nullopt, "padding"},
      {"AAA==", std::nullopt, "invalid length"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    EXPECT_EQ(r.has_value(), c.bytes.has_value()) << c.text;
    if (r && c.bytes) EXPECT_EQ(*r, *c.bytes) << c.text;
    if (!r) EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.text;
  }
}

TEST(StrictBase64, RoundTripsEveryLengthAndFailsTheMessage) {
  std::vector<uint8_t> bytes;
  for (int n = 0; n < 70; ++n) {
    const auto text = base64_encode(bytes);
    // Each length checks the encoded size: 4 bytes give (4 + 2) / 3 × 4 = 8 characters, padded to
    // a multiple of four.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
    // The appended byte changes with n, so the round trip covers lengths 0 to 69 with varied
    // contents.
    bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
  // A base64 failure inside a record surfaces as a JSON reading error with its position, and a
  // non-string png is a type error.
  EXPECT_THAT(error_of<body::NotificationIcon>(R"({"key":"k","png":"AB=="})"), HasSubstr("line 1 column"));
  EXPECT_THAT(error_of<body::NotificationIcon>(R"({"key":"k","png":5})"), HasSubstr("invalid type: integer `5`"));
  EXPECT_FALSE(json::from_text<WindowIcon>(R"({"name":"n","png":"AA==\n"})"));
  // An empty png string decodes to no bytes.
  EXPECT_EQ(json::from_text<WindowIcon>(R"({"name":"n","png":""})"), (WindowIcon{"n", {}}));
}

}  // namespace
}  // namespace marrowvane_core::protocol
