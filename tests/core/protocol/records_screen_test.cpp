/*
 * Checks the JSON records for screen mirroring, display extending, privacy and small control
 * bodies. The tests pin which fields are written only when set, and which may be left out or null
 * on reading. They also cover the positional array form and the errors for missing, duplicate or
 * out-of-range values, plus codec choice and the clamping of frame rate and detail. Each test
 * writes with json::to_text, reads with json::from_text or error_of, and compares against literal
 * text, so any change to a field's name, order or presence shows here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "support/read_error.h"
#include "core/protocol/screen.h"

namespace marrowvane_core::protocol {
namespace {

using ::testing::HasSubstr;

using marrowvane_test::error_of;

// Codecs are written even as an empty list, while detail appears only once it holds a value;
// reading the written text must give back an equal record.
TEST(ScreenRecords, MirrorRequestKeepsCodecsAndLeavesOutDetail) {
  body::MirrorRequest r{1, 1920, 1080, 60, {}, std::nullopt};
  EXPECT_EQ(json::to_text(r), R"({"monitor":1,"max_width":1920,"max_height":1080,"max_fps":60,"codecs":[]})");
  r.codecs = {"hevc", "h264"};
  r.detail = 200;
  const auto text = json::to_text(r);
  EXPECT_EQ(text, R"({"monitor":1,"max_width":1920,"max_height":1080,"max_fps":60,"codecs":["hevc","h264"],"detail":200})");
  EXPECT_EQ(json::from_text<body::MirrorRequest>(text), r);

  // On reading, codecs and detail may be left out and come back empty and unset, but max_fps may
  // not. The array form is checked for length first: three elements fail against the six the
  // record has.
  auto minimal = json::from_text<body::MirrorRequest>(R"({"monitor":0,"max_width":1,"max_height":2,"max_fps":3})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (body::MirrorRequest{0, 1, 2, 3, {}, std::nullopt}));
  EXPECT_THAT(error_of<body::MirrorRequest>(R"({"monitor":0,"max_width":1,"max_height":2})"),
              HasSubstr("missing field `max_fps`"));
  EXPECT_THAT(error_of<body::MirrorRequest>(R"([0,1,2])"),
              HasSubstr("invalid length 3, expected struct variant Message::MirrorRequest with 6 elements"));
}

// Each text breaks one rule: max_fps of 256, a negative width, 1.0 where an integer monitor is
// wanted, detail of 65536, null for the required max_fps, a non-string codec, and null for codecs,
// which is refused where a left-out list is not.
TEST(ScreenRecords, ValuesOutsideTheirFieldFail) {
  const char* bad[] = {
      R"({"monitor":0,"max_width":1,"max_height":2,"max_fps":256})",
      R"({"monitor":0,"max_width":-1,"max_height":2,"max_fps":1})",
      R"({"monitor":1.0,"max_width":1,"max_height":2,"max_fps":1})",
      R"({"monitor":0,"max_width":1,"max_height":2,"max_fps":1,"detail":65536})",
      R"({"monitor":0,"max_width":1,"max_height":2,"max_fps":null})",
      R"({"monitor":0,"max_width":1,"max_height":2,"max_fps":1,"codecs":[1]})",
      R"({"monitor":0,"max_width":1,"max_height":2,"max_fps":1,"codecs":null})",
  };
  for (const char* text : bad) EXPECT_FALSE(json::from_text<body::MirrorRequest>(text)) << text;
}

// Writing leaves out relayed when false, an absent pointer position and unset optional fields; a
// point's x of 10 is written with a decimal point.
TEST(ScreenRecords, LeftOutFieldsWriteAndReadBack) {
  EXPECT_EQ(json::to_text(body::MirrorStarted{0, 1280, 720, 30, "h264", false}),
            R"({"monitor":0,"width":1280,"height":720,"fps":30,"codec":"h264"})");
  EXPECT_EQ(json::to_text(body::MirrorStarted{0, 1280, 720, 30, "h264", true}),
            R"({"monitor":0,"width":1280,"height":720,"fps":30,"codec":"h264","relayed":true})");
  EXPECT_EQ(json::to_text(body::MirrorPointer{2, std::nullopt, 0}), R"({"monitor":2,"seq":0})");
  EXPECT_EQ(json::to_text(body::MirrorPointer{2, Point{10, 20.5}, 7}), R"({"monitor":2,"at":{"x":10.0,"y":20.5},"seq":7})");
  EXPECT_EQ(json::to_text(body::MirrorStop{1, "Not watching.", std::nullopt}), R"({"monitor":1,"reason":"Not watching."})");
  EXPECT_EQ(json::to_text(body::MirrorTiming{1, std::nullopt, 4, 2500, 30}),
            R"({"monitor":1,"send_ms":4,"bitrate_kbps":2500,"fps":30})");
  EXPECT_EQ(json::to_text(body::ExtendRequest{1920, 1080, 0, std::nullopt, std::nullopt}),
            R"({"width":1920,"height":1080,"dpi":0})");
  EXPECT_EQ(json::to_text(body::ExtendRequest{1920, 1080, 110, 200, 100}),
            R"({"width":1920,"height":1080,"dpi":110,"scale":200,"zoom":100})");
  EXPECT_EQ(json::to_text(body::PrivacyState{true, std::nullopt}), R"({"on":true})");

  // The forms the readers must also take.
  EXPECT_EQ(json::from_text<body::MirrorStarted>(R"({"monitor":0,"width":1,"height":1,"fps":1,"codec":"x"})")->relayed,
            false);
  // Reading takes null for optional fields, lets seq default to 0, and accepts positional arrays
  // in which a point is itself a two-element array.
  EXPECT_EQ(json::from_text<body::MirrorPointer>(R"({"monitor":2,"at":null})"), (body::MirrorPointer{2, std::nullopt, 0}));
  EXPECT_EQ(json::from_text<body::MirrorPointer>(R"([2,[1,2],5])"), (body::MirrorPointer{2, Point{1, 2}, 5}));
  EXPECT_EQ(json::from_text<body::MirrorStop>(R"({"monitor":1,"reason":"r","from_source":null})"),
            (body::MirrorStop{1, "r", std::nullopt}));
  EXPECT_EQ(json::from_text<body::MirrorStop>(R"({"monitor":1,"reason":"r","from_source":false})"),
            (body::MirrorStop{1, "r", false}));
  // A positional array must still carry all five elements, with null filling the optional ones;
  // four elements are refused.
  EXPECT_EQ(json::from_text<body::MirrorTiming>(R"([3,null,null,100,25])"),
            (body::MirrorTiming{3, std::nullopt, std::nullopt, 100, 25}));
  EXPECT_THAT(error_of<body::MirrorTiming>(R"([3,null,null,100])"),
              HasSubstr("invalid length 4, expected struct variant Message::MirrorTiming with 5 elements"));
  EXPECT_EQ(json::from_text<body::ExtendRequest>(R"({"width":1,"height":2,"dpi":3,"zoom":100})"),
            (body::ExtendRequest{1, 2, 3, std::nullopt, 100}));
  // An unknown key such as later is skipped, and a null reason reads as unset.
  EXPECT_EQ(json::from_text<body::PrivacyState>(R"({"on":false,"reason":null,"later":{}})"),
            (body::PrivacyState{false, std::nullopt}));
}

// Small bodies refuse an empty object or array when a field is required, and refuse null, a wrong
// JSON type or a repeated key. An unknown key holding null is skipped.
TEST(ScreenRecords, SmallBodiesRequireTheirField) {
  EXPECT_THAT(error_of<body::Ring>("{}"), HasSubstr("missing field `on`"));
  EXPECT_THAT(error_of<body::Wake>("{}"), HasSubstr("missing field `target`"));
  EXPECT_THAT(error_of<body::ExtendReady>("[]"),
              HasSubstr("invalid length 0, expected struct variant Message::ExtendReady with 1 element"));
  EXPECT_THAT(error_of<body::ExtendRefused>(R"({"reason":null})"), HasSubstr("invalid type: null"));
  EXPECT_THAT(error_of<body::PrivacyRequest>(R"({"on":1})"), HasSubstr("invalid type"));
  EXPECT_THAT(error_of<body::MirrorKeyframe>(R"({"monitor":1,"monitor":2})"), HasSubstr("duplicate field `monitor`"));
  EXPECT_EQ(json::from_text<body::Wake>(R"({"target":"abc","x":null})"), (body::Wake{"abc"}));
}

// Trace: the first wanted name that the sender has wins, and names are compared exactly, so HEVC
// is passed over and hevc is taken. With no match or no wishes, each of these cases ends on h264.
TEST(ScreenRecords, CodecChoice) {
  using V = std::vector<std::string>;
  struct Case {
    V wants;
    V has;
    std::string chosen;
  };
  const Case cases[] = {
      {{"hevc", "h264"}, {"hevc", "h264"}, "hevc"},
      {{"av1", "h264"}, {"hevc", "h264"}, "h264"},
      {{}, {"hevc", "h264"}, "h264"},
      {{"hevc"}, {"h264"}, "h264"},
      {{"HEVC", "hevc"}, {"hevc", "h264"}, "hevc"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_codec(c.wants, c.has), c.chosen);
  // Frame rates are held between 1 and 60: 0 rises to 1, 61 falls to 60 and 30 stays.
  EXPECT_EQ(mirror_fps(0), 1);
  EXPECT_EQ(mirror_fps(61), 60);
  EXPECT_EQ(mirror_fps(30), 30);
  // Detail defaults to 100 when unset; 10 rises to 50 and 1000 falls to 400.
  EXPECT_EQ(mirror_detail(std::nullopt), 100);
  EXPECT_EQ(mirror_detail(10), 50);
  EXPECT_EQ(mirror_detail(1000), 400);
}

}  // namespace
}  // namespace marrowvane_core::protocol
