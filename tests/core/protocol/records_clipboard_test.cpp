/*
 * Checks how the clipboard and file bodies and ClipItem are written to JSON and read back, plus
 * one pass through Message::encode and Message::decode. Reading accepts both an object form and a
 * positional array form, and it skips unknown keys. It refuses wrong types, out-of-range numbers
 * and missing required fields with messages that name the cause. error_of from the support header
 * yields that message so HasSubstr can match it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "support/read_error.h"
#include "core/protocol/clipboard.h"
#include "core/protocol/message.h"

namespace marrowvane_core::protocol {
namespace {

using ::testing::HasSubstr;

using marrowvane_test::error_of;

// A from_sender of nullopt is left out of the object, while an explicit false is written.
TEST(ClipboardRecords, CancelWritesFromSenderOnlyWhenPresent) {
  body::ClipboardCancel c{4, 2, "that clipboard has been replaced", std::nullopt};
  EXPECT_EQ(json::to_text(c), R"({"seq":4,"item":2,"reason":"that clipboard has been replaced"})");
  c.from_sender = false;
  EXPECT_EQ(json::to_text(c), R"({"seq":4,"item":2,"reason":"that clipboard has been replaced","from_sender":false})");

  for (const char* text : {R"({"seq":4,"item":2,"reason":"r"})", R"({"seq":4,"item":2,"reason":"r","from_sender":null})",
                           R"([4,2,"r"])"}) {
    auto read = json::from_text<body::FileCancel>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().message();
    EXPECT_EQ(*read, (body::FileCancel{4, 2, "r", std::nullopt})) << text;
  }
  EXPECT_THAT(error_of<body::ClipboardCancel>("[4,2]"),
              HasSubstr("invalid length 2, expected struct variant Message::ClipboardCancel with 4 elements"));
  EXPECT_FALSE(json::from_text<body::FileCancel>(R"([4,2,"r",true,1])"));
}

// Each field is held to its integer width. item stops at 65535, while seq takes the full unsigned
// 64-bit range but no negative. Any fraction or exponent fails, even when the value, like 1e2, is
// whole.
TEST(ClipboardRecords, NumbersOutsideTheirFieldFail) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"seq":1,"item":65535})", true},
      {R"({"seq":1,"item":65536})", false},
      {R"({"seq":-1,"item":0})", false},
      {R"({"seq":1.5,"item":0})", false},
      {R"({"seq":1e2,"item":0})", false},
      {R"({"seq":18446744073709551615,"item":0})", true},
      {R"({"seq":1,"item":"1"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::from_text<body::FileRequest>(c.text).has_value(), c.ok) << c.text;
  // from is read as 32 bits, so 4294967295 passes and one more fails.
  EXPECT_TRUE(json::from_text<body::FileResume>(R"({"seq":1,"item":0,"from":4294967295,"hash":"h"})"));
  EXPECT_FALSE(json::from_text<body::FileResume>(R"({"seq":1,"item":0,"from":4294967296,"hash":"h"})"));
  EXPECT_THAT(error_of<body::FileResume>(R"({"seq":1,"item":0,"from":3})"), HasSubstr("missing field `hash`"));
}

TEST(ClipboardRecords, OfferRoundTripsEveryKind) {
  body::ClipboardOffer offer{9,
                             {ClipItem::Image{ImageFormat::Png, 1920, 1080, 12345, "aa"},
                              ClipItem::File{"a.txt", 3, "bb", ""}, ClipItem::File{"b.txt", 4, "cc", "Photos/2024"},
                              ClipItem::Rich{RichFormat::Html, 7, "dd"}}};
  const std::string text = json::to_text(offer);
  EXPECT_EQ(text,
            R"({"seq":9,"items":[{"Image":{"format":"Png","width":1920,"height":1080,"len":12345,"hash":"aa"}},)"
            R"({"File":{"name":"a.txt","len":3,"hash":"bb"}},{"File":{"name":"b.txt","len":4,"hash":"cc","folder":"Photos/2024"}},)"
            R"({"Rich":{"format":"Html","len":7,"hash":"dd"}}]})");
  auto back = json::from_text<body::ClipboardOffer>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, offer);

  // seq and items are both required, but items may be empty.
  auto empty = json::from_text<body::FileOffer>(R"({"seq":1,"items":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_THAT(error_of<body::FileOffer>("{}"), HasSubstr("missing field `seq`"));
  EXPECT_THAT(error_of<body::FileOffer>(R"({"seq":1})"), HasSubstr("missing field `items`"));
}

// Names and folders come from another computer and are checked where files are placed, not
// here: the reader must hand them over exactly as sent.
TEST(ClipboardRecords, FileNamesAndFoldersArriveByteForByte) {
  const std::string names[] = {
      "../../etc/passwd", "/abs/path", "..", "C:\\Windows\\x", "na\u00efve \U0001F600.txt", "a\u202e\u200bb",
      "tab\there", "nul\x01" "ctl", "quote\"back\\slash", std::string(5000, 'x'), "",
  };
  for (const auto& name : names) {
    // The folder joins the name to itself around "/../" so path-like folders are also checked. The
    // list includes a 5000-character name and an empty one.
    ClipItem::File f{name, 1, "h", name + "/../" + name};
    body::FileOffer offer{1, {f}};
    auto back = json::from_text<body::FileOffer>(json::to_text(offer));
    ASSERT_TRUE(back) << back.error().message();
    const auto& got = std::get<ClipItem::File>(back->items.at(0).kind);
    EXPECT_EQ(got.name, name);
    EXPECT_EQ(got.folder, f.folder);
  }
}

TEST(ClipboardRecords, FileOfferMessageCarriesNamesUnchanged) {
  const std::string name = "..\u002f\u00e9t\u00e9 \U0001F30A\x1f\"x\".txt";
  // The NUL goes in through std::string(1, '\0') because a literal would end the string there.
  const std::string folder = std::string("../../\u202eevil/") + std::string(1, '\0') + "/C:\\x";
  Message m = body::FileOffer{5, {ClipItem::File{name, 10, "h", folder}}};
  // Going through encode and decode puts the same bytes through the whole message envelope, not
  // only the body reader.
  const std::string wire = m.encode();
  auto back = Message::decode(wire);
  ASSERT_TRUE(back) << back.error().message();
  const auto* offer = back->get_if<Message::Kind::FileOffer>();
  ASSERT_NE(offer, nullptr);
  const auto& f = std::get<ClipItem::File>(offer->items.at(0).kind);
  EXPECT_EQ(f.name, name);
  EXPECT_EQ(f.folder, folder);
  EXPECT_EQ(*back, m);
}

TEST(ClipItemRecord, FormatsAndShapes) {
  struct Case {
    const char* text;
    std::optional<ClipItem> expected;
  };
  // A format name that does not belong to its kind reads as Unknown instead of failing. This
  // covers another kind's name and the wrong case, as in "png". A non-string format such as 5
  // fails. A format may also come as a one-key object with a null value, and extra keys are
  // skipped.
  const Case cases[] = {
      {R"({"Image":{"format":"Jpeg","width":1,"height":2,"len":3,"hash":"h"}})",
       ClipItem::Image{ImageFormat::Unknown, 1, 2, 3, "h"}},
      {R"({"Image":{"format":"Text","width":1,"height":2,"len":3,"hash":"h"}})",
       ClipItem::Image{ImageFormat::Unknown, 1, 2, 3, "h"}},
      {R"({"Image":{"format":"png","width":1,"height":2,"len":3,"hash":"h"}})",
       ClipItem::Image{ImageFormat::Unknown, 1, 2, 3, "h"}},
      {R"({"Image":{"format":{"Png":null},"width":1,"height":2,"len":3,"hash":"h","extra":[1]}})",
       ClipItem::Image{ImageFormat::Png, 1, 2, 3, "h"}},
      {R"({"Rich":{"format":"Png","len":1,"hash":"h"}})", ClipItem::Rich{RichFormat::Unknown, 1, "h"}},
      {R"({"Rich":{"format":"html","len":1,"hash":"h"}})", ClipItem::Rich{RichFormat::Unknown, 1, "h"}},
      {R"({"Rich":["Text",1,"h"]})", ClipItem::Rich{RichFormat::Text, 1, "h"}},
      {R"({"File":["n",1,"h"]})", ClipItem::File{"n", 1, "h", ""}},
      {R"({"File":{"name":"n","len":1,"hash":"h","folder":"F"}})", ClipItem::File{"n", 1, "h", "F"}},
      // The sender's permission bits, when it says them; a later key beside them is skipped.
      {R"({"File":{"name":"n","len":1,"hash":"h","mode":416,"later":[1]}})", ClipItem::File{"n", 1, "h", "", 0640}},
      {R"({"File":{"name":"n","len":1,"hash":"h","mode":-1}})", std::nullopt},
      {R"({"File":{"name":"n","len":1,"hash":"h","mode":"0640"}})", std::nullopt},
      {R"({"Text":{"len":1}})", std::nullopt},
      {R"("Image")", std::nullopt},
      {R"({"File":{"name":"n","len":1,"hash":"h"},"Rich":{}})", std::nullopt},
      {R"({"File":["n",1]})", std::nullopt},
      {R"({"Image":{"format":5,"width":1,"height":2,"len":3,"hash":"h"}})", std::nullopt},
      {R"({"Image":{"format":"Png","width":4294967296,"height":2,"len":3,"hash":"h"}})", std::nullopt},
  };
  // A case expecting nullopt must fail to read. Otherwise the value read must equal the expected
  // item.
  for (const auto& c : cases) {
    auto item = json::from_text<ClipItem>(c.text);
    EXPECT_EQ(item.has_value(), c.expected.has_value()) << c.text;
    if (item && c.expected) EXPECT_EQ(*item, *c.expected) << c.text;
  }
  // Octal 0755 is written as decimal 493, just as 416 read as 0640 above. An Unknown image format
  // is still written by name.
  EXPECT_EQ(json::to_text(ClipItem(ClipItem::File{"n", 1, "h", "", 0755})),
            R"({"File":{"name":"n","len":1,"hash":"h","mode":493}})");
  EXPECT_EQ(json::to_text(ClipItem(ClipItem::Image{ImageFormat::Unknown, 1, 2, 3, "h"})),
            R"({"Image":{"format":"Unknown","width":1,"height":2,"len":3,"hash":"h"}})");
  EXPECT_THAT(error_of<ClipItem>(R"({"Text":{}})"),
              HasSubstr("unknown variant `Text`, expected one of `Image`, `File`, `Rich`"));
  EXPECT_THAT(error_of<ClipItem>(R"({"File":["n",1]})"),
              HasSubstr("invalid length 2, expected struct variant ClipItem::File with 5 elements"));
}

// One unreadable item, here a bare "Image" string, fails the whole offer instead of being dropped.
// Items given as an object also fail.
TEST(ClipboardRecords, OneBadItemFailsTheWholeOffer) {
  EXPECT_FALSE(json::from_text<body::ClipboardOffer>(
      R"({"seq":1,"items":[{"File":{"name":"a","len":1,"hash":"h"}},"Image"]})"));
  EXPECT_FALSE(json::from_text<body::ClipboardOffer>(R"({"seq":1,"items":{}})"));
}

// A File label joins folder and name with a slash, or shows the name alone when the folder is
// empty. Every Rich format reads "formatted text", and an Image label shows width by height.
TEST(ClipItemLabel, Cases) {
  EXPECT_EQ(ClipItem(ClipItem::Image{ImageFormat::Png, 1920, 1080, 0, ""}).label(), "image 1920x1080");
  EXPECT_EQ(ClipItem(ClipItem::Rich{RichFormat::Text, 1, ""}).label(), "formatted text");
  EXPECT_EQ(ClipItem(ClipItem::Rich{RichFormat::Html, 1, ""}).label(), "formatted text");
  EXPECT_EQ(ClipItem(ClipItem::File{"a.txt", 0, "", "Photos"}).label(), "Photos/a.txt");
  EXPECT_EQ(ClipItem(ClipItem::File{"beach.png", 0, "", "Photos/2024"}).label(), "Photos/2024/beach.png");
  EXPECT_EQ(ClipItem(ClipItem::File{"a.txt", 0, "", ""}).label(), "a.txt");
  EXPECT_EQ(ClipItem(ClipItem::File{"", 0, "", ""}).label(), "");
}

}  // namespace
}  // namespace marrowvane_core::protocol
