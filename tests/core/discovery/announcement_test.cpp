/*
 * Tests the discovery datagram format without any socket. announcement() writes the JSON text byte
 * for byte. sighting() reads such text, together with the sender's address and the reader's own
 * id, into a Discovered record, or refuses it. clip_version() trims the app version that both
 * sides carry.
 */
#include <gtest/gtest.h>

#include "core/discovery.h"

namespace marrowvane_core::discovery {
namespace {

// Dereferences the parse result without a check, so only valid literal addresses may be passed.
net::SocketAddr from(std::string_view text) { return *net::SocketAddr::parse(text); }

TEST(Announcements, WrittenByteForByte) {
  // Quotes and newlines are escaped, and non-ASCII bytes are copied as they are. Members always
  // come out in the order marrowvane, id, name, port, app.
  EXPECT_EQ(announcement("ab12", "Desk \"one\"\n\xc3\xa9", 50123, "1.2.3"),
            "{\"marrowvane\":4,\"id\":\"ab12\",\"name\":\"Desk \\\"one\\\"\\n\xc3\xa9\",\"port\":50123,\"app\":\"1.2.3\"}");
  // An empty version leaves the member out.
  EXPECT_EQ(announcement("ab12", "x", 1, ""), R"({"marrowvane":4,"id":"ab12","name":"x","port":1})");
}

TEST(Announcements, ReadIntoSightings) {
  // The result keeps the sender's IP but replaces its source port 24800 with the announced port
  // 50123.
  auto d = sighting(announcement("peer", "Desk", 50123, "1.2.3"), from("192.168.1.20:24800"), "me");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Discovered{"peer", "Desk", from("192.168.1.20:50123"), 4, "1.2.3"}));

  // The source port plays no part; the version is clipped; an older protocol is passed on.
  auto old = sighting(R"x( {"port":9,"marrowvane":3,"name":"a\u0007b","id":"p","app":"1.2.3 (beta)","next":[1,{}]} )x",
                      from("10.0.0.7:1"), "me");
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, (Discovered{"p", "a b", from("10.0.0.7:9"), 3, "1.2.3beta"}));

  // The array form is [protocol, id, name, port] with an optional fifth version string. Without
  // the leading protocol number the array is refused.
  auto bare = sighting(R"(["p","x"])", from("10.0.0.7:1"), "me");
  EXPECT_FALSE(bare);
  auto array = sighting(R"([4,"p","n",7])", from("10.0.0.7:1"), "me");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->app_version, "");
  EXPECT_TRUE(sighting(R"([4,"p","n",7,"2.0"])", from("10.0.0.7:1"), "me"));
}

TEST(Announcements, RefusedDatagrams) {
  // Refused cases include a port beyond 16 bits, a negative or non-integer protocol, wrong or null
  // member types, a duplicate key, a missing port, trailing bytes, truncated text, arrays of the
  // wrong length, invalid UTF-8, a lone surrogate escape, empty text and a bare number.
  const std::string_view refused[] = {
      R"({"marrowvane":4,"id":"p","name":"n","port":70000})",
      R"({"marrowvane":-4,"id":"p","name":"n","port":7})",
      R"({"marrowvane":4,"id":"p","name":"n","port":"7"})",
      R"({"marrowvane":4,"id":"p","id":"q","name":"n","port":7})",
      R"({"marrowvane":4.0,"id":"p","name":"n","port":7})",
      R"({"marrowvane":4,"id":"p","name":"n","port":7e0})",
      R"({"marrowvane":4,"id":"p","name":"n","port":null})",
      R"({"marrowvane":4,"id":"p","name":null,"port":7})",
      R"({"marrowvane":4,"id":"p","name":"n","port":7,"app":5})",
      R"({"marrowvane":4,"id":"p","name":"n"})",
      R"({"marrowvane":4,"id":"p","name":"n","port":7}x)",
      R"({"marrowvane":4,"id":"p","name":"n","port":7}{})",
      R"({"marrowvane":4,"id":"p","name":"n","port":7)",
      R"([4,"p","n",7,"a","b"])",
      R"([4,"p","n"])",
      "{\"marrowvane\":4,\"id\":\"p\",\"name\":\"\xff\",\"port\":7}",
      R"({"marrowvane":4,"id":"p","name":"\ud800","port":7})",
      "",
      "4",
  };
  for (auto text : refused) EXPECT_FALSE(sighting(text, from("10.0.0.7:1"), "me")) << text;
}

TEST(Announcements, OwnAnnouncementIsDropped) {
  EXPECT_FALSE(sighting(announcement("me", "Desk", 1, ""), from("10.0.0.7:1"), "me"));
  // Compared byte for byte: an id in another case is someone else's.
  EXPECT_TRUE(sighting(announcement("ME", "Desk", 1, ""), from("10.0.0.7:1"), "me"));
}

// As these cases show, spaces, parentheses and non-ASCII bytes are dropped, while letters, digits,
// '.', '+' and '-' stay. The result is cut to 32 bytes.
TEST(Announcements, VersionClipping) {
  EXPECT_EQ(clip_version("1.2.3 (beta)"), "1.2.3beta");
  EXPECT_EQ(clip_version(std::string(40, 'a')), std::string(32, 'a'));
  EXPECT_EQ(clip_version("v\xc3\xa9+1-rc.2"), "v+1-rc.2");
  EXPECT_EQ(clip_version(""), "");
}

}  // namespace
}  // namespace marrowvane_core::discovery
