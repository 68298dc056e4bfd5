// Device, screen and point records where they cross to a window: the cases the window link
// relies on beyond the peer protocol's own tests.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "core/device.h"
#include "core/json/json.h"
#include "core/protocol/input.h"
#include "core/rows.h"

namespace marrowvane_core {
namespace {

// A point writes as an object with x and y, each with a decimal part, and reads from that object
// or from a two-element array. Unknown keys are skipped. Missing, repeated or null coordinates,
// the wrong array length and a plain string are refused.
TEST(ViewPoint, Forms) {
  protocol::Point p{1.5, -2.0};
  EXPECT_EQ(json::to_text(p), R"({"x":1.5,"y":-2.0})");
  EXPECT_EQ(*json::from_text<protocol::Point>("[3, 4.25]"), (protocol::Point{3, 4.25}));
  EXPECT_EQ(*json::from_text<protocol::Point>(R"({"y":1,"x":2,"z":"skip"})"), (protocol::Point{2, 1}));
  for (std::string_view bad : {"[1]", "[1,2,3]", R"({"x":1})", R"({"y":1})", R"({"x":1,"x":1,"y":1})",
                               R"({"x":null,"y":1})", R"("1,2")"})
    EXPECT_FALSE(json::from_text<protocol::Point>(bad)) << bad;
  // A coordinate that is not finite is written as null and does not read back.
  std::string odd = json::to_text(protocol::Point{NAN, 1});
  EXPECT_EQ(odd, R"({"x":null,"y":1.0})");
  EXPECT_FALSE(json::from_text<protocol::Point>(odd));
}

// A scale that is not finite is replaced by 1.0 when written, so the saved text still reads back
// as a usable monitor.
TEST(ViewDevice, NonFiniteScaleIsWrittenAsOne) {
  device::Monitor m;
  m.name = "Built-in";
  m.rect = {0, 0, 1440, 900};
  m.scale = INFINITY;
  std::string text = json::to_text(m);
  EXPECT_NE(text.find(R"("scale":1.0)"), std::string::npos);
  auto back = json::from_text<device::Monitor>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scale, 1.0f);
  // What another build wrote as null is still refused.
  EXPECT_FALSE(json::from_text<device::Monitor>(R"({"name":"x","rect":[0,0,1,1],"primary":false,"scale":null})"));
}

// A map of devices round-trips through JSON text unchanged. In the failing case below, the wake
// entry's hardware address has only five parts.
TEST(ViewDevice, MapsAndRowsCarryDevices) {
  device::DeviceInfo a;
  a.id = "a";
  a.name = "Alpha";
  a.os = device::Os::Windows;
  std::map<std::string, device::DeviceInfo> known = {{"a", a}};
  auto back = json::from_text<std::map<std::string, device::DeviceInfo>>(json::to_text(known));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, known);
  // One bad device fails the map and the row that holds it.
  EXPECT_FALSE((json::from_text<std::map<std::string, device::DeviceInfo>>(
      R"({"a":{"id":"a","name":"A","os":"Linux","monitors":[],"wake":[{"mac":"00:11:22:33:44"}]}})")));
  // The row's info shows what reading normalises: the run of spaces and the newline in the name
  // collapse to one space, and os may be a one-member object with null. Battery keeps 255 as
  // given.
  auto row = json::from_text<rows::Row>(
      R"({"id":"a","name":"A","named":true,"os_label":"","online":false,"nearby":false,"dropped_us":false,)"
      R"("older":false,"info":{"id":"a","name":"A  \n B","os":{"Linux":null},"monitors":[],"battery":255}})");
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_TRUE(row->info);
  EXPECT_EQ(row->info->name, "A B");
  EXPECT_EQ(row->info->os, device::Os::Linux);
  EXPECT_EQ(row->info->battery, 255);
  auto bad_mac = json::from_text<rows::Row>(
      R"({"id":"a","name":"A","named":true,"os_label":"","online":false,"nearby":false,"dropped_us":false,)"
      R"("older":false,"info":{"id":"a","name":"A","os":"Linux","monitors":[],"wake":[{"mac":"1-2-3-4-5-6"}]}})");
  ASSERT_FALSE(bad_mac);
  // The error names the offending address text, so the test searches the message for that phrase
  // rather than matching it whole.
  EXPECT_NE(bad_mac.error().message().find("1-2-3-4-5-6 is not a hardware address"), std::string::npos);
}

// Os reads from the exact variant name or from a one-member object with null. An unknown or
// wrongly cased name, such as Android or macos, reads as Unknown rather than failing. A non-null
// payload, a number or two members fail.
TEST(ViewDevice, OsForms) {
  struct Case {
    std::string_view text;
    std::optional<device::Os> os;
  };
  const Case cases[] = {
      {R"("Android")", device::Os::Unknown}, {R"({"Linux":null})", device::Os::Linux}, {R"("MacOs")", device::Os::MacOs},
      {R"("macos")", device::Os::Unknown},   {R"({"Linux":1})", std::nullopt},         {"3", std::nullopt},
      {R"({"Linux":null,"Windows":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<device::Os>(c.text);
    EXPECT_EQ(r.has_value(), c.os.has_value()) << c.text;
    if (r && c.os) EXPECT_EQ(*r, *c.os) << c.text;
  }
}

}  // namespace
}  // namespace marrowvane_core
